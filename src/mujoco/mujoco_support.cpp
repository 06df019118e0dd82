// The non-generic pieces of the MuJoCo environments' batch classes: where a
// model file is, the frame skip, and the description and layout dicts that
// the front ends build their spaces and infos from.
#include "binding/errors.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/mujoco_library.hpp"

#include <cmath>
#include <limits>

namespace tevrin::mujoco {
namespace {

// The view's length is passed along, so the characters need no terminating NUL. A failed
// allocation yields an empty Ref with the Python error left set; callers test the Ref and turn it
// into a reported error.
Ref text(std::string_view value)
{
    return Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// The words in the info entries of layout_dict. The return after the switch answers for a value
// that none of the cases name, and gives the same word as numpy_float64.
const char* info_type_name(envs::InfoType type) noexcept
{
    switch (type) {
    case envs::InfoType::numpy_float64:
        return "numpy.float64";
    case envs::InfoType::python_float:
        return "float";
    case envs::InfoType::python_int:
        return "int";
    case envs::InfoType::action_float:
        return "action";
    }
    return "numpy.float64";
}

// The word description_dict stores under "reward_type". The last two cases stand for rules rather
// than one fixed type, so they keep names of their own. A value outside the cases reads as
// "float".
const char* reward_type_name(envs::RewardType type) noexcept
{
    switch (type) {
    case envs::RewardType::python_float:
        return "float";
    case envs::RewardType::numpy_float64:
        return "numpy.float64";
    case envs::RewardType::python_int:
        return "int";
    case envs::RewardType::int_when_terminated:
        return "int_when_terminated";
    case envs::RewardType::action_float_int_on_fall:
        return "action_float_int_on_fall";
    }
    return "float";
}

// `os.path.<name>(argument)`.
Result<Ref> os_path(const char* name, PyObject* argument)
{
    // For a dotted name PyImport_ImportModule returns the submodule itself, not the os package
    // above it, so the function can be looked up on the result directly.
    Ref module = Ref::steal(python_call(PyImport_ImportModule, "os.path"));
    if (!module) {
        return reported_error();
    }
    Ref function = Ref::steal(python_call(PyObject_GetAttrString, module.get(), name));
    if (!function) {
        return reported_error();
    }
    Ref result = Ref::steal(python_call(PyObject_CallOneArg, function.get(), argument));
    if (!result) {
        return reported_error();
    }
    return result;
}

} // namespace

// Turns the caller's file, or default_file when given is null, into a path that exists. The first
// character decides: '.' or '/' is taken as it stands, '~' is expanded to a home folder, and
// anything else is looked for among Gymnasium's assets. So "ant.xml" becomes "<gymnasium
// folder>/envs/mujoco/assets/ant.xml", while "./ant.xml" stays relative to the working directory.
Result<std::string> model_path(PyObject* given, std::string_view default_file)
{
    Ref name = given != nullptr ? Ref::borrow(given) : text(default_file);
    if (!name) {
        return reported_error();
    }
    // A copy of the characters, so it stays usable after name is moved from below.
    const std::optional<std::string> utf8 = utf8_of(name.get());
    if (!utf8) {
        return reported_error();
    }
    Ref full;
    if (utf8->starts_with('.') || utf8->starts_with('/')) {
        full = std::move(name);
    } else if (utf8->starts_with('~')) {
        Result<Ref> expanded = os_path("expanduser", name.get());
        if (!expanded) {
            return std::move(expanded).error();
        }
        full = std::move(expanded).value();
    } else {
        // Gymnasium's own folder of models, wherever it is installed; found
        // without importing it (its mujoco package imports the renderer).
        Ref util = Ref::steal(python_call(PyImport_ImportModule, "importlib.util"));
        if (!util) {
            return reported_error();
        }
        Ref find_spec = Ref::steal(python_call(PyObject_GetAttrString, util.get(), "find_spec"));
        Ref package = new_str("gymnasium");
        if (!find_spec || !package) {
            return reported_error();
        }
        // For a top-level package that is not installed, find_spec returns None instead of
        // raising, so absence is tested apart from a failed call and gets a message saying what to
        // install.
        Ref spec = Ref::steal(python_call(PyObject_CallOneArg, find_spec.get(), package.get()));
        if (!spec) {
            return reported_error();
        }
        if (spec.get() == Py_None) {
            return make_error(PyExc_ImportError, "the MuJoCo environments load Gymnasium's models: pip install "
                                                 "'gymnasium[mujoco]'");
        }
        // The origin of a regular package is the path of its __init__.py, so its dirname is the
        // package's folder.
        Ref origin = Ref::steal(python_call(PyObject_GetAttrString, spec.get(), "origin"));
        if (!origin) {
            return reported_error();
        }
        Result<Ref> folder = os_path("dirname", origin.get());
        if (!folder) {
            return std::move(folder).error();
        }
        const std::optional<std::string> base = utf8_of(folder.value().get());
        if (!base) {
            return reported_error();
        }
        full = new_str(*base + "/envs/mujoco/assets/" + *utf8);
        if (!full) {
            return reported_error();
        }
    }
    // All three branches meet here, so a default file is checked just as a given one is.
    Result<Ref> exists = os_path("exists", full.get());
    if (!exists) {
        return std::move(exists).error();
    }
    const std::optional<std::string> path = utf8_of(full.get());
    if (!path) {
        return reported_error();
    }
    // os.path.exists returns a bool, and True is a single object, so comparing pointers is enough.
    if (exists.value().get() != Py_True) {
        return make_error(PyExc_OSError, "File " + *path + " does not exist");
    }
    return *path;
}

// Zero and out-of-range values are refused with different Python exceptions; a negative count
// within int's range passes.
Result<int> frame_skip_of(double value)
{
    // An integer already (operator.index's), within +-2**53.
    if (value == 0.0) {
        return make_error(PyExc_ZeroDivisionError,
                          "frame_skip must not be 0: dt = timestep * frame_skip, which every step divides by");
    }
    // Must come before the cast, since converting a double outside int's range is undefined
    // behaviour. A double holds both limits exactly, so the comparison is exact: 2147483647 passes
    // and 2147483648 is refused.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return make_error(PyExc_TypeError, "frame_skip must be within mj_step's int (-2**31 .. 2**31 - 1), got " +
                                               std::to_string(value));
    }
    return static_cast<int>(value);
}

