// A thread that the interpreter ends while it is inside one of the module's
// calls.
//
// At exit the interpreter ends every thread that asks for the interpreter
// lock again (a daemon thread whose Python code gave the lock up, to sleep or
// because another thread asked for it) with pthread_exit, which glibc carries
// out as a forced unwind: abi::__forced_unwind, an exception that runs
// destructors and catch blocks on its way and that every handler must
// rethrow. The dying thread does not hold the lock, so nothing on its way may
// call the C API or touch a Python object: the references and the state its
// frames own stay as a C function's frames would leave them, unreleased, with
// the rest of that thread's Python frames.
//
// A destructor cannot tell a forced unwind from an ordinary return, but a
// forced unwind can only start where the lock can be given up: inside a call
// into the interpreter that may run Python code. Those calls go through
// python_call, which catches the unwind before any destructor of the module
// sees it, marks the thread and rethrows; the owners (Ref, the exclusive-use
// guard) leave what they hold alone on a marked thread, and the guarded call
// frame lets the unwind through. The mark costs a successful call nothing: a
// handler is an entry in the unwinding tables, and the owners read the mark
// only on their way to release something.
#pragma once

#include <cxxabi.h>

namespace tevrin {
namespace detail {

// Set once by the unwind, never cleared: the thread does not come back from
// it. Initial-exec: one load, not a call to __tls_get_addr, in the shared
// library.
[[gnu::tls_model("initial-exec")]] constinit inline thread_local bool thread_exiting = false;

} // namespace detail

// True once this thread is being ended by the interpreter: nothing it owns is
// released any more.
[[nodiscard]] inline bool thread_is_exiting() noexcept { return detail::thread_exiting; }

// For the handlers that meet the unwind themselves (the guarded call frame's settling).
inline void mark_thread_exiting() noexcept { detail::thread_exiting = true; }

// A call into the interpreter that may run Python code: python_call(PyNumber_Index, object).
// Only a forced unwind can come out of the interpreter's C code (a call of
// the module that Python code makes settles its own failure in its own
// frame), so the handler takes anything: a handler of abi::__forced_unwind
// binds a reference that UBSan takes for a null one.
template <class Return, class... Parameters, class... Arguments>
[[gnu::always_inline]] inline Return python_call(Return (*function)(Parameters...), Arguments&&... arguments)
{
    try {
        return function(static_cast<Arguments&&>(arguments)...);
    } catch (...) {
        mark_thread_exiting();
        throw;
    }
}

} // namespace tevrin
