// The slow paths of the integer conversions and the conversion-failure rule.
#include "binding/conversions.hpp"

#include "binding/errors.hpp"
#include "binding/message_text.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace tevrin {

namespace {

// Whether a conversion's exception of class `type` is reworded with the
// argument's name: exactly TypeError, since a subclass is someone's own
// exception and passes as it is.
bool is_reworded(PyObject* type) noexcept { return type == PyExc_TypeError; }

} // namespace

PyError conversion_failure(std::string_view name)
{
    PyError error = reported_error();
    if (!is_reworded(error.type())) {
        return error;
    }
    error.normalize();
    if (!is_reworded(error.type()) || error.value() == nullptr) {
        return error;
    }
    Ref cause = Ref::steal(PyException_GetCause(error.value()));
    return make_error_from(PyExc_TypeError, "argument '" + std::string(name) + "': " + text_of(error.value()),
                           cause.get());
}

bool conversion_failure_stands() noexcept { return pending_error_stands() && !is_reworded(PyErr_Occurred()); }

PyError int32_out_of_range(long value)
{
    return make_error(PyExc_OverflowError,
                      value < 0 ? "signed integer is less than minimum" : "signed integer is greater than maximum");
}

namespace {

// Whether PyNumber_Index would fail at once with its TypeError "'{type}'
// object cannot be interpreted as an integer": not an int, and its type has
// no __index__. Only types whose name that message gives whole (at most 200
// bytes, as its "%.200s" keeps) and in ASCII, as almost every name is, are
// answered here; any other goes through PyNumber_Index.
bool plainly_not_an_integer(PyObject* object) noexcept
{
    PyTypeObject* type = Py_TYPE(object);
    if (PyLong_Check(object) || (type->tp_as_number != nullptr && type->tp_as_number->nb_index != nullptr)) {
        return false;
    }
    const std::string_view name(type->tp_name, ::strnlen(type->tp_name, 201));
    return name.size() <= 200 && std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
}

// The conversion failure that PyNumber_Index's TypeError would become: the
// same text with the prefix, no cause. Worded here rather than raised, taken
// off the interpreter and replaced, which costs several times the rest of
// the failed call. Not marked cold, for the reason unexpected_keyword is not.
[[gnu::noinline]] PyError not_an_integer(PyObject* object, std::string_view name)
{
    MessageText message;
    message << "argument '" << name << "': '" << Py_TYPE(object)->tp_name
            << "' object cannot be interpreted as an integer";
    return make_error_from(PyExc_TypeError, message.view(), nullptr);
}

} // namespace

Result<std::int32_t> int32_through_index(PyObject* object, std::string_view name)
{
    if (plainly_not_an_integer(object)) {
        return not_an_integer(object, name);
    }
    Ref index = Ref::steal(python_call(PyNumber_Index, object));
    if (!index) {
        return conversion_failure(name);
    }
    const long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred() != nullptr) {
        return conversion_failure(name);
    }
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return int32_out_of_range(value);
    }
    return static_cast<std::int32_t>(value);
}

Result<std::uint64_t> uint64_through_index(PyObject* object, std::string_view name)
{
    if (plainly_not_an_integer(object)) {
        return not_an_integer(object, name);
    }
    Ref index = Ref::steal(python_call(PyNumber_Index, object));
    if (!index) {
        return conversion_failure(name);
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        return conversion_failure(name);
    }
    return static_cast<std::uint64_t>(value);
}

} // namespace tevrin
