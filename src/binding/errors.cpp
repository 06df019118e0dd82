// Python error values: made by the module, or fetched from the interpreter.
#include "binding/errors.hpp"

#include "binding/internal_failure.hpp"

namespace tevrin {
namespace {

// Texts of str objects as UTF-8, with lone surrogates passed through the
// encoder and replaced by the decoder.
std::string utf8_of_str(PyObject* text)
{
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size); utf8 != nullptr) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    Ref bytes = Ref::steal(must_succeed(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass")));
    Ref replaced = Ref::steal(
        must_succeed(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), "replace")));
    const char* utf8 = must_succeed(PyUnicode_AsUTF8AndSize(replaced.get(), &size));
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string repr_or_mark(PyObject* object, const char* absent)
{
    if (object == nullptr) {
        return absent;
    }
    Ref repr = Ref::steal(PyObject_Repr(object));
    if (!repr) {
        PyErr_Clear();
        return "<repr failed>";
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(repr.get(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<repr failed>";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

} // namespace

PyError make_error(PyObject* type, std::string_view message)
{
    Ref text =
        Ref::steal(must_succeed(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()))));
    return PyError(Ref::borrow(type), std::move(text), Ref());
}

PyError reported_error()
{
    PyError error = PyError::fetch();
    if (!error.is_set()) {
        return make_error(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    if (PyObject* failure_type = internal_failure_type_if_made();
        failure_type != nullptr && PyErr_GivenExceptionMatches(error.type(), failure_type)) {
        Ref type = Ref::borrow(error.type());
        Ref value = Ref::borrow(error.value());
        Ref traceback = Ref::borrow(error.traceback());
        error = PyError();
        resume_internal_failure(type.release(), value.release(), traceback.release());
    }
    return error;
}

std::string text_of(PyObject* object)
{
    Ref text = Ref::steal(PyObject_Str(object));
    if (!text) {
        PyError error = reported_error();
        raise_internal_failure("str() of an object failed: " + describe_error(error));
    }
    return utf8_of_str(text.get());
}

std::string type_name_of(PyObject* object)
{
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string describe_error(const PyError& error)
{
    return "type " + repr_or_mark(error.type(), "<none>") + ", value " + repr_or_mark(error.value(), "<none>") +
           ", traceback " + repr_or_mark(error.traceback(), "<no traceback>");
}

} // namespace tevrin
