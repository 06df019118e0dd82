// The BatchArray type: a read-only buffer exporter over memory it owns.
//
// As Python, roughly:
//
//     @final
//     class BatchArray:                # not constructible from Python
//         def __buffer__(self, flags): ...   # read-only, C-contiguous
//
// The engine makes one per result and keeps writing into it; a view taken
// once (np.asarray(engine.observations)) follows every later step.
#include "vector/batch_array.hpp"

#include "binding/buffer_export.hpp"
#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "vector/class_cache.hpp"

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

namespace tevrin::vector {
namespace {

constexpr std::size_t item_alignment = 64;

// getbuffer: the whole array, C-contiguous, never writable; each request
// flag answered as CPython's own exporters answer it.
int batch_array_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept
{
    auto* array = reinterpret_cast<BatchArrayObject*>(self);
    const ExportedArray exported{
        .data = array->data,
        .itemsize = array->itemsize,
        .format = array->format,
        .ndim = array->ndim,
        .shape = array->shape,
        .strides = array->strides,
        .readonly = true,
    };
    return export_array(self, exported, view, flags);
}

// dealloc: free the items, then the instance, then drop the reference it held
// to its heap type. Views hold a reference, so none is left by now.
void batch_array_dealloc(PyObject* self)
{
    guarded_call_unraisable([&]() -> Status {
        auto* array = reinterpret_cast<BatchArrayObject*>(self);
        free_lane_memory(array->data);
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Ref type_reference = Ref::steal(reinterpret_cast<PyObject*>(type));
        return ok;
    });
}

PyType_Slot batch_array_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_array_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(batch_array_getbuffer)},
    {0, nullptr}, // terminator
};

// Not subclassable, not instantiable from Python, no references to traverse.
PyType_Spec batch_array_spec = {
    .name = "tevrin_vector.BatchArray",
    .basicsize = static_cast<int>(sizeof(BatchArrayObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = batch_array_slots,
};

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
    Ref instance = Ref::steal(python_call(PyType_GenericAlloc, type.value(), Py_ssize_t{0}));
    if (!instance) {
        return reported_error();
    }
    auto* array = reinterpret_cast<BatchArrayObject*>(instance.get());
    array->data = data.release();
    array->format = format;
    array->itemsize = itemsize;
    array->ndim = columns > 0 ? 2 : 1;
    array->shape[0] = rows;
    array->shape[1] = width;
    array->strides[0] = width * itemsize;
    array->strides[1] = itemsize;
    return instance;
}

} // namespace tevrin::vector
