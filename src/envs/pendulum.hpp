// Pendulum-v1: a pendulum swung up by a bounded torque, as Gymnasium's
// classic_control/pendulum.py computes it. The torque keeps the action's
// NumPy type (float32 or float16 from such an action, as NumPy 2 keeps it),
// which decides how its two terms round.
//
//     u = np.clip(u, -2.0, 2.0)[0]
//     costs = angle_normalize(th) ** 2 + 0.1 * thdot ** 2 + 0.001 * u ** 2
//     newthdot = np.clip(thdot + (3 * g / 2 * sin(th) + 3.0 * u) * 0.05, -8, 8)
//     newth = th + newthdot * 0.05
//     reward = -costs                                  # a numpy.float64
#pragma once

#include "envs/environment.hpp"
#include "envs/numpy_scalars.hpp"

#include <cmath>
#include <numbers>

namespace tevrin::envs {

struct Pendulum {
    static constexpr double max_speed = 8;
    static constexpr double max_torque = 2.0;
    static constexpr double dt = 0.05;
    static constexpr double m = 1.0;
    static constexpr double l = 1.0;

    static constexpr Keyword keywords[] = {{"g", KeywordKind::number, 10.0}};

    static constexpr EnvDescription description{
        .name = "Pendulum",
        .gymnasium_id = "Pendulum-v1",
        .observation_size = 3,
        .observation_low = {-1.0f, -1.0f, static_cast<float>(-max_speed)},
        .observation_high = {1.0f, 1.0f, static_cast<float>(max_speed)},
        .discrete = false,
        .action_count = 0,
        .action_size = 1,
        .action_low = static_cast<float>(-max_torque),
        .action_high = static_cast<float>(max_torque),
        .max_episode_steps = 200,
        .has_reward_threshold = false,
        .reward_threshold = 0.0,
        .reward_type = RewardType::numpy_float64,
        .keywords = keywords,
        .reset_options = {{{"x_init", std::numbers::pi}, {"y_init", 1.0}}},
        .reset_options_ordered = false,
    };

    struct Options {
        double g;
    };
    static Options options(const double* values) noexcept { return {values[0]}; }

    struct State {
        double th;
        double thdot;
    };

    // Every field a float64, which may hold anything (Gymnasium's state is
    // an array a user may set).
    static StateRefusal refused_state(const unsigned char* /*state*/, const Options& /*options*/) noexcept
    {
        return {};
    }

    // high = np.array([x_init, y_init]); uniform(low=-high, high=high).
    template <class Draws>
    static void reset(State& state, Draws& draws, const ResetParameters& high) noexcept
    {
        // The second argument of uniform is the width of the interval, not its upper end: a bound
        // of 1 gives -1 and 1 - -1 = 2. The angle is drawn before the speed, and swapping them
        // would give each the other's random number.
        state.th = draws.uniform(-high.first, high.first - -high.first);
        state.thdot = draws.uniform(-high.second, high.second - -high.second);
    }

    static Outcome step(State& state, BoxAction action, const Options& options) noexcept
    {
        const double th = state.th;
        const double thdot = state.thdot;
        const double normalized = numpy_remainder(th + std::numbers::pi, 2 * std::numbers::pi) - std::numbers::pi;
        double torque_cost = 0.0;
        double torque_push = 0.0;
        if (action.precision == ActionPrecision::float32) {
            const float u = numpy_clip(static_cast<float>(action.values[0]), static_cast<float>(-max_torque),
                                       static_cast<float>(max_torque));
            torque_cost = static_cast<float>(0.001) * numpy_square(u);
            torque_push = static_cast<float>(3.0 / (m * python_square(l))) * u;
        } else if (action.precision == ActionPrecision::float16) {
            const float u = numpy_clip(static_cast<float>(action.values[0]), float16_rounded(-max_torque),
                                       float16_rounded(max_torque));
            torque_cost = float16_product(float16_rounded(0.001), float16_square(u));
            torque_push = float16_product(float16_rounded(3.0 / (m * python_square(l))), u);
        } else {
            const double u = numpy_clip(action.values[0], -max_torque, max_torque);
            torque_cost = 0.001 * python_square(u);
            torque_push = 3.0 / (m * python_square(l)) * u;
        }
        const double costs = python_square(normalized) + 0.1 * python_square(thdot) + torque_cost;
        double newthdot = thdot + (3 * options.g / (2 * l) * std::sin(th) + torque_push) * dt;
        newthdot = numpy_clip(newthdot, -max_speed, max_speed);
        const double newth = th + newthdot * dt;
        state.th = newth;
        state.thdot = newthdot;
        return {-costs, false};
    }

    static void observe(const State& state, float* observation) noexcept
    {
        observation[0] = static_cast<float>(std::cos(state.th));
        observation[1] = static_cast<float>(std::sin(state.th));
        observation[2] = static_cast<float>(state.thdot);
    }
};

} // namespace tevrin::envs
