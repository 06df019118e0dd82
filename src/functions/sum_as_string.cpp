// sum_as_string(a, b): adds two unsigned 64-bit integers modulo 2**64 and
// answers the sum's decimal digits as a str.
//
// As Python:
//
//     def sum_as_string(a: SupportsIndex, b: SupportsIndex) -> str:
//         return str((operator.index(a) + operator.index(b)) % 2**64)
//
// except that each operand must itself lie in 0 .. 2**64 - 1.
#include "functions/sum_as_string.hpp"

#include "binding/argument_binder.hpp"
#include "binding/call_frame.hpp"
#include "binding/conversions.hpp"
#include "binding/internal_failure.hpp"

#include <charconv>
#include <cstdint>

namespace tevrin::functions {
namespace {

constexpr std::string_view sum_as_string_positional[] = {"a", "b"};
constinit PyObject* sum_as_string_interned[std::size(sum_as_string_positional)] = {};

constexpr ArgumentSpec sum_as_string_spec{
    .class_name = {},
    .function_name = "sum_as_string",
    .positional = sum_as_string_positional,
    .keyword_only = {},
    .positional_only_count = 0,
    .required_positional_count = 2,
    .interned_names = sum_as_string_interned,
};

// The sum's decimal digits as a str. to_chars is locale-independent: plain
// ASCII digits, no sign, no grouping, at most 20 of them.
[[gnu::always_inline]] inline Ref digits_of(std::uint64_t sum)
{
    char digits[20];
    const auto written = std::to_chars(digits, digits + sizeof digits, sum);
    return Ref::steal(must_succeed(PyUnicode_FromStringAndSize(digits, written.ptr - digits)));
}

// A conversion that failed on the common path: its exception is pending, and
// the rule for conversion failures makes the call's error of it. Where the
// rule would answer that exception unchanged (the OverflowError of a value
// out of range), it is left pending: taking it off the interpreter and
// setting it again would cost more than the rest of the call.
[[gnu::noinline]] PyObject* failed_conversion(std::string_view name)
{
    if (conversion_failure_stands()) {
        return nullptr;
    }
    return guarded_call([&]() -> Result<Ref> { return conversion_failure(name); });
}

// Every call that is not the common one, bound and converted from the start.
[[gnu::noinline]] PyObject* sum_as_string_in_general(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return guarded_call([&]() -> Result<Ref> {
        Slots<sum_as_string_spec> slots;
        if (Status bound = bind_vector_arguments(sum_as_string_spec, args, nargs, kwnames, slots.data()); !bound)
            [[unlikely]] {
            return std::move(bound).error();
        }
        // `a` first: when it fails, `b` is never looked at.
        Result<std::uint64_t> a = to_uint64(slots[0], "a");
        if (!a) [[unlikely]] {
            return std::move(a).error();
        }
        Result<std::uint64_t> b = to_uint64(slots[1], "b");
        if (!b) [[unlikely]] {
            return std::move(b).error();
        }
        // Unsigned arithmetic wraps modulo 2**64 by definition.
        return digits_of(a.value() + b.value());
    });
}

// The common call, two exact ints by position or interned keyword, is decided
// and converted with plain tests before any Result exists; anything else
// goes to the general path, which starts afresh (nothing here has changed
// anything). Shaped so for the compiler: a Result alive across the calls into
// the interpreter would have its empty error slots stored, reloaded and
// tested after each of them. An exact int is read without __index__, which
// would hand back the same object.
PyObject* sum_as_string(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    Slots<sum_as_string_spec> slots;
    if (!bind_common<sum_as_string_spec>(args, nargs, kwnames, slots) || !PyLong_CheckExact(slots[0]) ||
        !PyLong_CheckExact(slots[1])) [[unlikely]] {
        return sum_as_string_in_general(args, nargs, kwnames);
    }
    // `a` first: when it fails, `b` is never looked at. All ones is a value
    // unless an exception is pending.
    const unsigned long long a = PyLong_AsUnsignedLongLong(slots[0]);
    if (a == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) [[unlikely]] {
        return failed_conversion("a");
    }
    const unsigned long long b = PyLong_AsUnsignedLongLong(slots[1]);
    if (b == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) [[unlikely]] {
        return failed_conversion("b");
    }
    // Unsigned arithmetic wraps modulo 2**64 by definition.
    return guarded_call([&]() -> Result<Ref> { return digits_of(a + b); });
}

} // namespace

PyMethodDef sum_as_string_definition = {
    "sum_as_string",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sum_as_string)),
    METH_FASTCALL | METH_KEYWORDS,
    "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string.",
};

} // namespace tevrin::functions
