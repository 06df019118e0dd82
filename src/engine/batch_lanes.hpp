// The batch engine's lanes, generic over the environment: the state of N
// environments and one pass over them per step, which steps each lane,
// applies its time limit and autoreset mode and writes every output as it
// goes. Free of Python but for the draws (random_draws.hpp), which take only
// the generator's own lock.
#pragma once

#include "engine/random_draws.hpp"
#include "envs/environment.hpp"

#include <algorithm>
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

template <class Env>
struct Lanes {
    using State = typename Env::State;
    using Observation = std::conditional_t<ModelEnvironment<Env>, double, float>;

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
    std::vector<LaneGenerator> generators;
    // The actions of the step under way, as checked.
    std::int32_t* discrete_actions = nullptr;
    double* box_actions = nullptr;
    envs::ActionPrecision precision = envs::ActionPrecision::float32;
    // The lanes a step reset, per block from the block's first lane on.
    std::int32_t* reset_lanes = nullptr;
    Outputs<Observation> outputs{};

    // Values of one lane's observation and of its info row: fixed for an
    // environment of its own sizes, the model's for a model environment.
    [[nodiscard]] std::ptrdiff_t observation_width() const noexcept
    {
        if constexpr (ModelEnvironment<Env>) {
            return options.observation_size;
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

    void reset_lane(std::ptrdiff_t lane, const envs::ResetParameters& parameters, bool holding_interpreter_lock)
    {
        if constexpr (!draws_at_reset<Env>()) {
            (void)parameters;
            (void)holding_interpreter_lock;
            Env::reset(states[lane]);
        } else {
            Draws draws(generators[static_cast<std::size_t>(lane)], holding_interpreter_lock);
            if constexpr (ModelEnvironment<Env>) {
                (void)parameters;
                Env::reset(states[lane], draws, options, outputs.infos + lane * info_width());
            } else {
                Env::reset(states[lane], draws, parameters);
            }
        }
        observe_lane(lane);
        elapsed[lane] = 0;
        ended[lane] = 0;
    }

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

    ChunkCounts step(std::ptrdiff_t begin, std::ptrdiff_t end, bool holding_interpreter_lock)
    {
        // The mode is chosen once a call, not tested on every lane.
        switch (autoreset) {
        case Autoreset::next_step:
            return step_in<Autoreset::next_step>(begin, end, holding_interpreter_lock);
        case Autoreset::same_step:
            return step_in<Autoreset::same_step>(begin, end, holding_interpreter_lock);
        case Autoreset::disabled:
            return step_in<Autoreset::disabled>(begin, end, holding_interpreter_lock);
        case Autoreset::never:
            return step_in<Autoreset::never>(begin, end, holding_interpreter_lock);
        }
        return {0, 0};
    }

    // What one lane's step did: ended (its episode), reset (the lane).
    struct LaneOutcome {
        bool ended;
        bool reset;
    };

    // One lane of a partial batch, with the precision of the actions it was
    // sent (each send may bring its own).
    LaneOutcome step_one(std::ptrdiff_t lane, envs::ActionPrecision action_precision)
    {
        switch (autoreset) {
        case Autoreset::next_step:
            return step_lane<Autoreset::next_step>(lane, action_precision, constants(), false);
        case Autoreset::same_step:
            return step_lane<Autoreset::same_step>(lane, action_precision, constants(), false);
        case Autoreset::disabled:
            return step_lane<Autoreset::disabled>(lane, action_precision, constants(), false);
        case Autoreset::never:
            return step_lane<Autoreset::never>(lane, action_precision, constants(), false);
        }
        return {false, false};
    }

private:
    // What every lane of a step reads, read once: locals of the loop, so that
    // a store through one output cannot make the compiler load the others
    // again on every lane.
    struct StepConstants {
        envs::ResetParameters defaults;
        std::int32_t limit;
        std::ptrdiff_t observation_size;
        std::ptrdiff_t action_size;
        std::ptrdiff_t info_size;
        double* rewards;
        bool* terminations;
        bool* truncations;
    };

    [[nodiscard]] StepConstants constants() const noexcept
    {
        return {default_parameters(), max_episode_steps, observation_width(), action_width(), info_width(),
                outputs.rewards,      outputs.terminations, outputs.truncations};
    }

    template <Autoreset mode>
    ChunkCounts step_in(std::ptrdiff_t begin, std::ptrdiff_t end, bool holding_interpreter_lock)
    {
        const StepConstants c = constants();
        std::ptrdiff_t ended_count = 0;
        std::ptrdiff_t reset_count = 0;
        for (std::ptrdiff_t lane = begin; lane < end; ++lane) {
            const LaneOutcome outcome = step_lane<mode>(lane, precision, c, holding_interpreter_lock);
            ended_count += outcome.ended ? 1 : 0;
            if (outcome.reset) [[unlikely]] {
                reset_lanes[begin + reset_count++] = static_cast<std::int32_t>(lane);
            }
        }
        return {ended_count, reset_count};
    }

    template <Autoreset mode>
    [[gnu::always_inline]] LaneOutcome step_lane(std::ptrdiff_t lane, envs::ActionPrecision action_precision,
                                                 const StepConstants& c, bool holding_interpreter_lock)
    {
        Observation* observation = outputs.observations + lane * c.observation_size;
        if (mode == Autoreset::next_step && ended[lane] != 0) [[unlikely]] {
            reset_lane(lane, c.defaults, holding_interpreter_lock);
            c.rewards[lane] = 0.0;
            c.terminations[lane] = false;
            c.truncations[lane] = false;
            return {false, true};
        }
        envs::Outcome outcome{};
        if constexpr (ModelEnvironment<Env>) {
            outcome = Env::step(states[lane], envs::BoxAction{box_actions + lane * c.action_size, action_precision},
                                options, outputs.infos + lane * c.info_size);
        } else if constexpr (DiscreteEnvironment<Env>) {
            (void)action_precision;
            outcome = Env::step(states[lane], discrete_actions[lane], options);
        } else {
            outcome =
                Env::step(states[lane], envs::BoxAction{box_actions + lane * c.action_size, action_precision}, options);
        }
        const std::int32_t steps =
            elapsed[lane] == std::numeric_limits<std::int32_t>::max() ? elapsed[lane] : elapsed[lane] + 1;
        elapsed[lane] = steps;
        const bool truncated = c.limit > 0 && steps >= c.limit;
        observe_lane(lane);
        c.rewards[lane] = outcome.reward;
        c.terminations[lane] = outcome.terminated;
        c.truncations[lane] = truncated;
        const bool done = outcome.terminated || truncated;
        if constexpr (mode == Autoreset::same_step) {
            if (done) {
                std::memcpy(outputs.final_observations + lane * c.observation_size, observation,
                            sizeof(Observation) * static_cast<std::size_t>(c.observation_size));
                if (c.info_size > 0) {
                    std::memcpy(outputs.final_infos + lane * c.info_size, outputs.infos + lane * c.info_size,
                                sizeof(double) * static_cast<std::size_t>(c.info_size));
                }
                reset_lane(lane, c.defaults, holding_interpreter_lock);
                return {true, true};
            }
        } else if constexpr (mode != Autoreset::never) {
            ended[lane] = done ? 1 : 0;
        }
        return {done, false};
    }
};

} // namespace tevrin::engine
