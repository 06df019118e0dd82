// The words of the messages about a caller's buffer.
#include "binding/buffer_format.hpp"

#include "binding/errors.hpp"
#include "binding/text.hpp"

namespace tevrin {

// Reads `view.shape` for each of the `ndim` dimensions, so the view must have been requested with
// a shape.
[[gnu::noinline]] std::string shape_text(const Py_buffer& view)
{
    std::string text = "(";
    for (int d = 0; d < view.ndim; ++d) {
        text += (d > 0 ? ", " : "") + std::to_string(view.shape[d]);
    }
    // Only one dimension needs the trailing comma; zero dimensions give "()".
    return text + (view.ndim == 1 ? ",)" : ")");
}

// Null is tested first because a std::string cannot be built from it; "B" agrees with item_code's
// answer for null.
[[gnu::noinline]] std::string format_text(const char* format) { return format == nullptr ? "B" : format; }

[[gnu::noinline]] PyError not_a_buffer(std::string_view name, PyObject* object)
{
    return make_error(PyExc_TypeError, std::string(name) +
                                           " must support the buffer protocol (a NumPy array, array.array or "
                                           "memoryview), not '" +
                                           type_name_of(object) + "'");
}

} // namespace tevrin
