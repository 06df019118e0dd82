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
#include "binding/text.hpp"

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

PyObject* sum_as_string(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return guarded_call([&]() -> Result<Ref> {
        Slots<sum_as_string_spec> slots;
        if (Status bound = bind_vector<sum_as_string_spec>(args, nargs, kwnames, slots); !bound) [[unlikely]] {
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
        const std::uint64_t sum = a.value() + b.value();

        // to_chars is locale-independent: plain ASCII digits, no sign, no
        // grouping, at most 20 of them.
        char digits[20];
        const auto written = std::to_chars(digits, digits + sizeof digits, sum);
        return new_str(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
    });
}

} // namespace

PyMethodDef sum_as_string_definition = {
    "sum_as_string",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sum_as_string)),
    METH_FASTCALL | METH_KEYWORDS,
    "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string.",
};

} // namespace tevrin::functions
