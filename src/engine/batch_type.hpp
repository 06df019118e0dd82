// The native batch class of an environment, written once for every
// environment: BatchType<CartPole> is tevrin_classic.CartPoleBatch.
//
// As Python, roughly:
//
//     @final
//     class CartPoleBatch:
//         def __new__(cls, num_envs, *, max_episode_steps=0, autoreset="next_step",
//                     num_threads=None, **make_keywords): ...
//         description: dict                    # spaces, limits, keywords
//         observation_low, observation_high: tuple[float, ...]   # this batch's bounds
//         action_count: int                    # a discrete space's size
//         observations, rewards, terminations, truncations, final_observations,
//         elapsed_steps, ended: EngineArray    # written by every step
//         def set_generators(self, generators): ...   # a numpy Generator per lane, or None to keep
//         def reset(self, mask=None, parameters=None) -> None: ...
//         def step(self, actions) -> int: ...         # how many lanes ended
//         def get_state(self) -> bytes: ...; def set_state(self, state): ...
//
// A step checks the whole batch before any lane moves, then makes one pass
// over the lanes; a large batch releases the interpreter lock and splits the
// pass over the engine's threads, in rounds between which Ctrl-C is heard.
#pragma once

#include "binding/argument_binder.hpp"
#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/internal_failure.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"
#include "engine/actions.hpp"
#include "engine/batch_lanes.hpp"
#include "engine/class_name.hpp"
#include "engine/declared_spaces.hpp"
#include "engine/engine_array.hpp"
#include "engine/numpy_math.hpp"
#include "engine/thread_pool.hpp"
#include "vector/class_cache.hpp"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

namespace tevrin::engine {

// Batches smaller than this step with the interpreter lock held: releasing
// and taking it back costs more than they do.
inline constexpr std::ptrdiff_t release_lock_at = 256;
// A thread of the pool takes at least this many lanes, so that waking it
// costs a small share of its chunk.
inline constexpr std::ptrdiff_t lanes_per_thread = 4096;
// A step over more lanes than this runs in rounds, and between two rounds a
// pending signal (Ctrl-C) ends the step with every lane either stepped or not.
inline constexpr std::ptrdiff_t lanes_per_round = std::ptrdiff_t{1} << 16;

// How a step of an environment is split (StepSplit): these defaults for
// the cheap ones, or the environment's own `static constexpr StepSplit
// step_split` (MuJoCo's: a lane costs microseconds of physics, so every lane
// may go to a thread of its own and a round lasts milliseconds, not seconds).

template <class Env>
constexpr StepSplit step_split_of() noexcept
{
    if constexpr (requires { Env::step_split; }) {
        return Env::step_split;
    } else {
        return {release_lock_at, lanes_per_thread, lanes_per_round};
    }
}

// What a holder writes into a batch's in-use word; any other value is free.
// A child made by fork() has only the thread that forked, so a batch that
// another thread held then is never given back there: the child takes a new
// mark (batch_support.cpp), which frees every word the parent's threads wrote.
// Guarded by the interpreter lock, as the words are.
inline std::uintptr_t in_use_mark = 1;

[[nodiscard]] Result<Autoreset> autoreset_named(PyObject* name);
[[nodiscard]] const char* autoreset_name(Autoreset mode) noexcept;
[[nodiscard]] Result<int> thread_count(PyObject* value);
[[nodiscard]] Result<Ref> description_dict(const envs::EnvDescription& description);
// The first `size` of `values` as a tuple of floats; null, with the error
// pending, where one could not be made.
[[nodiscard]] Ref float_tuple(const std::array<float, envs::max_observation_size>& values, int size);
// The keyword values a batch class takes at most, a range counting two.
inline constexpr std::size_t max_keyword_slots = 32;
// One make keyword's value, read as Gymnasium's arithmetic would use it,
// into its slots.
[[nodiscard]] Status read_keyword(const envs::Keyword& keyword, PyObject* value, double* slots);
[[nodiscard]] PyError batch_already_borrowed();
[[nodiscard]] PyError state_field_refused(std::size_t lane, std::string_view field, std::string_view holds);
[[nodiscard]] PyError lane_not_reset(std::ptrdiff_t lane);

// The struct-module format of an observation row's values: a classic
// environment's float32, a model's float64, and the integer types a declared
// environment's leaves may hold (an image's uint8, a Discrete's int64).
template <class Value>
constexpr const char* buffer_format_of() noexcept
{
    if constexpr (std::is_same_v<Value, float>) {
        return "f";
    } else if constexpr (std::is_same_v<Value, double>) {
        return "d";
    } else if constexpr (std::is_same_v<Value, std::int64_t>) {
        return "q";
    } else if constexpr (std::is_same_v<Value, std::int32_t>) {
        return "i";
    } else if constexpr (std::is_same_v<Value, std::uint8_t>) {
        return "B";
    } else {
        static_assert(std::is_same_v<Value, std::int8_t>, "an observation row holds float32, float64, int64, int32, "
                                                          "uint8 or int8 values");
        return "b";
    }
}

template <class Env>
class BatchType {
public:
    using State = typename Env::State;
    static constexpr const auto& description = Env::description;
    static constexpr bool model_environment = ModelEnvironment<Env>;
    static constexpr bool discrete = DiscreteEnvironment<Env>;
    static constexpr bool declared = DeclaredEnvironment<Env>;
    // Lanes saved through the environment's own bytes (SavedLanes: MuJoCo's,
    // Box2D's) are checked by it as they load.
    static_assert(
        SavedLanes<Env> || declared ||
            requires(const unsigned char* bytes, const typename Env::Options& options) {
                {
                    Env::refused_state(bytes, options)
                    } -> std::same_as<envs::StateRefusal>;
            },
        "an environment's State is loaded from bytes: it says which bytes no lane can hold (refused_state; a "
        "declared environment may)");
    using Observation = typename Lanes<Env>::Observation;
    static constexpr std::string_view module_name = TEVRIN_ENGINE_MODULE;
    static constexpr auto short_name = joined<description.name.size() + 5>(description.name, "Batch", "");
    static constexpr auto qualified_name =
        joined<module_name.size() + 1 + description.name.size() + 5>(module_name, ".", short_name.view());

    // The class object (borrowed), made on first request.
    static Result<PyTypeObject*> type()
    {
        const bool fresh = cache.cached() == nullptr;
        Result<PyTypeObject*> made = cache.get();
        if (!made || !fresh) {
            return made;
        }
        Result<Ref> described = []() -> Result<Ref> {
            if constexpr (model_environment) {
                return Env::description_dict();
            } else {
                return description_dict(description);
            }
        }();
        if (!described) {
            return std::move(described).error();
        }
        // The front ends give a lane of an environment that draws nothing a
        // generator only when one is asked for.
        if (python_call(PyDict_SetItemString, described.value().get(), "draws_at_reset",
                        draws_at_reset<Env>() ? Py_True : Py_False) < 0) {
            return reported_error();
        }
        if (python_call(PyObject_SetAttrString, reinterpret_cast<PyObject*>(made.value()), "description",
                        described.value().get()) < 0) {
            return reported_error();
        }
        return made;
    }

private:
    struct Core {
        Lanes<Env> lanes;
        int num_threads = 1;
        bool was_reset = false;
        Ref observations;
        Ref rewards;
        Ref terminations;
        Ref truncations;
        Ref final_observations;
        Ref elapsed;
        Ref ended;
        Ref infos;
        Ref final_infos;
        // Lanes whose State holds what the environment made for it (a model
        // environment's mjData), each freed with the batch.
        std::ptrdiff_t made_lanes = 0;

        ~Core()
        {
            if constexpr (OwnedStates<Env>) {
                for (std::ptrdiff_t lane = 0; lane < made_lanes; ++lane) {
                    Env::free_state(lanes.states[lane]);
                }
            }
            std::free(lanes.states);
            std::free(lanes.discrete_actions);
            std::free(lanes.box_actions);
            std::free(lanes.reset_lanes);
        }
    };

    struct Object {
        PyObject_HEAD
        std::uintptr_t in_use;
        Core* core;
    };

    // ---- construction -------------------------------------------------

