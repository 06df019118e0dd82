// BatchArray: one array of a vector engine's results, shown to Python only
// through the buffer protocol (NumPy views it without a copy): tevrin_vector's
// owned array (binding/owned_array.hpp), always read-only.
#pragma once

#include "binding/owned_array.hpp"
#include "binding/result.hpp"

#include <cstddef>

namespace tevrin::vector {

// Zero-filled memory for a batch's arrays, aligned to a cache line, so that
// vector loads never straddle one at the start of an array. The system gives
// its pages as they are first touched: a batch that is made costs memory only
// as its lanes are used. Null when the memory cannot be had.
[[nodiscard]] void* allocate_lane_memory(std::size_t bytes) noexcept;
void free_lane_memory(void* memory) noexcept;

// An owner of lane memory, for unique_ptr.
struct LaneMemoryFree {
    void operator()(void* memory) const noexcept { free_lane_memory(memory); }
};

// A zero-filled, read-only array of `rows` items, each `columns` wide when
// `columns` is 1 or more (two dimensions) or a scalar when it is 0 (one).
[[nodiscard]] Result<Ref> make_batch_array(const char* format, Py_ssize_t itemsize, Py_ssize_t rows,
                                           Py_ssize_t columns);

[[nodiscard]] inline void* batch_array_data(PyObject* array) noexcept { return owned_array_data(array); }

// The cached class object (borrowed), created on first request.
[[nodiscard]] Result<PyTypeObject*> batch_array_type();

} // namespace tevrin::vector
