// Between the module's UTF-8 texts and Python str objects.
#pragma once

#include "binding/object_ref.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tevrin {

// A new str holding the text. Making it must not fail: a failure is an
// internal failure ("Python API call failed").
[[nodiscard]] Ref new_str(std::string_view text);

// A str's text as UTF-8, or nothing (the encoding error discarded) when it
// holds a lone surrogate.
[[nodiscard]] std::optional<std::string> utf8_of(PyObject* text);

// str(object) as UTF-8. Lone surrogates come out as U+FFFD replacement
// characters, so that the text always makes a valid message. A failing str()
// is an internal failure; when what it raised is an interrupt (not an
// Exception), the call ends with the interrupt.
[[nodiscard, gnu::cold]] std::string text_of(PyObject* object);

// The __qualname__ of the object's type, or "<failed to extract type name>".
[[nodiscard, gnu::cold]] std::string type_name_of(PyObject* object);

} // namespace tevrin
