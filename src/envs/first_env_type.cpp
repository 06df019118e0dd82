// The FirstEnv type object and its instances.
//
// As Python, the class is:
//
//     @final
//     class FirstEnv:                  # __module__ == "builtins", no __dict__,
//         def __new__(cls): ...        # no weak references, no docstring
//         def reset(self) -> list[float]: ...
//         def step(self, action: SupportsIndex) -> list[float]: ...
//
// The episode operations themselves live in first_env_episode.cpp.
#include "envs/first_env_type.hpp"

#include "binding/argument_binder.hpp"
#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/internal_failure.hpp"
#include "binding/thread_exit.hpp"
#include "envs/first_env_dynamics.hpp"

#include <bit>
#include <cstdint>

namespace tevrin::envs {

constinit PyTypeObject* detail::cached_first_env_type = nullptr;

namespace {

// The cached class, once create_first_env_type has seen that its allocator is
// PyType_GenericAlloc, whose zero-filled record is a fresh instance as it
// stands; null until then, and for a class whose allocator is anything else.
// Filled with the cache, by the same call; never emptied, its reference the
// cache's. One per process.
constinit PyTypeObject* zero_filling_first_env_type = nullptr;

// A zero-filled record must read as a new instance: a sum of +0.0, which is
// all zero bits, and the exclusive-use word free, which is 0.
static_assert(std::bit_cast<std::uint32_t>(first_env_reset_sum) == 0);
static_assert(sizeof(first_env_reset_sum) == sizeof(std::uint32_t));

constexpr ArgumentSpec new_spec{
    .class_name = "FirstEnv",
    .function_name = "__new__",
    .positional = {},
    .keyword_only = {},
    .positional_only_count = 0,
    .required_positional_count = 0,
    .interned_names = {},
};

// A fresh instance with a zero sum, free for use.
[[gnu::always_inline]] inline Result<Ref> new_instance(PyTypeObject* type)
{
    allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    Ref instance = Ref::steal(python_call(alloc, type, Py_ssize_t{0}));
    if (!instance) [[unlikely]] {
        return reported_error();
    }
    auto* env = reinterpret_cast<FirstEnvObject*>(instance.get());
    env->action_sum = first_env_reset_sum;
    env->in_use = 0;
    return instance;
}

// Any call of the class that passes arguments (an empty ** dict excepted),
// or that the common path does not admit for another reason: the binder's
// TypeError, or the instance for what it admits.
[[gnu::noinline]] PyObject* first_env_new_in_general(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return guarded_call([&]() -> Result<Ref> {
        Slots<new_spec> slots;
        if (Status bound = bind_tuple_and_dict_arguments(new_spec, args, kwargs, slots.data()); !bound) {
            return std::move(bound).error();
        }
        return new_instance(type);
    });
}

// tp_new: a fresh instance; takes no arguments. Both FirstEnv() and
// FirstEnv.__new__(FirstEnv) come here. The common call, the cached class
// with a zero-filling allocator and no arguments (an empty tuple, no dict or
// an empty one), is the allocation alone: PyType_GenericAlloc's record needs
// nothing written (see the static_asserts above), runs no Python code, and on
// failure has set the MemoryError that the frame would have set. Shaped for
// the compiler: no frame, no Result and no saved register, so the allocation
// is a tail call. Every other call goes to the general path, which binds and
// words its errors as before. The class has no vectorcall entry of its own:
// with one, the interpreter would refuse a keyword name that is not a str
// itself, in its own words, before the binder could.
PyObject* first_env_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    if (type == zero_filling_first_env_type && PyTuple_GET_SIZE(args) == 0 &&
        (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)) [[likely]] {
        return PyType_GenericAlloc(type, 0);
    }
    return first_env_new_in_general(type, args, kwargs);
}

// tp_dealloc: drop the reference the instance held to its heap type, and
// free the instance. Both are leaves: the class cache keeps the class for the
// process, so that reference is never the last one and its release frees
// nothing and runs no Python code, and tp_free is object's PyObject_Free.
// Nothing here can fail or unwind, so no frame is needed. The release comes
// first, which the class's staying alive allows, so that the free is a tail
// call.
void first_env_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    release_kept_reference(reinterpret_cast<PyObject*>(type));
    type->tp_free(self);
}

PyMethodDef first_env_methods[] = {
    {"reset", first_env_reset, METH_NOARGS, "reset($self)\n--\n\n"},
    {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(first_env_step)), METH_FASTCALL | METH_KEYWORDS,
     "step($self, action)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}, // terminator
};

PyType_Slot first_env_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(first_env_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(first_env_new)},
    {Py_tp_methods, first_env_methods},
    {0, nullptr}, // terminator
};

// Py_TPFLAGS_DEFAULT is 0 in the headers of CPython 3.11 to 3.13; the flag it stands for is
// spelled out. No BASETYPE (not subclassable), no HAVE_GC (holds no references).
PyType_Spec first_env_spec = {
    .name = "builtins.FirstEnv",
    .basicsize = static_cast<int>(sizeof(FirstEnvObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_HAVE_VERSION_TAG,
    .slots = first_env_slots,
};

[[gnu::cold, gnu::noinline]] Result<PyTypeObject*> create_first_env_type()
{
    Ref created = Ref::steal(python_call(PyType_FromSpec, &first_env_spec));
    if (!created) {
        PyError cause = reported_error();
        cause.normalize();
        return make_error_from(PyExc_RuntimeError, "An error occurred while initializing class FirstEnv",
                               cause.value());
    }
    // Creation can run Python code (the collector); should another thread have
    // filled the cache meanwhile, its object stays and ours is released.
    if (detail::cached_first_env_type == nullptr) {
        auto* type = reinterpret_cast<PyTypeObject*>(created.release());
        detail::cached_first_env_type = type;
        if (type->tp_alloc == PyType_GenericAlloc) {
            zero_filling_first_env_type = type;
        }
    }
    return detail::cached_first_env_type;
}

} // namespace

Result<PyTypeObject*> first_env_type()
{
    if (detail::cached_first_env_type != nullptr) [[likely]] {
        return detail::cached_first_env_type;
    }
    return create_first_env_type();
}

PyTypeObject* detail::create_first_env_type_or_abort()
{
    Result<PyTypeObject*> type = first_env_type();
    if (!type) {
        std::move(type).error().restore();
        python_call(PyErr_PrintEx, 0);
        raise_internal_failure("failed to create type object for FirstEnv");
    }
    return type.value();
}

} // namespace tevrin::envs
