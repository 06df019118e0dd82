// An owned array: a buffer exporter over memory it owns, the class of every
// result array of the engines (tevrin_vector's BatchArray, the EngineArray
// of tevrin_classic and tevrin_mujoco), one spec per module made from the
// same slots. The engine keeps writing into the memory, so a view taken once
// (np.asarray(batch.observations)) follows every later step.
#pragma once

#include "binding/result.hpp"

namespace tevrin {

// The instance record. It owns its memory, which never moves or changes size,
// and holds no Python references, so views may outlive the engine.
struct OwnedArrayObject {
    PyObject_HEAD
    void* data;
    // Each engine takes its memory its own way, and gives it back the same way.
    void (*free_data)(void*) noexcept;
    // The struct-module format of one item ("f", "d", "?") and its size.
    const char* format;
    Py_ssize_t itemsize;
    int ndim;
    bool readonly;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};

// dealloc and getbuffer, the same for every module's class.
extern PyType_Slot owned_array_slots[];

// The PyType_Spec of a module's array class, `name` as "tevrin_vector.BatchArray":
// not subclassable, not instantiable from Python, no references to traverse.
[[nodiscard]] constexpr PyType_Spec owned_array_spec(const char* name) noexcept
{
    return {
        .name = name,
        .basicsize = static_cast<int>(sizeof(OwnedArrayObject)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        .slots = owned_array_slots,
    };
}

// What an array is made over: `data`, which the new array takes (given back
// with `free_data`, also when the array cannot be made), holding `rows`
// items, or `rows` rows of `columns` items where `columns` > 0.
struct OwnedArrayLayout {
    void* data;
    void (*free_data)(void*) noexcept;
    const char* format;
    Py_ssize_t itemsize;
    Py_ssize_t rows;
    Py_ssize_t columns;
    bool readonly;
};

// A new instance of `type`, a class made from owned_array_spec.
[[nodiscard]] Result<Ref> make_owned_array(PyTypeObject* type, const OwnedArrayLayout& layout);

[[nodiscard]] inline void* owned_array_data(PyObject* array) noexcept
{
    return reinterpret_cast<OwnedArrayObject*>(array)->data;
}

} // namespace tevrin
