// The BatchArray class of tevrin_vector, and the lane memory of a batch.
#include "vector/batch_array.hpp"

#include "binding/class_cache.hpp"
#include "binding/errors.hpp"
#include "binding/owned_array.hpp"

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

namespace tevrin::vector {
namespace {

constexpr std::size_t item_alignment = 64;

constinit PyType_Spec batch_array_spec = owned_array_spec("tevrin_vector.BatchArray");

constinit ClassCache class_cache{batch_array_spec};

} // namespace

Result<PyTypeObject*> batch_array_type() { return class_cache.get(); }

// calloc, and not an allocation then a write of zeros: for a large block the
// allocator maps fresh pages, which the kernel fills with zeros as they are
// first touched, and it clears only memory that it hands out again. The
// block's own start is kept just before the aligned start.
void* allocate_lane_memory(std::size_t bytes) noexcept
{
    constexpr std::size_t room = item_alignment + sizeof(void*);
    if (bytes > std::numeric_limits<std::size_t>::max() - room) {
        return nullptr;
    }
    void* block = std::calloc(bytes + room, 1);
    if (block == nullptr) {
        return nullptr;
    }
    void* start = static_cast<char*>(block) + sizeof(void*);
    std::size_t space = bytes + item_alignment;
    auto* aligned = static_cast<void**>(std::align(item_alignment, bytes, start, space));
    aligned[-1] = block;
    return aligned;
}

void free_lane_memory(void* memory) noexcept
{
    if (memory != nullptr) {
        std::free(static_cast<void**>(memory)[-1]);
    }
}

Result<Ref> make_batch_array(const char* format, Py_ssize_t itemsize, Py_ssize_t rows, Py_ssize_t columns)
{
    Result<PyTypeObject*> type = batch_array_type();
    if (!type) {
        return std::move(type).error();
    }
    const Py_ssize_t width = columns > 0 ? columns : 1;
    const auto bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width * itemsize);
    std::unique_ptr<void, LaneMemoryFree> data(allocate_lane_memory(bytes));
    if (!data) {
        return make_error(PyExc_MemoryError, "cannot allocate the " + std::to_string(bytes) +
                                                 " bytes of one of the engine's result arrays");
    }
    return make_owned_array(type.value(), {
                                              .data = data.release(),
                                              .free_data = free_lane_memory,
                                              .format = format,
                                              .itemsize = itemsize,
                                              .rows = rows,
                                              .columns = columns,
                                              .readonly = true,
                                          });
}

} // namespace tevrin::vector
