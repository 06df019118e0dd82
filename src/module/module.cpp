// The module entry: PyInit_tevrin_envs, the module definition record and the
// registration list that fills a new module.
//
// The module is single-phase and is never torn down: its definition, the
// interned names and the once flag live until the process ends.
#include "binding/errors.hpp"
#include "binding/internal_failure.hpp"
#include "binding/module_definition.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"
#include "envs/first_env_type.hpp"
#include "functions/sum_as_string.hpp"

#include <string>
#include <string_view>

namespace tevrin::module {
namespace {

// Interned attribute names, made on first use and kept for the process.
PyObject* interned_all = nullptr;
PyObject* interned_name = nullptr;

PyObject* interned(PyObject*& cell, std::string_view text)
{
    if (cell == nullptr) [[unlikely]] {
        PyObject* made = new_str(text).release();
        PyUnicode_InternInPlace(&made);
        cell = made;
    }
    return cell;
}

[[gnu::cold]] PyError not_a_list(PyObject* object)
{
    return make_error(PyExc_TypeError, "'" + type_name_of(object) + "' object cannot be converted to 'list'");
}

// The module's __all__ list, created empty when the module has none yet.
Result<Ref> exported_names(PyObject* module)
{
    Ref names = Ref::steal(python_call(PyObject_GetAttr, module, interned(interned_all, "__all__")));
    if (names) {
        if (!PyList_Check(names.get())) {
            return not_a_list(names.get());
        }
        return names;
    }
    PyError error = reported_error();
    if (!PyErr_GivenExceptionMatches(error.type(), PyExc_AttributeError)) {
        return error;
    }
    error = PyError();
    names = Ref::steal(must_succeed(python_call(PyList_New, 0)));
    if (python_call(PyObject_SetAttr, module, interned(interned_all, "__all__"), names.get()) < 0) {
        return reported_error();
    }
    return names;
}

// Lists `name` in __all__, then sets the attribute: the name enters __all__ first.
Status add_to_module(PyObject* module, std::string_view name, PyObject* object)
{
    Result<Ref> names = exported_names(module);
    if (!names) {
        return std::move(names).error();
    }
    Ref listed = new_str(name);
    if (PyList_Append(names.value().get(), listed.get()) < 0) {
        PyError error = reported_error();
        raise_internal_failure("could not append __name__ to __all__: " + describe_error(error));
    }
    if (python_call(PyObject_SetAttr, module, new_str(name).get(), object) < 0) {
        return reported_error();
    }
    return ok;
}

// The function object is bound to the module and carries the module's name as
// its __module__; its attribute name is its own __name__.
Status register_sum_as_string(PyObject* module)
{
    const char* module_name = PyModule_GetName(module);
    if (module_name == nullptr) {
        return reported_error();
    }
    Ref module_name_text = new_str(module_name);
    Ref function = Ref::steal(
        python_call(PyCMethod_New, &functions::sum_as_string_definition, module, module_name_text.get(), nullptr));
    if (!function) {
        return reported_error();
    }
    Ref name = Ref::steal(python_call(PyObject_GetAttr, function.get(), interned(interned_name, "__name__")));
    if (!name) {
        return reported_error();
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text == nullptr) {
        return reported_error();
    }
    return add_to_module(module, std::string_view(text, static_cast<std::size_t>(size)), function.get());
}

Status register_first_env(PyObject* module)
{
    Result<PyTypeObject*> type = envs::first_env_type();
    if (!type) {
        return std::move(type).error();
    }
    return add_to_module(module, "FirstEnv", reinterpret_cast<PyObject*>(type.value()));
}

// The registration list, in the order the names appear in __all__.
constexpr Status (*registrations[])(PyObject*) = {
    register_sum_as_string,
    register_first_env,
};

Status populate_module(PyObject* module)
{
    for (auto registration : registrations) {
        if (Status done = registration(module); !done) {
            return done;
        }
    }
    return ok;
}

// Importers of tevrin_envs are promised that its body runs at most once per
// process, whether or not it succeeded: an import after any failure past the
// module's creation is the once-only ImportError, never a second try.
constinit ModuleDefinition definition{"tevrin_envs", "A Python module implemented in C++.", populate_module,
                                      FailedBody::stays_initialised};

} // namespace
} // namespace tevrin::module

PyMODINIT_FUNC PyInit_tevrin_envs() { return tevrin::initialise_module(tevrin::module::definition); }
