// EngineArray: the engine module's owned array (binding/owned_array.hpp),
// one per result array of a batch, writable unless made read-only.
#pragma once

#include "binding/owned_array.hpp"
#include "binding/result.hpp"

#include <cstddef>
#include <cstdint>

namespace tevrin::engine {

// The class object (borrowed), made on first request.
[[nodiscard]] Result<PyTypeObject*> engine_array_type();

// A new zero-filled array of `rows` items, or of `rows` rows of `columns`
// items where `columns` > 0. Zero-filled lazily: pages are taken when first
// written, not at construction.
[[nodiscard]] Result<Ref> make_engine_array(const char* format, Py_ssize_t itemsize, Py_ssize_t rows,
                                            Py_ssize_t columns, bool readonly = false);

[[nodiscard]] inline void* engine_array_data(PyObject* array) noexcept { return owned_array_data(array); }

// Whether a batch of `lanes` lanes that takes `bytes` in all fits the memory
// this process may use: the least of the machine's memory and swap, its
// cgroup's memory (and swap) limit and the address space RLIMIT_AS leaves
// it. Refused with a MemoryError that gives the figures and the limit. A
// batch's arrays are zero-filled memory the kernel hands out as it is first
// written, so without this a batch past the memory would be made, and the
// process ended by the kernel when its steps wrote enough of it.
[[nodiscard]] Status fits_in_memory(std::uint64_t bytes, std::uint64_t lanes);

// Zero-filled memory for `count` items of `size` bytes, refused with a
// MemoryError that names the size when the machine could never hold it, or
// when it cannot be had now. Freed with std::free.
[[nodiscard]] Result<void*> allocate_zeroed(std::size_t count, std::size_t size, const char* what);

} // namespace tevrin::engine
