// The owned array's slots and its instances.
//
// As Python, roughly:
//
//     @final
//     class BatchArray:                      # or EngineArray; not constructible from Python
//         def __buffer__(self, flags): ...   # C-contiguous, read-only where made so
#include "binding/owned_array.hpp"

#include "binding/buffer_export.hpp"
#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/thread_exit.hpp"

namespace tevrin {
namespace {

// getbuffer: the whole array, C-contiguous, writable unless made read-only;
// each request flag answered as CPython's own exporters answer it.
int owned_array_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept
{
    auto* array = reinterpret_cast<OwnedArrayObject*>(self);
    const ExportedArray exported{
        .data = array->data,
        .itemsize = array->itemsize,
        .format = array->format,
        .ndim = array->ndim,
        .shape = array->shape,
        .strides = array->strides,
        .readonly = array->readonly,
    };
    return export_array(self, exported, view, flags);
}

// dealloc: free the items, then the instance, then drop the reference it held
// to its heap type. Views hold a reference, so none is left by now.
void owned_array_dealloc(PyObject* self)
{
    guarded_call_unraisable([&]() -> Status {
        auto* array = reinterpret_cast<OwnedArrayObject*>(self);
        array->free_data(array->data);
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Ref type_reference = Ref::steal(reinterpret_cast<PyObject*>(type));
        return ok;
    });
}

} // namespace

PyType_Slot owned_array_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owned_array_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(owned_array_getbuffer)},
    {0, nullptr}, // terminator
};

Result<Ref> make_owned_array(PyTypeObject* type, const OwnedArrayLayout& layout)
{
    Ref instance = Ref::steal(python_call(PyType_GenericAlloc, type, Py_ssize_t{0}));
    if (!instance) {
        layout.free_data(layout.data);
        return reported_error();
    }
    const Py_ssize_t width = layout.columns > 0 ? layout.columns : 1;
    auto* array = reinterpret_cast<OwnedArrayObject*>(instance.get());
    array->data = layout.data;
    array->free_data = layout.free_data;
    array->format = layout.format;
    array->itemsize = layout.itemsize;
    array->ndim = layout.columns > 0 ? 2 : 1;
    array->readonly = layout.readonly;
    array->shape[0] = layout.rows;
    array->shape[1] = width;
    array->strides[0] = width * layout.itemsize;
    array->strides[1] = layout.itemsize;
    return instance;
}

} // namespace tevrin
