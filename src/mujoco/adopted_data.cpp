// A lane that steps the mujoco.MjData user code reads as `env.unwrapped.data`,
// with its mujoco.MjModel (`data.model`, the env's `model`): the bindings' own
// objects, adopted once, so that reading and writing them (data.qpos[0] +=
// 0.5, MujocoEnv.set_state, model.body_mass[1] *= 1.1, model.opt.timestep)
// is reading and writing the lane, and a step copies nothing for them.
#include "binding/errors.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/mujoco_library.hpp"

namespace tevrin::mujoco {
namespace {

// The mjData or mjModel of a mujoco.MjData or mujoco.MjModel: only the
// bindings' own classes are taken, and the address is the bindings' record
// of the struct the object owns.
Result<void*> bindings_struct(PyObject* object, const char* class_name)
{
    Ref package = Ref::steal(python_call(PyImport_ImportModule, "mujoco"));
    if (!package) {
        return reported_error();
    }
    Ref bindings_class = Ref::steal(python_call(PyObject_GetAttrString, package.get(), class_name));
    if (!bindings_class) {
        return reported_error();
    }
    const int is_instance = python_call(PyObject_IsInstance, object, bindings_class.get());
    if (is_instance < 0) {
        return reported_error();
    }
    if (is_instance == 0) {
        return make_error(PyExc_TypeError,
                          std::string("expected a mujoco.") + class_name + ", got " + type_name_of(object));
    }
    Ref address = Ref::steal(python_call(PyObject_GetAttrString, object, "_address"));
    if (!address) {
        return reported_error();
    }
    void* pointer = python_call(PyLong_AsVoidPtr, address.get());
    if (pointer == nullptr) {
        return PyErr_Occurred() ? reported_error()
                                : make_error(PyExc_ValueError, std::string("the ") + class_name + " holds nothing");
    }
    return pointer;
}

// Whether `given` has the sizes of the batch's model, which every array a
// lane's dynamics index is sized by: the same file compiled with the same
// keywords has them all.
bool same_sizes(const mjModel* given, const mjModel* batch) noexcept
{
    return given->nbuffer == batch->nbuffer && given->nq == batch->nq && given->nv == batch->nv &&
           given->nu == batch->nu && given->na == batch->na && given->nbody == batch->nbody &&
           given->njnt == batch->njnt && given->ngeom == batch->ngeom && given->nsite == batch->nsite &&
           given->ntendon == batch->ntendon && given->nsensordata == batch->nsensordata &&
           given->nplugin == batch->nplugin;
}

} // namespace

Status adopt_lane_data(const Model& model, Lane& lane, PyObject* data)
{
    if (lane.adopted == data) {
        return ok;
    }
    Result<void*> found = bindings_struct(data, "MjData");
    if (!found) {
        return std::move(found).error();
    }
    auto* target = static_cast<mjData*>(found.value());
    if (target->nbuffer != lane.data->nbuffer || target->narena != lane.data->narena) {
        return make_error(PyExc_ValueError, "the MjData is not one of this environment's model");
    }
    Ref model_object = Ref::steal(python_call(PyObject_GetAttrString, data, "model"));
    if (!model_object) {
        return reported_error();
    }
    Result<void*> found_model = bindings_struct(model_object.get(), "MjModel");
    if (!found_model) {
        return std::move(found_model).error();
    }
    const auto* target_model = static_cast<const mjModel*>(found_model.value());
    if (!same_sizes(target_model, model.model.get())) {
        return make_error(PyExc_ValueError, "the MjData's model is not this environment's model");
    }
    opened().copyData(target, model.model.get(), lane.data);
    if (lane.adopted != nullptr) {
        release_adopted(lane);
    } else {
        opened().deleteData(lane.data);
    }
    lane.data = target;
    lane.model = target_model;
    lane.adopted = Py_NewRef(data);
    lane.adopted_model = model_object.release();
    return ok;
}

void release_adopted(Lane& lane) noexcept
{
    // The bindings free the mjData and its mjModel with their objects.
    Py_XDECREF(static_cast<PyObject*>(lane.adopted));
    Py_XDECREF(static_cast<PyObject*>(lane.adopted_model));
    lane.adopted = nullptr;
    lane.adopted_model = nullptr;
    lane.data = nullptr;
    lane.model = nullptr;
}

} // namespace tevrin::mujoco
