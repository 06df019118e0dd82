// EngineArray: the engine module's owned array (binding/owned_array.hpp),
// one per result array of a batch, writable unless made read-only.
#pragma once

#include "binding/owned_array.hpp"
#include "binding/result.hpp"

#include <cstddef>

namespace tevrin::engine {

// The class object (borrowed), made on first request.
[[nodiscard]] Result<PyTypeObject*> engine_array_type();

// A new zero-filled array of `rows` items, or of `rows` rows of `columns`
// items where `columns` > 0. Zero-filled lazily: pages are taken when first
// written, not at construction.
[[nodiscard]] Result<Ref> make_engine_array(const char* format, Py_ssize_t itemsize, Py_ssize_t rows,
                                            Py_ssize_t columns, bool readonly = false);

[[nodiscard]] inline void* engine_array_data(PyObject* array) noexcept { return owned_array_data(array); }

// Zero-filled memory for `count` items of `size` bytes, refused with a
// MemoryError that names the size when the machine could never hold it, or
// when it cannot be had now. Freed with std::free.
[[nodiscard]] Result<void*> allocate_zeroed(std::size_t count, std::size_t size, const char* what);

} // namespace tevrin::engine
