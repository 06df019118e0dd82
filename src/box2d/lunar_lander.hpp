// LunarLander-v3 and LunarLanderContinuous-v3 as environments of the engine:
// gymnasium/envs/box2d/lunar_lander.py, its world in lunar_lander_world.cpp
// and its draws from the lane's np_random here, in the reference's order.
// The two action spaces are two batch classes (the engine's spaces are fixed
// at compile time); tevrin_gym picks one by the `continuous` keyword.
#pragma once

#include "binding/errors.hpp"
#include "box2d/lunar_lander_world.hpp"
#include "box2d/numpy_draws.hpp"
#include "engine/batch_lanes.hpp"
#include "engine/random_draws.hpp"
#include "envs/environment.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>

namespace tevrin::box2d {

inline constexpr envs::Keyword lander_keywords[] = {
    {"gravity", envs::KeywordKind::number, -10.0},
    {"enable_wind", envs::KeywordKind::flag, 0.0},
    {"wind_power", envs::KeywordKind::number, 15.0},
    {"turbulence_power", envs::KeywordKind::number, 1.5},
};

template <bool Continuous>
struct LunarLanderEnvironment {
    static constexpr float two_pi = static_cast<float>(2 * std::numbers::pi);
    static constexpr envs::EnvDescription description{
        .name = Continuous ? "LunarLanderContinuous" : "LunarLander",
        .gymnasium_id = Continuous ? "LunarLanderContinuous-v3" : "LunarLander-v3",
        .observation_size = 8,
        .observation_low = {-2.5f, -2.5f, -10.0f, -10.0f, -two_pi, -10.0f, -0.0f, -0.0f},
        .observation_high = {2.5f, 2.5f, 10.0f, 10.0f, two_pi, 10.0f, 1.0f, 1.0f},
        .discrete = !Continuous,
        .action_count = 4,
        .action_size = 2,
        .action_low = -1.0f,
        .action_high = 1.0f,
        .max_episode_steps = 1000,
        .has_reward_threshold = true,
        .reward_threshold = 200.0,
        .reward_type = envs::RewardType::int_when_terminated,
        .keywords = lander_keywords,
        .reset_options = envs::no_reset_options,
        .reset_options_ordered = false,
    };

    static constexpr bool draws_at_step = true;
    // Every step draws its dispersion's two doubles first, whatever it does
    // after: drawn for all lanes before the pass, the lanes step on the pool.
    static constexpr int step_doubles = 2;
    // A lane's step is some ten microseconds of Box2D: as for MuJoCo's, the
    // lock goes from two lanes on, a lane is guessed at 10 µs until the
    // batch has timed its own, and a block is one lane.
    static constexpr engine::StepSplit step_split{2, 10'000.0, 1024, 1};

    struct Options {
        LanderSettings settings;
    };

    static Options options(const double* values) noexcept
    {
        return {LanderSettings{Continuous, values[0], values[1] != 0.0, values[2], values[3]}};
    }

    // `assert -12.0 < gravity and gravity < 0.0`, worded as the reference.
    static std::string refusal(const Options& options)
    {
        const double gravity = options.settings.gravity;
        if (-12.0 < gravity && gravity < 0.0) {
            return {};
        }
        return "gravity (current value: " + std::to_string(gravity) + ") must be between -12 and 0";
    }

    struct State {
        LanderWorld* world;
        LanderSettings settings;
    };

    static Status make_state(State& state, const Options& options, std::ptrdiff_t lane)
    {
        state.world = make_lander_world();
        state.settings = options.settings;
        if (state.world == nullptr) {
            return make_error(PyExc_MemoryError, "cannot allocate the world of environment " + std::to_string(lane));
        }
        return ok;
    }

    static void free_state(State& state) noexcept { free_lander_world(state.world); }

    // The two uniform(-1.0, +1.0) / SCALE of a step's dispersion.
    static void dispersion(engine::Draws& draws, double* out) noexcept
    {
        for (int k = 0; k < 2; ++k) {
            out[k] = draws.uniform(-1.0, 2.0) / 30.0;
        }
    }

    static void reset(State& state, engine::Draws& draws, const envs::ResetParameters& /*parameters*/) noexcept
    {
        LanderResetDraws drawn{};
        // height = np_random.uniform(0, H / 2, size=(CHUNKS + 1,))
        const double half_height = 400 / 30.0 / 2;
        for (double& height : drawn.heights) {
            height = draws.uniform(0.0, half_height - 0.0);
        }
        // The initial force: uniform(-INITIAL_RANDOM, INITIAL_RANDOM), twice.
        drawn.force[0] = draws.uniform(-1000.0, 1000.0 - -1000.0);
        drawn.force[1] = draws.uniform(-1000.0, 1000.0 - -1000.0);
        if (state.settings.enable_wind) {
            drawn.wind_index = integers(draws, -9999, 9999);
            drawn.torque_index = integers(draws, -9999, 9999);
        }
        dispersion(draws, drawn.dispersion);
        reset_lander(*state.world, state.settings, drawn);
    }

    template <class Action>
    static envs::Outcome step(State& state, Action action, engine::Draws& draws, const Options& options) noexcept
    {
        LanderStepInput input{};
        if constexpr (Continuous) {
            input.action[0] = action.values[0];
            input.action[1] = action.values[1];
        } else {
            input.action[0] = static_cast<double>(action);
        }
        dispersion(draws, input.dispersion);
        const LanderOutcome outcome = step_lander(*state.world, options.settings, input);
        return {outcome.reward, outcome.terminated};
    }

    static void observe(const State& state, float* observation) noexcept
    {
        std::memcpy(observation, lander_observation(*state.world), 8 * sizeof(float));
    }

    static const char* failure(State& state) noexcept
    {
        const char* failed = lander_failure(*state.world);
        clear_lander_failure(*state.world);
        return failed;
    }

    // Copies: each lane's episode, replayed into the copy's world.
    static std::uint64_t state_fingerprint(const Options& options) noexcept
    {
        return 0x4c4c0000U | (Continuous ? 1U : 0U) | (options.settings.enable_wind ? 2U : 0U);
    }
    static std::size_t lane_bytes(const Options& /*options*/, const State& state) noexcept
    {
        return box2d::lander_bytes(*state.world);
    }
    static void save_lane(const Options& /*options*/, const State& state, char* out) noexcept
    {
        save_lander(*state.world, out);
    }
    static std::string lane_refusal(const Options& /*options*/, const State& /*state*/, const char* bytes,
                                    std::size_t size)
    {
        return lander_fits(bytes, size) ? std::string() : std::string("not a LunarLander episode of these bytes");
    }
    static void load_lane(const Options& options, State& state, const char* bytes, std::size_t size) noexcept
    {
        (void)load_lander(*state.world, options.settings, bytes, size);
    }
};

using LunarLander = LunarLanderEnvironment<false>;
using LunarLanderContinuous = LunarLanderEnvironment<true>;

} // namespace tevrin::box2d
