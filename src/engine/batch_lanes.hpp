// The batch engine's lanes, generic over the environment: the state of N
// environments and one pass over them per step, which steps each lane,
// applies its time limit and autoreset mode and writes every output as it
// goes. Free of Python but for a reset's draws (random_draws.hpp), which
// take the generator's own lock on the thread that holds the interpreter
// lock: a step's pass leaves the lanes that reset to that thread, after it.
#pragma once

#include "engine/random_draws.hpp"
#include "envs/environment.hpp"
#include "envs/spaces.hpp"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace tevrin::engine {

// What a lane does once its episode ends.
enum class Autoreset : std::uint8_t {
    // The next step resets it instead of stepping it: reset observation,
    // reward 0, neither terminated nor truncated.
    next_step,
    // The step that ends it resets it too, and keeps the last observation
    // aside (final_observations).
    same_step,
    // Nothing: the lane must be reset by the caller before it steps again.
    disabled,
    // Nothing, and the lane may go on stepping after its end, as a single
    // Gymnasium environment may.
    never,
};

template <class Env>
concept DiscreteEnvironment = Env::description.discrete;

template <class Env>
concept NumpyResetAngles = requires
{
    Env::numpy_reset_angles;
};

// An environment over a model that a batch loads at its making (MuJoCo's):
// its sizes are the model's, known at run time, its observations float64,
// and its steps and resets write an info row as well.
template <class Env>
concept ModelEnvironment = requires
{
    Env::description.xml_file;
};

// Lanes that hold what the environment made for them (MuJoCo's mjData, a
// Box2D world), made with the batch and freed with it.
template <class Env>
concept OwnedStates = requires(typename Env::State& state, const typename Env::Options& options, std::ptrdiff_t lane)
{
    {
        Env::make_state(state, options, lane)
        } -> std::same_as<Status>;
    Env::free_state(state);
};

// Lanes whose state travels as bytes of the environment's own making.
template <class Env>
concept SavedLanes = requires(const typename Env::Options& options, const typename Env::State& state)
{
    Env::lane_bytes(options, state);
    Env::state_fingerprint(options);
};

// A step that draws from the lane's generator as well.
template <class Env>
concept DrawsAtStep = requires
{
    requires Env::draws_at_step;
};

// A step that draws a fixed count of doubles, whatever its state and action
// (LunarLander's two of dispersion): the calling thread draws them for every
// lane before the pass, holding each generator's lock, and the lanes step on
// the pool over those values (ReplayedDoubles).
template <class Env>
constexpr bool predrawn_steps() noexcept
{
    if constexpr (requires { Env::step_doubles; }) {
        return Env::step_doubles > 0;
    } else {
        return false;
    }
}

template <class Env>
concept PredrawnSteps = DrawsAtStep<Env> && predrawn_steps<Env>();

// Lanes whose physics may fail (Box2D's b2Assert): the failure, read once.
template <class Env>
concept LaneFailures = requires(typename Env::State& state)
{
    {
        Env::failure(state)
        } -> std::same_as<const char*>;
};

// An environment that declares its spaces and infos (envs/spaces.hpp): its
// observation row holds ObservationValue values laid out by its spaces, its
// steps draw from the lane's generator as its resets do, and each step and
// reset writes its Info, field by declared field, into the lane's info row.
template <class Env>
concept DeclaredEnvironment = requires
{
    typename Env::ObservationValue;
    typename Env::Info;
    Env::step_info;
    Env::reset_info;
};

template <class Env>
struct ObservationValueOf {
    using type = std::conditional_t<ModelEnvironment<Env>, double, float>;
};

template <DeclaredEnvironment Env>
struct ObservationValueOf<Env> {
    using type = typename Env::ObservationValue;
};

// The hooks an environment may add (environment.hpp), each answered from
// its description where it has none.
template <class Env>
constexpr bool draws_at_reset() noexcept
{
    if constexpr (requires { Env::draws_at_reset; }) {
        return Env::draws_at_reset;
    } else {
        return true;
    }
}

template <class Env>
std::int64_t action_count_of(const typename Env::Options& options) noexcept
{
    if constexpr (requires { Env::action_count(options); }) {
        return Env::action_count(options);
    } else {
        (void)options;
        return Env::description.action_count;
    }
}

