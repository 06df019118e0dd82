// EngineArray: a writable buffer exporter over memory it owns, one per result
// array of a batch. The batch keeps writing into it, so a view taken once
// (np.asarray(batch.observations)) follows every later step.
#pragma once

#include "binding/result.hpp"

#include <cstddef>

namespace tevrin::engine {

struct EngineArrayObject {
    PyObject_HEAD
    void* data;
    const char* format;
    Py_ssize_t itemsize;
    int ndim;
    bool readonly;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};

// The class object (borrowed), made on first request.
[[nodiscard]] Result<PyTypeObject*> engine_array_type();

// A new zero-filled array of `rows` items, or of `rows` rows of `columns`
// items where `columns` > 0. Zero-filled lazily: pages are taken when first
// written, not at construction.
[[nodiscard]] Result<Ref> make_engine_array(const char* format, Py_ssize_t itemsize, Py_ssize_t rows,
                                            Py_ssize_t columns, bool readonly = false);

[[nodiscard]] inline void* engine_array_data(PyObject* array) noexcept
{
    return reinterpret_cast<EngineArrayObject*>(array)->data;
}

// Zero-filled memory for `count` items of `size` bytes, refused with a
// MemoryError that names the size when the machine could never hold it, or
// when it cannot be had now. Freed with std::free.
[[nodiscard]] Result<void*> allocate_zeroed(std::size_t count, std::size_t size, const char* what);

} // namespace tevrin::engine