// Returns ok when the scale can be used, otherwise the exception that NumPy's uniform would raise
// for it, without drawing anything.
Status reset_noise_refusal(double scale)
{
    // Generator.uniform(low=-scale, high=scale): high - low, then NumPy's
    // checks of it in that order, with its words.
    const double low = -scale;
    // Twice the scale, which can overflow although the scale itself is finite: 1e308 gives
    // infinity and is refused by the next check. A NaN scale ends there too.
    const double range = scale - low;
    if (!std::isfinite(range)) {
        return make_error(PyExc_OverflowError, "high - low range exceeds valid bounds");
    }
    // The sign bit rather than a comparison with zero: a scale of -0.0 gives low = 0.0 and a range
    // of -0.0, which is refused, while 0.0 gives a range of 0.0 and passes.
    if (std::signbit(range)) {
        return make_error(PyExc_ValueError, "high - low < 0");
    }
    return ok;
}

PyError model_refused(const Model& model, const std::string& why)
{
    (void)model;
    return make_error(PyExc_ValueError, "the MuJoCo model cannot be this environment's: " + why);
}

// Each keyword becomes a tuple of name, kind and default, in the description's order. The dict is
// then filled one entry at a time, and the first failure drops everything built so far.
Result<Ref> description_dict(const MujocoDescription& description)
{
    Ref keywords = Ref::steal(python_call(PyTuple_New, static_cast<Py_ssize_t>(description.keywords.size())));
    if (!keywords) {
        return reported_error();
    }
    for (std::size_t k = 0; k < description.keywords.size(); ++k) {
        const envs::Keyword& keyword = description.keywords[k];
        PyObject* entry = nullptr;
        // A range carries two defaults, nested as a pair: (name, "range", (low, high)). The casts
        // to Py_ssize_t here and below matter because Py_BuildValue is variadic: "s#" reads
        // exactly that type and nothing converts the argument for it.
        if (keyword.kind == envs::KeywordKind::range) {
            // An index_or_name keyword is described as "integer" too, so its default reaches
            // Python as an int; the "L" format needs the long long cast.
            entry = Py_BuildValue("(s#s(dd))", keyword.name.data(), static_cast<Py_ssize_t>(keyword.name.size()),
                                  "range", keyword.default_value, keyword.default_high);
        } else if (keyword.kind == envs::KeywordKind::integer || keyword.kind == envs::KeywordKind::index_or_name) {
            entry = Py_BuildValue("(s#sL)", keyword.name.data(), static_cast<Py_ssize_t>(keyword.name.size()),
                                  "integer", static_cast<long long>(keyword.default_value));
        } else {
            entry = Py_BuildValue("(s#sd)", keyword.name.data(), static_cast<Py_ssize_t>(keyword.name.size()),
                                  keyword.kind == envs::KeywordKind::number ? "number" : "flag", keyword.default_value);
        }
        if (entry == nullptr) {
            return reported_error();
        }
        // Hands the new reference over to the tuple, so entry is not released here. Slots not yet
        // filled are null, which lets an early return drop a partly filled tuple.
        PyTuple_SET_ITEM(keywords.get(), static_cast<Py_ssize_t>(k), entry);
    }
    Ref dict = Ref::steal(python_call(PyDict_New));
    if (!dict) {
        return reported_error();
    }
    // Takes the value unchecked, so callers can build it in the argument: an empty Ref is reported
    // here like a failed insertion. PyDict_SetItemString takes a reference of its own, and value
    // gives up its one on return.
    auto put = [&](const char* key, Ref value) -> Status {
        if (!value || python_call(PyDict_SetItemString, dict.get(), key, value.get()) < 0) {
            return reported_error();
        }
        return ok;
    };
    if (Status s = put("name", text(description.name)); !s) {
        return std::move(s).error();
    }
    if (Status s = put("gymnasium_id", text(description.gymnasium_id)); !s) {
        return std::move(s).error();
    }
    if (Status s = put("xml_file", text(description.xml_file)); !s) {
        return std::move(s).error();
    }
    if (Status s = put("max_episode_steps", Ref::steal(PyLong_FromLong(description.max_episode_steps))); !s) {
        return std::move(s).error();
    }
    // None when the environment has no threshold, so that it cannot be mistaken for a threshold of
    // 0.0.
    if (Status s = put("reward_threshold", description.has_reward_threshold
                                               ? Ref::steal(PyFloat_FromDouble(description.reward_threshold))
                                               : Ref::borrow(Py_None));
        !s) {
        return std::move(s).error();
    }
    if (Status s = put("reward_type", text(reward_type_name(description.reward_type))); !s) {
        return std::move(s).error();
    }
    if (Status s = put("keywords", std::move(keywords)); !s) {
        return std::move(s).error();
    }
    if (Status s = put("discrete", Ref::borrow(Py_False)); !s) {
        return std::move(s).error();
    }
    return dict;
}

