// Hopper-v5: a planar one-legged hopper rewarded for hopping forward while it
// stays healthy, as Gymnasium's mujoco/hopper_v5.py computes it.
//
//     x_velocity = (qpos[0] after - qpos[0] before) / dt
//     healthy = all(low < state_vector()[2:] < high) and z, angle = qpos[1:3] within their ranges
//     reward = (forward_reward_weight * x_velocity + healthy * healthy_reward)
//              - ctrl_cost_weight * np.sum(np.square(action))
//     terminated = not healthy and terminate_when_unhealthy
//     observation = qpos[1:] (qpos whole when positions are kept), np.clip(qvel, -10, 10)
//     reset: qpos = init_qpos + uniform(-noise, noise, nq); qvel = init_qvel + uniform(-noise, noise, nv)
#pragma once

#include "mujoco/mujoco_environment.hpp"
#include "mujoco/observations.hpp"
#include "mujoco/simulation.hpp"

#include <limits>

namespace tevrin::envs {

struct Hopper : mujoco::Environment<Hopper> {
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::number, 4},
        {"forward_reward_weight", KeywordKind::number, 1.0},
        {"ctrl_cost_weight", KeywordKind::number, 1e-3},
        {"healthy_reward", KeywordKind::number, 1.0},
        {"terminate_when_unhealthy", KeywordKind::flag, 1},
        {"healthy_state_range", KeywordKind::range, -100.0, 100.0},
        {"healthy_z_range", KeywordKind::range, 0.7, std::numeric_limits<double>::infinity()},
        {"healthy_angle_range", KeywordKind::range, -0.2, 0.2},
        {"reset_noise_scale", KeywordKind::number, 5e-3},
        {"exclude_current_positions_from_observation", KeywordKind::flag, 1},
    };

    static constexpr mujoco::MujocoDescription description{
        .name = "Hopper",
        .gymnasium_id = "Hopper-v5",
        .xml_file = "hopper.xml",
        .max_episode_steps = 1000,
        .has_reward_threshold = true,
        .reward_threshold = 3800.0,
        .reward_type = RewardType::numpy_float64,
        .keywords = keywords,
    };

    struct Range {
        double low;
        double high;
    };

    struct Options : mujoco::Model {
        double forward_reward_weight;
        double ctrl_cost_weight;
        double healthy_reward;
        bool terminate_when_unhealthy;
        Range healthy_state;
        Range healthy_z;
        Range healthy_angle;
        double reset_noise_scale;
        int skipped_positions;
    };

    static Status configure(Options& options, const double* values)
    {
        options.forward_reward_weight = values[1];
        options.ctrl_cost_weight = values[2];
        options.healthy_reward = values[3];
        options.terminate_when_unhealthy = values[4] != 0.0;
        options.healthy_state = {values[5], values[6]};
        options.healthy_z = {values[7], values[8]};
        options.healthy_angle = {values[9], values[10]};
        options.reset_noise_scale = values[11];
        options.skipped_positions = mujoco::skipped_positions(values[12], 1);
        options.observation_size = mujoco::positions_and_velocities_size(options, options.skipped_positions);
        options.add_info("x_position", 0, InfoType::numpy_float64, true);
        options.add_info("z_distance_from_origin", 0, InfoType::numpy_float64, true);
        options.add_info("x_velocity", 0, InfoType::numpy_float64, false);
        options.add_info("reward_forward", 0, InfoType::numpy_float64, false);
        options.add_info("reward_ctrl", 0, InfoType::action_float, false);
        options.add_info("reward_survive", 0, InfoType::python_float, false);
        return ok;
    }

    using State = mujoco::Lane;

    static void reset(State& state, engine::Draws& draws, const Options& options, double* info) noexcept
    {
        mujoco::reset_with_noise(options, state, draws, options.reset_noise_scale, mujoco::VelocityNoise::uniform);
        info[0] = state.data->qpos[0];
        info[1] = state.data->qpos[1] - options.init_qpos[1];
    }

    // Strict comparisons, as the reference writes them: a NaN anywhere is
    // unhealthy.
    [[nodiscard]] static bool within(double value, Range range) noexcept
    {
        return range.low < value && value < range.high;
    }

    [[nodiscard]] static bool is_healthy(const State& state, const Options& options) noexcept
    {
        const mjData& data = *state.data;
        // state_vector()[2:]: the positions after the first two, then every
        // velocity, unclipped.
        for (int i = 2; i < options.nq(); ++i) {
            if (!within(data.qpos[i], options.healthy_state)) {
                return false;
            }
        }
        for (int i = 0; i < options.nv(); ++i) {
            if (!within(data.qvel[i], options.healthy_state)) {
                return false;
            }
        }
        return within(data.qpos[1], options.healthy_z) && within(data.qpos[2], options.healthy_angle);
    }

    static Outcome step(State& state, BoxAction action, const Options& options, double* info) noexcept
    {
        const double x_before = state.data->qpos[0];
        mujoco::do_simulation(options, state, action.values);
        const double x_after = state.data->qpos[0];
        const double x_velocity = (x_after - x_before) / options.dt;
        const double forward_reward = options.forward_reward_weight * x_velocity;
        const bool healthy = is_healthy(state, options);
        // bool * float in Python: the bool as 0.0 or 1.0, so that an unhealthy
        // step of a negative or infinite weight gives -0.0 or NaN as the
        // reference does.
        const double healthy_reward = (healthy ? 1.0 : 0.0) * options.healthy_reward;
        const double ctrl_cost = mujoco::control_cost(options, action, options.ctrl_cost_weight);
        info[0] = x_after;
        info[1] = state.data->qpos[1] - options.init_qpos[1];
        info[2] = x_velocity;
        info[3] = forward_reward;
        info[4] = -ctrl_cost;
        info[5] = healthy_reward;
        return {(forward_reward + healthy_reward) - ctrl_cost, !healthy && options.terminate_when_unhealthy};
    }

    static void observe(const State& state, const Options& options, double* observation) noexcept
    {
        mujoco::observe_positions_and_velocities(options, state.data, options.skipped_positions, observation,
                                                 mujoco::Velocities::clipped_to_ten);
    }
};

} // namespace tevrin::envs
