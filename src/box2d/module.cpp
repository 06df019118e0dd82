// The module entry of tevrin_box2d: Gymnasium's Box2D environments, each a
// batch class of the engine (src/engine/) over a world of Box2D's own C++,
// compiled from the source distribution of the package Gymnasium's box2d
// extra installs. Single-phase and never torn down, like the others.
#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/module_definition.hpp"
#include "binding/object_ref.hpp"
#include "binding/thread_exit.hpp"
#include "box2d/lunar_lander.hpp"
#include "box2d/lunar_lander_world.hpp"
#include "box2d/walker.hpp"
#include "engine/batch_type.hpp"

#include <cstring>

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

// ---- what Gymnasium's renderers read of a lane, and what they change -----
//
// A lane's world is reached through the batch class's own lane_state (its
// State, the world's address first), taken from the class itself, so that a
// subclass's override cannot hand in an address of its choosing; lane_state
// settles lanes in flight and checks the lane, and the interpreter's lock
// keeps the batch still until the call here ends.

template <class Env>
Result<typename Env::State> lane_of(PyObject* batch, PyObject* lane)
{
    Result<PyTypeObject*> type = Batch<Env>::type();
    if (!type) {
        return std::move(type).error();
    }
    Ref method =
        Ref::steal(python_call(PyObject_GetAttrString, reinterpret_cast<PyObject*>(type.value()), "lane_state"));
    if (!method) {
        return reported_error();
    }
    PyObject* arguments[] = {batch, lane};
    Ref bytes = Ref::steal(python_call(PyObject_Vectorcall, method.get(), arguments, std::size_t{2}, nullptr));
    if (!bytes) {
        return reported_error();
    }
    if (!PyBytes_Check(bytes.get()) ||
        PyBytes_GET_SIZE(bytes.get()) != static_cast<Py_ssize_t>(sizeof(typename Env::State))) {
        return make_error(PyExc_SystemError, "lane_state() did not hand back a lane's state");
    }
    typename Env::State state{};
    std::memcpy(&state, PyBytes_AS_STRING(bytes.get()), sizeof state);
    return state;
}

template <class Env>
bool is_batch_of(PyObject* batch)
{
    Result<PyTypeObject*> type = Batch<Env>::type();
    return type && PyObject_TypeCheck(batch, type.value());
}

Result<Ref> scene_bytes(std::size_t count, auto&& fill)
{
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(double))));
    if (!bytes) {
        return reported_error();
    }
    fill(reinterpret_cast<double*>(PyBytes_AS_STRING(bytes.get())));
    return bytes;
}

template <class Env>
Result<Ref> lander_scene_of(PyObject* batch, PyObject* lane)
{
    Result<typename Env::State> state = lane_of<Env>(batch, lane);
    if (!state) {
        return std::move(state).error();
    }
    const box2d::LanderWorld& world = *state.value().world;
    return scene_bytes(box2d::lander_scene_size(world), [&](double* out) { box2d::lander_scene(world, out); });
}

template <class Env>
Result<Ref> walker_scene_of(PyObject* batch, PyObject* lane)
{
    Result<typename Env::State> state = lane_of<Env>(batch, lane);
    if (!state) {
        return std::move(state).error();
    }
    const box2d::WalkerWorld& world = *state.value().world;
    return scene_bytes(box2d::walker_scene_size(world), [&](double* out) { box2d::walker_scene(world, out); });
}

PyError not_a_batch(PyObject* batch, const char* of)
{
    return make_error(PyExc_TypeError, std::string("expected a batch of ") + of + ", got " + Py_TYPE(batch)->tp_name);
}

PyObject* lane_scene(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs)
{
    return guarded_call([&]() -> Result<Ref> {
        if (nargs != 2) {
            return make_error(PyExc_TypeError, "lane_scene() takes a batch and a lane");
        }
        if (is_batch_of<box2d::LunarLander>(args[0])) {
            return lander_scene_of<box2d::LunarLander>(args[0], args[1]);
        }
        if (is_batch_of<box2d::LunarLanderContinuous>(args[0])) {
            return lander_scene_of<box2d::LunarLanderContinuous>(args[0], args[1]);
        }
        if (is_batch_of<box2d::BipedalWalker>(args[0])) {
            return walker_scene_of<box2d::BipedalWalker>(args[0], args[1]);
        }
        if (is_batch_of<box2d::BipedalWalkerHardcore>(args[0])) {
            return walker_scene_of<box2d::BipedalWalkerHardcore>(args[0], args[1]);
        }
        return not_a_batch(args[0], "tevrin_box2d");
    });
}

// What a LunarLander batch's lane does for its renderer: `on` (the exhaust
// from the next step on), or one render's ageing of the exhaust.
template <class Env>
Status exhaust_of(PyObject* batch, PyObject* lane, int on)
{
    Result<typename Env::State> state = lane_of<Env>(batch, lane);
    if (!state) {
        return std::move(state).error();
    }
    if (on < 0) {
        box2d::age_lander_exhaust(*state.value().world);
    } else {
        box2d::set_lander_exhaust(*state.value().world, on != 0);
    }
    return ok;
}

PyObject* lander_exhaust(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, int on)
{
    return guarded_call([&]() -> Result<Ref> {
        if (nargs != 2) {
            return make_error(PyExc_TypeError, "takes a LunarLander batch and a lane");
        }
        Status done = is_batch_of<box2d::LunarLander>(args[0]) ? exhaust_of<box2d::LunarLander>(args[0], args[1], on)
                      : is_batch_of<box2d::LunarLanderContinuous>(args[0])
                          ? exhaust_of<box2d::LunarLanderContinuous>(args[0], args[1], on)
                          : Status(not_a_batch(args[0], "LunarLander"));
        if (!done) {
            return std::move(done).error();
        }
        return Ref::borrow(Py_None);
    });
}

PyObject* emit_exhaust(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    return lander_exhaust(module, args, nargs, 1);
}

PyObject* age_exhaust(PyObject* module, PyObject* const* args, Py_ssize_t nargs)
{
    return lander_exhaust(module, args, nargs, -1);
}

PyCFunction fast(PyObject* (*function)(PyObject*, PyObject* const*, Py_ssize_t))
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef functions[] = {
    {"lane_scene", fast(lane_scene), METH_FASTCALL,
     "lane_scene(batch, lane, /)\n--\n\nWhat Gymnasium's renderer of the environment reads of one lane's world, as "
     "float64 bytes (tevrin_gym.box2d reads them)."},
    {"emit_exhaust", fast(emit_exhaust), METH_FASTCALL,
     "emit_exhaust(batch, lane, /)\n--\n\nA LunarLander lane's engines leave particles in its world from its next "
     "step on, as Gymnasium's LunarLander does when it has a render mode."},
    {"age_exhaust", fast(age_exhaust), METH_FASTCALL,
     "age_exhaust(batch, lane, /)\n--\n\nWhat one render() of Gymnasium's LunarLander does to its particles: "
     "ttl -= 0.15, the oldest destroyed while below zero."},
    {nullptr, nullptr, 0, nullptr},
};

Status populate_module(PyObject* module)
{
    box2d::prepare_box2d();
    if (python_call(PyModule_AddFunctions, module, functions) < 0) {
        return reported_error();
    }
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
