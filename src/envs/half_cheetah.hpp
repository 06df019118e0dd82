// HalfCheetah-v5: a planar cheetah rewarded for running forward, as
// Gymnasium's mujoco/half_cheetah_v5.py computes it.
//
//     x_velocity = (qpos[0] after - qpos[0] before) / dt
//     reward = forward_reward_weight * x_velocity - ctrl_cost_weight * np.sum(np.square(action))
//     observation = qpos[1:] (qpos whole when positions are kept), qvel
//     reset: qpos = init_qpos + uniform(-noise, noise, nq); qvel = init_qvel + noise * standard_normal(nv)
#pragma once

#include "mujoco/mujoco_environment.hpp"
#include "mujoco/observations.hpp"
#include "mujoco/simulation.hpp"

namespace tevrin::envs {

// configure turns the keyword values into Options, which reset, step and observe then only read;
// what changes during an episode lives in the lane's State. The order in which configure adds the
// infos fixes the slots, 0 to 3, that reset and step write by number.
struct HalfCheetah : mujoco::Environment<HalfCheetah> {
    // configure reads these by position, so the order matters. No entry is a range, which would
    // take two values, so entry 4, the exclude flag, is values[4].
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::integer, 5},
        {"forward_reward_weight", KeywordKind::number, 1.0},
        {"ctrl_cost_weight", KeywordKind::number, 0.1},
        {"reset_noise_scale", KeywordKind::number, 0.1},
        {"exclude_current_positions_from_observation", KeywordKind::counted_flag, 1},
    };

    static constexpr mujoco::MujocoDescription description{
        .name = "HalfCheetah",
        .gymnasium_id = "HalfCheetah-v5",
        .xml_file = "half_cheetah.xml",
        .max_episode_steps = 1000,
        .has_reward_threshold = true,
        .reward_threshold = 4800.0,
        .reward_type = RewardType::numpy_float64,
        .keywords = keywords,
    };

    struct Options : mujoco::Model {
        double forward_reward_weight;
        double ctrl_cost_weight;
        double reset_noise_scale;
        int skipped_positions;
    };

    static Status configure(Options& options, const double* values)
    {
        // qpos[0], the x of every step and reset info.
        if (options.nq() < 1) {
            return mujoco::model_refused(options, "HalfCheetah reads qpos[0], and the model has no positions");
        }
        options.forward_reward_weight = values[1];
        options.ctrl_cost_weight = values[2];
        options.reset_noise_scale = values[3];
        options.skipped_positions = mujoco::skipped_positions(values[4], 1);
        // Needs skipped_positions set just above; observe passes the same count, so the size and
        // what is written agree.
        options.observation_size = mujoco::positions_and_velocities_size(options, options.skipped_positions);
        // The last argument marks what a reset gives too: true here alone, as reset writes only
        // info[0].
        options.add_info("x_position", 0, InfoType::numpy_float64, true);
        options.add_info("x_velocity", 0, InfoType::numpy_float64, false);
        options.add_info("reward_forward", 0, InfoType::numpy_float64, false);
        options.add_info("reward_ctrl", 0, InfoType::action_float, false);
        return ok;
    }

    using State = mujoco::Lane;

    static void reset(State& state, engine::Draws& draws, const Options& options, double* info) noexcept
    {
        mujoco::reset_with_noise(options, state, draws, options.reset_noise_scale, mujoco::VelocityNoise::normal);
        // Read after the noise is applied, so it is the episode's actual starting x.
        info[0] = state.data->qpos[0];
    }

    static Outcome step(State& state, BoxAction action, const Options& options, double* info) noexcept
    {
        // Copied before the simulation, which moves qpos in place.
        const double x_before = state.data->qpos[0];
        mujoco::do_simulation(options, state, action.values);
        const double x_after = state.data->qpos[0];
        // From x 0.10 to 0.15 with a dt of 0.05, the velocity is 1.0; at the default weights and a
        // sum of squared actions of 2.0, the reward is 1.0 - 0.2 = 0.8.
        const double x_velocity = (x_after - x_before) / mujoco::lane_dt(options, state);
        const double forward_reward = options.forward_reward_weight * x_velocity;
        const double ctrl_cost = mujoco::control_cost(options, action, options.ctrl_cost_weight);
        info[0] = x_after;
        info[1] = x_velocity;
        info[2] = forward_reward;
        // Negated, so that reward_forward and reward_ctrl add up to the reward.
        info[3] = -ctrl_cost;
        // No state ends the episode here, so the second member is constant.
        return {forward_reward - ctrl_cost, false};
    }

    static void observe(const State& state, const Options& options, double* observation) noexcept
    {
        mujoco::observe_positions_and_velocities(options, state.data, options.skipped_positions, observation);
    }
};

} // namespace tevrin::envs
