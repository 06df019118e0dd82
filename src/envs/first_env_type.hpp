// The FirstEnv class object, its instance record and its exclusive-use word.
#pragma once

#include "binding/result.hpp"

#include <cstdint>

namespace tevrin::envs {

// The instance record. It holds no Python references.
struct FirstEnvObject {
    PyObject_HEAD
    // Running sum, in single precision, of the actions since creation or the
    // last reset.
    float action_sum;
    // 0: free; all bits set: a reset() or step() holds the instance.
    std::uintptr_t in_use;
};

// The cached class object (borrowed; the cache keeps it for the process),
// created on first request.
[[nodiscard]] Result<PyTypeObject*> first_env_type();

// The same, for callers that cannot report a Python error: a failure to
// create the class is printed and raised as an internal failure.
[[nodiscard]] PyTypeObject* first_env_type_or_abort();

// Exclusive use of an instance while an operation runs on it. The interpreter
// lock serialises every access, so the word is plain memory.
[[nodiscard]] inline bool acquire_exclusive(FirstEnvObject* env) noexcept
{
    if (env->in_use != 0) {
        return false;
    }
    env->in_use = ~std::uintptr_t{0};
    return true;
}

inline void release_exclusive(FirstEnvObject* env) noexcept { env->in_use = 0; }

// The method entries that the class's method table points to.
// Not noexcept, as no entry is: see call_frame.hpp.
PyObject* first_env_reset(PyObject* self, PyObject* unused);
PyObject* first_env_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

} // namespace tevrin::envs
