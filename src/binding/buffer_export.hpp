// Answering a buffer request for a C-contiguous array, as CPython's own
// exporters answer each request flag.
#pragma once

#include "binding/python.hpp"

namespace tevrin {

// The array an exporter hands out: `ndim` (1 or 2) dimensions of `itemsize`
// bytes each, row after row. `shape` and `strides` must outlive every view.
struct ExportedArray {
    void* data;
    Py_ssize_t itemsize;
    const char* format;
    int ndim;
    Py_ssize_t* shape;
    Py_ssize_t* strides;
    bool readonly;
};

// getbuffer's body: fills `view` for `flags` and takes a reference to
// `owner`, or sets BufferError and answers -1 where the request cannot be met
// (writable memory of a read-only array, a Fortran-ordered view of a matrix,
// an item format without a shape). A request without PyBUF_ND gets one
// dimension and no shape, as PyBuffer_FillInfo gives it; strides and format
// only where asked for. The answers are memoryview's for the same memory.
int export_array(PyObject* owner, const ExportedArray& array, Py_buffer* view, int flags) noexcept;

} // namespace tevrin
