// MountainCarContinuous-v0: the mountain car with a continuous push, as
// Gymnasium's classic_control/continuous_mountain_car.py computes it, with
// NumPy 2's scalar types: the state is float32 from the first step on, so
// the step computes in float32 wherever the reference's NumPy scalars do
// (numpy_scalars.hpp), and in double right after a reset, whose state is
// float64.
//
//     force = min(max(action[0], -1.0), 1.0)
//     velocity += force * 0.0015 - 0.0025 * math.cos(3 * position)
//     ...clamps of velocity and position...
//     reward = (100.0 if terminated else 0) - math.pow(action[0], 2) * 0.1
//     state = np.array([position, velocity], dtype=np.float32)
#pragma once

#include "envs/environment.hpp"
#include "envs/numpy_scalars.hpp"

#include <cmath>
#include <cstddef>

namespace tevrin::envs {

struct MountainCarContinuous {
    static constexpr double min_action = -1.0;
    static constexpr double max_action = 1.0;
    static constexpr double min_position = -1.2;
    static constexpr double max_position = 0.6;
    static constexpr double max_speed = 0.07;
    static constexpr double goal_position = 0.45;
    static constexpr double power = 0.0015;

    static constexpr Keyword keywords[] = {{"goal_velocity", KeywordKind::number, 0.0}};

    static constexpr EnvDescription description{
        .name = "MountainCarContinuous",
        .gymnasium_id = "MountainCarContinuous-v0",
        .observation_size = 2,
        .observation_low = {static_cast<float>(min_position), static_cast<float>(-max_speed)},
        .observation_high = {static_cast<float>(max_position), static_cast<float>(max_speed)},
        .discrete = false,
        .action_count = 0,
        .action_size = 1,
        .action_low = static_cast<float>(min_action),
        .action_high = static_cast<float>(max_action),
        .max_episode_steps = 999,
        .has_reward_threshold = true,
        .reward_threshold = 90.0,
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
        // True from a reset to the first step: the state is float64 then.
        bool float64_state;
    };

    // The flag a bool; past the first step the state is a float32 array, so
    // both values are float32 ones.
    static StateRefusal refused_state(const unsigned char* state, const Options& /*options*/) noexcept
    {
        const auto flag = state_field<unsigned char>(state, offsetof(State, float64_state));
        if (flag > 1) {
            return {"float64_state", "a bool, 0 or 1"};
        }
        if (flag == 0) {
            if (!is_float32_value(state_field<double>(state, offsetof(State, position)))) {
                return {"position", "a float32 value once the car has stepped"};
            }
            if (!is_float32_value(state_field<double>(state, offsetof(State, velocity)))) {
                return {"velocity", "a float32 value once the car has stepped"};
            }
        }
        return {};
    }

    template <class Draws>
    static void reset(State& state, Draws& draws, const ResetParameters& bounds) noexcept
    {
        state.position = draws.uniform(bounds.first, bounds.second - bounds.first);
        state.velocity = 0.0;
        state.float64_state = true;
    }

    static Outcome step(State& state, BoxAction action, const Options& options) noexcept
    {
        using S = Scalar;
        const S pushed = action.precision == ActionPrecision::float32   ? S::float32(action.values[0])
                         : action.precision == ActionPrecision::float16 ? S::float16(action.values[0])
                                                                        : S::float64(action.values[0]);
        S position = state.float64_state ? S::float64(state.position) : S::float32(state.position);
        S velocity = state.float64_state ? S::float64(state.velocity) : S::float32(state.velocity);

        S force = S::python(min_action) > pushed ? S::python(min_action) : pushed;
        force = S::python(max_action) < force ? S::python(max_action) : force;
        const S turned = S::python(3) * position;
        velocity = velocity + (force * S::python(power) - S::python(0.0025 * std::cos(turned.value)));
        if (velocity > S::python(max_speed)) {
            velocity = S::python(max_speed);
        }
        if (velocity < S::python(-max_speed)) {
            velocity = S::python(-max_speed);
        }
        position = position + velocity;
        if (position > S::python(max_position)) {
            position = S::python(max_position);
        }
        if (position < S::python(min_position)) {
            position = S::python(min_position);
        }
        if (position == S::python(min_position) && velocity < S::python(0)) {
            velocity = S::python(0);
        }
        const bool terminated = position >= S::python(goal_position) && velocity >= S::python(options.goal_velocity);
        double reward = terminated ? 100.0 : 0.0;
        reward -= python_square(pushed.value) * 0.1;

        state.position = float32_rounded(position.value);
        state.velocity = float32_rounded(velocity.value);
        state.float64_state = false;
        return {reward, terminated};
    }

    static void observe(const State& state, float* observation) noexcept
    {
        observation[0] = static_cast<float>(state.position);
        observation[1] = static_cast<float>(state.velocity);
    }
};

} // namespace tevrin::envs
