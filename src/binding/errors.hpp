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

// "The exception that the interpreter reports" after a CPython call signalled
// failure: the pending exception, or SystemError when none is pending. An
// exception of the internal-failure class is not an error value but a failure
// to resume: it unwinds from here.
[[nodiscard, gnu::cold]] PyError reported_error();

// str(object) as UTF-8. Lone surrogates come out as U+FFFD replacement
// characters, so that the text always makes a valid message. A failing str()
// is an internal failure.
[[nodiscard, gnu::cold]] std::string text_of(PyObject* object);

// The __qualname__ of the object's type, or "<failed to extract type name>".
[[nodiscard, gnu::cold]] std::string type_name_of(PyObject* object);

// One line giving the repr of an error's type, value and traceback.
[[nodiscard, gnu::cold]] std::string describe_error(const PyError& error);

} // namespace tevrin
