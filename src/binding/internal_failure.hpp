// Internal failures: conditions from which native code cannot go on.
//
// An internal failure is reported on standard error where it is raised and
// unwinds, as a C++ exception, to the nearest guarded call frame, which turns
// it into a tevrin_runtime.InternalFailure exception. Nothing else in the
// module throws, and nothing below the frame catches (python_call only lets a
// thread's forced unwind through, thread_exit.hpp).
//
// A failure is raised with no Python exception pending, but for one: an
// interrupt that Python code raised while the failure's message was being
// made (describe_error). It stays pending, and the frame ends the call with it
// instead of the internal-failure exception.
#pragma once

#include "binding/python.hpp"

#include <source_location>
#include <string>

namespace tevrin {

class InternalFailure {
public:
    InternalFailure(std::string message, std::source_location where) noexcept
        : message_(std::move(message)), where_(where)
    {
    }

    // Empty when the failure carries no text of its own.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::source_location where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

// Reports start with the name of the module whose code hit the failure
// ("tevrin_vector: thread 'python' (native id 4711) hit an internal failure:
// ..."), the file name of the library this binding layer is linked into.

// Writes the report and throws. Raised inside the settling of its own frame,
// it reaches that frame's trap, a fatal stop; raised in any other frame (one
// that Python code opened while an outer frame's failure unwinds or is being
// settled), it is that frame's own failure and is settled there.
[[noreturn, gnu::cold]] void raise_internal_failure(std::string message,
                                                    std::source_location where = std::source_location::current());

// For a CPython call that must not fail and did: prints the pending Python
// error, then raises "Python API call failed".
[[noreturn, gnu::cold]] void api_call_failed(std::source_location where = std::source_location::current());

// The result of a CPython call that must not fail, checked at once.
template <class T>
[[gnu::always_inline]] inline T* must_succeed(T* result, std::source_location where = std::source_location::current())
{
    if (result == nullptr) [[unlikely]] {
        api_call_failed(where);
    }
    return result;
}

// Writes the report of an internal failure without raising it, for the few
// places that report and then carry on some other way.
[[gnu::cold]] void report_internal_failure(const std::string& message, std::source_location where) noexcept;

// Ends the process at once: one line on standard error, then abort(). For a
// failure that escapes a frame's own settling (the frame's trap), where
// nothing may cross into the interpreter and nothing is left to settle it.
[[noreturn, gnu::cold]] void fatal_stop(const char* what) noexcept;

// The internal-failure exception class, if it has been made yet (borrowed).
// One class for the process, whichever native module of the package made it
// (internal_failure.cpp); a pending exception is left as it is.
[[nodiscard]] PyObject* internal_failure_type_if_made() noexcept;

// Sets the internal-failure exception for a caught failure on the interpreter.
// Should the class or the message not be made (memory exhausted), the
// interpreter's MemoryError is set instead: a call that runs out of memory
// must fail, not end the process. A message that is not UTF-8 is a broken
// invariant of the module: it raises, inside the settling.
void set_internal_failure_exception(const InternalFailure& failure);

// Called with an exception of the internal-failure class that Python code let
// travel back into the module: prints it and raises a new internal failure.
[[noreturn, gnu::cold]] void resume_internal_failure(PyObject* type, PyObject* value, PyObject* traceback);

} // namespace tevrin
