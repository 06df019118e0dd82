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

#include <cstring>
#include <new>

namespace tevrin::vector {
namespace {

// Items start on cache lines, so that vector loads never straddle one at the
// start of an array.
constexpr std::align_val_t item_alignment{64};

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
        ::operator delete(array->data, item_alignment);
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

Result<Ref> make_batch_array(const char* format, Py_ssize_t itemsize, Py_ssize_t rows, Py_ssize_t columns)
{
    Result<PyTypeObject*> type = batch_array_type();
    if (!type) {
        return std::move(type).error();
    }
    const Py_ssize_t width = columns > 0 ? columns : 1;
    const auto bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width * itemsize);
    void* data = ::operator new(bytes, item_alignment, std::nothrow);
    if (data == nullptr) {
        return make_error(PyExc_MemoryError, "cannot allocate the engine's result arrays");
    }
    std::memset(data, 0, bytes);
    Ref instance = Ref::steal(python_call(PyType_GenericAlloc, type.value(), Py_ssize_t{0}));
    if (!instance) {
        ::operator delete(data, item_alignment);
        return reported_error();
    }
    auto* array = reinterpret_cast<BatchArrayObject*>(instance.get());
    array->data = data;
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