template <class Env>
envs::ObservationBounds observation_bounds_of(const typename Env::Options& options) noexcept
{
    if constexpr (requires { Env::observation_bounds(options); }) {
        return Env::observation_bounds(options);
    } else {
        (void)options;
        return {Env::description.observation_low, Env::description.observation_high};
    }
}

// How a large step goes: with the interpreter lock released from
// release_lock_at lanes on; on as many threads as its lanes' cost is worth
// (lane_cost_ns is the guess of a lane's nanoseconds until the batch has
// timed its own); its lanes handed out in blocks of at least min_block; in
// rounds of lanes_per_round lanes between which a pending signal is heard.
struct StepSplit {
    std::ptrdiff_t release_lock_at;
    double lane_cost_ns;
    std::ptrdiff_t lanes_per_round;
    std::ptrdiff_t min_block;
};

// Where a step writes: the batch's own result arrays.
template <class Observation>
struct Outputs {
    Observation* observations;
    double* rewards;
    bool* terminations;
    bool* truncations;
    Observation* final_observations;
    // A model environment's info rows (info_width float64 values a lane).
    double* infos;
    double* final_infos;
};

[[nodiscard]] PyError lane_without_generator(std::ptrdiff_t lane);

template <class Env>
struct Lanes {
    using State = typename Env::State;
    using Observation = typename ObservationValueOf<Env>::type;

    std::ptrdiff_t size = 0;
    typename Env::Options options{};
    std::int32_t max_episode_steps = 0;
    Autoreset autoreset = Autoreset::next_step;
    // calloc'd, freed by the batch: a zero state is never read before a reset.
    State* states = nullptr;
    std::int32_t* elapsed = nullptr;
    // The lanes that ended at the last step (next_step: reset in this one;
    // disabled: refused until reset).
    std::uint8_t* ended = nullptr;
    // Each lane's generator, from the first set_generators() on (empty
    // before, so that a batch's making writes none of its memory).
    std::vector<LaneGenerator> generators;
    // The actions of the step under way, as checked.
    std::int32_t* discrete_actions = nullptr;
    double* box_actions = nullptr;
    envs::ActionPrecision precision = envs::ActionPrecision::float32;
    // The lanes a step reset, per block from the block's first lane on.
    std::int32_t* reset_lanes = nullptr;
    Outputs<Observation> outputs{};
    // A declared environment's observation row, as its spaces lay it out.
    std::ptrdiff_t declared_width = 0;

    // A declared environment's Info is its declared fields, each a double
    // (an array field `width` of them), and a reset writes the same fields.
    static constexpr bool info_matches_declaration() noexcept
    {
        if constexpr (DeclaredEnvironment<Env>) {
            constexpr int values = envs::info_values(Env::step_info);
            return (values == 0 ? std::is_empty_v<typename Env::Info>
                                : sizeof(typename Env::Info) == sizeof(double) * static_cast<std::size_t>(values)) &&
                   envs::info_values(Env::reset_info) == values;
        } else {
            return true;
        }
    }
    static_assert(info_matches_declaration(), "an environment's Info must be its declared info fields, as doubles");

    // Values of one lane's observation and of its info row: fixed for an
    // environment of its own sizes, the model's for a model environment.
    [[nodiscard]] std::ptrdiff_t observation_width() const noexcept
    {
        if constexpr (ModelEnvironment<Env>) {
            return options.observation_size;
        } else if constexpr (DeclaredEnvironment<Env>) {
            return declared_width;
        } else {
            return Env::description.observation_size;
        }
    }

    [[nodiscard]] std::ptrdiff_t action_width() const noexcept
    {
        if constexpr (ModelEnvironment<Env>) {
            return options.nu();
        } else {
            return Env::description.discrete ? 1 : Env::description.action_size;
        }
    }

    [[nodiscard]] std::ptrdiff_t info_width() const noexcept
    {
        if constexpr (ModelEnvironment<Env>) {
            return options.info_width;
        } else if constexpr (DeclaredEnvironment<Env>) {
            return envs::info_values(Env::step_info);
        } else {
            return 0;
        }
    }

    void observe_lane(std::ptrdiff_t lane) noexcept
    {
        if constexpr (ModelEnvironment<Env>) {
            Env::observe(states[lane], options, outputs.observations + lane * observation_width());
        } else {
            Env::observe(states[lane], outputs.observations + lane * observation_width());
        }
    }

