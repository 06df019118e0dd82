// The module entry: PyInit_tevrin_vector, the module definition record and
// the classes a new module carries.
//
// Like tevrin_envs, the module is single-phase and never torn down: its
// definition, its class caches and the once flag live until the process ends.
#include "binding/errors.hpp"
#include "binding/module_definition.hpp"
#include "binding/thread_exit.hpp"
#include "vector/batch_array.hpp"
#include "vector/first_env_batch_type.hpp"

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

constinit ModuleDefinition definition{
    "tevrin_vector", "FirstEnv in batches: N environments stepped in one call, through the buffer protocol.",
    populate_module};

} // namespace
} // namespace tevrin::vector

PyMODINIT_FUNC PyInit_tevrin_vector() { return tevrin::initialise_module(tevrin::vector::definition); }