    // A combination of make keywords that the environment refuses, before
    // anything of the batch is made.
    static Status check_keywords(const double* keyword_values)
    {
        if constexpr (!model_environment && requires(const typename Env::Options& options) { Env::refusal(options); }) {
            if (std::string why = Env::refusal(Env::options(keyword_values)); !why.empty()) {
                return make_error(PyExc_ValueError, why);
            }
        } else {
            (void)keyword_values;
        }
        return ok;
    }

    [[gnu::cold]] static PyError keyword_problem(std::string_view what, PyObject* name)
    {
        return make_error(PyExc_TypeError,
                          std::string(short_name.view()) + "() " + std::string(what) + " '" + text_of(name) + "'");
    }

    // What a lane holds beyond the batch's arrays (a MuJoCo lane's mjData),
    // where the environment says: `static std::size_t lane_footprint(const
    // Options&)`.
    static std::uint64_t lane_footprint_of(const typename Env::Options& options) noexcept
    {
        if constexpr (requires { Env::lane_footprint(options); }) {
            return Env::lane_footprint(options);
        } else {
            (void)options;
            return 0;
        }
    }

    // Every byte a batch of these lanes takes: each array make() allocates,
    // the generators' table set_generators() fills, and each lane's own
    // (saturating, where num_envs and a lane's size pass 2**64).
    static std::uint64_t footprint(const Lanes<Env>& lanes) noexcept
    {
        const auto observation = static_cast<std::uint64_t>(lanes.observation_width()) * sizeof(Observation);
        const auto info = static_cast<std::uint64_t>(lanes.info_width()) * sizeof(double);
        const std::uint64_t action =
            discrete ? sizeof(std::int32_t) : static_cast<std::uint64_t>(lanes.action_width()) * sizeof(double);
        const std::uint64_t generator = draws_at_reset<Env>() ? sizeof(LaneGenerator) : 0;
        // The state, its action, its place in the reset list; observation and
        // final observation, reward, the two flags, elapsed steps, ended; info
        // and final info.
        const std::uint64_t per_lane = sizeof(State) + action + sizeof(std::int32_t) + 2 * observation +
                                       sizeof(double) + 2 * sizeof(bool) + sizeof(std::int32_t) + 1 + 2 * info +
                                       generator;
        const std::uint64_t own = lane_footprint_of(lanes.options);
        const auto count = static_cast<std::uint64_t>(lanes.size);
        if (own > UINT64_MAX - per_lane || per_lane + own > UINT64_MAX / count) {
            return UINT64_MAX;
        }
        return (per_lane + own) * count;
    }

    static Result<Ref> make(PyTypeObject* cls, PyObject* args, PyObject* kwargs)
    {
        if (PyTuple_GET_SIZE(args) != 1) {
            return make_error(PyExc_TypeError, std::string(short_name.view()) +
                                                   "() takes exactly one positional argument (num_envs), got " +
                                                   std::to_string(PyTuple_GET_SIZE(args)));
        }
        const Py_ssize_t num_envs = python_call(PyNumber_AsSsize_t, PyTuple_GET_ITEM(args, 0), PyExc_OverflowError);
        if (num_envs == -1 && PyErr_Occurred()) {
            return reported_error();
        }
        if (num_envs < 1 || num_envs > (Py_ssize_t{1} << 40)) {
            return make_error(PyExc_ValueError,
                              "num_envs must be at least 1 (and at most 2**40), got " + std::to_string(num_envs));
        }
        std::int32_t max_episode_steps = 0;
        Autoreset autoreset = Autoreset::next_step;
        int threads = usable_cores();
        // A range takes two slots; slot_of[k] is keyword k's first.
        double keyword_values[max_keyword_slots] = {};
        std::size_t slot_of[max_keyword_slots] = {};
        // The text keywords' values, by keyword.
        [[maybe_unused]] std::string texts[declared ? max_keyword_slots : 1];
        {
            std::size_t slot = 0;
            for (std::size_t k = 0; k < description.keywords.size(); ++k) {
                const envs::Keyword& keyword = description.keywords[k];
                slot_of[k] = slot;
                keyword_values[slot] = keyword.default_value;
                if (keyword.kind == envs::KeywordKind::range) {
                    keyword_values[slot + 1] = keyword.default_high;
                } else if (keyword.kind == envs::KeywordKind::numbers) {
                    for (std::size_t d = 0; d < keyword.default_numbers.size(); ++d) {
                        keyword_values[slot + d] = keyword.default_numbers[d];
                    }
                }
                if constexpr (declared) {
                    if (keyword.kind == envs::KeywordKind::text) {
                        texts[k] = keyword.default_text;
                    }
                }
                slot += envs::keyword_slots(keyword);
            }
        }
        [[maybe_unused]] Ref xml_file;
        if (kwargs != nullptr) {
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            Py_ssize_t position = 0;
            while (PyDict_Next(kwargs, &position, &key, &value)) {
                if (!PyUnicode_Check(key)) {
                    return make_error(PyExc_TypeError, "keywords must be strings");
                }
                const std::optional<std::string> name = utf8_of(key);
                if (!name) {
                    return keyword_problem("got an unexpected keyword argument", key);
                }
                if (*name == "max_episode_steps") {
                    if (value == Py_None) {
                        continue;
                    }
                    const long steps = python_call(PyLong_AsLong, value);
                    if (steps == -1 && PyErr_Occurred()) {
                        return reported_error();
                    }
                    if (steps < 0 || steps > std::numeric_limits<std::int32_t>::max()) {
                        return make_error(PyExc_ValueError,
                                          "max_episode_steps must be None or within 0 .. 2**31 - 1, got " +
                                              std::to_string(steps));
                    }
                    max_episode_steps = static_cast<std::int32_t>(steps);
                } else if (*name == "autoreset") {
                    Result<Autoreset> mode = autoreset_named(value);
                    if (!mode) {
                        return std::move(mode).error();
                    }
                    autoreset = mode.value();
                } else if (model_environment && *name == "xml_file") {
                    if (!PyUnicode_Check(value)) {
                        return make_error(PyExc_TypeError, "xml_file must be a str, got " + type_name_of(value));
                    }
                    xml_file = Ref::borrow(value);
                } else if (*name == "num_threads") {
                    Result<int> count = thread_count(value);
                    if (!count) {
                        return std::move(count).error();
                    }
                    threads = count.value();
                } else {
                    std::size_t k = 0;
                    while (k < description.keywords.size() && description.keywords[k].name != *name) {
                        ++k;
                    }
                    if (k == description.keywords.size()) {
                        return keyword_problem("got an unexpected keyword argument", key);
                    }
                    if constexpr (declared) {
                        if (description.keywords[k].kind == envs::KeywordKind::text) {
                            if (Status read = read_text_keyword(description.keywords[k], value, texts[k],
                                                                keyword_values + slot_of[k]);
                                !read) {
                                return std::move(read).error();
                            }
                            continue;
                        }
                    }
                    if (Status read = read_keyword(description.keywords[k], value, keyword_values + slot_of[k]);
                        !read) {
                        return std::move(read).error();
                    }
                }
            }
        }

        if constexpr (!declared) {
            if (Status checked = check_keywords(keyword_values); !checked) {
                return std::move(checked).error();
            }
        }
        auto core = std::make_unique<Core>();
        Lanes<Env>& lanes = core->lanes;
        lanes.size = num_envs;
        if constexpr (ModelEnvironment<Env>) {
            if (Status configured = Env::make_options(lanes.options, xml_file.get(), keyword_values, kwargs);
                !configured) {
                return std::move(configured).error();
            }
        } else if constexpr (declared) {
            // A declared environment's keywords are checked once its options
            // are made of them (a map, say): still before any lane is.
            lanes.options = Env::options(keyword_values, std::span<const std::string>(texts));
            if (std::string why = Env::refusal(lanes.options); !why.empty()) {
                return make_error(PyExc_ValueError, why);
            }
            lanes.declared_width = static_cast<std::ptrdiff_t>(envs::row_width(Env::spaces(lanes.options).observation));
        } else {
            lanes.options = Env::options(keyword_values);
        }
        lanes.max_episode_steps = max_episode_steps;
        lanes.autoreset = autoreset;
        core->num_threads = threads;
        const auto n = static_cast<std::size_t>(num_envs);
        if constexpr (ModelEnvironment<Env>) {
            // Each lane's own data (MuJoCo's mjData), before any is made.
            if (Status fits = Env::lanes_fit(lanes.options, num_envs); !fits) {
                return std::move(fits).error();
            }
        }
        // The whole batch, its own data and its arrays, against what the
        // process may use.
        if (Status fits = fits_in_memory(footprint(lanes), n); !fits) {
            return std::move(fits).error();
        }
        Result<void*> states = allocate_zeroed(n, sizeof(State), "the environments' states");
        if (!states) {
            return std::move(states).error();
        }
        lanes.states = static_cast<State*>(states.value());
        if constexpr (OwnedStates<Env>) {
            for (std::ptrdiff_t lane = 0; lane < num_envs; ++lane, ++core->made_lanes) {
                if (Status made = Env::make_state(lanes.states[lane], lanes.options, lane); !made) {
                    return std::move(made).error();
                }
            }
        }
        const auto action_size = static_cast<std::size_t>(lanes.action_width());
        const Py_ssize_t observation_size = lanes.observation_width();
        Result<void*> actions = discrete ? allocate_zeroed(n, sizeof(std::int32_t), "the batch's actions")
                                         : allocate_zeroed(n * action_size, sizeof(double), "the batch's actions");
        if (!actions) {
            return std::move(actions).error();
        }
        if constexpr (discrete) {
            lanes.discrete_actions = static_cast<std::int32_t*>(actions.value());
        } else {
            lanes.box_actions = static_cast<double*>(actions.value());
        }
        Result<void*> resets = allocate_zeroed(n, sizeof(std::int32_t), "the batch's reset list");
        if (!resets) {
            return std::move(resets).error();
        }
        lanes.reset_lanes = static_cast<std::int32_t*>(resets.value());

        struct Made {
            Ref* slot;
            const char* format;
            Py_ssize_t itemsize;
            Py_ssize_t columns;
            bool readonly;
        };
        const char* observation_format = buffer_format_of<Observation>();
        constexpr Py_ssize_t observation_itemsize = sizeof(Observation);
        const Py_ssize_t info_size = lanes.info_width();
        const Made arrays[] = {
            {&core->observations, observation_format, observation_itemsize, observation_size, false},
            {&core->rewards, "d", 8, 0, false},
            {&core->terminations, "?", 1, 0, false},
            {&core->truncations, "?", 1, 0, false},
            {&core->final_observations, observation_format, observation_itemsize, observation_size, false},
            {&core->elapsed, "i", 4, 0, true},
            {&core->ended, "?", 1, 0, true},
            {&core->infos, "d", 8, info_size, false},
            {&core->final_infos, "d", 8, info_size, false},
        };
        for (const Made& made : arrays) {
            if (made.slot == &core->infos || made.slot == &core->final_infos) {
                if (info_size == 0) {
                    continue;
                }
            }
            Result<Ref> array = make_engine_array(made.format, made.itemsize, num_envs, made.columns, made.readonly);
            if (!array) {
                return std::move(array).error();
            }
            *made.slot = std::move(array).value();
        }
        lanes.outputs = Outputs<Observation>{
            .observations = static_cast<Observation*>(engine_array_data(core->observations.get())),
            .rewards = static_cast<double*>(engine_array_data(core->rewards.get())),
            .terminations = static_cast<bool*>(engine_array_data(core->terminations.get())),
            .truncations = static_cast<bool*>(engine_array_data(core->truncations.get())),
            .final_observations = static_cast<Observation*>(engine_array_data(core->final_observations.get())),
            .infos = info_size > 0 ? static_cast<double*>(engine_array_data(core->infos.get())) : nullptr,
            .final_infos = info_size > 0 ? static_cast<double*>(engine_array_data(core->final_infos.get())) : nullptr,
        };
        lanes.elapsed = static_cast<std::int32_t*>(engine_array_data(core->elapsed.get()));
        lanes.ended = static_cast<std::uint8_t*>(engine_array_data(core->ended.get()));

        Ref instance = Ref::steal(python_call(PyType_GenericAlloc, cls, Py_ssize_t{0}));
        if (!instance) {
            return reported_error();
        }
        reinterpret_cast<Object*>(instance.get())->core = core.release();
        return instance;
    }

