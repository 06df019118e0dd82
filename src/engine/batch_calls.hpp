// The entry points of a batch class, written once for every environment:
// its construction (tp_new: the keywords, the lanes and every array they
// write), step, reset, set_generators, get_state and set_state, the
// renderers' access to one lane, and the attributes' getters and setters.
// Each runs inside the guarded call frame with the batch in exclusive use.
#pragma once

#include "binding/argument_binder.hpp"
#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/held_buffer.hpp"
#include "binding/internal_failure.hpp"
#include "binding/text.hpp"
#include "engine/actions.hpp"
#include "engine/batch_core.hpp"
#include "engine/declared_spaces.hpp"
#include "engine/engine_array.hpp"
#include "engine/make_keywords.hpp"
#include "engine/state_codec.hpp"
#include "engine/step_rounds.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tevrin::engine {

// The struct-module format of an observation row's values: a classic
// environment's float32, a model's float64, and the integer types a declared
// environment's leaves may hold (an image's uint8, a Discrete's int64).
template <class Value>
constexpr const char* buffer_format_of() noexcept
{
    // The branch is picked at compile time, and make() passes the letter to make_engine_array()
    // beside sizeof(Observation), so format and item size come from the same type: a float row
    // gives "f" with 4 bytes an item, an int64 row "q" with 8.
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
        // The condition depends on Value, so it is tested only when a type has matched none of the
        // branches above: int8_t passes and gets "b", while int16_t, say, stops the build here
        // instead of reaching Python with a wrong format.
        static_assert(std::is_same_v<Value, std::int8_t>, "an observation row holds float32, float64, int64, int32, "
                                                          "uint8 or int8 values");
        return "b";
    }
}

// The environments one batch holds at most (2**40, as num_envs' message
// says).
inline constexpr Py_ssize_t max_num_envs = Py_ssize_t{1} << 40;

// Everything here is static: the struct is a set of functions compiled once for each Env, and what
// a batch holds lives in the Core its Python object points to. make() builds that Core and
// tp_dealloc() destroys it; the methods between borrow it for one call.
template <class Env>
struct BatchCalls {
    using State = typename Env::State;
    static constexpr const auto& description = Env::description;
    // These three flags steer the `if constexpr` branches below. A branch not taken is not
    // instantiated, so it may name members of Env that this environment does not have.
    static constexpr bool model_environment = ModelEnvironment<Env>;
    static constexpr bool discrete = DiscreteEnvironment<Env>;
    static constexpr bool declared = DeclaredEnvironment<Env>;
    // Lanes saved through the environment's own bytes (SavedLanes: MuJoCo's,
    // Box2D's) are checked by it as they load.
    static_assert(
        SavedLanes<Env> ||
            requires(const unsigned char* bytes, const typename Env::Options& options) {
                {
                    // Only the expression's type is looked at here; nothing is called. An
                    // environment that fits SavedLanes passes by the first half of the condition
                    // and need not have this function.
                    Env::refused_state(bytes, options)
                    } -> std::same_as<envs::StateRefusal>;
            },
        "an environment's State is loaded from bytes: it says which bytes no lane can hold (refused_state)");
    using Observation = typename Lanes<Env>::Observation;
    static constexpr const auto& short_name = BatchNames<Env>::short_name;
    using Core = BatchCore<Env>;
    using Object = BatchObject<Env>;
    using Rounds = StepRounds<Env>;

    // ---- construction -------------------------------------------------

    // A combination of make keywords that the environment refuses, before
    // anything of the batch is made.
    static Status check_keywords(const double* keyword_values)
    {
        // Does nothing for a model environment or one without a refusal() over its options. The
        // Options made here are a temporary used for the question alone; make() builds the batch's
        // own from the same values afterwards. An empty answer means the combination is accepted.
        if constexpr (!model_environment && requires(const typename Env::Options& options) { Env::refusal(options); }) {
            if (std::string why = Env::refusal(Env::options(keyword_values)); !why.empty()) {
                return make_error(PyExc_ValueError, why);
            }
        } else {
            (void)keyword_values;
        }
        return ok;
    }

