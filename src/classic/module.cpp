// The module entry of tevrin_classic: Gymnasium's classic-control
// environments, each a batch class of the engine (src/engine/) over its
// dynamics (src/envs/). Single-phase and never torn down, like the others.
#include "binding/errors.hpp"
#include "binding/module_definition.hpp"
#include "binding/thread_exit.hpp"
#include "engine/batch_type.hpp"
#include "envs/acrobot.hpp"
#include "envs/cart_pole.hpp"
#include "envs/mountain_car.hpp"
#include "envs/mountain_car_continuous.hpp"
#include "envs/pendulum.hpp"

namespace tevrin::classic {
namespace {

// The classes, in the order of __all__.
struct Registration {
    std::string_view name;
    Result<PyTypeObject*> (*type)();
};
constexpr Registration registrations[] = {
    {engine::BatchType<envs::CartPole>::short_name.view(), engine::BatchType<envs::CartPole>::type},
    {engine::BatchType<envs::MountainCar>::short_name.view(), engine::BatchType<envs::MountainCar>::type},
    {engine::BatchType<envs::MountainCarContinuous>::short_name.view(),
     engine::BatchType<envs::MountainCarContinuous>::type},
    {engine::BatchType<envs::Pendulum>::short_name.view(), engine::BatchType<envs::Pendulum>::type},
    {engine::BatchType<envs::Acrobot>::short_name.view(), engine::BatchType<envs::Acrobot>::type},
    {"EngineArray", engine::engine_array_type},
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

constinit ModuleDefinition definition{
    "tevrin_classic",
    "Gymnasium's classic-control environments in batches: N environments stepped in one call, identical to "
    "Gymnasium's own.",
    populate_module};

} // namespace
} // namespace tevrin::classic

PyMODINIT_FUNC PyInit_tevrin_classic() { return tevrin::initialise_module(tevrin::classic::definition); }