// Overwrites the caller's MjData with the lane's state; the lane is only read. Each check comes
// before the copy, so a refusal leaves the target untouched.
Status copy_lane_to(const Model& model, const Lane& lane, PyObject* data)
{
    // Only the bindings' own MjData is taken: its address is the bindings'
    // record of the mjData it owns, never a number from the caller.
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
    // Null is ambiguous: either the conversion failed, with a Python error set, or the address
    // really is zero. PyErr_Occurred tells them apart.
    void* pointer = python_call(PyLong_AsVoidPtr, address.get());
    if (pointer == nullptr) {
        return PyErr_Occurred() ? reported_error() : make_error(PyExc_ValueError, "the MjData holds no data");
    }
    auto* target = static_cast<mjData*>(pointer);
    const mjData* source = lane.data;
    if (target == source) {
        return ok; // the lane steps this very MjData (adopt_lane_data)
    }
    // The copy fills buffers the target already has, so both the main buffer and the arena must
    // match the lane's in size.
    if (target->nbuffer != source->nbuffer || target->narena != source->narena) {
        return make_error(PyExc_ValueError, "the MjData is not one of this environment's model");
    }
    // The destination comes first. opened() can be used because a lane exists only after library()
    // has succeeded.
    opened().copyData(target, model.model.get(), source);
    return ok;
}