    // What a lane holds beyond the batch's arrays (a MuJoCo lane's mjData),
    // where the environment says: `static std::size_t lane_footprint(const
    // Options&)`.
    static std::uint64_t lane_footprint_of(const typename Env::Options& options) noexcept
    {
        // An environment without this function counts as 0 bytes beyond the arrays, so footprint()
        // can add the result for every kind.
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
        // A discrete lane keeps one int32 whatever its action count; a box lane keeps
        // action_width() doubles. This must match the two allocations of actions in make().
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
        // The first test keeps per_lane + own from wrapping, and so must come before the second,
        // which uses that sum. The division needs count to be at least 1, which make() has
        // checked. Example: 2**24 bytes a lane and 2**40 lanes make 2**64; UINT64_MAX / 2**40 is
        // 2**24 - 1, which is less than 2**24, so the answer saturates.
        if (own > UINT64_MAX - per_lane || per_lane + own > UINT64_MAX / count) {
            return UINT64_MAX;
        }
        // Example: a discrete environment with a 40-byte State, four float32 observations, no
        // info, no generator and nothing of its own takes 40 + 4 + 4 + 32 + 8 + 2 + 4 + 1 = 95
        // bytes a lane, so 95,000 for 1,000 lanes. An array added to make() has to be added to
        // this sum too, or the memory check will count too little.
        return (per_lane + own) * count;
    }

    // Goes from cheap to costly: arguments, keywords, options, the memory check, the allocations,
    // and the Python object last. The Core sits in a unique_ptr until the end, so each early
    // return destroys it with whatever it has been given so far.
    static Result<Ref> make(PyTypeObject* cls, PyObject* args, PyObject* kwargs)
    {
        // Only positional arguments are counted, so num_envs passed by keyword arrives as an empty
        // tuple and is refused with "got 0".
        if (PyTuple_GET_SIZE(args) != 1) {
            return make_error(PyExc_TypeError, std::string(short_name.view()) +
                                                   "() takes exactly one positional argument (num_envs), got " +
                                                   std::to_string(PyTuple_GET_SIZE(args)));
        }
        // -1 is both a possible argument and the mark of a failed conversion, so the pending
        // exception decides. A real -1 goes on to the range check and gets its ValueError; an
        // integer too large for Py_ssize_t raises OverflowError here instead of being clipped.
        const Py_ssize_t num_envs = python_call(PyNumber_AsSsize_t, PyTuple_GET_ITEM(args, 0), PyExc_OverflowError);
        if (num_envs == -1 && PyErr_Occurred()) {
            return reported_error();
        }
        // The lower bound also matters to footprint(), which divides by the number of lanes.
        if (num_envs < 1 || num_envs > max_num_envs) {
            return make_error(PyExc_ValueError,
                              "num_envs must be at least 1 (and at most 2**40), got " + std::to_string(num_envs));
        }
        // Has to stay in scope for the rest of make(): keyword_values points into it, and the
        // options are made from its texts and its xml_file further down.
        MakeKeywords keywords;
        // The rules are fixed by the kind of environment: only a model takes an XML file and only
        // a declared environment takes text keywords.
        static constexpr MakeKeywordRules rules{
            .class_name = short_name.view(),
            .keywords = description.keywords,
            .takes_xml_file = model_environment,
            .takes_text = declared,
        };
        if (Status read = read_make_keywords(rules, kwargs, keywords); !read) {
            return std::move(read).error();
        }
        const double* keyword_values = keywords.values;

        // A model environment passes through here too, but check_keywords() does nothing for it:
        // its make_options() below returns its own errors.
        if constexpr (!declared) {
            if (Status checked = check_keywords(keyword_values); !checked) {
                return std::move(checked).error();
            }
        }
        auto core = std::make_unique<Core>();
        Lanes<Env>& lanes = core->lanes;
        // Set before anything else of the lanes, since footprint() multiplies by it.
        lanes.size = num_envs;
        if constexpr (ModelEnvironment<Env>) {
            // Fills lanes.options in place and may fail, unlike the Env::options() of the other
            // two branches, which returns the options by value. It is also handed the raw kwargs
            // besides the values already read from them.
            if (Status configured = Env::make_options(lanes.options, keywords.xml_file.get(), keyword_values, kwargs);
                !configured) {
                return std::move(configured).error();
            }
        } else if constexpr (declared) {
            // A declared environment's keywords are checked once its options
            // are made of them (a map, say): still before any lane is.
            lanes.options = Env::options(keyword_values, std::span<const std::string>(keywords.texts));
            if (std::string why = Env::refusal(lanes.options); !why.empty()) {
                return make_error(PyExc_ValueError, why);
            }
            // A declared environment's row width follows from the observation space its options
            // describe, so it is known only now. It must be in place before footprint() and the
            // array sizes below ask the lanes for their widths.
            lanes.declared_width = static_cast<std::ptrdiff_t>(envs::row_width(Env::spaces(lanes.options).observation));
        } else {
            lanes.options = Env::options(keyword_values);
        }
        lanes.max_episode_steps = keywords.max_episode_steps;
        lanes.autoreset = keywords.autoreset;
        core->threads.num_threads = keywords.threads;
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
        // Zeroed, so a lane's bytes are defined before its first reset. An environment with
        // OwnedStates has more to build in each of them, which the loop below does.
        Result<void*> states = allocate_zeroed(n, sizeof(State), "the environments' states");
        if (!states) {
            return std::move(states).error();
        }
        lanes.states = static_cast<State*>(states.value());
        if constexpr (OwnedStates<Env>) {
            // made_lanes goes up only after make_state() has succeeded for a lane, so it counts
            // the finished ones: if lane 3 fails, it stands at 3 and lanes 0 to 2 are the ones
            // made. Moving the increment into the body before the call would count a lane that was
            // never built.
            for (std::ptrdiff_t lane = 0; lane < num_envs; ++lane, ++core->made_lanes) {
                if (Status made = Env::make_state(lanes.states[lane], lanes.options, lane); !made) {
                    return std::move(made).error();
                }
            }
        }
        const auto action_size = static_cast<std::size_t>(lanes.action_width());
        const Py_ssize_t observation_size = lanes.observation_width();
        // Box actions lie in one flat block, lane after lane. Only one of the two action pointers
        // is set below, and lane_action() relies on that: it knows a box batch by box_actions not
        // being null.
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
        // One entry for each lane, because a single reset() may list them all.
        Result<void*> resets = allocate_zeroed(n, sizeof(std::int32_t), "the batch's reset list");
        if (!resets) {
            return std::move(resets).error();
        }
        lanes.reset_lanes = static_cast<std::int32_t*>(resets.value());

        // One row of the table below: where in the Core the array goes, and how to make it. Zero
        // columns stand for one value a lane, as with the rewards; otherwise a lane has a row of
        // that many values.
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
        // The two read-only arrays are the engine's own bookkeeping: step_batch() decides by
        // `ended` which lanes may step, so Python code can look at it but not write through the
        // array.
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
                // An environment without info values gets no info arrays: both slots stay empty,
                // and the matching pointers in lanes.outputs are set to null below.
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
        // Raw pointers into the arrays just made, so that stepping writes straight to the memory
        // Python sees. They hold only as long as the Core keeps its references, so replacing one
        // of these arrays later would mean setting its pointer again.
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
        // The array's format is "?", one byte an item, and the engine reads the same bytes as
        // uint8 flags: 0 for a lane still running, anything else for one that has ended.
        lanes.ended = static_cast<std::uint8_t*>(engine_array_data(core->ended.get()));

        // Made last, so no Python object exists with a half-built Core behind it. If the
        // allocation fails, the unique_ptr still owns the Core and frees it on return.
        Ref instance = Ref::steal(python_call(PyType_GenericAlloc, cls, Py_ssize_t{0}));
        if (!instance) {
            return reported_error();
        }
        // Ownership passes to the instance here, and tp_dealloc() takes it back. Nothing after
        // this line may fail, or the Core would have to be freed through the instance.
        reinterpret_cast<Object*>(instance.get())->core = core.release();
        return instance;
    }