    [[nodiscard]] const LaneGenerator* generator_of(std::ptrdiff_t lane) const noexcept
    {
        if (generators.empty() || generators[static_cast<std::size_t>(lane)].bitgen == nullptr) {
            return nullptr;
        }
        return &generators[static_cast<std::size_t>(lane)];
    }

    // Resets one lane; one that draws needs the interpreter lock and a
    // generator (reset() and step() check that before any lane moves).
    // Fails only where the wait for a generator's lock held elsewhere is
    // ended by a signal: the lane is then left as it was.
    [[nodiscard]] Status reset_lane(std::ptrdiff_t lane, const envs::ResetParameters& parameters)
    {
        if constexpr (!draws_at_reset<Env>()) {
            (void)parameters;
            Env::reset(states[lane]);
        } else {
            const LaneGenerator* given = generator_of(lane);
            if (given == nullptr) [[unlikely]] {
                // A lane that a loaded state marks as ended, on a batch that
                // never had a generator for it.
                return lane_without_generator(lane);
            }
            const LaneGenerator& generator = *given;
            if (Status taken = take_lock(generator); !taken) {
                return taken;
            }
            Draws draws(generator);
            if constexpr (ModelEnvironment<Env>) {
                (void)parameters;
                Env::reset(states[lane], draws, options, outputs.infos + lane * info_width());
            } else if constexpr (DeclaredEnvironment<Env>) {
                (void)parameters;
                typename Env::Info info{};
                Env::reset(states[lane], draws, options, info);
                if constexpr (!std::is_empty_v<typename Env::Info>) {
                    std::memcpy(outputs.infos + lane * info_width(), &info, sizeof info);
                }
            } else {
                Env::reset(states[lane], draws, parameters);
            }
            if (Status released = give_back_lock(generator); !released) {
                return released;
            }
        }
        observe_lane(lane);
        elapsed[lane] = 0;
        ended[lane] = 0;
        return ok;
    }

    // Whether a step's pass resets a lane itself (an environment that draws
    // nothing) or lists it in reset_lanes for the caller to reset after the
    // pass, holding the interpreter lock (one that draws).
    static constexpr bool pass_resets = !draws_at_reset<Env>();

    [[nodiscard]] envs::ResetParameters default_parameters() const noexcept
    {
        if constexpr (ModelEnvironment<Env>) {
            return {0.0, 0.0};
        } else {
            return {Env::description.reset_options[0].default_value, Env::description.reset_options[1].default_value};
        }
    }

    // One step of lanes [begin, end); answers how many ended, and how many
    // were reset into reset_lanes[begin...].
    struct ChunkCounts {
        std::ptrdiff_t ended;
        std::ptrdiff_t reset;
    };

    // A lane that resets in this step is listed in reset_lanes (and, but for
    // pass_resets, left for the caller to reset): its reward and flags are
    // written here, its observation by its reset.
    // A lane of an environment whose steps draw (a declared one's) takes its
    // generator's lock as a reset does: such a batch steps on the calling
    // thread with the interpreter lock held (step_batch), never on the pool,
    // and a step that cannot take a lock (a signal ending the wait) stops at
    // that lane, its error in step_failure, the lanes before it stepped.
    static constexpr bool draws_at_step = DeclaredEnvironment<Env> || (DrawsAtStep<Env> && !PredrawnSteps<Env>);
    Status step_failure = ok;

    // A predrawn step's doubles, step_doubles a lane (calloc'd with the
    // batch), written by predraw() before the lanes step and read by their
    // steps.
    double* predrawn = nullptr;

