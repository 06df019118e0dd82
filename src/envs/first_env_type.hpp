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

namespace detail {

// The class-object cache: filled by the first successful creation, never
// emptied, its reference never given back. One per process. Read in line by
// the methods' check of self, written only in first_env_type.cpp.
extern constinit PyTypeObject* cached_first_env_type;

[[nodiscard]] PyTypeObject* create_first_env_type_or_abort();

} // namespace detail

// The cached class object (borrowed; the cache keeps it for the process),
// created on first request.
[[nodiscard]] Result<PyTypeObject*> first_env_type();

// The same, for callers that cannot report a Python error: a failure to
// create the class is printed and raised as an internal failure.
[[nodiscard, gnu::always_inline]] inline PyTypeObject* first_env_type_or_abort()
{
    if (detail::cached_first_env_type != nullptr) [[likely]] {
        return detail::cached_first_env_type;
    }
    return detail::create_first_env_type_or_abort();
}

// Whether `object` is a FirstEnv made by this class, not a subclass, with
// its exclusive-use word free: the test that admits a method's common call
// (a class not made yet admits nothing, and leaves the rest to the method's
// general path).
[[nodiscard, gnu::always_inline]] inline bool is_free_first_env(PyObject* object) noexcept
{
    return Py_TYPE(object) == detail::cached_first_env_type && reinterpret_cast<FirstEnvObject*>(object)->in_use == 0;
}

// Exclusive use of an instance while an operation runs on it. The interpreter
// lock serialises every access, so the word is plain memory.
// Takes the word of an instance that is_free_first_env has just found free.
inline void take_exclusive(FirstEnvObject* env) noexcept { env->in_use = ~std::uintptr_t{0}; }

[[nodiscard]] inline bool acquire_exclusive(FirstEnvObject* env) noexcept
{
    if (env->in_use != 0) {
        return false;
    }
    take_exclusive(env);
    return true;
}

inline void release_exclusive(FirstEnvObject* env) noexcept { env->in_use = 0; }

// The method entries that the class's method table points to.
// Not noexcept, as no entry is: see call_frame.hpp.
PyObject* first_env_reset(PyObject* self, PyObject* unused);
PyObject* first_env_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

} // namespace tevrin::envs
