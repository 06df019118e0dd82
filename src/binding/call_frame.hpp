// The guarded call frame: the one boundary between the interpreter and the
// module's C++ code.
//
// Every entry point the interpreter calls is noexcept and runs its whole body
// through guarded_call (or, for a deallocator, guarded_call_unraisable). The
// body returns a Result; the frame returns the value, or sets the error on the
// interpreter and returns the failure value. An internal failure thrown by the
// body is caught here and nowhere else, and becomes the internal-failure
// exception. Objects the body made for itself are Refs in the body's scope or
// its Result, so they are gone by the time the frame returns.
#pragma once

#include "binding/result.hpp"

#include <utility>

namespace tevrin {

// Sets the exception for whatever the body threw. Must be called from inside a
// catch handler. Never throws: a failure inside it is a fatal stop.
[[gnu::cold]] void settle_caught_failure() noexcept;

// For entries that return an object: a new reference on success, null with
// exactly one exception set on failure.
template <class Body>
[[gnu::always_inline]] inline PyObject* guarded_call(Body&& body) noexcept
{
    try {
        Result<Ref> result = std::forward<Body>(body)();
        if (result) [[likely]] {
            return std::move(result).value().release();
        }
        // Restored in line: PyErr_Restore takes the three references by
        // value. Were the Result's address to reach a function out of line,
        // the compiler would have to reload and test every empty Ref of every
        // Result in the body after each call into the interpreter, on the
        // success path too.
        std::move(result).error().restore();
    } catch (...) {
        settle_caught_failure();
    }
    return nullptr;
}

// For entries that return nothing (the deallocator): a failure is set and
// then reported at once as unraisable, so that the interpreter prints and
// clears it.
template <class Body>
inline void guarded_call_unraisable(Body&& body) noexcept
{
    try {
        Status status = std::forward<Body>(body)();
        if (status) [[likely]] {
            return;
        }
        std::move(status).error().restore();
    } catch (...) {
        settle_caught_failure();
    }
    PyErr_WriteUnraisable(nullptr);
}

} // namespace tevrin
