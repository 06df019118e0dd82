// FirstEnvBatch: the class object, its instance record and the state of its lanes.
#pragma once

#include "binding/result.hpp"
#include "vector/batch_array.hpp"
#include "vector/batch_kernels.hpp"

#include <cstdint>
#include <memory>

namespace tevrin::vector {

// Everything a batch owns, in C++: the lane arrays, the settings, and the
// result arrays it writes unless a step is given outputs of its own.
struct BatchState {
    Py_ssize_t num_envs = 0;
    StepSettings settings{};
    ActionBounds bounds{};
    // Steps over at least this many lanes run with the interpreter lock
    // released; 0: never.
    Py_ssize_t release_gil_at = 0;
    // The sums live in the observations array (its memory, not a copy).
    float* sums = nullptr;
    std::unique_ptr<std::int32_t[], LaneMemoryFree> elapsed;
    // Each lane's action as a step took it from the caller's array
    // (take_actions): the lanes step from these alone.
    std::unique_ptr<std::int32_t[], LaneMemoryFree> taken;
    // BatchArray objects, and the memory of each.
    Ref observations;
    Ref rewards;
    Ref terminations;
    Ref truncations;
    Ref final_observations;
    Outputs own{};
    // False until the own rewards, terminations and truncations hold a
    // step's values; a batch without a time limit never changes them after.
    bool constants_written = false;

    [[nodiscard]] Lanes lanes() const noexcept { return {sums, elapsed.get(), num_envs}; }
};

// The instance record. The state is allocated by tp_new and freed by tp_dealloc.
struct FirstEnvBatchObject {
    PyObject_HEAD
    // The process's in-use mark while a reset() or step() holds the batch;
    // any other value (0 from tp_new and from every release): free.
    std::uintptr_t in_use;
    BatchState* state;
};

namespace detail {
// What a holder writes into the in-use word. A child made by fork() has only
// the thread that forked: a batch that another thread held at that moment is
// never given back there, so the child takes a new mark (first_env_batch_type.cpp),
// which leaves every word the parent's threads wrote free. Guarded by the
// interpreter lock, as the words are.
inline std::uintptr_t in_use_mark = 1;
} // namespace detail

// The cached class object (borrowed), created on first request.
[[nodiscard]] Result<PyTypeObject*> first_env_batch_type();

// The same, for callers that cannot report a Python error: a failure to
// create the class is printed and raised as an internal failure.
[[nodiscard]] PyTypeObject* first_env_batch_type_or_abort();

// Exclusive use while an operation runs. The interpreter lock serialises
// every access; a step that releases the lock has taken the word before, and
// gives it back only once it holds the lock again.
[[nodiscard]] inline bool acquire_exclusive(FirstEnvBatchObject* batch) noexcept
{
    const std::uintptr_t mark = detail::in_use_mark;
    if (batch->in_use == mark) {
        return false;
    }
    batch->in_use = mark;
    return true;
}

inline void release_exclusive(FirstEnvBatchObject* batch) noexcept { batch->in_use = 0; }

// The method entries of the class's method table (first_env_batch_step.cpp).
PyObject* first_env_batch_reset(PyObject* self, PyObject* unused);
PyObject* first_env_batch_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

} // namespace tevrin::vector
