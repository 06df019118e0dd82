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

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

namespace tevrin::engine {

// Batches smaller than this step with the interpreter lock held: releasing
// and taking it back costs more than they do.
inline constexpr std::ptrdiff_t release_lock_at = 256;
// A thread of the pool is worth its share of a step from this much work
// on: handing a spinning thread a block costs a microsecond or so, and one
// that sleeps never holds the caller back (it finds the blocks taken).
inline constexpr double thread_share_ns = 12'000.0;
// A step over more lanes than this runs in rounds, and between two rounds a
// pending signal (Ctrl-C) ends the step with every lane either stepped or not.
inline constexpr std::ptrdiff_t lanes_per_round = std::ptrdiff_t{1} << 16;
// A round's lanes go out in this many blocks at most (a block's counts are
// kept on the stack), and about this many a thread, so that a thread held
// up by a costly lane leaves its other blocks to the rest.
inline constexpr std::ptrdiff_t max_blocks = 256;
inline constexpr std::ptrdiff_t blocks_per_thread = 8;

// How a step of an environment is split (StepSplit): these defaults for the
// cheap ones (a classic lane costs tens of nanoseconds; blocks of at least
// 64 lanes keep two threads off each other's cache lines), or the
// environment's own `static constexpr StepSplit step_split` (MuJoCo's: a
// lane costs microseconds of physics, so a block is a lane and a round lasts
// milliseconds, not seconds).

template <class Env>
constexpr StepSplit step_split_of() noexcept
{
    if constexpr (requires { Env::step_split; }) {
        static_assert(Env::step_split.min_block >= 1 && Env::step_split.lane_cost_ns > 0.0,
                      "a step split names its lane cost guess and a block of one lane or more");
        return Env::step_split;
    } else {
        return {release_lock_at, 30.0, lanes_per_round, 64};
    }
}

// How many threads a round of `size` lanes is worth at `lane_cost_ns` a
// lane, within `wanted`.
[[nodiscard]] inline int threads_worth(std::ptrdiff_t size, double lane_cost_ns, int wanted) noexcept
{
    const double worth = static_cast<double>(size) * lane_cost_ns / thread_share_ns;
    return worth >= static_cast<double>(wanted) ? wanted : std::max(1, static_cast<int>(worth));
}

// The lanes of a block of a round of `size` lanes on `threads` threads:
// `chosen` (0 for the engine's choice) or about blocks_per_thread blocks a
// thread, never fewer than `min_block` lanes nor more than max_blocks blocks.
[[nodiscard]] inline std::ptrdiff_t block_lanes(std::ptrdiff_t size, int threads, std::ptrdiff_t min_block,
                                                std::ptrdiff_t chosen) noexcept
{
    const std::ptrdiff_t fewest = (size + max_blocks - 1) / max_blocks;
    if (chosen > 0) {
        return std::max(chosen, fewest);
    }
    const std::ptrdiff_t even = (size + threads * blocks_per_thread - 1) / (threads * blocks_per_thread);
    return std::max({even, fewest, min_block});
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
        SavedLanes<Env> ||
            requires(const unsigned char* bytes, const typename Env::Options& options) {
                {
                    Env::refused_state(bytes, options)
                    } -> std::same_as<envs::StateRefusal>;
            },
        "an environment's State is loaded from bytes: it says which bytes no lane can hold (refused_state)");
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
    // A partial batch's environments in flight: the lanes sent and not yet
    // stepped (a ring, claimed a block at a time by the pool's threads and by
    // a waiting recv()), and the lanes stepped and not yet received (a ring
    // in the order they finished). Made by the first send(); every lane is
    // in flight at most once, so each ring holds num_envs lanes at most.
    struct Flight final : Job {
        Lanes<Env>* lanes = nullptr;
        std::ptrdiff_t size = 0;
        std::ptrdiff_t block = 1;
        std::unique_ptr<std::int32_t[]> sent;
        std::unique_ptr<std::int32_t[]> finished;
        // Per lane: 1 while sent and not received; the precision of the
        // actions it was sent; whether its last step reset it (1) or left
        // its reset, one that draws, to recv() (2: a pool thread never
        // takes a generator's lock).
        std::unique_ptr<std::uint8_t[]> pending;
        std::unique_ptr<std::uint8_t[]> precision;
        std::unique_ptr<std::uint8_t[]> reset;
        // What send() reads a call's ids and actions into first.
        std::unique_ptr<std::int32_t[]> ids;
        std::unique_ptr<std::uint8_t[]> skip;
        std::unique_ptr<std::int32_t[]> discrete;
        std::unique_ptr<double[]> box;
        std::atomic<std::uint64_t> published{0};
        std::atomic<std::uint64_t> claimed{0};
        // Lanes sent and not yet stepped.
        std::atomic<std::ptrdiff_t> unstepped{0};
        std::atomic<std::uint64_t> finished_count{0};
        // Under the interpreter lock (and the batch's in-use word).
        std::uint64_t received = 0;
        std::ptrdiff_t outstanding = 0;
        std::mutex claim;
        std::mutex mutex;
        std::condition_variable stepped;
        int waiting = 0;
        // The finished count the waiter waits for (all lanes stepped: the
        // largest count): a thread wakes it once, not at every lane.
        std::uint64_t wake_at = 0;
        // The lanes one claim takes at most.
        static constexpr std::ptrdiff_t max_claim = 64;
        static constexpr std::uint8_t reset_mark = Lanes<Env>::pass_resets ? 1 : 2;

