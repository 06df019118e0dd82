// The non-generic pieces of the batch classes: settings read from Python,
// the description dict, and the messages every environment's batch shares.
#include "engine/batch_type.hpp"

#include <pthread.h>

namespace tevrin::engine {
namespace {

void take_a_new_in_use_mark() noexcept { in_use_mark = in_use_mark + 1 != 0 ? in_use_mark + 1 : 1; }

[[maybe_unused]] const int in_use_mark_at_fork = pthread_atfork(nullptr, nullptr, take_a_new_in_use_mark);

} // namespace

Result<Autoreset> autoreset_named(PyObject* name)
{
    const std::optional<std::string> text = PyUnicode_Check(name) ? utf8_of(name) : std::nullopt;
    if (text == "next_step") {
        return Autoreset::next_step;
    }
    if (text == "same_step") {
        return Autoreset::same_step;
    }
    if (text == "disabled") {
        return Autoreset::disabled;
    }
    if (text == "never") {
        return Autoreset::never;
    }
    return make_error(PyExc_ValueError,
                      "autoreset must be 'next_step', 'same_step', 'disabled' or 'never', got " + text_of(name));
}

const char* autoreset_name(Autoreset mode) noexcept
{
    switch (mode) {
    case Autoreset::next_step:
        return "next_step";
    case Autoreset::same_step:
        return "same_step";
    case Autoreset::disabled:
        return "disabled";
    case Autoreset::never:
        return "never";
    }
    return "next_step";
}

Result<int> thread_count(PyObject* value)
{
    if (value == Py_None) {
        return usable_cores();
    }
    const long count = python_call(PyLong_AsLong, value);
    if (count == -1 && PyErr_Occurred()) {
        return reported_error();
    }
    if (count < 1 || count > 64) {
        return make_error(PyExc_ValueError,
                          "num_threads must be None (every usable core) or 1 .. 64, got " + std::to_string(count));
    }
    return static_cast<int>(count);
}

namespace {

Ref floats(const std::array<float, envs::max_observation_size>& values, int size)
{
    Ref tuple = Ref::steal(PyTuple_New(size));
    if (!tuple) {
        return tuple;
    }
    for (int k = 0; k < size; ++k) {
        PyObject* value = PyFloat_FromDouble(values[static_cast<std::size_t>(k)]);
        if (value == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(tuple.get(), k, value);
    }
    return tuple;
}

Ref text(std::string_view value)
{
    return Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

} // namespace

Result<Ref> description_dict(const envs::EnvDescription& description)
{
    Ref dict = Ref::steal(python_call(PyDict_New));
    if (!dict) {
        return reported_error();
    }
    PyObject* d = dict.get();
    Ref keywords = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(description.keywords.size())));
    if (!keywords) {
        return reported_error();
    }
    for (std::size_t k = 0; k < description.keywords.size(); ++k) {
        const envs::Keyword& keyword = description.keywords[k];
        PyObject* entry =
            Py_BuildValue("(s#sd)", keyword.name.data(), static_cast<Py_ssize_t>(keyword.name.size()),
                          keyword.kind == envs::KeywordKind::flag ? "flag" : "number", keyword.default_value);
        if (entry == nullptr) {
            return reported_error();
        }
        PyTuple_SET_ITEM(keywords.get(), static_cast<Py_ssize_t>(k), entry);
    }
    const auto& options = description.reset_options;
    Ref reset_options = Ref::steal(
        Py_BuildValue("((s#d)(s#d))", options[0].name.data(), static_cast<Py_ssize_t>(options[0].name.size()),
                      options[0].default_value, options[1].name.data(), static_cast<Py_ssize_t>(options[1].name.size()),
                      options[1].default_value));
    struct Entry {
        const char* key;
        Ref value;
    };
    // Made together: a failed one leaves a null Ref and its error pending,
    // which the loop below reports before anything else is asked of it.
    Entry entries[] = {
        {"name", text(description.name)},
        {"gymnasium_id", text(description.gymnasium_id)},
        {"observation_size", Ref::steal(PyLong_FromLong(description.observation_size))},
        {"observation_low", floats(description.observation_low, description.observation_size)},
        {"observation_high", floats(description.observation_high, description.observation_size)},
        {"discrete", Ref::borrow(description.discrete ? Py_True : Py_False)},
        {"action_count", Ref::steal(PyLong_FromLong(description.action_count))},
        {"action_size", Ref::steal(PyLong_FromLong(description.action_size))},
        {"action_low", Ref::steal(PyFloat_FromDouble(description.action_low))},
        {"action_high", Ref::steal(PyFloat_FromDouble(description.action_high))},
        {"max_episode_steps", Ref::steal(PyLong_FromLong(description.max_episode_steps))},
        {"reward_threshold", description.has_reward_threshold
                                 ? Ref::steal(PyFloat_FromDouble(description.reward_threshold))
                                 : Ref::borrow(Py_None)},
        {"reward_type", text(description.reward_type == envs::RewardType::python_float ? "float" : "numpy.float64")},
        {"keywords", std::move(keywords)},
        {"reset_options", std::move(reset_options)},
        {"reset_options_ordered", Ref::borrow(description.reset_options_ordered ? Py_True : Py_False)},
    };
    for (Entry& entry : entries) {
        if (!entry.value || python_call(PyDict_SetItemString, d, entry.key, entry.value.get()) < 0) {
            return reported_error();
        }
    }
    return dict;
}

Status read_keyword(const envs::Keyword& keyword, PyObject* value, double* slots)
{
    switch (keyword.kind) {
    case envs::KeywordKind::flag: {
        const int truth = python_call(PyObject_IsTrue, value);
        if (truth < 0) {
            return reported_error();
        }
        slots[0] = truth;
        return ok;
    }
    case envs::KeywordKind::number: {
        const double number = python_call(PyFloat_AsDouble, value);
        if (number == -1.0 && PyErr_Occurred()) {
            return reported_error();
        }
        slots[0] = number;
        return ok;
    }
    case envs::KeywordKind::range:
        break;
    }
    // A (low, high) pair, as the reference unpacks it.
    Ref pair = Ref::steal(python_call(PySequence_Tuple, value));
    if (!pair) {
        return reported_error();
    }
    if (PyTuple_GET_SIZE(pair.get()) != 2) {
        return make_error(PyExc_ValueError,
                          std::string(keyword.name) + " must be a pair (low, high), got " + text_of(value));
    }
    for (Py_ssize_t k = 0; k < 2; ++k) {
        const double number = python_call(PyFloat_AsDouble, PyTuple_GET_ITEM(pair.get(), k));
        if (number == -1.0 && PyErr_Occurred()) {
            return reported_error();
        }
        slots[k] = number;
    }
    return ok;
}

PyError batch_already_borrowed() { return make_error(PyExc_RuntimeError, "Already borrowed"); }

PyError lane_not_reset(std::ptrdiff_t lane)
{
    return make_error(PyExc_ValueError, "environment " + std::to_string(lane) +
                                            " ended at the last step and autoreset is disabled: reset it first "
                                            "(reset(options={'reset_mask': mask}))");
}

} // namespace tevrin::engine