    // Draws each lane's step doubles of the `count` lanes listed in lane_ids
    // (lanes 0 .. count - 1 where it is null) that step in this call, not
    // those a next-step autoreset resets, on the calling thread, each with its
    // generator's lock. Answers in `drawn` how far it got: all of them, or up
    // to the lane whose lock could not be taken (a signal ending the wait),
    // whose error it returns; a lane without a generator is refused before
    // any lane draws.
    [[nodiscard]] Status predraw(const std::int32_t* lane_ids, std::ptrdiff_t count,
                                 std::ptrdiff_t& drawn) requires PredrawnSteps<Env>
    {
        drawn = 0;
        const auto lane_at = [lane_ids](std::ptrdiff_t k) { return lane_ids == nullptr ? k : lane_ids[k]; };
        const auto steps = [this](std::ptrdiff_t lane) {
            return autoreset != Autoreset::next_step || ended[lane] == 0;
        };
        for (std::ptrdiff_t k = 0; k < count; ++k) {
            const std::ptrdiff_t lane = lane_at(k);
            if (steps(lane) && generator_of(lane) == nullptr) {
                return lane_without_generator(lane);
            }
        }
        for (; drawn < count; ++drawn) {
            const std::ptrdiff_t lane = lane_at(drawn);
            if (!steps(lane)) {
                continue;
            }
            const LaneGenerator& generator = *generator_of(lane);
            if (Status taken = take_lock(generator); !taken) {
                return taken;
            }
            double* out = predrawn + lane * Env::step_doubles;
            for (int k = 0; k < Env::step_doubles; ++k) {
                out[k] = generator.bitgen->next_double(generator.bitgen->state);
            }
            if (Status released = give_back_lock(generator); !released) {
                ++drawn;
                return released;
            }
        }
        return ok;
    }

    ChunkCounts step(std::ptrdiff_t begin, std::ptrdiff_t end) noexcept(!draws_at_step)
    {
        // The mode is chosen once a call, not tested on every lane.
        switch (autoreset) {
        case Autoreset::next_step:
            return step_in<Autoreset::next_step>(begin, end, precision);
        case Autoreset::same_step:
            return step_in<Autoreset::same_step>(begin, end, precision);
        case Autoreset::disabled:
            return step_in<Autoreset::disabled>(begin, end, precision);
        case Autoreset::never:
            return step_in<Autoreset::never>(begin, end, precision);
        }
        return {0, 0};
    }

    // What one lane's step did: ended (its episode), reset (the lane).
    struct LaneOutcome {
        bool ended;
        bool reset;
    };

