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

// Where a step writes: the batch's own result arrays.
struct Outputs {
    float* observations;
    double* rewards;
    bool* terminations;
    bool* truncations;
    float* final_observations;
};

template <class Env>
struct Lanes {
    using State = typename Env::State;
    static constexpr int observation_size = Env::description.observation_size;
    static constexpr int action_size = Env::description.discrete ? 1 : Env::description.action_size;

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
    // The lanes a step reset, per chunk from the chunk's first lane on.
    std::int32_t* reset_lanes = nullptr;
    Outputs outputs{};

    void reset_lane(std::ptrdiff_t lane, const envs::ResetParameters& parameters, bool holding_interpreter_lock)
    {
        {
            Draws draws(generators[static_cast<std::size_t>(lane)], holding_interpreter_lock);
            Env::reset(states[lane], draws, parameters);
        }
        Env::observe(states[lane], outputs.observations + lane * observation_size);
        elapsed[lane] = 0;
        ended[lane] = 0;
    }

    [[nodiscard]] envs::ResetParameters default_parameters() const noexcept
    {
        return {Env::description.reset_options[0].default_value, Env::description.reset_options[1].default_value};
    }

    // One step of lanes [begin, end); answers how many ended, and how many
    // were reset into reset_lanes[begin...].
    struct ChunkCounts {
        std::ptrdiff_t ended;
        std::ptrdiff_t reset;
    };

    ChunkCounts step(std::ptrdiff_t begin, std::ptrdiff_t end, bool holding_interpreter_lock)
    {
        const envs::ResetParameters defaults = default_parameters();
        const std::int32_t limit = max_episode_steps;
        std::ptrdiff_t ended_count = 0;
        std::ptrdiff_t reset_count = 0;
        for (std::ptrdiff_t lane = begin; lane < end; ++lane) {
            float* observation = outputs.observations + lane * observation_size;
            if (autoreset == Autoreset::next_step && ended[lane] != 0) {
                reset_lane(lane, defaults, holding_interpreter_lock);
                outputs.rewards[lane] = 0.0;
                outputs.terminations[lane] = false;
                outputs.truncations[lane] = false;
                reset_lanes[begin + reset_count++] = static_cast<std::int32_t>(lane);
                continue;
            }
            envs::Outcome outcome{};
            if constexpr (DiscreteEnvironment<Env>) {
                outcome = Env::step(states[lane], discrete_actions[lane], options);
            } else {
                outcome =
                    Env::step(states[lane], envs::BoxAction{box_actions + lane * action_size, precision}, options);
            }
            const std::int32_t steps =
                elapsed[lane] == std::numeric_limits<std::int32_t>::max() ? elapsed[lane] : elapsed[lane] + 1;
            elapsed[lane] = steps;
            const bool truncated = limit > 0 && steps >= limit;
            Env::observe(states[lane], observation);
            outputs.rewards[lane] = outcome.reward;
            outputs.terminations[lane] = outcome.terminated;
            outputs.truncations[lane] = truncated;
            const bool done = outcome.terminated || truncated;
            ended_count += done ? 1 : 0;
            if (autoreset == Autoreset::same_step) {
                if (done) {
                    std::memcpy(outputs.final_observations + lane * observation_size, observation,
                                sizeof(float) * observation_size);
                    reset_lane(lane, defaults, holding_interpreter_lock);
                    reset_lanes[begin + reset_count++] = static_cast<std::int32_t>(lane);
                }
            } else if (autoreset != Autoreset::never) {
                ended[lane] = done ? 1 : 0;
            }
        }
        return {ended_count, reset_count};
    }
};

} // namespace tevrin::engine
