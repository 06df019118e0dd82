// The non-generic pieces of the batch classes: settings read from Python,
// the description dict, and the messages every environment's batch shares.
#include "engine/batch_core.hpp"
#include "engine/declared_spaces.hpp"
#include "engine/state_codec.hpp"

#include <pthread.h>

namespace tevrin::engine {
namespace {

// Turns an environment's static description into a Python dict, builds the errors that batches
// report, and renews the in-use mark in a forked child. description_dict() walks a constant table
// of keys and maker functions, and BatchType::type() attaches the result to the class. Makers hand
// back a null Ref with the Python error pending, which description_dict() turns into a failed
// Result. The mark moves to its successor but never to 0: where adding one would give 0, it
// becomes 1.
void take_a_new_in_use_mark() noexcept { in_use_mark = in_use_mark + 1 != 0 ? in_use_mark + 1 : 1; }

// The variable exists only so that its initializer registers the handler when the library is
// loaded. The two null arguments leave the parent untouched before and after the fork; the handler
// runs in the child before fork() returns there. With a mark of 7, the parent stays at 7 and the
// child goes on with 8, so a 7 copied along with the parent's memory no longer equals the child's
// mark.
[[maybe_unused]] const int in_use_mark_at_fork = pthread_atfork(nullptr, nullptr, take_a_new_in_use_mark);

} // namespace

// Takes the first size values of a fixed-capacity array, so size must not exceed
// max_observation_size. Each float is widened to a Python float without rounding: a bound stored
// as 4.8f reads 4.800000190734863 in Python.
Ref float_tuple(const std::array<float, envs::max_observation_size>& values, int size)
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
        // PyTuple_SET_ITEM takes over the reference to value, so nothing is released here. If a
        // later element fails, dropping the tuple frees those already stored, and the slots still
        // empty are null, which a tuple's deallocation accepts.
        PyTuple_SET_ITEM(tuple.get(), k, value);
    }
    return tuple;
}

