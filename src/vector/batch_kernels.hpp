// The vector engine's arithmetic over a batch of FirstEnvs, free of Python:
// the checks of a whole batch of actions, then the step of every lane.
//
// A lane is one environment: its action sum and its elapsed-step count sit at
// the same index of two contiguous arrays. The loops are plain indexed loops
// over those arrays, so the compiler turns them into vector instructions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tevrin::vector {

// The integer element types an action buffer may hold.
enum class ActionType : std::uint8_t { i8, u8, i16, u16, i32, u32, i64, u64 };

// What a lane does once its time limit is reached.
enum class Autoreset : std::uint8_t {
    // The step after the one that reached the limit resets the lane instead of
    // stepping it: observation 0.0, reward 0.0, not truncated.
    next_step,
    // The step that reaches the limit also resets the lane: it reports the
    // truncation with the reset observation and keeps the last one aside.
    same_step,
};

// Inclusive bounds of the values an action may take, within int32.
struct ActionBounds {
    std::int64_t low;
    std::int64_t high;
};

// A batch of actions as the buffer holds them.
struct ActionBatch {
    const void* data;
    ActionType type;
    std::ptrdiff_t size;
};

// An action's value, widened without loss: for reporting it.
struct ActionValue {
    bool negative;
    std::uint64_t magnitude;
};

// The first lane whose action lies outside the bounds (index -1: none), and
// the value read there.
struct OutsideAction {
    std::ptrdiff_t index;
    ActionValue value;
};

// The state of every lane. The sums are also the lanes' observations: a
// step leaves them where a reader finds them, and copies them only into an
// observation array of the caller's.
struct Lanes {
    float* sums;
    std::int32_t* elapsed;
    std::ptrdiff_t size;
};

// Where a step writes. Rewards are float32 or float64, by `rewards_double`.
// `final_observations` is written only in same-step mode, and only for the
// lanes that reset; `constants` false skips the rewards, terminations and
// truncations of a batch without a time limit, whose values never change.
struct Outputs {
    float* observations;
    void* rewards;
    bool rewards_double;
    bool* terminations;
    bool* truncations;
    float* final_observations;
    bool constants;
};

// The step's fixed settings: the offset added to every action as it is taken
// (the sum stays within int32 for every action the bounds allow), the time
// limit (0: none) and the autoreset mode.
struct StepSettings {
    std::int32_t offset;
    std::int32_t max_episode_steps;
    Autoreset autoreset;
};

// The kernels, compiled once for each instruction set (batch_kernels.cpp).
//
// A step reads the caller's actions once, into `taken`, the engine's own
// array of each lane's action as FirstEnv receives it (the offset added), and
// the lanes then step from that copy alone: another thread that writes the
// actions meanwhile cannot make a lane apply a value that was not checked.
//
// take_actions: reads each action once, writes it, offset, into `taken`, and
// answers whether every one lay within `bounds`; the values written for
// actions outside them mean nothing.
// first_outside_taking: for a batch that take_actions found to hold an action
// outside the bounds: reads each action once more and answers the first lane
// that steps with one outside (every lane steps, unless `limit` is above 0:
// then a lane whose elapsed count has reached `limit` resets instead, as in
// next-step mode, and its action is not looked at). Every lane before it is
// taken again, so that each lane that steps applies the value that this last
// look checked.
// step_lanes: one step of every lane, from the actions taken, after the whole
// batch has been checked; answers how many lanes the step truncated.
// reset_lanes: resets every lane and writes the reset results (rewards 0.0,
// no lane terminated or truncated).
#define TEVRIN_BATCH_KERNELS                                                                                           \
    [[nodiscard]] bool take_actions(ActionBatch actions, ActionBounds bounds, std::int32_t offset,                     \
                                    std::int32_t* taken) noexcept;                                                     \
    [[nodiscard]] OutsideAction first_outside_taking(ActionBatch actions, ActionBounds bounds, std::int32_t offset,    \
                                                     std::int32_t* taken, const std::int32_t* elapsed,                 \
                                                     std::int32_t limit) noexcept;                                     \
    std::ptrdiff_t step_lanes(const std::int32_t* taken, const StepSettings& settings, Lanes lanes,                    \
                              const Outputs& outputs) noexcept;                                                        \
    void reset_lanes(Lanes lanes, const Outputs& outputs) noexcept;

// Baseline x86-64 (SSE2), or whatever the target's default is.
namespace baseline {
TEVRIN_BATCH_KERNELS
}
#if TEVRIN_AVX2_KERNELS
// AVX2, chosen at run time on processors that have it.
namespace avx2 {
TEVRIN_BATCH_KERNELS
}
#endif
#undef TEVRIN_BATCH_KERNELS

// The same four, on the kernels of this processor, chosen once per process
// (batch_dispatch.cpp); TEVRIN_VECTOR_KERNELS=baseline in the environment
// keeps the baseline ones.
[[nodiscard]] bool take_actions(ActionBatch actions, ActionBounds bounds, std::int32_t offset,
                                std::int32_t* taken) noexcept;
[[nodiscard]] OutsideAction first_outside_taking(ActionBatch actions, ActionBounds bounds, std::int32_t offset,
                                                 std::int32_t* taken, const std::int32_t* elapsed,
                                                 std::int32_t limit) noexcept;
std::ptrdiff_t step_lanes(const std::int32_t* taken, const StepSettings& settings, Lanes lanes,
                          const Outputs& outputs) noexcept;
void reset_lanes(Lanes lanes, const Outputs& outputs) noexcept;

// "avx2" or "baseline": the kernels in use.
[[nodiscard]] const char* kernels_in_use() noexcept;

// The values TEVRIN_VECTOR_KERNELS takes in this build ("'baseline' and
// 'avx2'"), and the value it had when the library was loaded if it was none of
// them (nor empty), or null: the module warns of it once, as it is made.
[[nodiscard]] const char* accepted_kernel_choices() noexcept;
[[nodiscard]] const char* ignored_kernel_choice() noexcept;

} // namespace tevrin::vector
