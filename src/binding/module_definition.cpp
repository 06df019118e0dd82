#include "binding/module_definition.hpp"

#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/thread_exit.hpp"

#include <string>

namespace tevrin {
namespace {

// The API version that PyModule_Create passes.
constexpr int module_api_version = 1013;

[[gnu::cold]] PyError initialised_already(const char* module_name)
{
    return make_error(PyExc_ImportError, std::string(module_name) +
                                             " may be initialized only once per interpreter process: "
                                             "it does not support re-initialization or subinterpreters");
}

} // namespace

PyObject* initialise_module(ModuleDefinition& definition)
{
    return guarded_call([&]() -> Result<Ref> {
        Ref module = Ref::steal(python_call(PyModule_Create2, &definition.def, module_api_version));
        if (!module) {
            return reported_error();
        }
        PyInterpreterState* interpreter = PyInterpreterState_Get();
        PyInterpreterState* first = definition.body_interpreter.load(std::memory_order_seq_cst);
        if ((first != nullptr && first != interpreter) ||
            definition.module_initialised.exchange(true, std::memory_order_seq_cst)) {
            return initialised_already(definition.def.m_name);
        }
        definition.body_interpreter.store(interpreter, std::memory_order_seq_cst);
        if (Status populated = definition.body(module.get()); !populated) {
            // Nothing half made stays in use: the module is dropped, and the
            // cells the body filled keep what they hold for the next try.
            if (definition.after_failed_body == FailedBody::runs_again) {
                definition.module_initialised.store(false, std::memory_order_seq_cst);
            }
            return std::move(populated).error();
        }
        return module;
    });
}

Status populate_with_classes(PyObject* module, std::span<const ClassRegistration> registrations)
{
    Ref names = Ref::steal(python_call(PyList_New, Py_ssize_t{0}));
    if (!names) {
        return reported_error();
    }
    for (const ClassRegistration& registration : registrations) {
        Result<PyTypeObject*> type = registration.type();
        if (!type) {
            return std::move(type).error();
        }
        Ref name = Ref::steal(
            PyUnicode_FromStringAndSize(registration.name.data(), static_cast<Py_ssize_t>(registration.name.size())));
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

} // namespace tevrin
