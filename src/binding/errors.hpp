// Making Python errors, and taking the ones the interpreter reports.
//
// Everything here is on the cold path: it runs only once a call has failed.
#pragma once

#include "binding/result.hpp"

#include <string>
#include <string_view>

namespace tevrin {

// An error of a built-in class with a message, left unnormalised (class plus
// message as a str, no traceback) so that the interpreter builds the
// exception object only when Python code looks at it.
[[nodiscard, gnu::cold]] PyError make_error(PyObject* type, std::string_view message);

// An error whose exception object exists already, so that its __cause__ can
// be set: `raise type(message) from cause`, cause borrowed and possibly null
// (then __cause__ is None, and the context is suppressed all the same).
[[nodiscard, gnu::cold]] PyError make_error_from(PyObject* type, std::string_view message, PyObject* cause);

// "The exception that the interpreter reports" after a CPython call signalled
// failure: the pending exception, or SystemError when none is pending. An
// exception of the internal-failure class is not an error value but a failure
// to resume: it unwinds from here.
[[nodiscard, gnu::cold]] PyError reported_error();

// Whether reported_error() would answer the pending exception as it stands:
// one is pending and it is not an internal failure. A caller whose error
// would be exactly that may return its failure value with the exception left
// where the interpreter put it, instead of taking it off and setting it
// again. Runs no Python code and changes nothing.
[[nodiscard]] bool pending_error_stands() noexcept;

// One line giving the repr of an error's type, value and traceback, each
// replaced by a mark when it is absent or its repr fails. An interrupt that a
// repr raises (an exception that is not an Exception) is left pending on the
// interpreter: the caller raises its internal failure with it pending, and
// the frame ends the call with the interrupt.
[[nodiscard, gnu::cold]] std::string describe_error(const PyError& error);

} // namespace tevrin