    // tp_new: a batch of num_envs environments, none reset yet.
    static PyObject* tp_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs)
    {
        return guarded_call([&]() { return make(cls, args, kwargs); });
    }

    // dealloc: free the lanes and what they hold, the instance, then drop the
    // reference it held to its heap type.
    static void tp_dealloc(PyObject* self)
    {
        guarded_call_unraisable([&]() -> Status {
            std::unique_ptr<Core> core(reinterpret_cast<Object*>(self)->core);
            core.reset();
            PyTypeObject* cls = Py_TYPE(self);
            cls->tp_free(self);
            Ref type_reference = Ref::steal(reinterpret_cast<PyObject*>(cls));
            return ok;
        });
    }

    // ---- exclusive use ------------------------------------------------

    template <class Operation>
    static Result<Ref> exclusively(PyObject* self, Operation&& operation)
    {
        auto* object = reinterpret_cast<Object*>(self);
        const std::uintptr_t mark = in_use_mark;
        if (object->in_use == mark) [[unlikely]] {
            return batch_already_borrowed();
        }
        object->in_use = mark;
        struct Release {
            Object* object;
            ~Release()
            {
                if (object != nullptr && !thread_is_exiting()) {
                    object->in_use = 0;
                }
            }
        } held{object};
        Result<Ref> result = std::forward<Operation>(operation)(*object->core);
        std::exchange(held.object, nullptr)->in_use = 0;
        return result;
    }

    // ---- step ----------------------------------------------------------

    static constexpr std::string_view step_positional[] = {"actions"};
    static inline constinit PyObject* step_interned[1] = {};
    static constexpr ArgumentSpec step_spec{
        .class_name = short_name.view(),
        .function_name = "step",
        .positional = step_positional,
        .keyword_only = {},
        .positional_only_count = 0,
        .required_positional_count = 1,
        .interned_names = step_interned,
    };

    struct StepWork {
        Lanes<Env>* lanes;
        std::ptrdiff_t offset;
        typename Lanes<Env>::ChunkCounts counts[64];
        std::ptrdiff_t begins[64];
    };

    static void step_chunk(void* context, std::ptrdiff_t begin, std::ptrdiff_t end, int chunk) noexcept
    {
        auto* work = static_cast<StepWork*>(context);
        work->begins[chunk] = work->offset + begin;
        work->counts[chunk] = work->lanes->step(work->offset + begin, work->offset + end);
    }

    // The resets that a pass left listed in reset_lanes, in lane order, on
    // the calling thread with the interpreter lock held (where a generator's
    // lock may be taken). A reset that fails (a signal ending the wait for a
    // lock held elsewhere) ends the step; the lanes not reset yet are left
    // as the pass left them, ended, so that a next-step batch resets them at
    // its next step.
    static Status reset_listed(Lanes<Env>& lanes, const StepWork& work, int chunks)
    {
        if constexpr (!Lanes<Env>::pass_resets) {
            const envs::ResetParameters defaults = lanes.default_parameters();
            for (int c = 0; c < chunks; ++c) {
                for (std::ptrdiff_t r = 0; r < work.counts[c].reset; ++r) {
                    const std::int32_t lane = lanes.reset_lanes[work.begins[c] + r];
                    if (Status reset = lanes.reset_lane(lane, defaults); !reset) [[unlikely]] {
                        for (std::ptrdiff_t later = r; later < work.counts[c].reset; ++later) {
                            lanes.ended[lanes.reset_lanes[work.begins[c] + later]] = 1;
                        }
                        for (int d = c + 1; d < chunks; ++d) {
                            for (std::ptrdiff_t later = 0; later < work.counts[d].reset; ++later) {
                                lanes.ended[lanes.reset_lanes[work.begins[d] + later]] = 1;
                            }
                        }
                        return reset;
                    }
                }
            }
        } else {
            (void)lanes;
            (void)work;
            (void)chunks;
        }
        return ok;
    }

