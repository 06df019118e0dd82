// Python error values: made by the module, or fetched from the interpreter.
#include "binding/errors.hpp"

#include "binding/internal_failure.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"

namespace tevrin {
namespace {

// The repr of one part of an error, or a mark. An Exception raised by the
// repr is dropped for the mark. Anything else (KeyboardInterrupt, SystemExit:
// what the user or the program raised to stop) stays pending, so that the
// call ends with it, and the parts after it are not looked at.
std::string repr_or_mark(PyObject* object, const char* absent)
{
    if (object == nullptr) {
        return absent;
    }
    if (PyErr_Occurred() != nullptr) {
        return "<not described>";
    }
    Ref repr = Ref::steal(python_call(PyObject_Repr, object));
    if (repr) {
        if (std::optional<std::string> text = utf8_of(repr.get())) {
            return *std::move(text);
        }
        return "<repr failed>";
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return "<repr interrupted>";
    }
    PyErr_Clear();
    return "<repr failed>";
}

// Whether an exception of class `type` is a failure to resume rather than an
// error value: the one exception reported_error() does not answer.
bool is_internal_failure(PyObject* type) noexcept
{
    PyObject* failure_type = internal_failure_type_if_made();
    return failure_type != nullptr && PyErr_GivenExceptionMatches(type, failure_type);
}

} // namespace

PyError make_error(PyObject* type, std::string_view message)
{
    return PyError(Ref::borrow(type), new_str(message), Ref());
}

PyError make_error_from(PyObject* type, std::string_view message, PyObject* cause)
{
    Ref text = new_str(message);
    Ref exception = Ref::steal(must_succeed(python_call(PyObject_CallOneArg, type, text.get())));
    // SetCause takes a reference and marks the context suppressed.
    PyException_SetCause(exception.get(), Ref::borrow(cause).release());
    return PyError(Ref::borrow(type), std::move(exception), Ref());
}

PyError reported_error()
{
    PyError error = PyError::fetch();
    if (!error.is_set()) {
        return make_error(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    if (is_internal_failure(error.type())) {
        Ref type = Ref::borrow(error.type());
        Ref value = Ref::borrow(error.value());
        Ref traceback = Ref::borrow(error.traceback());
        error = PyError();
        resume_internal_failure(type.release(), value.release(), traceback.release());
    }
    return error;
}

bool pending_error_stands() noexcept
{
    PyObject* pending = PyErr_Occurred();
    return pending != nullptr && !is_internal_failure(pending);
}

std::string describe_error(const PyError& error)
{
    // One statement each: the operands of a chain of + are unsequenced, and
    // after an interrupt the later parts must be left alone.
    std::string text = "type " + repr_or_mark(error.type(), "<none>");
    text += ", value " + repr_or_mark(error.value(), "<none>");
    text += ", traceback " + repr_or_mark(error.traceback(), "<no traceback>");
    return text;
}

} // namespace tevrin
