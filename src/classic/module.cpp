// The module entry of tevrin_classic: the engine's environments without a
// model, Gymnasium's classic-control five and FirstEnv, each a batch class of
// the engine (src/engine/) over its dynamics (src/envs/). Single-phase and
// never torn down, like the others.
#include "binding/module_definition.hpp"
#include "engine/batch_type.hpp"
#include "envs/acrobot.hpp"
#include "envs/cart_pole.hpp"
#include "envs/first_env.hpp"
#include "envs/mountain_car.hpp"
#include "envs/mountain_car_continuous.hpp"
#include "envs/pendulum.hpp"

namespace tevrin::classic {
namespace {

// The classes, in the order of __all__.
constexpr ClassRegistration registrations[] = {
    {engine::BatchType<envs::CartPole>::short_name.view(), engine::BatchType<envs::CartPole>::type},
    {engine::BatchType<envs::MountainCar>::short_name.view(), engine::BatchType<envs::MountainCar>::type},
    {engine::BatchType<envs::MountainCarContinuous>::short_name.view(),
     engine::BatchType<envs::MountainCarContinuous>::type},
    {engine::BatchType<envs::Pendulum>::short_name.view(), engine::BatchType<envs::Pendulum>::type},
    {engine::BatchType<envs::Acrobot>::short_name.view(), engine::BatchType<envs::Acrobot>::type},
    {engine::BatchType<envs::FirstEnv>::short_name.view(), engine::BatchType<envs::FirstEnv>::type},
    {"EngineArray", engine::engine_array_type},
};

Status populate_module(PyObject* module) { return populate_with_classes(module, registrations); }

constinit ModuleDefinition definition{
    "tevrin_classic",
    "The engine's environments without a model in batches: Gymnasium's classic-control five, identical to "
    "Gymnasium's own, and FirstEnv, identical to tevrin_envs.FirstEnv; N environments stepped in one call.",
    populate_module};

} // namespace
} // namespace tevrin::classic

PyMODINIT_FUNC PyInit_tevrin_classic() { return tevrin::initialise_module(tevrin::classic::definition); }