    // tp_new: a batch of num_envs environments, none reset yet.
    static PyObject* tp_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs)
    {
        // guarded_call() turns the Result into what the C API expects: a new reference, or null
        // with the exception set. The other entry points use it the same way.
        return guarded_call([&]() { return make(cls, args, kwargs); });
    }

    // dealloc: free the lanes and what they hold, the instance, then drop the
    // reference it held to its heap type.
    static void tp_dealloc(PyObject* self)
    {
        // A deallocator has no return value to carry an error, hence the unraisable form of the
        // guard.
        guarded_call_unraisable([&]() -> Status {
            std::unique_ptr<Core> core(reinterpret_cast<Object*>(self)->core);
            core.reset();
            // Read before tp_free(), since the instance's memory, and the type pointer in it, are
            // gone afterwards.
            PyTypeObject* cls = Py_TYPE(self);
            cls->tp_free(self);
            // An instance of a heap type owns a reference to that type. It is dropped last because
            // it may be the final one, and tp_free() was still being read from the type a line
            // ago.
            Ref type_reference = Ref::steal(reinterpret_cast<PyObject*>(cls));
            return ok;
        });
    }

    // ---- step ----------------------------------------------------------

    static constexpr std::string_view step_positional[] = {"actions"};
    // Writable storage beside the constexpr spec, which can hold its address but not its contents.
    // It needs one slot for each name in step_positional, and the slots start as null.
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

    // The whole batch of actions checked and gathered before any lane
    // moves; then the lanes step, in rounds (step_rounds.hpp).
    static Result<Ref> step_batch(Core& core, PyObject* actions_object)
    {
        Lanes<Env>& lanes = core.lanes;
        const std::ptrdiff_t n = lanes.size;
        // reset_batch() sets this flag once every lane has been reset. Before that the states are
        // only what make() allocated, not the start of an episode.
        if (!core.was_reset) {
            return make_error(PyExc_RuntimeError, "reset() must come before the first step()");
        }
        // Lanes sent off and not yet received still belong to that exchange, so a whole-batch
        // step() is refused until they are taken. A full reset() also clears them; a flight with
        // nothing outstanding does not stand in the way.
        if (core.flight != nullptr && core.flight->outstanding > 0) [[unlikely]] {
            return outstanding_error(core.flight->outstanding, "step()");
        }
        // Holds the caller's buffer until this function returns, on every path. The layouts below
        // are made from its view, so it has to outlive them.
        HeldBuffer held;
        if (Status acquired = held.acquire(actions_object, "actions"); !acquired) {
            return std::move(acquired).error();
        }
        // With autoreset disabled, the caller must reset an ended lane before stepping again. The
        // scan stops at the first one: if lanes 3 and 7 have ended, the error names 3, and no lane
        // has moved.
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
            // Under next_step autoreset an ended lane spends this step on its reset and its action
            // goes unused, so the ended flags are passed on as the lanes to skip. In the other
            // modes there is nothing to skip and the pointer is null.
            const std::uint8_t* skip = lanes.autoreset == Autoreset::next_step ? lanes.ended : nullptr;
            // Asked of the options rather than taken as a constant, since the make keywords may
            // decide how many actions there are. get_action_count() reports the same number.
            const std::int64_t count = action_count_of<Env>(lanes.options);
            const OutsideAction outside = gather_discrete(layout.value(), n, count, skip, lanes.discrete_actions);
            // A negative lane means every action checked was in range. Otherwise it is the lane
            // the error names, together with the count it had to stay below.
            if (outside.lane >= 0) [[unlikely]] {
                return action_outside(outside, count);
            }
        } else {
            Result<ActionLayout> layout = box_layout(held.view(), n, static_cast<int>(lanes.action_width()));
            if (!layout) {
                return std::move(layout).error();
            }
            // The values are stored as float64 whatever came in; what is remembered beside them,
            // for the whole batch, is the precision they arrived in. lane_action() reads it back.
            lanes.precision = gather_box(layout.value(), n, lanes.box_actions);
        }

        // From here every lane steps.
        if constexpr (LaneFailures<Env>) {
            // The result is kept, not returned at once, because a failure inside a lane is
            // recorded in the lanes and has to be looked up after the round. Such a failure takes
            // precedence and the result is dropped; an error of step_lanes() itself is returned
            // when no lane failed.
            Result<Ref> stepped = Rounds::step_lanes(lanes, core.threads);
            if (Status failed = Rounds::lane_failure(lanes); !failed) {
                return std::move(failed).error();
            }
            return stepped;
        } else {
            return Rounds::step_lanes(lanes, core.threads);
        }
    }

    // The layers run from outside in: the guard that turns errors into exceptions, exclusive use
    // of the batch, the binding of arguments, and then step_batch().
    static PyObject* step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    {
        return guarded_call([&]() {
            return exclusively<Env>(self, [&](Core& core) -> Result<Ref> {
                Slots<step_spec> slots{};
                // The usual call, step(actions) with one positional argument, skips the binder.
                // Keywords or another number of arguments go through bind_vector(), which reports
                // what does not fit. The slots only borrow the objects, which the caller keeps
                // alive during the call.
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
    // One slot for each name in reset_positional, as for step(): a name added there needs a slot
    // here.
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

    // A constant expression, so parameters_of() can choose its branch at compile time. A model
    // environment answers false without its description being asked.
    static constexpr bool takes_reset_parameters() noexcept
    {
        if constexpr (model_environment) {
            return false;
        } else {
            return envs::takes_reset_options(description);
        }
    }

    // Turns the `parameters` argument into the pair each lane's reset is given. A missing
    // argument, seen as null, and None both mean the environment's defaults.
    static Result<envs::ResetParameters> parameters_of(const Lanes<Env>& lanes, PyObject* given)
    {
        envs::ResetParameters parameters = lanes.default_parameters();
        if (given == nullptr || given == Py_None) {
            return parameters;
        }
        // Reached only when something other than None was given, so None is accepted by every
        // environment, including those whose reset takes no parameters.
        if constexpr (!takes_reset_parameters()) {
            return make_error(PyExc_TypeError, "parameters must be None: this environment's reset takes none");
        }
        if (!PyTuple_Check(given) || PyTuple_GET_SIZE(given) != 2) {
            return make_error(PyExc_TypeError, "parameters must be None or a tuple of two floats");
        }
        double values[2];
        for (Py_ssize_t k = 0; k < 2; ++k) {
            // Anything that converts to a float will do, so (0, 1) gives 0.0 and 1.0. As with the
            // integers in make(), -1.0 is also a value a caller may pass, so only a pending
            // exception makes it an error.
            values[k] = python_call(PyFloat_AsDouble, PyTuple_GET_ITEM(given, k));
            if (values[k] == -1.0 && PyErr_Occurred()) {
                return reported_error();
            }
        }
        return envs::ResetParameters{values[0], values[1]};
    }

    // Arguments and generators are checked before any lane is touched. Then the chosen lanes are
    // reset and listed, and the list goes to observe_resets(), which fills in their observations;
    // settle_lanes() comes last.
    static Result<Ref> reset_batch(Core& core, PyObject* mask_object, PyObject* parameters_object)
    {
        Lanes<Env>& lanes = core.lanes;
        const std::ptrdiff_t n = lanes.size;
        Result<envs::ResetParameters> parameters = parameters_of(lanes, parameters_object);
        if (!parameters) {
            return std::move(parameters).error();
        }
        // Declared outside the block that fills it because `mask` points into its memory and is
        // read until the last loop over the lanes is done.
        HeldBuffer mask_buffer;
        const bool* mask = nullptr;
        if (mask_object != nullptr && mask_object != Py_None) {
            if (Status acquired = mask_buffer.acquire(mask_object, "mask"); !acquired) {
                return std::move(acquired).error();
            }
            const Py_buffer& view = mask_buffer.view();
            // In the buffer protocol a missing format means unsigned bytes, "B". Such a mask is
            // therefore refused by the next test instead of having its bytes read as bools.
            const char* format = view.format == nullptr ? "B" : view.format;
            // The number of dimensions is tested before shape[0] is read, since a zero-dimensional
            // buffer may have no shape. The mask is indexed as a plain array below, hence
            // contiguous: every second item of a 16-item array has 8 items for 8 lanes, but a
            // stride of 2, and is refused.
            if (std::string_view(format) != "?" || view.ndim != 1 || view.shape[0] != n ||
                PyBuffer_IsContiguous(&view, 'C') == 0) {
                return make_error(PyExc_ValueError,
                                  "mask must be a contiguous bool array of shape (" + std::to_string(n) + ",)");
            }
            mask = static_cast<const bool*>(view.buf);
            // A masked first reset would leave the other lanes without an episode while was_reset
            // says that the batch is ready to step.
            if (!core.was_reset) {
                return make_error(PyExc_RuntimeError, "the first reset() resets every environment: it takes no mask");
            }
            // Refused only with a mask. A reset of the whole batch may go ahead, since it drops
            // what is outstanding a few lines below.
            if (core.flight != nullptr && core.flight->outstanding > 0) {
                return outstanding_error(core.flight->outstanding, "a masked reset()");
            }
        }
        // A separate pass before the resets, so a lane without a generator is reported while every
        // lane is still as it was. Lanes the mask leaves out may lack one.
        if constexpr (draws_at_reset<Env>()) {
            for (std::ptrdiff_t lane = 0; lane < n; ++lane) {
                if ((mask == nullptr || mask[lane]) && lanes.generator_of(lane) == nullptr) {
                    return lane_without_generator(lane);
                }
            }
        }
        // Every lane has stepped (settled): what was not received is dropped.
        if (Flight<Env>* flight = core.flight.get(); flight != nullptr && mask == nullptr) {
            // Received catches up with the number finished, so results from before the reset are
            // not handed out after it. Example: with 12 finished and 9 received, it moves to 12
            // and three results are dropped; the pending marks are cleared to match.
            flight->received = flight->finished_count.load(std::memory_order_acquire);
            flight->outstanding = 0;
            std::fill_n(flight->pending.get(), n, std::uint8_t{0});
        }
        StepWork<Env> work(&lanes, 0);
        std::ptrdiff_t count = 0;
        for (std::ptrdiff_t lane = 0; lane < n; ++lane) {
            if (mask != nullptr && !mask[lane]) {
                continue;
            }
            // A signal that ends the wait for a generator's lock held
            // elsewhere leaves this lane and the later ones as they were.
            if (Status reset = lanes.reset_lane(lane, parameters.value()); !reset) {
                // Lanes already reset in this loop stay reset. was_reset has not been set yet, so
                // a first reset() that stops halfway still leaves step() refusing to run.
                return std::move(reset).error();
            }
            // Clears what the lane's last step reported. Lanes outside the mask are skipped above
            // and keep their rewards and flags.
            lanes.outputs.rewards[lane] = 0.0;
            lanes.outputs.terminations[lane] = false;
            lanes.outputs.truncations[lane] = false;
            // Packs the numbers of the reset lanes at the front of the list: the mask false, true,
            // false, true gives 1 and 3 with a count of 2.
            lanes.reset_lanes[count++] = static_cast<std::int32_t>(lane);
        }
        // The whole list goes into the first entry of the work record, beginning at the head of
        // reset_lanes, so observe_resets() can serve reset() as it stands.
        work.counts[0] = {0, count};
        work.begins[0] = 0;
        // Set once the loop has been through, when every lane has had a reset: the first call
        // takes no mask, and later masked calls find the flag already true. The steps below may
        // still fail, and the flag then stays set.
        core.was_reset = true;
        // Failures within a lane are recorded in the lanes rather than returned by the loop, so
        // they are collected here, before any observation is made from those states.
        if (Status failed = Rounds::lane_failure(lanes); !failed) {
            return std::move(failed).error();
        }
        if (Status observed = Rounds::observe_resets(lanes, work, 1); !observed) {
            return std::move(observed).error();
        }
        if (Status settled = Rounds::settle_lanes(lanes); !settled) {
            return std::move(settled).error();
        }
        return Ref::borrow(Py_None);
    }

    // There is no short path as in step(): both arguments are optional, and one left out stays a
    // null slot, which reset_batch() treats as None.
    static PyObject* reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    {
        return guarded_call([&]() {
            return exclusively<Env>(self, [&](Core& core) -> Result<Ref> {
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
        // Accepts any iterable: one that is neither a list nor a tuple is drawn into a new list,
        // which is not the object given, so the copy below is skipped for it.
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
        // Must match exactly, because an item's position is the lane it belongs to; None holds the
        // place of a lane that is to stay unchanged.
        if (PySequence_Fast_GET_SIZE(sequence.get()) != n) {
            return make_error(PyExc_ValueError,
                              "generators must hold one generator (or None) per environment: " + std::to_string(n) +
                                  ", got " + std::to_string(PySequence_Fast_GET_SIZE(sequence.get())));
        }
        // Every new one checked before any lane's is replaced.
        std::vector<std::pair<std::ptrdiff_t, LaneGenerator>> replacing;
        // Collects the replacements without touching the lanes. Any item that is not a usable
        // generator ends the call here, with every lane still holding its old one.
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
        // Maps each bit generator to the first lane found with it. The key is the bit generator
        // itself, so two different Generator objects over the same one count as shared.
        std::unordered_map<BitGen*, std::ptrdiff_t> owners;
        // The table as it would be after the call, old generators overlaid with the new. Judging
        // this final picture lets two lanes swap: if lanes 0 and 1 hold A and B, the list [B, A]
        // passes, while [B, None] leaves B in both and is refused.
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
            // Lanes without a generator do not clash with one another, so they stay out of the
            // map.
            if (bitgen == nullptr) {
                continue;
            }
            // emplace() leaves an existing entry alone, so where->second is the earlier lane and
            // the message names both, the lower number first.
            auto [where, fresh] = owners.emplace(bitgen, lane);
            if (!fresh) {
                return make_error(PyExc_ValueError, "environments " + std::to_string(where->second) + " and " +
                                                        std::to_string(lane) +
                                                        " would share one bit generator: each needs its own");
            }
        }
        // The table is made on first need, and a call with nothing but None leaves it empty. All
        // refusals are behind this point, and the resize, which may run out of memory, comes
        // before the first generator is moved in.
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
            [&]() { return exclusively<Env>(self, [&](Core& core) { return set_generators_of(core, given); }); });
    }

    // ---- state -----------------------------------------------------------

    // get_state: the lanes as bytes (state_codec.hpp).
    static PyObject* get_state(PyObject* self, PyObject* /*unused*/)
    {
        // Whether the batch has been reset is saved with the lanes, since step() depends on that
        // flag as much as on the states.
        return guarded_call([&]() {
            return exclusively<Env>(self,
                                    [&](Core& core) { return StateCodec<Env>::save(core.lanes, core.was_reset); });
        });
    }

    // One lane's physical state as float64 values: an environment's own
    // State (its float64 fields first), a model environment's qpos then
    // qvel. What a renderer is handed.
    static PyObject* lane_state(PyObject* self, PyObject* given)
    {
        // The bytes are a copy, so a renderer can keep them while the batch steps on.
        return guarded_call([&]() {
            return exclusively<Env>(self, [&](Core& core) -> Result<Ref> {
                const Lanes<Env>& lanes = core.lanes;
                const Py_ssize_t lane = python_call(PyNumber_AsSsize_t, given, PyExc_IndexError);
                if (lane == -1 && PyErr_Occurred()) {
                    return reported_error();
                }
                // A negative lane is refused and does not count from the end as a Python index
                // would. The other methods that take one lane follow the same rule.
                if (lane < 0 || lane >= lanes.size) {
                    return make_error(PyExc_IndexError, "environment " + std::to_string(lane) +
                                                            " is not one of the batch's " + std::to_string(lanes.size));
                }
                if constexpr (model_environment) {
                    // The bytes object is created at its full size with its contents unset, then
                    // written in place, which is allowed while nothing else refers to it. Example:
                    // a physics_size of 18 makes 144 bytes.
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
                    // Copies the State struct whole, with any fields that follow its float64 ones,
                    // so the reader has to know how many leading values to take. Reordering the
                    // fields of a State changes what a renderer sees.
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
            return exclusively<Env>(self, [&](Core& core) -> Result<Ref> {
                // There is no keyword parameter, so the call is positional only and the count is
                // all there is to check before args is indexed.
                if (nargs != 2) {
                    return make_error(PyExc_TypeError, "copy_lane_to() takes a lane and a mujoco.MjData");
                }
                // The method exists on every batch whatever its environment, so for the others the
                // refusal comes at run time, as a TypeError.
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
                    // The second argument is passed on as it came: whether it is an MjData that
                    // fits is for copy_to() to say, and its error is returned unchanged. The lane
                    // is only read.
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
            return exclusively<Env>(self, [&](Core& core) -> Result<Ref> {
                const Lanes<Env>& lanes = core.lanes;
                const Py_ssize_t lane = python_call(PyNumber_AsSsize_t, given, PyExc_IndexError);
                if (lane == -1 && PyErr_Occurred()) {
                    return reported_error();
                }
                if (lane < 0 || lane >= lanes.size) {
                    return make_error(PyExc_IndexError, "environment " + std::to_string(lane) +
                                                            " is not one of the batch's " + std::to_string(lanes.size));
                }
                // Discrete batches never set this pointer in make(), so null tells them apart
                // without a compile-time branch.
                if (lanes.box_actions == nullptr) {
                    return make_error(PyExc_TypeError, "only a box environment's lanes keep their last action");
                }
                const auto width = static_cast<std::size_t>(lanes.action_width());
                // Copies one lane's slice of the flat block: with a width of 3, lane 4 begins at
                // value 12 and gives 24 bytes. In a batch that has just been made the values are
                // 0.0, because the block is allocated zeroed.
                Ref values = Ref::steal(must_succeed(PyBytes_FromStringAndSize(
                    reinterpret_cast<const char*>(lanes.box_actions + static_cast<std::size_t>(lane) * width),
                    static_cast<Py_ssize_t>(sizeof(double) * width))));
                // One flag for the whole batch, set by the last step's gathering of actions, since
                // all lanes' actions come in one array of one type.
                const bool float32 = lanes.precision == envs::ActionPrecision::float32;
                return Ref::steal(must_succeed(PyTuple_Pack(2, values.get(), float32 ? Py_True : Py_False)));
            });
        });
    }

    // adopt_lane_data(lane, data): a model environment's lane steps `data`,
    // a mujoco.MjData of the same model, from now on.
    static PyObject* adopt_lane_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
    {
        // Where copy_lane_to() writes a lane's state out into the given data, this ties the lane
        // to the data object itself, so later steps change what its holder sees.
        return guarded_call([&]() {
            return exclusively<Env>(self, [&](Core& core) -> Result<Ref> {
                if (nargs != 2) {
                    return make_error(PyExc_TypeError, "adopt_lane_data() takes a lane and a mujoco.MjData");
                }
                if constexpr (model_environment) {
                    // Not const as in copy_lane_to(): adopting changes the lane's State.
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

    // set_state: the lanes from get_state()'s bytes, each checked first.
    static PyObject* set_state(PyObject* self, PyObject* given)
    {
        // load() gets was_reset along with the lanes, as save() did, because a batch's readiness
        // to step is part of what is restored.
        return guarded_call([&]() {
            return exclusively<Env>(self, [&](Core& core) -> Result<Ref> {
                if (Status loaded = StateCodec<Env>::load(core.lanes, core.was_reset, given); !loaded) {
                    return std::move(loaded).error();
                }
                return Ref::borrow(Py_None);
            });
        });
    }

    // ---- getters -----------------------------------------------------------

    static Core& core_of(PyObject* self) noexcept { return batch_core_of<Env>(self); }

    // Instantiated once for each array member of Core, so a single body serves them all. The
    // caller gets the engine's own array with one more reference, not a copy: later steps write
    // into the memory it is looking at, and values that must last have to be copied.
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
        return guarded_call([&]() -> Result<Ref> {
            return Ref::steal(must_succeed(PyLong_FromLong(core_of(self).threads.num_threads)));
        });
    }

    // A setter answers 0 or -1, while guarded_call() yields an object or null, so the body returns
    // None as its mark of success and the lines after the call translate it. A null value is how
    // Python asks for the attribute to be deleted.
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
            // Takes effect from the next step: step_batch() passes the Core's thread settings to
            // step_lanes() on every call. A value that thread_count() refuses leaves the old one
            // in place.
            core_of(self).threads.num_threads = count.value();
            return Ref::borrow(Py_None);
        });
        if (result == nullptr) {
            return -1;
        }
        // The None from the guarded call is a reference owned here, and it has to be given back.
        Py_DECREF(result);
        return 0;
    }

    static PyObject* get_lanes_per_block(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            return Ref::steal(must_succeed(PyLong_FromSsize_t(core_of(self).threads.lanes_per_block)));
        });
    }

    // Follows set_num_threads(), with its own conversion and range check.
    static int set_lanes_per_block(PyObject* self, PyObject* value, void* /*closure*/)
    {
        PyObject* result = guarded_call([&]() -> Result<Ref> {
            if (value == nullptr) {
                return make_error(PyExc_AttributeError, "lanes_per_block cannot be deleted");
            }
            const Py_ssize_t lanes = python_call(PyNumber_AsSsize_t, value, PyExc_OverflowError);
            if (lanes == -1 && PyErr_Occurred()) {
                return reported_error();
            }
            // 0 is a valid setting that leaves the choice to the engine, so only negative numbers
            // are refused. A true -1 gets past the conversion check, which asks for a pending
            // exception, and ends up here.
            if (lanes < 0) {
                return make_error(PyExc_ValueError, "lanes_per_block must be 0 (the engine's choice) or more, got " +
                                                        std::to_string(lanes));
            }
            core_of(self).threads.lanes_per_block = lanes;
            return Ref::borrow(Py_None);
        });
        if (result == nullptr) {
            return -1;
        }
        Py_DECREF(result);
        return 0;
    }

    static PyObject* get_lane_cost(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            return Ref::steal(must_succeed(PyFloat_FromDouble(core_of(self).threads.lane_cost_ns)));
        });
    }

    // Builds a new tuple at each read, one item a lane. It is a snapshot: a later set_generators()
    // does not change a tuple already handed out.
    static PyObject* get_generators(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            const Lanes<Env>& lanes = core_of(self).lanes;
            Ref tuple = Ref::steal(python_call(PyTuple_New, lanes.size));
            if (!tuple) {
                return reported_error();
            }
            for (std::ptrdiff_t lane = 0; lane < lanes.size; ++lane) {
                // The table stays empty until set_generators() has been given a first generator,
                // so it must not be indexed before that. Every lane then reads as None.
                PyObject* generator = lanes.generators.empty()
                                          ? nullptr
                                          : lanes.generators[static_cast<std::size_t>(lane)].generator.get();
                // PyTuple_SET_ITEM takes over a reference, so each item needs one of its own, None
                // included; without it the tuple would later release references it never owned.
                PyTuple_SET_ITEM(tuple.get(), lane, Py_NewRef(generator != nullptr ? generator : Py_None));
            }
            return tuple;
        });
    }

    // This batch's observation bounds (its make keywords may decide them).
    template <bool high>
    static PyObject* get_observation_bound(PyObject* self, void* /*closure*/)
    {
        // Worked out from the options at each read. The bounds are a local value, so float_tuple()
        // has to turn them into Python floats before this returns.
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
        // The same function that step_batch() checks actions against, so the number reported and
        // the number enforced cannot drift apart.
        return guarded_call([&]() -> Result<Ref> {
            return Ref::steal(must_succeed(PyLong_FromLongLong(action_count_of<Env>(core_of(self).lanes.options))));
        });
    }

    // A model environment's sizes, bounds and info entries, from its model.
    static PyObject* get_layout(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            // Any other environment answers None rather than raising, so the attribute can be read
            // on every batch.
            if constexpr (model_environment) {
                return Env::layout_dict(core_of(self).lanes.options);
            } else {
                return Ref::borrow(Py_None);
            }
        });
    }

    // A declared environment's spaces and info fields, from its options.
    static PyObject* get_declared_layout(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            // The spaces are built again from the options at each read, by the same Env::spaces()
            // from which make() took the row width, so the layout described here agrees with the
            // arrays. Environments that are not declared answer None.
            if constexpr (declared) {
                return declared_layout(Env::spaces(core_of(self).lanes.options), Env::step_info, Env::reset_info);
            } else {
                (void)self;
                return Ref::borrow(Py_None);
            }
        });
    }
};

} // namespace tevrin::engine