        // Pool threads are inside only while it is listed: withdrawn first.
        ~Flight() { withdraw(*this); }

        bool has_work() const noexcept override
        {
            return claimed.load(std::memory_order_relaxed) < published.load(std::memory_order_relaxed);
        }

        bool run_some() noexcept override
        {
            // Claimed and read under a lock: lanes finish out of order, so a
            // slot of the ring is written again as soon as the lanes sent
            // after it have come back and gone out once more, and a claim
            // read after its lock-free advance could read the next lane.
            // Under the lock, the lanes not yet claimed are all in flight, so
            // a send never reaches their slots.
            std::array<std::int32_t, max_claim> taken{};
            std::uint64_t take = 0;
            {
                const std::lock_guard<std::mutex> guard(claim);
                const std::uint64_t first = claimed.load(std::memory_order_relaxed);
                const std::uint64_t last = published.load(std::memory_order_acquire);
                if (first >= last) {
                    return false;
                }
                take = std::min<std::uint64_t>(static_cast<std::uint64_t>(block), last - first);
                for (std::uint64_t k = 0; k < take; ++k) {
                    taken[k] = sent[(first + k) % static_cast<std::uint64_t>(size)];
                }
                claimed.store(first + take, std::memory_order_relaxed);
            }
            for (std::uint64_t k = 0; k < take; ++k) {
                const std::int32_t lane = taken[k];
                const auto outcome = lanes->step_one(lane, static_cast<envs::ActionPrecision>(precision[lane]));
                reset[lane] = outcome.reset ? reset_mark : 0;
            }
            const auto ring = static_cast<std::uint64_t>(size);
            const std::lock_guard<std::mutex> guard(mutex);
            const std::uint64_t at = finished_count.load(std::memory_order_relaxed);
            for (std::uint64_t k = 0; k < take; ++k) {
                finished[(at + k) % ring] = taken[k];
            }
            finished_count.store(at + take, std::memory_order_release);
            unstepped.fetch_sub(static_cast<std::ptrdiff_t>(take), std::memory_order_release);
            if (waiting > 0 && (at + take >= wake_at || unstepped.load(std::memory_order_relaxed) == 0)) {
                stepped.notify_all();
            }
            return true;
        }

        [[nodiscard]] std::uint64_t ready() const noexcept
        {
            return finished_count.load(std::memory_order_acquire) - received;
        }

        // Waits, without the interpreter lock, until `done()` holds, stepping
        // lanes itself while any is left to claim; gives up after `slice`
        // (answers whether it holds). A thread wakes it once the finished
        // count reaches `until_finished`, or no lane is left to step.
        template <class Done>
        bool wait_for(Done done, std::uint64_t until_finished, std::chrono::milliseconds slice) noexcept
        {
            while (!done() && run_some()) {
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
            while (!done() && std::chrono::steady_clock::now() < until) {
            }
            if (done()) {
                return true;
            }
            std::unique_lock<std::mutex> lock(mutex);
            ++waiting;
            wake_at = until_finished;
            const bool held = stepped.wait_for(lock, slice, done);
            --waiting;
            return held;
        }
    };

