// The module entry of tevrin_mujoco: Gymnasium's MuJoCo environments, each a
// batch class of the engine (src/engine/) over its dynamics (src/envs/),
// stepping the physics of the MuJoCo library the `mujoco` package loads.
// Built only beside mujoco-core's headers; needs the package at run time.
#include "binding/errors.hpp"
#include "binding/module_definition.hpp"
#include "binding/thread_exit.hpp"
#include "engine/batch_type.hpp"
#include "envs/ant.hpp"
#include "envs/half_cheetah.hpp"
#include "envs/hopper.hpp"
#include "envs/humanoid.hpp"
#include "envs/humanoid_standup.hpp"
#include "envs/inverted_double_pendulum.hpp"
#include "envs/inverted_pendulum.hpp"
#include "envs/numpy_norm.hpp"
#include "envs/pusher.hpp"
#include "envs/reacher.hpp"
#include "envs/swimmer.hpp"
#include "envs/walker2d.hpp"
#include "mujoco/dot_rounding.hpp"
#include "mujoco/mujoco_library.hpp"

namespace tevrin::mujoco_module {
namespace {

template <class Env>
using Batch = engine::BatchType<Env>;

// The classes, in the order of __all__.
constexpr ClassRegistration registrations[] = {
    {Batch<envs::InvertedPendulum>::short_name.view(), Batch<envs::InvertedPendulum>::type},
    {Batch<envs::InvertedDoublePendulum>::short_name.view(), Batch<envs::InvertedDoublePendulum>::type},
    {Batch<envs::Reacher>::short_name.view(), Batch<envs::Reacher>::type},
    {Batch<envs::Pusher>::short_name.view(), Batch<envs::Pusher>::type},
    {Batch<envs::Swimmer>::short_name.view(), Batch<envs::Swimmer>::type},
    {Batch<envs::HalfCheetah>::short_name.view(), Batch<envs::HalfCheetah>::type},
    {Batch<envs::Hopper>::short_name.view(), Batch<envs::Hopper>::type},
    {Batch<envs::Walker2d>::short_name.view(), Batch<envs::Walker2d>::type},
    {Batch<envs::Ant>::short_name.view(), Batch<envs::Ant>::type},
    {Batch<envs::Humanoid>::short_name.view(), Batch<envs::Humanoid>::type},
    {Batch<envs::HumanoidStandup>::short_name.view(), Batch<envs::HumanoidStandup>::type},
    {"EngineArray", engine::engine_array_type},
};

Status populate_module(PyObject* module)
{
    // The library first: a missing or mismatched MuJoCo stops the import.
    if (Result<const mujoco::Library*> opened = mujoco::library(); !opened) {
        return std::move(opened).error();
    }
    // Before any batch exists, so that every lane's norms round as NumPy's.
    if (Status chosen = mujoco::choose_dot_rounding(); !chosen) {
        return chosen;
    }
    if (Status populated = populate_with_classes(module, registrations); !populated) {
        return populated;
    }
    Ref version = Ref::steal(PyUnicode_FromString(mujoco::opened().versionString()));
    if (!version || python_call(PyModule_AddObjectRef, module, "mujoco_version", version.get()) < 0) {
        return reported_error();
    }
    const bool fused = envs::numpy_dot_rounding.load(std::memory_order_relaxed) == envs::DotRounding::fused;
    Ref rounding = Ref::steal(PyUnicode_FromString(fused ? "fused" : "separate"));
    if (!rounding || python_call(PyModule_AddObjectRef, module, "dot_rounding", rounding.get()) < 0) {
        return reported_error();
    }
    return ok;
}

constinit ModuleDefinition definition{
    "tevrin_mujoco",
    "Gymnasium's MuJoCo environments in batches: N environments stepped in one call on the engine's threads, "
    "identical to Gymnasium's own.",
    populate_module};

} // namespace
} // namespace tevrin::mujoco_module

PyMODINIT_FUNC PyInit_tevrin_mujoco() { return tevrin::initialise_module(tevrin::mujoco_module::definition); }
