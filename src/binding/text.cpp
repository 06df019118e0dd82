// str objects made from, and read as, UTF-8 text.
#include "binding/text.hpp"

#include "binding/errors.hpp"
#include "binding/internal_failure.hpp"
#include "binding/thread_exit.hpp"

namespace tevrin {
namespace {

// Lone surrogates are passed through the encoder and replaced by the decoder.
std::string utf8_with_replacement(PyObject* text)
{
    if (std::optional<std::string> utf8 = utf8_of(text)) {
        return *std::move(utf8);
    }
    Ref bytes = Ref::steal(must_succeed(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass")));
    Ref replaced = Ref::steal(
        must_succeed(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), "replace")));
    Py_ssize_t size = 0;
    const char* utf8 = must_succeed(PyUnicode_AsUTF8AndSize(replaced.get(), &size));
    return std::string(utf8, static_cast<std::size_t>(size));
}

} // namespace

std::optional<std::string> utf8_of(PyObject* text)
{
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

Ref new_str(std::string_view text)
{
    return Ref::steal(must_succeed(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

std::string text_of(PyObject* object)
{
    Ref text = Ref::steal(python_call(PyObject_Str, object));
    if (!text) {
        PyError error = reported_error();
        // An interrupt is not the object's failure to be described: the call
        // ends with it, as with one raised while describing.
        if (!PyErr_GivenExceptionMatches(error.type(), PyExc_Exception)) {
            std::move(error).restore();
            raise_internal_failure("str() of an object was interrupted");
        }
        raise_internal_failure("str() of an object failed: " + describe_error(error));
    }
    return utf8_with_replacement(text.get());
}

std::string type_name_of(PyObject* object)
{
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (name && PyUnicode_Check(name.get())) {
        if (std::optional<std::string> text = utf8_of(name.get())) {
            return *std::move(text);
        }
    }
    PyErr_Clear();
    return "<failed to extract type name>";
}

} // namespace tevrin