Result<Ref> layout_dict(const Model& model)
{
    const mjModel* m = model.model.get();
    const Py_ssize_t nu = m->nu;
    Ref low = Ref::steal(python_call(PyTuple_New, nu));
    Ref high = Ref::steal(python_call(PyTuple_New, nu));
    if (!low || !high) {
        return reported_error();
    }
    // The ranges lie in pairs, low then high: actuator 3's are at 6 and 7. Rounding to float32
    // shows in the Python floats, so a limit of 0.4 is reported as 0.4000000059604645. A model
    // without actuators gives two empty tuples.
    for (Py_ssize_t k = 0; k < nu; ++k) {
        // actuator_ctrlrange as MujocoEnv bounds its action space: float32.
        PyObject* l = PyFloat_FromDouble(static_cast<float>(m->actuator_ctrlrange[2 * k]));
        PyObject* h = PyFloat_FromDouble(static_cast<float>(m->actuator_ctrlrange[2 * k + 1]));
        // Checked together, so one may exist when the other failed; Py_XDECREF releases that one
        // and accepts the null.
        if (l == nullptr || h == nullptr) {
            Py_XDECREF(l);
            Py_XDECREF(h);
            return reported_error();
        }
        PyTuple_SET_ITEM(low.get(), k, l);
        PyTuple_SET_ITEM(high.get(), k, h);
    }
    Ref info = Ref::steal(python_call(PyTuple_New, static_cast<Py_ssize_t>(model.info.size())));
    if (!info) {
        return reported_error();
    }
    // One (name, width, type) entry per column, in the order of model.info.
    for (std::size_t k = 0; k < model.info.size(); ++k) {
        const InfoColumn& column = model.info[k];
        PyObject* entry = Py_BuildValue("(s#is)", column.name.data(), static_cast<Py_ssize_t>(column.name.size()),
                                        column.width, info_type_name(column.type));
        if (entry == nullptr) {
            return reported_error();
        }
        PyTuple_SET_ITEM(info.get(), static_cast<Py_ssize_t>(k), entry);
    }
    // "O" adds a reference for the dict, so low, high and info still release their own on return.
    // Each format letter has to match its argument's C type, "i" for int and "d" for double, as
    // the variadic call converts nothing.
    Ref dict = Ref::steal(Py_BuildValue("{s:i,s:i,s:O,s:O,s:O,s:i,s:i,s:d,s:i,s:i,s:i}", "observation_size",
                                        model.observation_size, "action_size", m->nu, "action_low", low.get(),
                                        "action_high", high.get(), "info", info.get(), "reset_info_entries",
                                        model.reset_info_entries, "info_width", model.info_width, "dt", model.dt,
                                        "frame_skip", model.frame_skip, "nq", m->nq, "nv", m->nv));
    if (!dict) {
        return reported_error();
    }
    return dict;
}

} // namespace tevrin::mujoco
