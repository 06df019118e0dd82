// Integer argument conversions, and the rule for their failures.
//
// A conversion failure of exactly TypeError becomes
// TypeError("argument '{name}': {text}") with the original's __cause__; any
// other exception, OverflowError included, passes through unchanged.
#pragma once

#include "binding/result.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

namespace tevrin {

// The pending exception of a failed conversion of argument `name`, after the
// failure rule.
[[nodiscard, gnu::cold, gnu::noinline]] PyError conversion_failure(std::string_view name);

// Whether conversion_failure() would answer the pending exception unchanged
// (any exception but exactly TypeError, and not an internal failure): then
// the caller may leave it pending and return its failure value. Runs no
// Python code and changes nothing.
[[nodiscard]] bool conversion_failure_stands() noexcept;

[[nodiscard, gnu::cold, gnu::noinline]] Result<std::int32_t> int32_through_index(PyObject* object,
                                                                                 std::string_view name);
[[nodiscard, gnu::cold, gnu::noinline]] PyError int32_out_of_range(long value);
[[nodiscard]] Result<std::uint64_t> uint64_through_index(PyObject* object, std::string_view name);

// A signed 32-bit integer through __index__. An exact int needs no
// PyNumber_Index (it would hand back the same object), so it is read directly.
[[gnu::always_inline]] inline Result<std::int32_t> to_int32(PyObject* object, std::string_view name)
{
    if (PyLong_CheckExact(object)) [[likely]] {
        const long value = PyLong_AsLong(object);
        if (value == -1 && PyErr_Occurred() != nullptr) [[unlikely]] {
            return conversion_failure(name);
        }
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
            [[unlikely]] {
            return int32_out_of_range(value);
        }
        return static_cast<std::int32_t>(value);
    }
    return int32_through_index(object, name);
}

// An unsigned 64-bit integer through __index__; negative and too large values
// fail with the interpreter's OverflowError. All ones is a value unless an
// exception is pending.
[[gnu::always_inline]] inline Result<std::uint64_t> to_uint64(PyObject* object, std::string_view name)
{
    if (PyLong_CheckExact(object)) [[likely]] {
        const unsigned long long value = PyLong_AsUnsignedLongLong(object);
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) [[unlikely]] {
            return conversion_failure(name);
        }
        return static_cast<std::uint64_t>(value);
    }
    return uint64_through_index(object, name);
}

} // namespace tevrin
