// Swimmer-v5: a three-link swimmer in a viscous fluid rewarded for swimming
// forward, as Gymnasium's mujoco/swimmer_v5.py computes it.
//
//     x_velocity, y_velocity = (qpos[0:2] after - qpos[0:2] before) / dt
//     reward = forward_reward_weight * x_velocity - ctrl_cost_weight * np.sum(np.square(action))
//     observation = qpos[2:] (qpos whole when positions are kept), qvel
//     reset: qpos = init_qpos + uniform(-noise, noise, nq); qvel = init_qvel + uniform(-noise, noise, nv)
#pragma once

#include "envs/numpy_norm.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/observations.hpp"
#include "mujoco/simulation.hpp"

#include <cmath>
#include <string>

namespace tevrin::envs {

// Rewards speed along x, less a charge for the action's size. configure() comes first and settles
// the weights, the observation length and seven info slots; the other methods rely on its check
// that two positions exist. reset() fills the first three slots, and step() fills all seven,
// taking velocities from positions read on either side of the simulation. observe() reads the lane
// without changing it, and no step reports termination.
struct Swimmer : mujoco::Environment<Swimmer> {
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::integer, 4},
        {"forward_reward_weight", KeywordKind::number, 1.0},
        {"ctrl_cost_weight", KeywordKind::number, 1e-4},
        {"reset_noise_scale", KeywordKind::number, 0.1},
        {"exclude_current_positions_from_observation", KeywordKind::counted_flag, 1},
    };

    static constexpr mujoco::MujocoDescription description{
        .name = "Swimmer",
        .gymnasium_id = "Swimmer-v5",
        .xml_file = "swimmer.xml",
        .max_episode_steps = 1000,
        .has_reward_threshold = true,
        .reward_threshold = 360.0,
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
        // x_velocity, y_velocity = (qpos[0:2] after - before) / dt.
        if (options.nq() < 2) {
            return mujoco::model_refused(options, "Swimmer unpacks qpos[0:2] into x and y, and the model has " +
                                                      std::to_string(options.nq()) + " positions");
        }
        options.forward_reward_weight = values[1];
        options.ctrl_cost_weight = values[2];
        options.reset_noise_scale = values[3];
        // This count sizes the row on the next line and is passed again by observe(); if the two
        // used different counts, the values written would not match the declared length.
        options.skipped_positions = mujoco::skipped_positions(values[4], 2);
        options.observation_size = mujoco::positions_and_velocities_size(options, options.skipped_positions);
        // Slots follow the order of these calls, 0 to 6. The last argument is true for the three
        // that reset() also writes and false for the four that only step() writes.
        options.add_info("x_position", 0, InfoType::numpy_float64, true);
        options.add_info("y_position", 0, InfoType::numpy_float64, true);
        options.add_info("distance_from_origin", 0, InfoType::numpy_float64, true);
        options.add_info("x_velocity", 0, InfoType::numpy_float64, false);
        options.add_info("y_velocity", 0, InfoType::numpy_float64, false);
        options.add_info("reward_forward", 0, InfoType::numpy_float64, false);
        options.add_info("reward_ctrl", 0, InfoType::action_float, false);
        return ok;
    }

    using State = mujoco::Lane;

    static void reset(State& state, engine::Draws& draws, const Options& options, double* info) noexcept
    {
        mujoco::reset_with_noise(options, state, draws, options.reset_noise_scale, mujoco::VelocityNoise::uniform);
        info[0] = state.data->qpos[0];
        info[1] = state.data->qpos[1];
        // Distance from the coordinate origin, not from where the episode began: (3, 4) gives 5.
        info[2] = numpy_norm<2>(state.data->qpos);
    }

    static Outcome step(State& state, BoxAction action, const Options& options, double* info) noexcept
    {
        // Copied by value because the simulation updates qpos in place; a kept pointer would see
        // the new position and make both velocities zero.
        const double before[2] = {state.data->qpos[0], state.data->qpos[1]};
        mujoco::do_simulation(options, state, action.values);
        const double after[2] = {state.data->qpos[0], state.data->qpos[1]};
        const double x_velocity = (after[0] - before[0]) / mujoco::lane_dt(options, state);
        // Reported in the info but left out of the reward, so sideways drift is neither paid nor
        // charged.
        const double y_velocity = (after[1] - before[1]) / mujoco::lane_dt(options, state);
        const double forward_reward = options.forward_reward_weight * x_velocity;
        // The weight is already included. An action of (1, -1) at weight 1e-4 costs 2e-4, so a
        // forward reward of 0.5 becomes 0.4998, while the info carries -2e-4.
        const double ctrl_cost = mujoco::control_cost(options, action, options.ctrl_cost_weight);
        info[0] = after[0];
        info[1] = after[1];
        info[2] = numpy_norm<2>(after);
        info[3] = x_velocity;
        info[4] = y_velocity;
        info[5] = forward_reward;
        info[6] = -ctrl_cost;
        return {forward_reward - ctrl_cost, false};
    }

    static void observe(const State& state, const Options& options, double* observation) noexcept
    {
        mujoco::observe_positions_and_velocities(options, state.data, options.skipped_positions, observation);
    }
};

} // namespace tevrin::envs
