// MountainCar-v0: a car in a valley, pushed left, not at all or right, as
// Gymnasium's classic_control/mountain_car.py computes it.
//
//     velocity += (action - 1) * 0.001 + math.cos(3 * position) * -0.0025
//     velocity = np.clip(velocity, -0.07, 0.07)
//     position = np.clip(position + velocity, -1.2, 0.6)
//     if position == -1.2 and velocity < 0: velocity = 0
#pragma once

#include "envs/environment.hpp"
#include "envs/numpy_scalars.hpp"

#include <cmath>

namespace tevrin::envs {

// Integrates a position and a velocity in double precision, one explicit update per step. reset()
// draws the position and zeroes the velocity, step() reads both, updates them in locals and stores
// them back, and observe() narrows them to float32. The limits below serve both the clamps in
// step() and the observation bounds in the description.
struct MountainCar {
    static constexpr double min_position = -1.2;
    static constexpr double max_position = 0.6;
    static constexpr double max_speed = 0.07;
    static constexpr double goal_position = 0.5;
    static constexpr double force = 0.001;
    static constexpr double gravity = 0.0025;

    static constexpr Keyword keywords[] = {{"goal_velocity", KeywordKind::number, 0.0}};

    static constexpr EnvDescription description{
        .name = "MountainCar",
        .gymnasium_id = "MountainCar-v0",
        .observation_size = 2,
        .observation_low = {static_cast<float>(min_position), static_cast<float>(-max_speed)},
        .observation_high = {static_cast<float>(max_position), static_cast<float>(max_speed)},
        .discrete = true,
        .action_count = 3,
        .action_size = 0,
        .action_low = 0,
        .action_high = 0,
        .max_episode_steps = 200,
        .has_reward_threshold = true,
        .reward_threshold = -110.0,
        .reward_type = RewardType::python_float,
        .keywords = keywords,
        .reset_options = {{{"low", -0.6}, {"high", -0.4}}},
        .reset_options_ordered = true,
    };

    struct Options {
        double goal_velocity;
    };
    static Options options(const double* values) noexcept { return {values[0]}; }

    struct State {
        double position;
        double velocity;
    };

    // Every field a float64, which may hold anything (Gymnasium's state is
    // an array a user may set).
    static StateRefusal refused_state(const unsigned char* /*state*/, const Options& /*options*/) noexcept
    {
        // An empty refusal accepts the state.
        return {};
    }

    template <class Draws>
    static void reset(State& state, Draws& draws, const ResetParameters& bounds) noexcept
    {
        // The second argument is the width of the range, not its upper end: the default bounds
        // -0.6 and -0.4 pass a width of about 0.2.
        state.position = draws.uniform(bounds.first, bounds.second - bounds.first);
        state.velocity = 0.0;
    }

    static Outcome step(State& state, std::int32_t action, const Options& options) noexcept
    {
        double velocity = state.velocity;
        // Actions 0, 1 and 2 become pushes of -1, 0 and 1. Push and slope are summed before
        // velocity is added, which fixes the rounding. At position -0.5, action 2 adds about 0.001
        // - 0.000177 = 0.000823.
        velocity += static_cast<double>(action - 1) * force + std::cos(3 * state.position) * -gravity;
        velocity = numpy_clip(velocity, -max_speed, max_speed);
        // Uses the velocity just updated and clipped, not the one the step began with.
        double position = state.position + velocity;
        position = numpy_clip(position, min_position, max_position);
        // Exact equality works because numpy_clip returns min_position itself for any position at
        // or below it.
        if (position == min_position && velocity < 0) {
            velocity = 0;
        }
        // Tested after the clamps, and both limits are inclusive: with goal_velocity 0, standing
        // still at 0.5 ends the episode.
        const bool terminated = position >= goal_position && velocity >= options.goal_velocity;
        state.position = position;
        state.velocity = velocity;
        // The step that reaches the goal costs -1 as well.
        return {-1.0, terminated};
    }

    static void observe(const State& state, float* observation) noexcept
    {
        // Only the observation is rounded; the next step continues from the doubles in state.
        observation[0] = static_cast<float>(state.position);
        observation[1] = static_cast<float>(state.velocity);
    }
};

} // namespace tevrin::envs
