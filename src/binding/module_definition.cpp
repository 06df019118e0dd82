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

// The interpreter's major and minor version, as Py_Version and
// PY_VERSION_HEX hold them (0x030C for 3.12).
constexpr unsigned long built_for = PY_VERSION_HEX >> 16;

// A module built for one CPython 3.x and loaded by another (a copied or
// renamed file) would read that interpreter's objects with the layouts and
// inline code of the one it was built for. It is refused first, through calls
// whose meaning every CPython from 3.11 on shares, before any other code of
// the module touches the interpreter.
[[gnu::cold]] PyObject* refuse_foreign_interpreter(const char* module_name)
{
    const unsigned long running = Py_Version;
    PyErr_Format(PyExc_ImportError,
                 "%s was built for CPython %d.%d and cannot be loaded by CPython %d.%d.%d: install the build made "
                 "for this interpreter (pip install --force-reinstall --no-cache-dir tevrin-envs)",
                 module_name, static_cast<int>(built_for >> 8), static_cast<int>(built_for & 0xFF),
                 static_cast<int>(running >> 24), static_cast<int>((running >> 16) & 0xFF),
                 static_cast<int>((running >> 8) & 0xFF));
    return nullptr;
}

} // namespace

PyObject* initialise_module(ModuleDefinition& definition)
{
    if ((Py_Version >> 16) != built_for) [[unlikely]] {
        return refuse_foreign_interpreter(definition.def.m_name);
    }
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
        // A null name stops the chain before the append. The list and the module take references
        // of their own, so name is released each round.
        if (!name || PyList_Append(names.get(), name.get()) < 0 ||
            python_call(PyObject_SetAttr, module, name.get(), reinterpret_cast<PyObject*>(type.value())) < 0) {
            return reported_error();
        }
    }
    // Set last, so that __all__ appears only once each class is on the module.
    if (python_call(PyModule_AddObjectRef, module, "__all__", names.get()) < 0) {
        return reported_error();
    }
    return ok;
}

} // namespace tevrin
