// The module entry: PyInit_tevrin_vector, the module definition record and
// the classes a new module carries.
//
// Like tevrin_envs, the module is single-phase and never torn down: its
// definition, its class caches and the once flag live until the process ends.
#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/thread_exit.hpp"
#include "vector/batch_array.hpp"
#include "vector/first_env_batch_type.hpp"

#include <atomic>

namespace tevrin::vector {
namespace {

// The classes, in the order of __all__.
struct Registration {
    const char* name;
    Result<PyTypeObject*> (*type)();
};
constexpr Registration registrations[] = {
    {"FirstEnvBatch", first_env_batch_type},
    {"BatchArray", batch_array_type},
};

Status populate_module(PyObject* module)
{
    Ref names = Ref::steal(python_call(PyList_New, Py_ssize_t{0}));
    if (!names) {
        return reported_error();
    }
    for (const Registration& registration : registrations) {
        Result<PyTypeObject*> type = registration.type();
        if (!type) {
            return std::move(type).error();
        }
        Ref name = Ref::steal(PyUnicode_FromString(registration.name));
        if (!name || PyList_Append(names.get(), name.get()) < 0 ||
            python_call(PyObject_SetAttr, module, name.get(), reinterpret_cast<PyObject*>(type.value())) < 0) {
            return reported_error();
        }
    }
    if (python_call(PyModule_AddObjectRef, module, "__all__", names.get()) < 0) {
        return reported_error();
    }
    return ok;
}

// The interpreter keeps a pointer to the record and writes into its base
// part, so it is static and writable.
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tevrin_vector",
    .m_doc = "FirstEnv in batches: N environments stepped in one call, through the buffer protocol.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Set by the first initialisation, never cleared: the class caches are per
// process, so a second module (a subinterpreter's, a re-import's) is refused.
std::atomic<bool> module_initialised = false;

// The API version that PyModule_Create passes.
constexpr int module_api_version = 1013;

[[gnu::cold]] PyError initialised_already()
{
    return make_error(PyExc_ImportError, "tevrin_vector may be initialized only once per interpreter process: "
                                         "it does not support re-initialization or subinterpreters");
}

PyObject* initialise()
{
    return guarded_call([]() -> Result<Ref> {
        Ref module = Ref::steal(python_call(PyModule_Create2, &definition, module_api_version));
        if (!module) {
            return reported_error();
        }
        if (module_initialised.exchange(true)) {
            return initialised_already();
        }
        if (Status populated = populate_module(module.get()); !populated) {
            return std::move(populated).error();
        }
        return module;
    });
}

} // namespace
} // namespace tevrin::vector

PyMODINIT_FUNC PyInit_tevrin_vector() { return tevrin::vector::initialise(); }