    // The reset observations that only NumPy computes, for the lanes of one
    // round's chunks.
    static Status observe_resets(Lanes<Env>& lanes, const StepWork& work, int chunks)
    {
        if constexpr (NumpyResetAngles<Env>) {
            std::ptrdiff_t total = 0;
            for (int c = 0; c < chunks; ++c) {
                total += work.counts[c].reset;
            }
            if (total == 0) {
                return ok;
            }
            const auto count = static_cast<std::size_t>(total) * 2;
            std::vector<float> angles(count);
            std::vector<float> cosines(count);
            std::vector<float> sines(count);
            std::vector<std::int32_t> order(static_cast<std::size_t>(total));
            std::size_t at = 0;
            for (int c = 0; c < chunks; ++c) {
                for (std::ptrdiff_t r = 0; r < work.counts[c].reset; ++r, ++at) {
                    const std::int32_t lane = lanes.reset_lanes[work.begins[c] + r];
                    order[at] = lane;
                    Env::reset_angles(lanes.states[lane], &angles[at * 2]);
                }
            }
            if (Status computed = numpy_float32_cos_sin(angles.data(), count, cosines.data(), sines.data());
                !computed) {
                return computed;
            }
            for (std::size_t k = 0; k < order.size(); ++k) {
                Env::numpy_observe_reset(lanes.outputs.observations + order[k] * lanes.observation_width(),
                                         &cosines[k * 2], &sines[k * 2]);
            }
            return ok;
        } else {
            (void)lanes;
            (void)work;
            (void)chunks;
            return ok;
        }
    }

    // An environment whose lanes can fail inside a pass (a MuJoCo error)
    // answers for them after it; ok for the others.
    static Status settle_lanes(Lanes<Env>& lanes)
    {
        if constexpr (requires { Env::settle(lanes); }) {
            return Env::settle(lanes);
        } else {
            (void)lanes;
            return ok;
        }
    }

    static Result<Ref> step_batch(Core& core, PyObject* actions_object)
    {
        Lanes<Env>& lanes = core.lanes;
        const std::ptrdiff_t n = lanes.size;
        if (!core.was_reset) {
            return make_error(PyExc_RuntimeError, "reset() must come before the first step()");
        }
        HeldBuffer held;
        if (Status acquired = held.acquire(actions_object, "actions"); !acquired) {
            return std::move(acquired).error();
        }
        if (lanes.autoreset == Autoreset::disabled) {
            for (std::ptrdiff_t lane = 0; lane < n; ++lane) {
                if (lanes.ended[lane] != 0) [[unlikely]] {
                    return lane_not_reset(lane);
                }
            }
        }
        if constexpr (discrete) {
            Result<ActionLayout> layout = discrete_layout(held.view(), n);
            if (!layout) {
                return std::move(layout).error();
            }
            const std::uint8_t* skip = lanes.autoreset == Autoreset::next_step ? lanes.ended : nullptr;
            const std::int64_t count = action_count_of<Env>(lanes.options);
            const OutsideAction outside = gather_discrete(layout.value(), n, count, skip, lanes.discrete_actions);
            if (outside.lane >= 0) [[unlikely]] {
                return action_outside(outside, count);
            }
        } else {
            Result<ActionLayout> layout = box_layout(held.view(), n, static_cast<int>(lanes.action_width()));
            if (!layout) {
                return std::move(layout).error();
            }
            lanes.precision = gather_box(layout.value(), n, lanes.box_actions);
        }

        // From here every lane steps.
        if constexpr (LaneFailures<Env>) {
            Result<Ref> stepped = step_lanes(core);
            if (Status failed = lane_failure(lanes); !failed) {
                return std::move(failed).error();
            }
            return stepped;
        } else {
            return step_lanes(core);
        }
    }

    // A lane's failure (the first), as the reference's AssertionError.
    static Status lane_failure(Lanes<Env>& lanes)
    {
        if constexpr (LaneFailures<Env>) {
            const char* first = nullptr;
            for (std::ptrdiff_t lane = 0; lane < lanes.size; ++lane) {
                const char* failure = Env::failure(lanes.states[lane]);
                if (failure != nullptr && first == nullptr) {
                    first = failure;
                }
            }
            if (first != nullptr) {
                return make_error(PyExc_AssertionError, first);
            }
        } else {
            (void)lanes;
        }
        return ok;
    }

    static Result<Ref> step_lanes(Core& core)
    {
        Lanes<Env>& lanes = core.lanes;
        const std::ptrdiff_t n = lanes.size;
        std::ptrdiff_t ended = 0;
        constexpr StepSplit split = step_split_of<Env>();
        if constexpr (Lanes<Env>::draws_at_step) {
            // Its steps draw, each with its generator's lock, taken on this
            // thread with the interpreter lock held: one pass, here.
            StepWork work{&lanes, 0, {}, {}};
            work.begins[0] = 0;
            work.counts[0] = lanes.step(0, n);
            if (!lanes.step_failure) [[unlikely]] {
                Status failure = std::exchange(lanes.step_failure, Status(ok));
                return std::move(failure).error();
            }
            if (work.counts[0].reset != 0) {
                if (Status reset = reset_listed(lanes, work, 1); !reset) {
                    return std::move(reset).error();
                }
            }
            if (Status observed = observe_resets(lanes, work, 1); !observed) {
                return std::move(observed).error();
            }
            if (Status settled = settle_lanes(lanes); !settled) {
                return std::move(settled).error();
            }
            return Ref::steal(must_succeed(PyLong_FromSsize_t(work.counts[0].ended)));
        }
        if (n < split.release_lock_at) {
            StepWork work{&lanes, 0, {}, {}};
            step_chunk(&work, 0, n, 0);
            ended = work.counts[0].ended;
            if (work.counts[0].reset != 0) {
                if (Status reset = reset_listed(lanes, work, 1); !reset) {
                    return std::move(reset).error();
                }
            }
            if (Status observed = observe_resets(lanes, work, 1); !observed) {
                return std::move(observed).error();
            }
            if (Status settled = settle_lanes(lanes); !settled) {
                return std::move(settled).error();
            }
            return Ref::steal(must_succeed(PyLong_FromSsize_t(ended)));
        }
        for (std::ptrdiff_t round = 0; round < n; round += split.lanes_per_round) {
            const std::ptrdiff_t size = std::min(split.lanes_per_round, n - round);
            const auto wanted = static_cast<std::ptrdiff_t>(core.num_threads);
            const int chunks = static_cast<int>(
                std::clamp<std::ptrdiff_t>(size / split.lanes_per_thread, 1, std::min<std::ptrdiff_t>(wanted, 64)));
            StepWork work{&lanes, round, {}, {}};
            PyThreadState* saved = PyEval_SaveThread();
            run_chunks(size, chunks, ChunkWork{step_chunk, &work});
            // Where the interpreter ends a daemon thread at exit.
            python_call(PyEval_RestoreThread, saved);
            for (int c = 0; c < chunks; ++c) {
                ended += work.counts[c].ended;
            }
            if (Status reset = reset_listed(lanes, work, chunks); !reset) {
                return std::move(reset).error();
            }
            if (Status observed = observe_resets(lanes, work, chunks); !observed) {
                return std::move(observed).error();
            }
            if (Status settled = settle_lanes(lanes); !settled) {
                return std::move(settled).error();
            }
            if (round + size < n && python_call(PyErr_CheckSignals) < 0) {
                return reported_error();
            }
        }
        return Ref::steal(must_succeed(PyLong_FromSsize_t(ended)));
    }

    static PyObject* step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    {
        return guarded_call([&]() {
            return exclusively(self, [&](Core& core) -> Result<Ref> {
                Slots<step_spec> slots{};
                if (kwnames == nullptr && nargs == 1) [[likely]] {
                    slots[0] = args[0];
                } else if (Status bound = bind_vector<step_spec>(args, nargs, kwnames, slots); !bound) {
                    return std::move(bound).error();
                }
                return step_batch(core, slots[0]);
            });
        });
    }

    // ---- reset ---------------------------------------------------------

