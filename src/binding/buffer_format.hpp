// A caller's buffer as the engines read it: the item code of its
// struct-module format, and the words their messages use for it.
#pragma once

#include "binding/result.hpp"

#include <bit>
#include <string>
#include <string_view>

namespace tevrin {

// The item code of a one-item struct-module format and whether its byte
// order is the opposite of this machine's, or code 0 for anything else.
struct ItemCode {
    char code;
    bool swapped;
};

[[nodiscard]] inline ItemCode item_code(const char* format) noexcept
{
    // A buffer without a format holds unsigned bytes.
    if (format == nullptr) {
        return {'B', false};
    }
    constexpr bool little = std::endian::native == std::endian::little;
    bool swapped = false;
    switch (format[0]) {
    case '@':
    case '=':
        ++format;
        break;
    case '<':
        swapped = !little;
        ++format;
        break;
    case '>':
    case '!':
        swapped = little;
        ++format;
        break;
    default:
        break;
    }
    if (format[0] == '\0' || format[1] != '\0') {
        return {0, false};
    }
    return {format[0], swapped};
}

// "(4,)", "(4, 3)": a view's shape as Python writes a tuple.
[[nodiscard, gnu::cold]] std::string shape_text(const Py_buffer& view);

// The format as the buffer protocol means it: "B" where it gives none.
[[nodiscard, gnu::cold]] std::string format_text(const char* format);

// The TypeError of an object without the buffer protocol passed as `name`.
[[nodiscard, gnu::cold]] PyError not_a_buffer(std::string_view name, PyObject* object);

} // namespace tevrin
