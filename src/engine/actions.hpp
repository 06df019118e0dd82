// A batch of actions as the caller's buffer holds it: any strides, any byte
// order, any integer type (a discrete space) or float and integer types (a
// box), read once into the engine's own array. Each lane then applies
// exactly the value that was checked, whatever another thread writes into
// the caller's buffer meanwhile.
#pragma once

#include "binding/held_buffer.hpp" // what a batch's actions are read from
#include "binding/result.hpp"
#include "envs/environment.hpp"

#include <cstddef>
#include <cstdint>

namespace tevrin::engine {

// Where each lane's values sit in the buffer and how to read them.
struct ActionLayout {
    const char* base;
    Py_ssize_t lane_stride;
    Py_ssize_t value_stride;
    char code;
    bool swapped;
    int values_per_lane;
};

// The layout of a discrete batch: integers of shape (num_envs,) or
// (num_envs, 1).
[[nodiscard]] Result<ActionLayout> discrete_layout(const Py_buffer& view, Py_ssize_t num_envs);

// The layout of a box batch: numbers of shape (num_envs, size).
[[nodiscard]] Result<ActionLayout> box_layout(const Py_buffer& view, Py_ssize_t num_envs, int size);

// Reads every lane's action into `out`, skipping the lanes `skip` marks (a
// lane that resets in this step takes no action), and answers the first lane
// whose action is not in 0 .. count - 1, or -1. `count` may pass 2**31 (up
// to 2**32): such an action is held by its low 32 bits.
struct OutsideAction {
    std::ptrdiff_t lane;
    bool negative;
    std::uint64_t magnitude;
};
[[nodiscard]] OutsideAction gather_discrete(const ActionLayout& layout, Py_ssize_t num_envs, std::int64_t count,
                                            const std::uint8_t* skip, std::int32_t* out) noexcept;

// Reads every value as a double (float32 and float16 ones exactly, a bool as
// 0 or 1), and answers the precision NumPy 2 computes with for that buffer
// type, whatever its byte order.
envs::ActionPrecision gather_box(const ActionLayout& layout, Py_ssize_t num_envs, double* out) noexcept;

// The message for an action outside Discrete(count).
[[nodiscard]] PyError action_outside(const OutsideAction& outside, std::int64_t count);

} // namespace tevrin::engine