    static constexpr std::string_view reset_positional[] = {"mask", "parameters"};
    static inline constinit PyObject* reset_interned[2] = {};
    static constexpr ArgumentSpec reset_spec{
        .class_name = short_name.view(),
        .function_name = "reset",
        .positional = reset_positional,
        .keyword_only = {},
        .positional_only_count = 0,
        .required_positional_count = 0,
        .interned_names = reset_interned,
    };

    static constexpr bool takes_reset_parameters() noexcept
    {
        if constexpr (model_environment) {
            return false;
        } else {
            return envs::takes_reset_options(description);
        }
    }

    static Result<envs::ResetParameters> parameters_of(const Lanes<Env>& lanes, PyObject* given)
    {
        envs::ResetParameters parameters = lanes.default_parameters();
        if (given == nullptr || given == Py_None) {
            return parameters;
        }
        if constexpr (!takes_reset_parameters()) {
            return make_error(PyExc_TypeError, "parameters must be None: this environment's reset takes none");
        }
        if (!PyTuple_Check(given) || PyTuple_GET_SIZE(given) != 2) {
            return make_error(PyExc_TypeError, "parameters must be None or a tuple of two floats");
        }
        double values[2];
        for (Py_ssize_t k = 0; k < 2; ++k) {
            values[k] = python_call(PyFloat_AsDouble, PyTuple_GET_ITEM(given, k));
            if (values[k] == -1.0 && PyErr_Occurred()) {
                return reported_error();
            }
        }
        return envs::ResetParameters{values[0], values[1]};
    }

    static Result<Ref> reset_batch(Core& core, PyObject* mask_object, PyObject* parameters_object)
    {
        Lanes<Env>& lanes = core.lanes;
        const std::ptrdiff_t n = lanes.size;
        Result<envs::ResetParameters> parameters = parameters_of(lanes, parameters_object);
        if (!parameters) {
            return std::move(parameters).error();
        }
        HeldBuffer mask_buffer;
        const bool* mask = nullptr;
        if (mask_object != nullptr && mask_object != Py_None) {
            if (Status acquired = mask_buffer.acquire(mask_object, "mask"); !acquired) {
                return std::move(acquired).error();
            }
            const Py_buffer& view = mask_buffer.view();
            const char* format = view.format == nullptr ? "B" : view.format;
            if (std::string_view(format) != "?" || view.ndim != 1 || view.shape[0] != n ||
                PyBuffer_IsContiguous(&view, 'C') == 0) {
                return make_error(PyExc_ValueError,
                                  "mask must be a contiguous bool array of shape (" + std::to_string(n) + ",)");
            }
            mask = static_cast<const bool*>(view.buf);
            if (!core.was_reset) {
                return make_error(PyExc_RuntimeError, "the first reset() resets every environment: it takes no mask");
            }
        }
        if constexpr (draws_at_reset<Env>()) {
            for (std::ptrdiff_t lane = 0; lane < n; ++lane) {
                if ((mask == nullptr || mask[lane]) && lanes.generator_of(lane) == nullptr) {
                    return lane_without_generator(lane);
                }
            }
        }
        StepWork work{&lanes, 0, {}, {}};
        std::ptrdiff_t count = 0;
        for (std::ptrdiff_t lane = 0; lane < n; ++lane) {
            if (mask != nullptr && !mask[lane]) {
                continue;
            }
            // A signal that ends the wait for a generator's lock held
            // elsewhere leaves this lane and the later ones as they were.
            if (Status reset = lanes.reset_lane(lane, parameters.value()); !reset) {
                return std::move(reset).error();
            }
            lanes.outputs.rewards[lane] = 0.0;
            lanes.outputs.terminations[lane] = false;
            lanes.outputs.truncations[lane] = false;
            lanes.reset_lanes[count++] = static_cast<std::int32_t>(lane);
        }
        work.counts[0] = {0, count};
        work.begins[0] = 0;
        core.was_reset = true;
        if (Status failed = lane_failure(lanes); !failed) {
            return std::move(failed).error();
        }
        if (Status observed = observe_resets(lanes, work, 1); !observed) {
            return std::move(observed).error();
        }
        if (Status settled = settle_lanes(lanes); !settled) {
            return std::move(settled).error();
        }
        return Ref::borrow(Py_None);
    }

    static PyObject* reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    {
        return guarded_call([&]() {
            return exclusively(self, [&](Core& core) -> Result<Ref> {
                Slots<reset_spec> slots{};
                if (Status bound = bind_vector<reset_spec>(args, nargs, kwnames, slots); !bound) {
                    return std::move(bound).error();
                }
                return reset_batch(core, slots[0], slots[1]);
            });
        });
    }

    // ---- generators ------------------------------------------------------