    // One lane of a partial batch, with the precision of the actions it was
    // sent (each send may bring its own): the same pass as a whole batch's,
    // over that lane alone, so that the environment's step is inlined into
    // one loop only. A lane whose reset draws is only listed there (reset,
    // not yet reset): the thread holding the interpreter lock resets it
    // before its result is received.
    LaneOutcome step_one(std::ptrdiff_t lane, envs::ActionPrecision action_precision) noexcept(!draws_at_step)
    {
        ChunkCounts counts{0, 0};
        switch (autoreset) {
        case Autoreset::next_step:
            counts = step_in<Autoreset::next_step>(lane, lane + 1, action_precision);
            break;
        case Autoreset::same_step:
            counts = step_in<Autoreset::same_step>(lane, lane + 1, action_precision);
            break;
        case Autoreset::disabled:
            counts = step_in<Autoreset::disabled>(lane, lane + 1, action_precision);
            break;
        case Autoreset::never:
            counts = step_in<Autoreset::never>(lane, lane + 1, action_precision);
            break;
        }
        return {counts.ended > 0, counts.reset > 0};
    }

private:
    template <Autoreset mode>
    ChunkCounts step_in(std::ptrdiff_t begin, std::ptrdiff_t end,
                        envs::ActionPrecision action_precision) noexcept(!draws_at_step)
    {
        [[maybe_unused]] const envs::ResetParameters defaults = default_parameters();
        const std::int32_t limit = max_episode_steps;
        std::ptrdiff_t ended_count = 0;
        std::ptrdiff_t reset_count = 0;
        const std::ptrdiff_t observation_size = observation_width();
        const std::ptrdiff_t action_size = action_width();
        const std::ptrdiff_t info_size = info_width();
        // Locals, so that a store through one output cannot make the
        // compiler load the others again on every lane.
        double* const rewards = outputs.rewards;
        bool* const terminations = outputs.terminations;
        bool* const truncations = outputs.truncations;
        for (std::ptrdiff_t lane = begin; lane < end; ++lane) {
            Observation* observation = outputs.observations + lane * observation_size;
            if (mode == Autoreset::next_step && ended[lane] != 0) [[unlikely]] {
                if constexpr (pass_resets) {
                    (void)reset_lane(lane, defaults);
                }
                rewards[lane] = 0.0;
                terminations[lane] = false;
                truncations[lane] = false;
                reset_lanes[begin + reset_count++] = static_cast<std::int32_t>(lane);
                continue;
            }
            envs::Outcome outcome{};
            if constexpr (ModelEnvironment<Env>) {
                outcome = Env::step(states[lane], envs::BoxAction{box_actions + lane * action_size, action_precision},
                                    options, outputs.infos + lane * info_size);
            } else if constexpr (DeclaredEnvironment<Env>) {
                (void)action_precision;
                const LaneGenerator* generator = generator_of(lane);
                if (generator == nullptr) [[unlikely]] {
                    step_failure = lane_without_generator(lane);
                    return {ended_count, reset_count};
                }
                if (Status taken = take_lock(*generator); !taken) [[unlikely]] {
                    step_failure = std::move(taken);
                    return {ended_count, reset_count};
                }
                Draws draws(*generator);
                typename Env::Info info{};
                outcome = Env::step(states[lane], discrete_actions[lane], options, draws, info);
                if (Status released = give_back_lock(*generator); !released) [[unlikely]] {
                    step_failure = std::move(released);
                }
                if constexpr (!std::is_empty_v<typename Env::Info>) {
                    std::memcpy(outputs.infos + lane * info_size, &info, sizeof info);
                }
            } else if constexpr (PredrawnSteps<Env>) {
                ReplayedDoubles replayed(predrawn + lane * Env::step_doubles);
                Draws draws(replayed.bit_generator());
                if constexpr (DiscreteEnvironment<Env>) {
                    outcome = Env::step(states[lane], discrete_actions[lane], draws, options);
                } else {
                    outcome =
                        Env::step(states[lane], envs::BoxAction{box_actions + lane * action_size, action_precision},
                                  draws, options);
                }
            } else if constexpr (DrawsAtStep<Env>) {
                const LaneGenerator* generator = generator_of(lane);
                if (generator == nullptr) [[unlikely]] {
                    step_failure = lane_without_generator(lane);
                    return {ended_count, reset_count};
                }
                if (Status taken = take_lock(*generator); !taken) [[unlikely]] {
                    step_failure = std::move(taken);
                    return {ended_count, reset_count};
                }
                Draws draws(*generator);
                if constexpr (DiscreteEnvironment<Env>) {
                    outcome = Env::step(states[lane], discrete_actions[lane], draws, options);
                } else {
                    outcome =
                        Env::step(states[lane], envs::BoxAction{box_actions + lane * action_size, action_precision},
                                  draws, options);
                }
                if (Status released = give_back_lock(*generator); !released) [[unlikely]] {
                    step_failure = std::move(released);
                }
            } else if constexpr (DiscreteEnvironment<Env>) {
                (void)action_precision;
                outcome = Env::step(states[lane], discrete_actions[lane], options);
            } else {
                outcome = Env::step(states[lane], envs::BoxAction{box_actions + lane * action_size, action_precision},
                                    options);
            }
            const std::int32_t steps =
                elapsed[lane] == std::numeric_limits<std::int32_t>::max() ? elapsed[lane] : elapsed[lane] + 1;
            elapsed[lane] = steps;
            const bool truncated = limit > 0 && steps >= limit;
            observe_lane(lane);
            rewards[lane] = outcome.reward;
            terminations[lane] = outcome.terminated;
            truncations[lane] = truncated;
            const bool done = outcome.terminated || truncated;
            ended_count += done ? 1 : 0;
            if constexpr (mode == Autoreset::same_step) {
                if (done) {
                    std::memcpy(outputs.final_observations + lane * observation_size, observation,
                                sizeof(Observation) * static_cast<std::size_t>(observation_size));
                    if (info_size > 0) {
                        std::memcpy(outputs.final_infos + lane * info_size, outputs.infos + lane * info_size,
                                    sizeof(double) * static_cast<std::size_t>(info_size));
                    }
                    if constexpr (pass_resets) {
                        (void)reset_lane(lane, defaults);
                    }
                    reset_lanes[begin + reset_count++] = static_cast<std::int32_t>(lane);
                }
            } else if constexpr (mode != Autoreset::never) {
                ended[lane] = done ? 1 : 0;
            }
        }
        return {ended_count, reset_count};
    }
};

} // namespace tevrin::engine