namespace {

Ref text(std::string_view value)
{
    return Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// Each entry of the description dict, made from the environment's
// description; a failed one answers a null Ref with its error pending.
struct DescriptionEntry {
    const char* key;
    // A plain function pointer, which keeps the table constexpr; lambdas without captures convert
    // to it.
    Ref (*make)(const envs::EnvDescription&);
};

// Gives one (name, kind, default) tuple per keyword, in declaration order. A flag's default goes
// out as a float, 1.0 rather than True, because it shares the "d" format with plain numbers.
Ref keyword_tuple(const envs::EnvDescription& description)
{
    Ref keywords = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(description.keywords.size())));
    if (!keywords) {
        return keywords;
    }
    for (std::size_t k = 0; k < description.keywords.size(); ++k) {
        const envs::Keyword& keyword = description.keywords[k];
        const auto name_size = static_cast<Py_ssize_t>(keyword.name.size());
        // These two kinds have defaults that a single number can't hold, so their entries are made
        // elsewhere. release() then passes ownership to the tuple, which would otherwise share one
        // reference with the Ref.
        if (keyword.kind == envs::KeywordKind::text || keyword.kind == envs::KeywordKind::numbers) {
            Ref entry = declared_keyword_entry(keyword);
            if (!entry) {
                return entry;
            }
            PyTuple_SET_ITEM(keywords.get(), static_cast<Py_ssize_t>(k), entry.release());
            continue;
        }
        // An integer's default is an int, as operator.index would give it.
        PyObject* entry =
            keyword.kind == envs::KeywordKind::integer
                ? Py_BuildValue("(s#sL)", keyword.name.data(), name_size, "integer",
                                static_cast<long long>(keyword.default_value))
                : Py_BuildValue("(s#sd)", keyword.name.data(), name_size,
                                keyword.kind == envs::KeywordKind::flag ? "flag" : "number", keyword.default_value);
        if (entry == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(keywords.get(), static_cast<Py_ssize_t>(k), entry);
    }
    return keywords;
}

Ref reset_option_pairs(const envs::EnvDescription& description)
{
    // An environment without reset options gets an empty tuple, not None, so readers can loop over
    // it either way. Otherwise exactly two (name, default) pairs are given.
    if (!envs::takes_reset_options(description)) {
        return Ref::steal(PyTuple_New(0));
    }
    const auto& options = description.reset_options;
    return Ref::steal(Py_BuildValue("((s#d)(s#d))", options[0].name.data(),
                                    static_cast<Py_ssize_t>(options[0].name.size()), options[0].default_value,
                                    options[1].name.data(), static_cast<Py_ssize_t>(options[1].name.size()),
                                    options[1].default_value));
}

Ref truth(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

// In the order of the dict.
constexpr DescriptionEntry description_entries[] = {
    {"name", [](const envs::EnvDescription& d) { return text(d.name); }},
    {"gymnasium_id", [](const envs::EnvDescription& d) { return text(d.gymnasium_id); }},
    {"observation_size", [](const envs::EnvDescription& d) { return Ref::steal(PyLong_FromLong(d.observation_size)); }},
    {"observation_low",
     [](const envs::EnvDescription& d) { return float_tuple(d.observation_low, d.observation_size); }},
    {"observation_high",
     [](const envs::EnvDescription& d) { return float_tuple(d.observation_high, d.observation_size); }},
    {"discrete", [](const envs::EnvDescription& d) { return truth(d.discrete); }},
    {"action_count", [](const envs::EnvDescription& d) { return Ref::steal(PyLong_FromLong(d.action_count)); }},
    {"action_size", [](const envs::EnvDescription& d) { return Ref::steal(PyLong_FromLong(d.action_size)); }},
    {"action_low", [](const envs::EnvDescription& d) { return Ref::steal(PyFloat_FromDouble(d.action_low)); }},
    {"action_high", [](const envs::EnvDescription& d) { return Ref::steal(PyFloat_FromDouble(d.action_high)); }},
    {"max_episode_steps",
     [](const envs::EnvDescription& d) { return Ref::steal(PyLong_FromLong(d.max_episode_steps)); }},
    {"reward_threshold",
     [](const envs::EnvDescription& d) {
         // None marks a missing threshold, since any number, 0.0 included, could be a real one.
         return d.has_reward_threshold ? Ref::steal(PyFloat_FromDouble(d.reward_threshold)) : Ref::borrow(Py_None);
     }},
    {"reward_type",
     [](const envs::EnvDescription& d) {
         // There is no default label, so compilers can warn when a new reward type isn't handled;
         // numpy_float64 leaves the switch for the shared return below.
         switch (d.reward_type) {
         case envs::RewardType::python_float:
             return text("float");
         case envs::RewardType::python_int:
             return text("int");
         case envs::RewardType::int_when_terminated:
             return text("int_when_terminated");
         case envs::RewardType::action_float_int_on_fall:
             return text("action_float_int_on_fall");
         case envs::RewardType::numpy_float64:
             break;
         }
         return text("numpy.float64");
     }},
    {"keywords", keyword_tuple},
    {"reset_options", reset_option_pairs},
    {"reset_options_ordered", [](const envs::EnvDescription& d) { return truth(d.reset_options_ordered); }},
};

} // namespace

// Returns a new dict that the caller owns and may extend: BatchType::type() adds "draws_at_reset"
// to it.
Result<Ref> description_dict(const envs::EnvDescription& description)
{
    Ref dict = Ref::steal(python_call(PyDict_New));
    if (!dict) {
        return reported_error();
    }
    // Each entry is checked as it is made: no call into the interpreter runs
    // with an error pending.
    for (const DescriptionEntry& entry : description_entries) {
        Ref value = entry.make(description);
        // The order of the test matters: a null value must not reach PyDict_SetItemString. That
        // call takes its own reference, so value can drop its own at the end of each round.
        if (!value || python_call(PyDict_SetItemString, dict.get(), entry.key, value.get()) < 0) {
            return reported_error();
        }
    }
    return dict;
}

PyError lane_without_generator(std::ptrdiff_t lane)
{
    return make_error(PyExc_RuntimeError,
                      "environment " + std::to_string(lane) + " has no generator: set_generators() first");
}

PyError state_refused() { return make_error(PyExc_ValueError, "the state is not one of this batch's get_state()"); }

PyError state_lane_refused(std::size_t lane, const std::string& why)
{
    return make_error(PyExc_ValueError, "the state is not one of this batch's get_state(): environment " +
                                            std::to_string(lane) + ": " + why);
}

// The most specific of the three state errors, naming lane, field and content. For lane 3, a field
// "x" and the content "nan" it ends "environment 3's x holds what no environment can (it holds
// nan)".
PyError state_field_refused(std::size_t lane, std::string_view field, std::string_view holds)
{
    return make_error(PyExc_ValueError, "the state is not one of this batch's get_state(): environment " +
                                            std::to_string(lane) + "'s " + std::string(field) +
                                            " holds what no environment can (it holds " + std::string(holds) + ")");
}

// The argument what completes the sentence after "before", so callers pass a phrase such as "a
// step", not a whole message.
PyError outstanding_error(std::ptrdiff_t outstanding, const char* what)
{
    return make_error(PyExc_RuntimeError, std::to_string(outstanding) +
                                              " environments were sent and not received: recv() them, or "
                                              "reset() every environment, before " +
                                              what);
}

PyError batch_already_borrowed() { return make_error(PyExc_RuntimeError, "Already borrowed"); }

PyError lane_not_reset(std::ptrdiff_t lane)
{
    return make_error(PyExc_ValueError, "environment " + std::to_string(lane) +
                                            " ended at the last step and autoreset is disabled: reset it first "
                                            "(reset(options={'reset_mask': mask}))");
}

} // namespace tevrin::engine
