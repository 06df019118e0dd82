// The slow paths of the integer conversions and the conversion-failure rule.
#include "binding/conversions.hpp"

#include "binding/errors.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"

#include <string>

namespace tevrin {

PyError conversion_failure(std::string_view name)
{
    PyError error = reported_error();
    // Exactly TypeError: a subclass is someone's own exception and passes as it is.
    if (error.type() != PyExc_TypeError) {
        return error;
    }
    error.normalize();
    if (error.type() != PyExc_TypeError || error.value() == nullptr) {
        return error;
    }
    Ref cause = Ref::steal(PyException_GetCause(error.value()));
    return make_error_from(PyExc_TypeError, "argument '" + std::string(name) + "': " + text_of(error.value()),
                           cause.get());
}

PyError int32_out_of_range(long value)
{
    return make_error(PyExc_OverflowError,
                      value < 0 ? "signed integer is less than minimum" : "signed integer is greater than maximum");
}

Result<std::int32_t> int32_through_index(PyObject* object, std::string_view name)
{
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
