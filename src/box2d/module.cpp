// The module entry of tevrin_box2d: Gymnasium's Box2D environments, each a
// batch class of the engine (src/engine/) over a world of Box2D's own C++,
// compiled from the source distribution of the package Gymnasium's box2d
// extra installs. Single-phase and never torn down, like the others.
#include "binding/module_definition.hpp"
#include "box2d/lunar_lander.hpp"
#include "box2d/lunar_lander_world.hpp"
#include "box2d/walker.hpp"
#include "engine/batch_type.hpp"

namespace tevrin::box2d_module {
namespace {

template <class Env>
using Batch = engine::BatchType<Env>;

// The classes, in the order of __all__.
constexpr ClassRegistration registrations[] = {
    {Batch<box2d::LunarLander>::short_name.view(), Batch<box2d::LunarLander>::type},
    {Batch<box2d::LunarLanderContinuous>::short_name.view(), Batch<box2d::LunarLanderContinuous>::type},
    {Batch<box2d::BipedalWalker>::short_name.view(), Batch<box2d::BipedalWalker>::type},
    {Batch<box2d::BipedalWalkerHardcore>::short_name.view(), Batch<box2d::BipedalWalkerHardcore>::type},
    {"EngineArray", engine::engine_array_type},
};

Status populate_module(PyObject* module)
{
    box2d::prepare_box2d();
    return populate_with_classes(module, registrations);
}

constinit ModuleDefinition definition{
    "tevrin_box2d",
    "Gymnasium's Box2D environments in batches: N environments stepped in one call on the engine's threads, "
    "each lane its own Box2D world, identical to Gymnasium's own.",
    populate_module};

} // namespace
} // namespace tevrin::box2d_module

PyMODINIT_FUNC PyInit_tevrin_box2d() { return tevrin::initialise_module(tevrin::box2d_module::definition); }
