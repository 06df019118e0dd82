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
//
// The frame's handler only keeps what was thrown; the settling, which may run
// Python code, comes after the handler has ended, so that no Python code ever
// runs while a C++ exception is being handled.
#pragma once

#include "binding/result.hpp"
#include "binding/thread_exit.hpp"

#include <utility>

namespace tevrin {

// Takes what the body threw, from inside the frame's catch handler, and keeps
// it for the settling: the report is written, nothing else is done, and no
// Python code runs. Rethrows a forced unwind. Python code must not run in a
// handler: a forced unwind that it meets there (a collector callback that
// gives the lock up at exit, say) cannot be caught while another exception
// is being handled, and python_call must catch it to mark the thread.
[[gnu::cold]] void keep_caught_failure() noexcept(false);

// After the handler: sets the exception for the failure kept, making the
// exception class on the process's first failure (which may run Python
// code), then releases the references held back while it unwound. A failure
// that escapes the settling itself is a fatal stop.
[[gnu::cold]] void settle_kept_failure();

// The same for a frame whose caller cannot take an exception: the exception
// is set, reported at once as unraisable, then the references are released.
[[gnu::cold]] void settle_kept_failure_unraisable();

// Releases the references held back while an internal failure unwound (and
// settles a failure still kept, for the older spelling of the frame below).
[[gnu::cold]] void release_held_references();

// The older spelling of the frame's handler: keeps the failure as
// keep_caught_failure does and answers true, so that the caller's
// release_held_references(), after the handler, settles it.
[[gnu::cold]] bool settle_caught_failure();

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
        keep_caught_failure();
    }
    settle_kept_failure();
    return nullptr;
}

// For entries that return nothing (the deallocator): a failure is set and
// then reported at once as unraisable, so that the interpreter prints and
// clears it.
template <class Body>
inline void guarded_call_unraisable(Body&& body)
{
    bool kept = false;
    try {
        Status status = std::forward<Body>(body)();
        if (status) [[likely]] {
            return;
        }
        std::move(status).error().restore();
    } catch (...) {
        keep_caught_failure();
        kept = true;
    }
    if (kept) {
        settle_kept_failure_unraisable();
        return;
    }
    python_call(PyErr_WriteUnraisable, nullptr);
}

} // namespace tevrin
