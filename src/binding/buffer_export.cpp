// Buffer requests answered for a C-contiguous array.
#include "binding/buffer_export.hpp"

namespace tevrin {
namespace {

[[gnu::cold, gnu::noinline]] int refuse(Py_buffer* view, const char* message) noexcept
{
    PyErr_SetString(PyExc_BufferError, message);
    view->obj = nullptr;
    return -1;
}

// A C-ordered array is also Fortran-ordered when at most one of its
// dimensions has more than one item, or when it holds no item at all.
[[nodiscard]] bool fortran_ordered_too(const ExportedArray& array) noexcept
{
    int long_dimensions = 0;
    for (int d = 0; d < array.ndim; ++d) {
        if (array.shape[d] == 0) {
            return true;
        }
        long_dimensions += array.shape[d] > 1 ? 1 : 0;
    }
    return long_dimensions <= 1;
}

} // namespace

int export_array(PyObject* owner, const ExportedArray& array, Py_buffer* view, int flags) noexcept
{
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && array.readonly) {
        return refuse(view, "the array is read-only");
    }
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !fortran_ordered_too(array)) {
        return refuse(view, "the array is C-contiguous, not Fortran-contiguous");
    }
    const bool with_shape = (flags & PyBUF_ND) == PyBUF_ND;
    const bool with_format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT;
    // Without a shape the consumer reads unsigned bytes, which an item format
    // would contradict: memoryview and CPython's test exporter refuse it too.
    if (with_format && !with_shape) {
        return refuse(view, "the array cannot be read as unsigned bytes with its item format");
    }
    Py_ssize_t items = 1;
    for (int d = 0; d < array.ndim; ++d) {
        items *= array.shape[d];
    }
    view->buf = array.data;
    view->obj = Py_NewRef(owner);
    view->len = items * array.itemsize;
    view->readonly = array.readonly ? 1 : 0;
    view->itemsize = array.itemsize;
    view->format = with_format ? const_cast<char*>(array.format) : nullptr;
    view->ndim = with_shape ? array.ndim : 1;
    view->shape = with_shape ? array.shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? array.strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

} // namespace tevrin
