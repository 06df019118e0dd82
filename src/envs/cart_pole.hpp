// CartPole-v1: a pole on a cart, pushed left or right, as Gymnasium's
// classic_control/cartpole.py computes it, operation for operation.
//
//     state = np_random.uniform(low, high, size=(4,))          # reset
//     force = 10.0 if action == 1 else -10.0                   # step
//     temp = (force + 0.05 * theta_dot ** 2 * sin(theta)) / 1.1
//     ...explicit Euler over tau = 0.02...
//     observation = np.array(state, dtype=np.float32)
#pragma once

#include "envs/environment.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>

namespace tevrin::envs {

struct CartPole {
    static constexpr double gravity = 9.8;
    static constexpr double masscart = 1.0;
    static constexpr double masspole = 0.1;
    static constexpr double total_mass = masspole + masscart;
    static constexpr double length = 0.5;
    static constexpr double polemass_length = masspole * length;
    static constexpr double force_mag = 10.0;
    static constexpr double tau = 0.02;
    // 12 degrees in radians, about 0.2094.
    static constexpr double theta_threshold_radians = 12 * 2 * std::numbers::pi / 360;
    static constexpr double x_threshold = 2.4;

    static constexpr Keyword keywords[] = {{"sutton_barto_reward", KeywordKind::flag, 0.0}};

    // The position and angle bounds are twice the termination thresholds, 4.8 and about 0.419, so
    // a state just past a threshold still lies inside the observation space. The two velocities
    // have no bound.
    static constexpr EnvDescription description{
        .name = "CartPole",
        .gymnasium_id = "CartPole-v1",
        .observation_size = 4,
        .observation_low = {static_cast<float>(-(x_threshold * 2)), -unbounded,
                            static_cast<float>(-(theta_threshold_radians * 2)), -unbounded},
        .observation_high = {static_cast<float>(x_threshold * 2), unbounded,
                             static_cast<float>(theta_threshold_radians * 2), unbounded},
        .discrete = true,
        .action_count = 2,
        .action_size = 0,
        .action_low = 0,
        .action_high = 0,
        .max_episode_steps = 500,
        .has_reward_threshold = true,
        .reward_threshold = 475.0,
        .reward_type = RewardType::python_float,
        .keywords = keywords,
        .reset_options = {{{"low", -0.05}, {"high", 0.05}}},
        .reset_options_ordered = true,
    };

    struct Options {
        bool sutton_barto_reward;
    };
    static Options options(const double* values) noexcept { return {values[0] != 0.0}; }

    struct State {
        double x;
        double x_dot;
        double theta;
        double theta_dot;
        // Steps taken since the episode terminated, -1 before: a step after
        // the end is rewarded as Gymnasium rewards it.
        std::int32_t steps_beyond_terminated;
    };

    // The four float64 values may be anything (Gymnasium's state is an
    // array a user may set); the count runs from -1 (None) up.
    static StateRefusal refused_state(const unsigned char* state, const Options& /*options*/) noexcept
    {
        if (state_field<std::int32_t>(state, offsetof(State, steps_beyond_terminated)) < -1) {
            return {"steps_beyond_terminated", "-1 before the pole fell, else the steps since, from 0 up"};
        }
        return {};
    }

    template <class Draws>
    static void reset(State& state, Draws& draws, const ResetParameters& bounds) noexcept
    {
        // uniform takes the low end and the width, not the high end: the default bounds give -0.05
        // and 0.1. The four draws below come from one stream, so changing their order would change
        // the state a seed produces.
        const double range = bounds.second - bounds.first;
        state.x = draws.uniform(bounds.first, range);
        state.x_dot = draws.uniform(bounds.first, range);
        state.theta = draws.uniform(bounds.first, range);
        state.theta_dot = draws.uniform(bounds.first, range);
        state.steps_beyond_terminated = -1;
    }

    static Outcome step(State& state, std::int32_t action, const Options& options) noexcept
    {
        const double force = action == 1 ? force_mag : -force_mag;
        const double costheta = std::cos(state.theta);
        const double sintheta = std::sin(state.theta);
        const double temp = (force + polemass_length * (state.theta_dot * state.theta_dot) * sintheta) / total_mass;
        const double thetaacc = (gravity * sintheta - costheta * temp) /
                                (length * (4.0 / 3.0 - masspole * (costheta * costheta) / total_mass));
        const double xacc = temp - polemass_length * thetaacc * costheta / total_mass;
        state.x = state.x + tau * state.x_dot;
        state.x_dot = state.x_dot + tau * xacc;
        state.theta = state.theta + tau * state.theta_dot;
        state.theta_dot = state.theta_dot + tau * thetaacc;

        const bool terminated = state.x < -x_threshold || state.x > x_threshold ||
                                state.theta < -theta_threshold_radians || state.theta > theta_threshold_radians;
        double reward = 0.0;
        if (!terminated) {
            reward = options.sutton_barto_reward ? 0.0 : 1.0;
        } else if (state.steps_beyond_terminated < 0) {
            state.steps_beyond_terminated = 0;
            reward = options.sutton_barto_reward ? -1.0 : 1.0;
        } else {
            // Gymnasium counts in a Python int, which never wraps; past 0 the
            // count decides nothing, so it stops at the largest int32.
            if (state.steps_beyond_terminated < std::numeric_limits<std::int32_t>::max()) {
                ++state.steps_beyond_terminated;
            }
            reward = options.sutton_barto_reward ? -1.0 : 0.0;
        }
        return {reward, terminated};
    }

    static void observe(const State& state, float* observation) noexcept
    {
        // Only the copy is rounded; the state stays in double, so rounding never feeds back into
        // later steps.
        observation[0] = static_cast<float>(state.x);
        observation[1] = static_cast<float>(state.x_dot);
        observation[2] = static_cast<float>(state.theta);
        observation[3] = static_cast<float>(state.theta_dot);
    }
};

} // namespace tevrin::envs