    static Result<Ref> set_generators_of(Core& core, PyObject* given)
    {
        Lanes<Env>& lanes = core.lanes;
        const std::ptrdiff_t n = lanes.size;
        Ref sequence = Ref::steal(python_call(PySequence_Fast, given, "generators must be a sequence"));
        if (!sequence) {
            return reported_error();
        }
        // A list comes back as itself, and each item's bit_generator may run
        // Python code that changes it: the walk goes over a copy, which also
        // holds every item.
        if (sequence.get() == given) {
            sequence = Ref::steal(python_call(PyList_AsTuple, given));
            if (!sequence) {
                return reported_error();
            }
        }
        if (PySequence_Fast_GET_SIZE(sequence.get()) != n) {
            return make_error(PyExc_ValueError,
                              "generators must hold one generator (or None) per environment: " + std::to_string(n) +
                                  ", got " + std::to_string(PySequence_Fast_GET_SIZE(sequence.get())));
        }
        // Every new one checked before any lane's is replaced.
        std::vector<std::pair<std::ptrdiff_t, LaneGenerator>> replacing;
        for (std::ptrdiff_t lane = 0; lane < n; ++lane) {
            PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), lane);
            if (item == Py_None) {
                continue;
            }
            Result<LaneGenerator> generator = lane_generator(item);
            if (!generator) {
                return std::move(generator).error();
            }
            replacing.emplace_back(lane, std::move(generator).value());
        }
        std::unordered_map<BitGen*, std::ptrdiff_t> owners;
        std::vector<BitGen*> after(static_cast<std::size_t>(n));
        for (std::ptrdiff_t lane = 0; lane < n; ++lane) {
            const LaneGenerator* generator = lanes.generator_of(lane);
            after[static_cast<std::size_t>(lane)] = generator != nullptr ? generator->bitgen : nullptr;
        }
        for (const auto& [lane, generator] : replacing) {
            after[static_cast<std::size_t>(lane)] = generator.bitgen;
        }
        for (std::ptrdiff_t lane = 0; lane < n; ++lane) {
            BitGen* bitgen = after[static_cast<std::size_t>(lane)];
            if (bitgen == nullptr) {
                continue;
            }
            auto [where, fresh] = owners.emplace(bitgen, lane);
            if (!fresh) {
                return make_error(PyExc_ValueError, "environments " + std::to_string(where->second) + " and " +
                                                        std::to_string(lane) +
                                                        " would share one bit generator: each needs its own");
            }
        }
        if (lanes.generators.empty() && !replacing.empty()) {
            lanes.generators.resize(static_cast<std::size_t>(n));
        }
        for (auto& [lane, generator] : replacing) {
            lanes.generators[static_cast<std::size_t>(lane)] = std::move(generator);
        }
        return Ref::borrow(Py_None);
    }

    static PyObject* set_generators(PyObject* self, PyObject* given)
    {
        return guarded_call(
            [&]() { return exclusively(self, [&](Core& core) { return set_generators_of(core, given); }); });
    }

    // ---- state -----------------------------------------------------------

    struct StateHeader {
        std::uint64_t state_size;
        std::uint64_t lanes;
        std::uint64_t was_reset;
    };

    // A model environment's lanes as bytes: the header (state_size the
    // model's fingerprint), each lane's elapsed steps and ended mark, then
    // each lane's length and bytes.
    static Result<Ref> get_model_state(const Core& core)
    {
        const Lanes<Env>& lanes = core.lanes;
        const auto n = static_cast<std::size_t>(lanes.size);
        std::size_t bytes = sizeof(StateHeader) + n * (sizeof(std::int32_t) + 1 + sizeof(std::uint64_t));
        for (std::size_t lane = 0; lane < n; ++lane) {
            bytes += Env::lane_bytes(lanes.options, lanes.states[lane]);
        }
        Ref result = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
        if (!result) {
            return reported_error();
        }
        char* at = PyBytes_AS_STRING(result.get());
        const StateHeader header{Env::state_fingerprint(lanes.options), n, core.was_reset ? 1u : 0u};
        std::memcpy(at, &header, sizeof header);
        at += sizeof header;
        std::memcpy(at, lanes.elapsed, n * sizeof(std::int32_t));
        at += n * sizeof(std::int32_t);
        std::memcpy(at, lanes.ended, n);
        at += n;
        for (std::size_t lane = 0; lane < n; ++lane) {
            const std::uint64_t size = Env::lane_bytes(lanes.options, lanes.states[lane]);
            std::memcpy(at, &size, sizeof size);
            at += sizeof size;
            Env::save_lane(lanes.options, lanes.states[lane], at);
            at += size;
        }
        return result;
    }

    static Result<Ref> set_model_state(Core& core, PyObject* given)
    {
        Lanes<Env>& lanes = core.lanes;
        const auto n = static_cast<std::size_t>(lanes.size);
        auto refused = []() {
            return make_error(PyExc_ValueError, "the state is not one of this batch's get_state()");
        };
        if (!PyBytes_Check(given)) {
            return refused();
        }
        const char* begin = PyBytes_AS_STRING(given);
        const auto total = static_cast<std::size_t>(PyBytes_GET_SIZE(given));
        const std::size_t fixed = sizeof(StateHeader) + n * (sizeof(std::int32_t) + 1);
        if (total < fixed) {
            return refused();
        }
        StateHeader header{};
        std::memcpy(&header, begin, sizeof header);
        if (header.state_size != Env::state_fingerprint(lanes.options) || header.lanes != n || header.was_reset > 1) {
            return refused();
        }
        const char* elapsed = begin + sizeof header;
        const char* ended = elapsed + n * sizeof(std::int32_t);
        for (std::size_t lane = 0; lane < n; ++lane) {
            std::int32_t steps = 0;
            std::memcpy(&steps, elapsed + lane * sizeof steps, sizeof steps);
            if (steps < 0 || static_cast<unsigned char>(ended[lane]) > 1) {
                return refused();
            }
        }
        // Every lane checked before any is written.
        std::vector<std::pair<const char*, std::size_t>> blobs(n);
        const char* at = begin + fixed;
        const char* end = begin + total;
        for (std::size_t lane = 0; lane < n; ++lane) {
            std::uint64_t size = 0;
            if (static_cast<std::size_t>(end - at) < sizeof size) {
                return refused();
            }
            std::memcpy(&size, at, sizeof size);
            at += sizeof size;
            if (static_cast<std::size_t>(end - at) < size) {
                return refused();
            }
            if (std::string why =
                    Env::lane_refusal(lanes.options, lanes.states[lane], at, static_cast<std::size_t>(size));
                !why.empty()) {
                return make_error(PyExc_ValueError, "the state is not one of this batch's get_state(): environment " +
                                                        std::to_string(lane) + ": " + why);
            }
            blobs[lane] = {at, static_cast<std::size_t>(size)};
            at += size;
        }
        if (at != end) {
            return refused();
        }
        for (std::size_t lane = 0; lane < n; ++lane) {
            Env::load_lane(lanes.options, lanes.states[lane], blobs[lane].first, blobs[lane].second);
        }
        std::memcpy(lanes.elapsed, elapsed, n * sizeof(std::int32_t));
        std::memcpy(lanes.ended, ended, n);
        core.was_reset = header.was_reset != 0;
        for (std::size_t lane = 0; lane < n; ++lane) {
            lanes.observe_lane(static_cast<std::ptrdiff_t>(lane));
        }
        return Ref::borrow(Py_None);
    }

    static PyObject* get_state(PyObject* self, PyObject* /*unused*/)
    {
        return guarded_call([&]() {
            return exclusively(self, [&](Core& core) -> Result<Ref> {
                if constexpr (SavedLanes<Env>) {
                    return get_model_state(core);
                }
                const Lanes<Env>& lanes = core.lanes;
                const auto n = static_cast<std::size_t>(lanes.size);
                const std::size_t bytes = sizeof(StateHeader) + n * (sizeof(State) + sizeof(std::int32_t) + 1);
                Ref result = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
                if (!result) {
                    return reported_error();
                }
                char* at = PyBytes_AS_STRING(result.get());
                const StateHeader header{sizeof(State), n, core.was_reset ? 1u : 0u};
                std::memcpy(at, &header, sizeof header);
                at += sizeof header;
                std::memcpy(at, lanes.states, n * sizeof(State));
                at += n * sizeof(State);
                std::memcpy(at, lanes.elapsed, n * sizeof(std::int32_t));
                at += n * sizeof(std::int32_t);
                std::memcpy(at, lanes.ended, n);
                return result;
            });
        });
    }

    // One lane's physical state as float64 values: an environment's own
    // State (its float64 fields first), a model environment's qpos then
    // qvel. What a renderer is handed.
    static PyObject* lane_state(PyObject* self, PyObject* given)
    {
        return guarded_call([&]() {
            return exclusively(self, [&](Core& core) -> Result<Ref> {
                const Lanes<Env>& lanes = core.lanes;
                const Py_ssize_t lane = python_call(PyNumber_AsSsize_t, given, PyExc_IndexError);
                if (lane == -1 && PyErr_Occurred()) {
                    return reported_error();
                }
                if (lane < 0 || lane >= lanes.size) {
                    return make_error(PyExc_IndexError, "environment " + std::to_string(lane) +
                                                            " is not one of the batch's " + std::to_string(lanes.size));
                }
                if constexpr (model_environment) {
                    const std::size_t count = Env::physics_size(lanes.options);
                    Ref bytes =
                        Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(sizeof(double) * count)));
                    if (!bytes) {
                        return reported_error();
                    }
                    Env::physics(lanes.options, lanes.states[lane],
                                 reinterpret_cast<double*>(PyBytes_AS_STRING(bytes.get())));
                    return bytes;
                } else {
                    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&lanes.states[lane]),
                                                                     static_cast<Py_ssize_t>(sizeof(State))));
                    if (!bytes) {
                        return reported_error();
                    }
                    return bytes;
                }
            });
        });
    }

    // copy_lane_to(lane, data): a model environment's lane into a
    // mujoco.MjData of the same model, for Gymnasium's renderer.
    static PyObject* copy_lane_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
    {
        return guarded_call([&]() {
            return exclusively(self, [&](Core& core) -> Result<Ref> {
                if (nargs != 2) {
                    return make_error(PyExc_TypeError, "copy_lane_to() takes a lane and a mujoco.MjData");
                }
                if constexpr (model_environment) {
                    const Lanes<Env>& lanes = core.lanes;
                    const Py_ssize_t lane = python_call(PyNumber_AsSsize_t, args[0], PyExc_IndexError);
                    if (lane == -1 && PyErr_Occurred()) {
                        return reported_error();
                    }
                    if (lane < 0 || lane >= lanes.size) {
                        return make_error(PyExc_IndexError, "environment " + std::to_string(lane) +
                                                                " is not one of the batch's " +
                                                                std::to_string(lanes.size));
                    }
                    if (Status copied = Env::copy_to(lanes.options, lanes.states[lane], args[1]); !copied) {
                        return std::move(copied).error();
                    }
                    return Ref::borrow(Py_None);
                } else {
                    (void)core;
                    (void)args;
                    return make_error(PyExc_TypeError, "only a MuJoCo environment's lanes copy into an MjData");
                }
            });
        });
    }

    // lane_action(lane): a box environment's last action of one lane, as the
    // engine took it (float64 values) and whether it came as float32: what
    // Pendulum's last_u is made of when it is read, with no copy a step.
    static PyObject* lane_action(PyObject* self, PyObject* given)
    {
        return guarded_call([&]() {
            return exclusively(self, [&](Core& core) -> Result<Ref> {
                const Lanes<Env>& lanes = core.lanes;
                const Py_ssize_t lane = python_call(PyNumber_AsSsize_t, given, PyExc_IndexError);
                if (lane == -1 && PyErr_Occurred()) {
                    return reported_error();
                }
                if (lane < 0 || lane >= lanes.size) {
                    return make_error(PyExc_IndexError, "environment " + std::to_string(lane) +
                                                            " is not one of the batch's " + std::to_string(lanes.size));
                }
                if (lanes.box_actions == nullptr) {
                    return make_error(PyExc_TypeError, "only a box environment's lanes keep their last action");
                }
                const auto width = static_cast<std::size_t>(lanes.action_width());
                Ref values = Ref::steal(must_succeed(PyBytes_FromStringAndSize(
                    reinterpret_cast<const char*>(lanes.box_actions + static_cast<std::size_t>(lane) * width),
                    static_cast<Py_ssize_t>(sizeof(double) * width))));
                const bool float32 = lanes.precision == envs::ActionPrecision::float32;
                return Ref::steal(must_succeed(PyTuple_Pack(2, values.get(), float32 ? Py_True : Py_False)));
            });
        });
    }

    // adopt_lane_data(lane, data): a model environment's lane steps `data`,
    // a mujoco.MjData of the same model, from now on.
    static PyObject* adopt_lane_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
    {
        return guarded_call([&]() {
            return exclusively(self, [&](Core& core) -> Result<Ref> {
                if (nargs != 2) {
                    return make_error(PyExc_TypeError, "adopt_lane_data() takes a lane and a mujoco.MjData");
                }
                if constexpr (model_environment) {
                    Lanes<Env>& lanes = core.lanes;
                    const Py_ssize_t lane = python_call(PyNumber_AsSsize_t, args[0], PyExc_IndexError);
                    if (lane == -1 && PyErr_Occurred()) {
                        return reported_error();
                    }
                    if (lane < 0 || lane >= lanes.size) {
                        return make_error(PyExc_IndexError, "environment " + std::to_string(lane) +
                                                                " is not one of the batch's " +
                                                                std::to_string(lanes.size));
                    }
                    if (Status adopted = Env::adopt_data(lanes.options, lanes.states[lane], args[1]); !adopted) {
                        return std::move(adopted).error();
                    }
                    return Ref::borrow(Py_None);
                } else {
                    (void)core;
                    (void)args;
                    return make_error(PyExc_TypeError, "only a MuJoCo environment's lanes step an MjData");
                }
            });
        });
    }

    static PyObject* set_state(PyObject* self, PyObject* given)
    {
        return guarded_call([&]() {
            return exclusively(self, [&](Core& core) -> Result<Ref> {
                if constexpr (SavedLanes<Env>) {
                    return set_model_state(core, given);
                }
                Lanes<Env>& lanes = core.lanes;
                const auto n = static_cast<std::size_t>(lanes.size);
                const std::size_t bytes = sizeof(StateHeader) + n * (sizeof(State) + sizeof(std::int32_t) + 1);
                if (!PyBytes_Check(given) || static_cast<std::size_t>(PyBytes_GET_SIZE(given)) != bytes) {
                    return make_error(PyExc_ValueError, "the state is not one of this batch's get_state()");
                }
                const char* at = PyBytes_AS_STRING(given);
                StateHeader header{};
                std::memcpy(&header, at, sizeof header);
                if (header.state_size != sizeof(State) || header.lanes != n || header.was_reset > 1) {
                    return make_error(PyExc_ValueError, "the state is not one of this batch's get_state()");
                }
                const char* elapsed = at + sizeof header + n * sizeof(State);
                const char* ended = elapsed + n * sizeof(std::int32_t);
                for (std::size_t lane = 0; lane < n; ++lane) {
                    std::int32_t steps = 0;
                    std::memcpy(&steps, elapsed + lane * sizeof steps, sizeof steps);
                    if (steps < 0 || static_cast<unsigned char>(ended[lane]) > 1) {
                        return make_error(PyExc_ValueError, "the state is not one of this batch's get_state()");
                    }
                }
                if constexpr (requires(const unsigned char* raw) { Env::refused_state(raw, lanes.options); }) {
                    const auto* states = reinterpret_cast<const unsigned char*>(at + sizeof header);
                    for (std::size_t lane = 0; lane < n; ++lane) {
                        const envs::StateRefusal refusal =
                            Env::refused_state(states + lane * sizeof(State), lanes.options);
                        if (!refusal.field.empty()) [[unlikely]] {
                            return state_field_refused(lane, refusal.field, refusal.holds);
                        }
                    }
                }
                std::memcpy(lanes.states, at + sizeof header, n * sizeof(State));
                std::memcpy(lanes.elapsed, elapsed, n * sizeof(std::int32_t));
                std::memcpy(lanes.ended, ended, n);
                core.was_reset = header.was_reset != 0;
                for (std::size_t lane = 0; lane < n; ++lane) {
                    lanes.observe_lane(static_cast<std::ptrdiff_t>(lane));
                }
                return Ref::borrow(Py_None);
            });
        });
    }

    // ---- getters -----------------------------------------------------------

    static Core& core_of(PyObject* self) noexcept { return *reinterpret_cast<Object*>(self)->core; }

    template <Ref Core::*array>
    static PyObject* get_array(PyObject* self, void* /*closure*/)
    {
        return Py_NewRef((core_of(self).*array).get());
    }

    static PyObject* get_num_envs(PyObject* self, void* /*closure*/)
    {
        return guarded_call(
            [&]() -> Result<Ref> { return Ref::steal(must_succeed(PyLong_FromSsize_t(core_of(self).lanes.size))); });
    }

    static PyObject* get_max_episode_steps(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            return Ref::steal(must_succeed(PyLong_FromLong(core_of(self).lanes.max_episode_steps)));
        });
    }

    static PyObject* get_autoreset(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            return Ref::steal(must_succeed(PyUnicode_FromString(autoreset_name(core_of(self).lanes.autoreset))));
        });
    }

    static PyObject* get_num_threads(PyObject* self, void* /*closure*/)
    {
        return guarded_call(
            [&]() -> Result<Ref> { return Ref::steal(must_succeed(PyLong_FromLong(core_of(self).num_threads))); });
    }

    static int set_num_threads(PyObject* self, PyObject* value, void* /*closure*/)
    {
        PyObject* result = guarded_call([&]() -> Result<Ref> {
            if (value == nullptr) {
                return make_error(PyExc_AttributeError, "num_threads cannot be deleted");
            }
            Result<int> count = thread_count(value);
            if (!count) {
                return std::move(count).error();
            }
            core_of(self).num_threads = count.value();
            return Ref::borrow(Py_None);
        });
        if (result == nullptr) {
            return -1;
        }
        Py_DECREF(result);
        return 0;
    }

    static PyObject* get_generators(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            const Lanes<Env>& lanes = core_of(self).lanes;
            Ref tuple = Ref::steal(python_call(PyTuple_New, lanes.size));
            if (!tuple) {
                return reported_error();
            }
            for (std::ptrdiff_t lane = 0; lane < lanes.size; ++lane) {
                PyObject* generator = lanes.generators.empty()
                                          ? nullptr
                                          : lanes.generators[static_cast<std::size_t>(lane)].generator.get();
                PyTuple_SET_ITEM(tuple.get(), lane, Py_NewRef(generator != nullptr ? generator : Py_None));
            }
            return tuple;
        });
    }

    // This batch's observation bounds (its make keywords may decide them).
    template <bool high>
    static PyObject* get_observation_bound(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            const envs::ObservationBounds bounds = observation_bounds_of<Env>(core_of(self).lanes.options);
            Ref tuple = float_tuple(high ? bounds.high : bounds.low, description.observation_size);
            if (!tuple) {
                return reported_error();
            }
            return tuple;
        });
    }

    static PyObject* get_action_count(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            return Ref::steal(must_succeed(PyLong_FromLongLong(action_count_of<Env>(core_of(self).lanes.options))));
        });
    }

    static inline PyMethodDef methods[] = {
        {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step)), METH_FASTCALL | METH_KEYWORDS,
         "step($self, actions)\n--\n\nOne step of every environment; answers how many ended."},
        {"reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reset)), METH_FASTCALL | METH_KEYWORDS,
         "reset($self, mask=None, parameters=None)\n--\n\nResets every environment, or those the bool mask marks."},
        {"set_generators", set_generators, METH_O,
         "set_generators($self, generators, /)\n--\n\nOne numpy Generator per environment, or None to keep its own."},
        {"get_state", get_state, METH_NOARGS, "get_state($self, /)\n--\n\nThe lanes' state, as bytes."},
        {"set_state", set_state, METH_O, "set_state($self, state, /)\n--\n\nThe lanes' state, from get_state()."},
        {"copy_lane_to", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(copy_lane_to)), METH_FASTCALL,
         "copy_lane_to($self, lane, data, /)\n--\n\nA MuJoCo environment's lane into a mujoco.MjData of its model."},
        {"lane_action", lane_action, METH_O,
         "lane_action($self, lane, /)\n--\n\nA box environment's last action of one lane (float64 bytes) and whether "
         "it came as float32."},
        {"adopt_lane_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(adopt_lane_data)), METH_FASTCALL,
         "adopt_lane_data($self, lane, data, /)\n--\n\nA MuJoCo environment's lane steps a mujoco.MjData of its model "
         "from now on."},
        {"lane_state", lane_state, METH_O,
         "lane_state($self, lane, /)\n--\n\nOne environment's physical state as float64 bytes (a model's qpos, "
         "qvel)."},
        {nullptr, nullptr, 0, nullptr}, // terminator
    };

    static inline PyGetSetDef getset[] = {
        {"observations", get_array<&Core::observations>, nullptr, "float32 (num_envs, observation size)", nullptr},
        {"rewards", get_array<&Core::rewards>, nullptr, "float64 (num_envs,)", nullptr},
        {"terminations", get_array<&Core::terminations>, nullptr, "bool (num_envs,)", nullptr},
        {"truncations", get_array<&Core::truncations>, nullptr, "bool (num_envs,)", nullptr},
        {"final_observations", get_array<&Core::final_observations>, nullptr,
         "float32: the last observation of each lane that a same-step reset reset", nullptr},
        {"elapsed_steps", get_array<&Core::elapsed>, nullptr, "int32 (num_envs,), read-only", nullptr},
        {"ended", get_array<&Core::ended>, nullptr, "bool (num_envs,), read-only: ended at the last step", nullptr},
        {"num_envs", get_num_envs, nullptr, "the number of environments", nullptr},
        {"max_episode_steps", get_max_episode_steps, nullptr, "the time limit, 0 for none", nullptr},
        {"autoreset", get_autoreset, nullptr, "the autoreset mode", nullptr},
        {"num_threads", get_num_threads, set_num_threads, "threads a large step may use", nullptr},
        {"generators", get_generators, nullptr, "each environment's numpy Generator", nullptr},
        {"observation_low", get_observation_bound<false>, nullptr, "this batch's observation lower bounds", nullptr},
        {"observation_high", get_observation_bound<true>, nullptr, "this batch's observation upper bounds", nullptr},
        // Last: a box environment's table ends here instead.
        discrete ? PyGetSetDef{"action_count", get_action_count, nullptr, "this batch's number of actions", nullptr}
                 : PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}, // terminator
    };

    // A model environment's sizes, bounds and info entries, from its model.
    static PyObject* get_layout(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            if constexpr (model_environment) {
                return Env::layout_dict(core_of(self).lanes.options);
            } else {
                return Ref::borrow(Py_None);
            }
        });
    }

    static inline PyGetSetDef model_getset[] = {
        {"observations", get_array<&Core::observations>, nullptr, "float64 (num_envs, observation size)", nullptr},
        {"rewards", get_array<&Core::rewards>, nullptr, "float64 (num_envs,)", nullptr},
        {"terminations", get_array<&Core::terminations>, nullptr, "bool (num_envs,)", nullptr},
        {"truncations", get_array<&Core::truncations>, nullptr, "bool (num_envs,)", nullptr},
        {"final_observations", get_array<&Core::final_observations>, nullptr,
         "float64: the last observation of each lane that a same-step reset reset", nullptr},
        {"infos", get_array<&Core::infos>, nullptr,
         "float64 (num_envs, info width): each lane's info entries, as layout['info'] lays them out", nullptr},
        {"final_infos", get_array<&Core::final_infos>, nullptr,
         "float64: the last info of each lane that a same-step reset reset", nullptr},
        {"elapsed_steps", get_array<&Core::elapsed>, nullptr, "int32 (num_envs,), read-only", nullptr},
        {"ended", get_array<&Core::ended>, nullptr, "bool (num_envs,), read-only: ended at the last step", nullptr},
        {"num_envs", get_num_envs, nullptr, "the number of environments", nullptr},
        {"max_episode_steps", get_max_episode_steps, nullptr, "the time limit, 0 for none", nullptr},
        {"autoreset", get_autoreset, nullptr, "the autoreset mode", nullptr},
        {"num_threads", get_num_threads, set_num_threads, "threads a large step may use", nullptr},
        {"generators", get_generators, nullptr, "each environment's numpy Generator", nullptr},
        {"layout", get_layout, nullptr, "the model's sizes, action bounds and info entries", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}, // terminator
    };

    // A declared environment's spaces and info fields, from its options.
    static PyObject* get_declared_layout(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            if constexpr (declared) {
                return declared_layout(Env::spaces(core_of(self).lanes.options), Env::step_info, Env::reset_info);
            } else {
                (void)self;
                return Ref::borrow(Py_None);
            }
        });
    }

    static inline PyGetSetDef declared_getset[] = {
        {"observations", get_array<&Core::observations>, nullptr,
         "(num_envs, observation width): each lane's observation row, as layout's spaces lay it out", nullptr},
        {"rewards", get_array<&Core::rewards>, nullptr, "float64 (num_envs,)", nullptr},
        {"terminations", get_array<&Core::terminations>, nullptr, "bool (num_envs,)", nullptr},
        {"truncations", get_array<&Core::truncations>, nullptr, "bool (num_envs,)", nullptr},
        {"final_observations", get_array<&Core::final_observations>, nullptr,
         "the last observation of each lane that a same-step reset reset", nullptr},
        {"infos", get_array<&Core::infos>, nullptr,
         "float64 (num_envs, info width): each lane's info fields, as layout['info'] declares them", nullptr},
        {"final_infos", get_array<&Core::final_infos>, nullptr,
         "float64: the last info of each lane that a same-step reset reset", nullptr},
        {"elapsed_steps", get_array<&Core::elapsed>, nullptr, "int32 (num_envs,), read-only", nullptr},
        {"ended", get_array<&Core::ended>, nullptr, "bool (num_envs,), read-only: ended at the last step", nullptr},
        {"num_envs", get_num_envs, nullptr, "the number of environments", nullptr},
        {"max_episode_steps", get_max_episode_steps, nullptr, "the time limit, 0 for none", nullptr},
        {"autoreset", get_autoreset, nullptr, "the autoreset mode", nullptr},
        {"num_threads", get_num_threads, set_num_threads, "threads a large step may use", nullptr},
        {"generators", get_generators, nullptr, "each environment's numpy Generator", nullptr},
        {"layout", get_declared_layout, nullptr, "this batch's spaces and info fields, from its make keywords",
         nullptr},
        {"action_count", get_action_count, nullptr, "this batch's number of actions", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}, // terminator
    };

    // Only the table of the environment's kind is made: the other's getters
    // ask what that kind does not have.
    static constexpr PyGetSetDef* getset_table() noexcept
    {
        if constexpr (model_environment) {
            return model_getset;
        } else if constexpr (declared) {
            return declared_getset;
        } else {
            return getset;
        }
    }

    static inline PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset_table()},
        {0, nullptr}, // terminator
    };

    static inline PyType_Spec spec = {
        .name = qualified_name.text,
        .basicsize = static_cast<int>(sizeof(Object)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT,
        .slots = slots,
    };

    static inline constinit vector::ClassCache cache{spec};
};

} // namespace tevrin::engine
