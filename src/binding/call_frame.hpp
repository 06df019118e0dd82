// The guarded call frame: the one boundary between the interpreter and the
// module's C++ code.
//
// Every entry point the interpreter calls runs its whole body through
// guarded_call (or, for a deallocator, guarded_call_unraisable). The body
// returns a Result; the frame returns the value, or sets the error on the
// interpreter and returns the failure value. An internal failure thrown by the
// body is caught here and nowhere else, and becomes the internal-failure
// exception. Objects the body made for itself are Refs in the body's scope or
// its Result, so they are gone by the time the frame returns.
//
// The entries and the frame are not noexcept, for the one thing that must
// pass through them: the forced unwind with which the interpreter ends a
// thread at exit (thread_exit.hpp). It leaves a noexcept function only by
// ending the process, so the frame's settling rethrows it untouched instead;
// nothing else ever leaves the frame, and a handler costs a successful call
// nothing.
//
// Each frame judges only its own failure. Python code that the body or the
// settling runs (an __index__, a finaliser, a collector callback) may call the
// module again; that call has its own frame, which settles its own failure
// and returns, even while this frame's failure unwinds or is being settled. A
// fatal stop is only for a failure that escapes this frame's own settling.
#pragma once

#include "binding/result.hpp"
#include "binding/thread_exit.hpp"

#include <utility>

namespace tevrin {

// Sets the exception for whatever the body threw. Must be called from inside a
// catch handler. Rethrows a forced unwind; anything else that escapes the
// settling is a fatal stop. True when the unwinding held last references
// back (object_ref.hpp), which the frame then releases.
[[gnu::cold]] bool settle_caught_failure();

// Releases the references held back while an internal failure unwound. Runs
// after the handler, not in it: a forced unwind that Python code run by the
// release meets cannot be caught while another exception is being handled,
// and python_call catches it to mark the thread.
[[gnu::cold]] void release_held_references();

// For entries that return an object: a new reference on success, null with
// exactly one exception set on failure.
template <class Body>
[[gnu::always_inline]] inline PyObject* guarded_call(Body&& body)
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
        return nullptr;
    } catch (...) {
        if (!settle_caught_failure()) {
            return nullptr;
        }
    }
    release_held_references();
    return nullptr;
}

// For entries that return nothing (the deallocator): a failure is set and
// then reported at once as unraisable, so that the interpreter prints and
// clears it.
template <class Body>
inline void guarded_call_unraisable(Body&& body)
{
    bool held = false;
    try {
        Status status = std::forward<Body>(body)();
        if (status) [[likely]] {
            return;
        }
        std::move(status).error().restore();
    } catch (...) {
        held = settle_caught_failure();
    }
    python_call(PyErr_WriteUnraisable, nullptr);
    if (held) {
        release_held_references();
    }
}

} // namespace tevrin
