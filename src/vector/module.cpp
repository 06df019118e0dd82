// The module entry: PyInit_tevrin_vector, the module definition record and
// the classes a new module carries.
//
// Like tevrin_envs, the module is single-phase and never torn down: its
// definition, its class caches and the once flag live until the process ends.
#include "binding/errors.hpp"
#include "binding/module_definition.hpp"
#include "binding/thread_exit.hpp"
#include "vector/batch_array.hpp"
#include "vector/batch_kernels.hpp"
#include "vector/first_env_batch_type.hpp"

namespace tevrin::vector {
namespace {

// The classes, in the order of __all__.
constexpr ClassRegistration registrations[] = {
    {"FirstEnvBatch", first_env_batch_type},
    {"BatchArray", batch_array_type},
};

// A TEVRIN_VECTOR_KERNELS that chose nothing is said once, as the module is
// made; a filter that makes the warning an error fails the import.
Status warn_of_an_ignored_kernel_choice()
{
    const char* ignored = ignored_kernel_choice();
    if (ignored == nullptr) {
        return ok;
    }
    // As os.environ would hold it: the file system's encoding, undecodable
    // bytes escaped, so that the repr shows what was set.
    Ref value = Ref::steal(PyUnicode_DecodeFSDefault(ignored));
    if (!value) {
        return reported_error();
    }
    Ref message =
        Ref::steal(PyUnicode_FromFormat("TEVRIN_VECTOR_KERNELS=%R is not a choice of kernels: it takes %s, "
                                        "or nothing for the best that this processor runs; the %s kernels run",
                                        value.get(), accepted_kernel_choices(), kernels_in_use()));
    const char* text = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    if (text == nullptr || python_call(PyErr_WarnEx, PyExc_RuntimeWarning, text, Py_ssize_t{1}) < 0) {
        return reported_error();
    }
    return ok;
}

Status populate_module(PyObject* module)
{
    if (Status warned = warn_of_an_ignored_kernel_choice(); !warned) {
        return warned;
    }
    return populate_with_classes(module, registrations);
}

constinit ModuleDefinition definition{
    "tevrin_vector", "FirstEnv in batches: N environments stepped in one call, through the buffer protocol.",
    populate_module};

} // namespace
} // namespace tevrin::vector

PyMODINIT_FUNC PyInit_tevrin_vector() { return tevrin::initialise_module(tevrin::vector::definition); }
