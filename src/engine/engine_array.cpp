// The EngineArray type.
//
// As Python, roughly:
//
//     @final
//     class EngineArray:                   # not constructible from Python
//         def __buffer__(self, flags): ... # C-contiguous, writable
#include "engine/engine_array.hpp"

#include "binding/buffer_export.hpp"
#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "vector/class_cache.hpp"

#include <cstdlib>
#include <string>

#include <unistd.h>

#ifndef TEVRIN_ENGINE_MODULE
#error "TEVRIN_ENGINE_MODULE names the module that carries the engine's classes"
#endif

namespace tevrin::engine {
namespace {

int engine_array_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept
{
    auto* array = reinterpret_cast<EngineArrayObject*>(self);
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
void engine_array_dealloc(PyObject* self)
{
    guarded_call_unraisable([&]() -> Status {
        std::free(reinterpret_cast<EngineArrayObject*>(self)->data);
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Ref type_reference = Ref::steal(reinterpret_cast<PyObject*>(type));
        return ok;
    });
}

PyType_Slot engine_array_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_array_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(engine_array_getbuffer)},
    {0, nullptr}, // terminator
};

// Not subclassable, not instantiable from Python, no references to traverse.
PyType_Spec engine_array_spec = {
    .name = TEVRIN_ENGINE_MODULE ".EngineArray",
    .basicsize = static_cast<int>(sizeof(EngineArrayObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = engine_array_slots,
};

constinit vector::ClassCache class_cache{engine_array_spec};

[[gnu::cold, gnu::noinline]] PyError cannot_hold(std::size_t count, std::size_t size, const char* what)
{
    return make_error(PyExc_MemoryError, std::string("cannot allocate ") + what + ": " + std::to_string(count) +
                                             " items of " + std::to_string(size) + " bytes");
}

} // namespace

Result<PyTypeObject*> engine_array_type() { return class_cache.get(); }

Result<void*> allocate_zeroed(std::size_t count, std::size_t size, const char* what)
{
    const std::size_t items = count > 0 ? count : 1;
    // More than the machine's memory can never be had: refused before
    // asking, where an overcommitting kernel would hand it out and later end
    // the process for it.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::size_t physical = pages > 0 && page_size > 0 ? static_cast<std::size_t>(pages) * page_size : SIZE_MAX;
    if (size == 0 || items > physical / size) {
        return cannot_hold(count, size, what);
    }
    void* data = std::calloc(items, size);
    if (data == nullptr) {
        return cannot_hold(count, size, what);
    }
    return data;
}

Result<Ref> make_engine_array(const char* format, Py_ssize_t itemsize, Py_ssize_t rows, Py_ssize_t columns,
                              bool readonly)
{
    Result<PyTypeObject*> type = engine_array_type();
    if (!type) {
        return std::move(type).error();
    }
    const Py_ssize_t width = columns > 0 ? columns : 1;
    Result<void*> data = allocate_zeroed(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width),
                                         static_cast<std::size_t>(itemsize), "the batch's result arrays");
    if (!data) {
        return std::move(data).error();
    }
    Ref instance = Ref::steal(python_call(PyType_GenericAlloc, type.value(), Py_ssize_t{0}));
    if (!instance) {
        std::free(data.value());
        return reported_error();
    }
    auto* array = reinterpret_cast<EngineArrayObject*>(instance.get());
    array->data = data.value();
    array->format = format;
    array->itemsize = itemsize;
    array->ndim = columns > 0 ? 2 : 1;
    array->readonly = readonly;
    array->shape[0] = rows;
    array->shape[1] = width;
    array->strides[0] = width * itemsize;
    array->strides[1] = itemsize;
    return instance;
}

} // namespace tevrin::engine