    struct Core {
        Lanes<Env> lanes;
        int num_threads = 1;
        // Lanes a block of a threaded step takes; 0: the engine chooses.
        std::ptrdiff_t lanes_per_block = 0;
        // A lane's step in nanoseconds, as this batch's steps with the lock
        // released timed it on their calling thread alone, first the guess;
        // rounds: of those steps, which time one in eight.
        double lane_cost_ns = step_split_of<Env>().lane_cost_ns;
        std::uint64_t rounds = 0;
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
        std::unique_ptr<Flight> flight;

        ~Core()
        {
            // No thread of the pool may step a lane once it is freed.
            flight.reset();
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

    // Waits until every lane sent has stepped (their results stay to be
    // received), stepping the rest itself.
    static void settle(Core& core)
    {
        Flight* flight = core.flight.get();
        if (flight == nullptr || flight->unstepped.load(std::memory_order_acquire) == 0) {
            return;
        }
        PyThreadState* saved = PyEval_SaveThread();
        const auto done = [flight] { return flight->unstepped.load(std::memory_order_acquire) == 0; };
        while (!flight->wait_for(done, std::numeric_limits<std::uint64_t>::max(), std::chrono::milliseconds(50))) {
        }
        python_call(PyEval_RestoreThread, saved);
    }

    // `settled`: the lanes in flight have stepped before `operation` runs
    // (everything but a partial batch's own calls reads or writes them).
    template <bool settled = true, class Operation>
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
        if constexpr (settled) {
            settle(*object->core);
        }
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

    // Its arrays are left unwritten until a block writes its own entry (a
    // step reads only the entries of its blocks): zeroing 6 KiB was most of
    // a small batch's step outside its lanes.
    struct StepWork {
        StepWork(Lanes<Env>* lanes_, std::ptrdiff_t offset_) noexcept : lanes(lanes_), offset(offset_) {}
        Lanes<Env>* lanes;
        std::ptrdiff_t offset;
        typename Lanes<Env>::ChunkCounts counts[max_blocks];
        std::ptrdiff_t begins[max_blocks];
    };

    static void step_block(void* context, std::ptrdiff_t begin, std::ptrdiff_t end, std::ptrdiff_t block) noexcept
    {
        auto* work = static_cast<StepWork*>(context);
        work->begins[block] = work->offset + begin;
        work->counts[block] = work->lanes->step(work->offset + begin, work->offset + end);
    }

    // The resets that a pass left listed in reset_lanes, in lane order, on
    // the calling thread with the interpreter lock held (where a generator's
    // lock may be taken). A reset that fails (a signal ending the wait for a
    // lock held elsewhere) ends the step; the lanes not reset yet are left
    // as the pass left them, ended, so that a next-step batch resets them at
    // its next step.
    static Status reset_listed(Lanes<Env>& lanes, const StepWork& work, std::ptrdiff_t blocks)
    {
        if constexpr (!Lanes<Env>::pass_resets) {
            const envs::ResetParameters defaults = lanes.default_parameters();
            for (std::ptrdiff_t c = 0; c < blocks; ++c) {
                for (std::ptrdiff_t r = 0; r < work.counts[c].reset; ++r) {
                    const std::int32_t lane = lanes.reset_lanes[work.begins[c] + r];
                    if (Status reset = lanes.reset_lane(lane, defaults); !reset) [[unlikely]] {
                        for (std::ptrdiff_t later = r; later < work.counts[c].reset; ++later) {
                            lanes.ended[lanes.reset_lanes[work.begins[c] + later]] = 1;
                        }
                        for (std::ptrdiff_t d = c + 1; d < blocks; ++d) {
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
            (void)blocks;
        }
        return ok;
    }

    // The reset observations that only NumPy computes, for the lanes of one
    // round's blocks.
    static Status observe_resets(Lanes<Env>& lanes, const StepWork& work, std::ptrdiff_t blocks)
    {
        if constexpr (NumpyResetAngles<Env>) {
            std::ptrdiff_t total = 0;
            for (std::ptrdiff_t c = 0; c < blocks; ++c) {
                total += work.counts[c].reset;
            }
            if (total == 0) {
                return ok;
            }
            std::vector<std::int32_t> order(static_cast<std::size_t>(total));
            std::size_t at = 0;
            for (std::ptrdiff_t c = 0; c < blocks; ++c) {
                for (std::ptrdiff_t r = 0; r < work.counts[c].reset; ++r, ++at) {
                    order[at] = lanes.reset_lanes[work.begins[c] + r];
                }
            }
            return observe_reset_lanes(lanes, order);
        } else {
            (void)lanes;
            (void)work;
            (void)blocks;
            return ok;
        }
    }

    // The same for a list of lanes, each reset by its last step.
    static Status observe_reset_lanes(Lanes<Env>& lanes, std::span<const std::int32_t> order)
    {
        if constexpr (NumpyResetAngles<Env>) {
            if (order.empty()) {
                return ok;
            }
            const std::size_t count = order.size() * 2;
            std::vector<float> angles(count);
            std::vector<float> cosines(count);
            std::vector<float> sines(count);
            for (std::size_t k = 0; k < order.size(); ++k) {
                Env::reset_angles(lanes.states[order[k]], &angles[k * 2]);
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
            (void)order;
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
        if (core.flight != nullptr && core.flight->outstanding > 0) [[unlikely]] {
            return outstanding_error(core.flight->outstanding, "step()");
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
            StepWork work(&lanes, 0);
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
            StepWork work(&lanes, 0);
            step_block(&work, 0, n, 0);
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
            const int threads = threads_worth(size, core.lane_cost_ns, core.num_threads);
            const std::ptrdiff_t block = threads == 1 && core.lanes_per_block == 0
                                             ? size
                                             : block_lanes(size, threads, split.min_block, core.lanes_per_block);
            StepWork work(&lanes, round);
            PyThreadState* saved = PyEval_SaveThread();
            // One round in eight is timed: a clock of the thread's CPU time is
            // a system call.
            const bool timed = core.rounds++ % 8 == 0;
            const CallerShare share = run_blocks(size, block, threads, BlockWork{step_block, &work}, timed);
            // Where the interpreter ends a daemon thread at exit.
            python_call(PyEval_RestoreThread, saved);
            if (share.lanes > 0) {
                // The first figure as it comes, then the least a lane has
                // cost, let rise 5% a timing: a timing only ever errs upwards
                // (a cold cache, an SMT sibling's work), and an average of
                // them would ask for more threads than the lanes are worth.
                const double sample = static_cast<double>(share.nanoseconds) / static_cast<double>(share.lanes);
                core.lane_cost_ns = core.rounds == 1 ? sample : std::min(sample, core.lane_cost_ns * 1.05);
            }
            const std::ptrdiff_t blocks = (size + block - 1) / block;
            for (std::ptrdiff_t b = 0; b < blocks; ++b) {
                ended += work.counts[b].ended;
            }
            if (Status reset = reset_listed(lanes, work, blocks); !reset) {
                return std::move(reset).error();
            }
            if (Status observed = observe_resets(lanes, work, blocks); !observed) {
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

    // ---- partial batches ----------------------------------------------

    [[gnu::cold]] static PyError outstanding_error(std::ptrdiff_t outstanding, const char* what)
    {
        return make_error(PyExc_RuntimeError, std::to_string(outstanding) +
                                                  " environments were sent and not received: recv() them, or "
                                                  "reset() every environment, before " +
                                                  what);
    }

    static Status make_flight(Core& core)
    {
        if (core.flight != nullptr) {
            return ok;
        }
        const std::ptrdiff_t n = core.lanes.size;
        const auto count = static_cast<std::size_t>(n);
        const auto width = static_cast<std::size_t>(core.lanes.action_width());
        try {
            auto flight = std::make_unique<Flight>();
            flight->lanes = &core.lanes;
            flight->size = n;
            flight->block = std::clamp<std::ptrdiff_t>(step_split_of<Env>().min_block, 1, Flight::max_claim);
            flight->sent = std::make_unique<std::int32_t[]>(count);
            flight->finished = std::make_unique<std::int32_t[]>(count);
            flight->pending = std::make_unique<std::uint8_t[]>(count);
            flight->precision = std::make_unique<std::uint8_t[]>(count);
            flight->reset = std::make_unique<std::uint8_t[]>(count);
            flight->ids = std::make_unique<std::int32_t[]>(count);
            flight->skip = std::make_unique<std::uint8_t[]>(count);
            if constexpr (discrete) {
                flight->discrete = std::make_unique<std::int32_t[]>(count);
            } else {
                flight->box = std::make_unique<double[]>(count * width);
            }
            core.flight = std::move(flight);
        } catch (const std::bad_alloc&) {
            return make_error(PyExc_MemoryError, "cannot allocate a partial batch's lists of environments");
        }
        return ok;
    }

    // The ids of one send(), read into flight.ids: integers of shape (count,),
    // each an environment of the batch not in flight, none twice. Marks
    // them pending; a refusal leaves every mark as it was.
    static Result<std::ptrdiff_t> read_ids(Core& core, const Py_buffer& view)
    {
        Flight& flight = *core.flight;
        const std::ptrdiff_t n = core.lanes.size;
        if (view.ndim != 1) {
            return make_error(PyExc_ValueError, "env_id must be a 1-D array of environment indices, got " +
                                                    std::to_string(view.ndim) + " dimensions");
        }
        const std::ptrdiff_t count = view.shape[0];
        if (count > n) {
            return make_error(PyExc_ValueError, "env_id names " + std::to_string(count) +
                                                    " environments, more than the batch's " + std::to_string(n));
        }
        Result<ActionLayout> layout = discrete_layout(view, count);
        if (!layout) {
            return make_error(PyExc_TypeError, "env_id must be an array of integers");
        }
        const OutsideAction outside = gather_discrete(layout.value(), count, n, nullptr, flight.ids.get());
        if (outside.lane >= 0) {
            return make_error(PyExc_ValueError, "env_id " + std::string(outside.negative ? "-" : "") +
                                                    std::to_string(outside.magnitude) + " (at " +
                                                    std::to_string(outside.lane) + ") is not an environment of " +
                                                    "this batch: 0 .. " + std::to_string(n - 1));
        }
        for (std::ptrdiff_t k = 0; k < count; ++k) {
            const std::int32_t lane = flight.ids[k];
            if (flight.pending[lane] != 0) {
                const bool repeated = flight.pending[lane] == 2;
                for (std::ptrdiff_t j = 0; j < k; ++j) {
                    flight.pending[flight.ids[j]] = 0;
                }
                if (repeated) {
                    return make_error(PyExc_ValueError, "env_id names environment " + std::to_string(lane) + " twice");
                }
                return make_error(PyExc_RuntimeError, "environment " + std::to_string(lane) +
                                                          " is still in flight: recv() its result before sending "
                                                          "it another action");
            }
            flight.pending[lane] = 2;
        }
        return count;
    }

    static Result<Ref> send_batch(Core& core, PyObject* actions_object, PyObject* ids_object)
    {
        Lanes<Env>& lanes = core.lanes;
        if (!core.was_reset) {
            return make_error(PyExc_RuntimeError, "reset() must come before the first send()");
        }
        if (lanes.autoreset != Autoreset::next_step && lanes.autoreset != Autoreset::same_step) {
            return make_error(PyExc_RuntimeError, std::string("a partial batch steps with autoreset next_step or "
                                                              "same_step, not ") +
                                                      autoreset_name(lanes.autoreset));
        }
        if (Status made = make_flight(core); !made) {
            return std::move(made).error();
        }
        Flight& flight = *core.flight;
        HeldBuffer ids_buffer;
        if (Status acquired = ids_buffer.acquire(ids_object, "env_id"); !acquired) {
            return std::move(acquired).error();
        }
        HeldBuffer held;
        if (Status acquired = held.acquire(actions_object, "actions"); !acquired) {
            return std::move(acquired).error();
        }
        Result<std::ptrdiff_t> read = read_ids(core, ids_buffer.view());
        if (!read) {
            return std::move(read).error();
        }
        const std::ptrdiff_t count = read.value();
        const auto unmark = [&] {
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                flight.pending[flight.ids[k]] = 0;
            }
        };
        envs::ActionPrecision precision = envs::ActionPrecision::float64;
        const std::ptrdiff_t width = lanes.action_width();
        if constexpr (discrete) {
            Result<ActionLayout> layout = discrete_layout(held.view(), count);
            if (!layout) {
                unmark();
                return std::move(layout).error();
            }
            const bool next_step = lanes.autoreset == Autoreset::next_step;
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                flight.skip[k] = next_step ? lanes.ended[flight.ids[k]] : 0;
            }
            const std::int64_t actions = action_count_of<Env>(lanes.options);
            const OutsideAction outside =
                gather_discrete(layout.value(), count, actions, flight.skip.get(), flight.discrete.get());
            if (outside.lane >= 0) [[unlikely]] {
                unmark();
                return action_outside(outside, actions);
            }
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                lanes.discrete_actions[flight.ids[k]] = flight.discrete[k];
            }
        } else {
            Result<ActionLayout> layout = box_layout(held.view(), count, static_cast<int>(width));
            if (!layout) {
                unmark();
                return std::move(layout).error();
            }
            precision = gather_box(layout.value(), count, flight.box.get());
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                std::memcpy(lanes.box_actions + flight.ids[k] * width, flight.box.get() + k * width,
                            sizeof(double) * static_cast<std::size_t>(width));
            }
        }
        const auto ring = static_cast<std::uint64_t>(lanes.size);
        if constexpr (Lanes<Env>::draws_at_step) {
            // Its steps draw, each with its generator's lock, taken on this
            // thread with the interpreter lock held: stepped here, never on
            // the pool, and finished before send() returns. A lock that
            // cannot be taken (a signal ending the wait) ends the send at
            // that lane: the lanes before it are in flight, the others not.
            const std::uint64_t done = flight.finished_count.load(std::memory_order_relaxed);
            std::ptrdiff_t stepped = 0;
            for (; stepped < count; ++stepped) {
                const std::int32_t lane = flight.ids[stepped];
                const auto outcome = lanes.step_one(lane, precision);
                if (!lanes.step_failure) [[unlikely]] {
                    break;
                }
                flight.pending[lane] = 1;
                flight.reset[lane] = outcome.reset ? Flight::reset_mark : 0;
                flight.finished[(done + static_cast<std::uint64_t>(stepped)) % ring] = lane;
            }
            for (std::ptrdiff_t k = stepped; k < count; ++k) {
                flight.pending[flight.ids[k]] = 0;
            }
            flight.outstanding += stepped;
            flight.finished_count.store(done + static_cast<std::uint64_t>(stepped), std::memory_order_release);
            if (!lanes.step_failure) [[unlikely]] {
                Status failure = std::exchange(lanes.step_failure, Status(ok));
                return std::move(failure).error();
            }
            return Ref::borrow(Py_None);
        }
        // From here every lane sent steps.
        const std::uint64_t at = flight.published.load(std::memory_order_relaxed);
        for (std::ptrdiff_t k = 0; k < count; ++k) {
            const std::int32_t lane = flight.ids[k];
            flight.pending[lane] = 1;
            flight.precision[lane] = static_cast<std::uint8_t>(precision);
            flight.sent[(at + static_cast<std::uint64_t>(k)) % ring] = lane;
        }
        flight.outstanding += count;
        flight.unstepped.fetch_add(count, std::memory_order_relaxed);
        flight.published.store(at + static_cast<std::uint64_t>(count), std::memory_order_release);
        if (core.num_threads > 1 && count > 0) {
            submit(flight, core.num_threads - 1);
        }
        return Ref::borrow(Py_None);
    }

    static Result<Ref> recv_batch(Core& core, PyObject* count_object)
    {
        const Py_ssize_t wanted = python_call(PyNumber_AsSsize_t, count_object, PyExc_OverflowError);
        if (wanted == -1 && PyErr_Occurred()) {
            return reported_error();
        }
        Flight* flight = core.flight.get();
        const std::ptrdiff_t outstanding = flight == nullptr ? 0 : flight->outstanding;
        if (wanted < 1) {
            return make_error(PyExc_ValueError, "recv() takes at least one environment, got " + std::to_string(wanted));
        }
        if (outstanding == 0) {
            return make_error(PyExc_RuntimeError, "recv() with no environment in flight: send() actions first");
        }
        if (wanted > outstanding) {
            return make_error(PyExc_RuntimeError, "recv() of " + std::to_string(wanted) + " environments, but only " +
                                                      std::to_string(outstanding) + " are in flight");
        }
        const auto count = static_cast<std::uint64_t>(wanted);
        const auto done = [flight, count] { return flight->ready() >= count; };
        if (!done()) {
            for (;;) {
                PyThreadState* saved = PyEval_SaveThread();
                const bool ready = flight->wait_for(done, flight->received + count, std::chrono::milliseconds(20));
                // Where the interpreter ends a daemon thread at exit.
                python_call(PyEval_RestoreThread, saved);
                if (ready) {
                    break;
                }
                // Ctrl-C: nothing is received; the lanes go on stepping and
                // wait for the next recv().
                if (python_call(PyErr_CheckSignals) < 0) {
                    return reported_error();
                }
            }
        }
        Result<Ref> array = make_engine_array("i", 4, wanted, 0, false);
        if (!array) {
            return std::move(array).error();
        }
        auto* ids = static_cast<std::int32_t*>(engine_array_data(array.value().get()));
        const auto ring = static_cast<std::uint64_t>(core.lanes.size);
        if constexpr (!Lanes<Env>::pass_resets) {
            // The resets its lanes' steps left, here with the interpreter
            // lock held (where a generator's lock may be taken), in the
            // order of their results. One that fails (a signal ending the
            // wait for a lock held elsewhere) receives nothing: the lanes
            // reset so far are marked so, and the next recv() goes on.
            const envs::ResetParameters defaults = core.lanes.default_parameters();
            for (std::uint64_t k = 0; k < count; ++k) {
                const std::int32_t lane = flight->finished[(flight->received + k) % ring];
                if (flight->reset[lane] == 2) {
                    if (Status reset = core.lanes.reset_lane(lane, defaults); !reset) [[unlikely]] {
                        return std::move(reset).error();
                    }
                    flight->reset[lane] = 1;
                }
            }
        }
        std::vector<std::int32_t> reset;
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::int32_t lane = flight->finished[(flight->received + k) % ring];
            ids[k] = lane;
            if constexpr (NumpyResetAngles<Env>) {
                if (flight->reset[lane] != 0) {
                    reset.push_back(lane);
                }
            }
        }
        if (Status observed = observe_reset_lanes(core.lanes, reset); !observed) {
            return std::move(observed).error();
        }
        // A lane that failed inside its step (a MuJoCo error) is answered
        // for once no lane is stepping: its mark is read across every lane.
        if (flight->unstepped.load(std::memory_order_acquire) == 0) {
            if (Status settled = settle_lanes(core.lanes); !settled) {
                return std::move(settled).error();
            }
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            flight->pending[ids[k]] = 0;
        }
        flight->received += count;
        flight->outstanding -= wanted;
        return array;
    }

    // After a reset() of every environment: each is in flight, its reset
    // the result the next recv() calls receive, in the order of the lanes.
    static Result<Ref> ready_all_batch(Core& core)
    {
        if (!core.was_reset) {
            return make_error(PyExc_RuntimeError, "reset() must come before ready_all()");
        }
        if (Status made = make_flight(core); !made) {
            return std::move(made).error();
        }
        Flight& flight = *core.flight;
        if (flight.outstanding > 0) {
            return outstanding_error(flight.outstanding, "ready_all()");
        }
        const std::ptrdiff_t n = core.lanes.size;
        const auto ring = static_cast<std::uint64_t>(n);
        const std::uint64_t at = flight.finished_count.load(std::memory_order_relaxed);
        for (std::ptrdiff_t lane = 0; lane < n; ++lane) {
            flight.finished[(at + static_cast<std::uint64_t>(lane)) % ring] = static_cast<std::int32_t>(lane);
            flight.pending[lane] = 1;
            flight.reset[lane] = 0;
        }
        flight.finished_count.store(at + ring, std::memory_order_release);
        flight.outstanding = n;
        return Ref::borrow(Py_None);
    }

    static constexpr std::string_view send_positional[] = {"actions", "env_id"};
    static inline constinit PyObject* send_interned[2] = {};
    static constexpr ArgumentSpec send_spec{
        .class_name = short_name.view(),
        .function_name = "send",
        .positional = send_positional,
        .keyword_only = {},
        .positional_only_count = 0,
        .required_positional_count = 2,
        .interned_names = send_interned,
    };

    // send: hands each environment env_id names its action and returns; the
    // environments step on the pool's threads (and in recv()).
    static PyObject* send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    {
        return guarded_call([&]() {
            return exclusively<false>(self, [&](Core& core) -> Result<Ref> {
                Slots<send_spec> slots{};
                if (Status bound = bind_vector<send_spec>(args, nargs, kwnames, slots); !bound) {
                    return std::move(bound).error();
                }
                return send_batch(core, slots[0], slots[1]);
            });
        });
    }

    // recv: waits for `count` environments to finish and answers their ids
    // (int32), in the order they finished; their results are in the batch's
    // arrays at those rows until they are sent again.
    static PyObject* recv(PyObject* self, PyObject* count)
    {
        return guarded_call([&]() {
            return exclusively<false>(self, [&](Core& core) -> Result<Ref> { return recv_batch(core, count); });
        });
    }

    static PyObject* ready_all(PyObject* self, PyObject* /*unused*/)
    {
        return guarded_call([&]() {
            return exclusively<false>(self, [&](Core& core) -> Result<Ref> { return ready_all_batch(core); });
        });
    }

    // settle: waits until every environment sent has stepped.
    static PyObject* settle_all(PyObject* self, PyObject* /*unused*/)
    {
        return guarded_call(
            [&]() { return exclusively(self, [&](Core& /*core*/) -> Result<Ref> { return Ref::borrow(Py_None); }); });
    }

    static PyObject* get_outstanding(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            const Flight* flight = core_of(self).flight.get();
            return Ref::steal(must_succeed(PyLong_FromSsize_t(flight == nullptr ? 0 : flight->outstanding)));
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
            if (core.flight != nullptr && core.flight->outstanding > 0) {
                return outstanding_error(core.flight->outstanding, "a masked reset()");
            }
        }
        if constexpr (draws_at_reset<Env>()) {
            for (std::ptrdiff_t lane = 0; lane < n; ++lane) {
                if ((mask == nullptr || mask[lane]) && lanes.generator_of(lane) == nullptr) {
                    return lane_without_generator(lane);
                }
            }
        }
        // Every lane has stepped (settled): what was not received is dropped.
        if (Flight* flight = core.flight.get(); flight != nullptr && mask == nullptr) {
            flight->received = flight->finished_count.load(std::memory_order_acquire);
            flight->outstanding = 0;
            std::fill_n(flight->pending.get(), n, std::uint8_t{0});
        }
        StepWork work(&lanes, 0);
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

    static PyObject* get_lanes_per_block(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            return Ref::steal(must_succeed(PyLong_FromSsize_t(core_of(self).lanes_per_block)));
        });
    }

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
            if (lanes < 0) {
                return make_error(PyExc_ValueError, "lanes_per_block must be 0 (the engine's choice) or more, got " +
                                                        std::to_string(lanes));
            }
            core_of(self).lanes_per_block = lanes;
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
        return guarded_call(
            [&]() -> Result<Ref> { return Ref::steal(must_succeed(PyFloat_FromDouble(core_of(self).lane_cost_ns))); });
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
        {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(send)), METH_FASTCALL | METH_KEYWORDS,
         "send($self, actions, env_id)\n--\n\nHands each environment env_id names its action; they step on the "
         "pool's threads."},
        {"recv", recv, METH_O,
         "recv($self, count, /)\n--\n\nWaits for the first count environments in flight to finish; answers their "
         "ids (int32)."},
        {"ready_all", ready_all, METH_NOARGS,
         "ready_all($self, /)\n--\n\nAfter reset(): every environment in flight, its reset the result to receive."},
        {"settle", settle_all, METH_NOARGS, "settle($self, /)\n--\n\nWaits until every environment sent has stepped."},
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
        {"lanes_per_block", get_lanes_per_block, set_lanes_per_block,
         "lanes a thread takes at a time in a threaded step; 0: the engine's choice", nullptr},
        {"lane_cost_ns", get_lane_cost, nullptr,
         "a lane's step in nanoseconds, as this batch's threaded steps measured it", nullptr},
        {"generators", get_generators, nullptr, "each environment's numpy Generator", nullptr},
        {"outstanding", get_outstanding, nullptr, "environments sent (or made ready) and not yet received", nullptr},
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
        {"lanes_per_block", get_lanes_per_block, set_lanes_per_block,
         "lanes a thread takes at a time in a threaded step; 0: the engine's choice", nullptr},
        {"lane_cost_ns", get_lane_cost, nullptr,
         "a lane's step in nanoseconds, as this batch's threaded steps measured it", nullptr},
        {"generators", get_generators, nullptr, "each environment's numpy Generator", nullptr},
        {"outstanding", get_outstanding, nullptr, "environments sent (or made ready) and not yet received", nullptr},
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
