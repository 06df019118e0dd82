// A lane that steps the mujoco.MjData user code reads as `env.unwrapped.data`:
// the bindings' own object, adopted once, so that reading and writing it
// (data.qpos[0] += 0.5, MujocoEnv.set_state) is reading and writing the lane,
// and a step copies nothing for it.
#include "binding/errors.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/mujoco_library.hpp"

namespace tevrin::mujoco {
namespace {

// The mjData of a mujoco.MjData: only the bindings' own class is taken, and
// its address is the bindings' record of the mjData it owns.
Result<mjData*> bindings_data(PyObject* data)
{
    Ref package = Ref::steal(python_call(PyImport_ImportModule, "mujoco"));
    if (!package) {
        return reported_error();
    }
    Ref data_class = Ref::steal(python_call(PyObject_GetAttrString, package.get(), "MjData"));
    if (!data_class) {
        return reported_error();
    }
    const int is_data = python_call(PyObject_IsInstance, data, data_class.get());
    if (is_data < 0) {
        return reported_error();
    }
    if (is_data == 0) {
        return make_error(PyExc_TypeError, "expected a mujoco.MjData, got " + type_name_of(data));
    }
    Ref address = Ref::steal(python_call(PyObject_GetAttrString, data, "_address"));
    if (!address) {
        return reported_error();
    }
    void* pointer = python_call(PyLong_AsVoidPtr, address.get());
    if (pointer == nullptr) {
        return PyErr_Occurred() ? reported_error() : make_error(PyExc_ValueError, "the MjData holds no data");
    }
    return static_cast<mjData*>(pointer);
}

} // namespace

Status adopt_lane_data(const Model& model, Lane& lane, PyObject* data)
{
    if (lane.adopted == data) {
        return ok;
    }
    Result<mjData*> found = bindings_data(data);
    if (!found) {
        return std::move(found).error();
    }
    mjData* target = found.value();
    if (target->nbuffer != lane.data->nbuffer || target->narena != lane.data->narena) {
        return make_error(PyExc_ValueError, "the MjData is not one of this environment's model");
    }
    opened().copyData(target, model.model.get(), lane.data);
    if (lane.adopted != nullptr) {
        release_adopted(lane);
    } else {
        opened().deleteData(lane.data);
    }
    lane.data = target;
    lane.adopted = Py_NewRef(data);
    return ok;
}

void release_adopted(Lane& lane) noexcept
{
    // The bindings free the mjData with their object.
    Py_XDECREF(static_cast<PyObject*>(lane.adopted));
    lane.adopted = nullptr;
    lane.data = nullptr;
}

} // namespace tevrin::mujoco
