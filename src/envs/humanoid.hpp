// Humanoid-v5: a 3-D humanoid rewarded for moving its centre of mass
// forward while its torso stays within a height range, as Gymnasium's
// mujoco/humanoid_v5.py computes it.
//
//     mass_center = np.einsum("b,bj->j", body_mass, xipos) / body_mass.sum()
//     x_velocity = (mass_center[0] after - before) / dt   (y alike)
//     healthy = low < qpos[2] < high
//     reward = (forward_weight * x_velocity + healthy * healthy_reward)
//              - (ctrl_weight * np.sum(np.square(ctrl))
//                 + np.clip(contact_weight * np.sum(np.square(cfrc_ext)), lo, hi))
//     terminated = not healthy and terminate_when_unhealthy
//     observation = qpos[2:] (qpos whole when positions are kept), qvel, then
//                   cinert[1:], cvel[1:], qfrc_actuator[6:], cfrc_ext[1:] where included
//     reset: qpos, qvel = init + uniform(-noise, noise), positions drawn first
//
// The observation and reset are HumanoidStandup's too, in humanoids.hpp.
#pragma once

#include "envs/body_forces.hpp"
#include "envs/humanoids.hpp"
#include "envs/numpy_scalars.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/simulation.hpp"

#include <cstddef>
#include <limits>

namespace tevrin::envs {

struct Humanoid : HumanoidBody<Humanoid> {
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::integer, 5},
        {"forward_reward_weight", KeywordKind::number, 1.25},
        {"ctrl_cost_weight", KeywordKind::number, 0.1},
        {"contact_cost_weight", KeywordKind::number, 5e-7},
        {"contact_cost_range", KeywordKind::range, -std::numeric_limits<double>::infinity(), 10.0},
        {"healthy_reward", KeywordKind::number, 5.0},
        {"terminate_when_unhealthy", KeywordKind::flag, 1},
        {"healthy_z_range", KeywordKind::range, 1.0, 2.0},
        {"reset_noise_scale", KeywordKind::number, 1e-2},
        {"exclude_current_positions_from_observation", KeywordKind::counted_flag, 1},
        {"include_cinert_in_observation", KeywordKind::counted_flag, 1},
        {"include_cvel_in_observation", KeywordKind::counted_flag, 1},
        {"include_qfrc_actuator_in_observation", KeywordKind::counted_flag, 1},
        {"include_cfrc_ext_in_observation", KeywordKind::counted_flag, 1},
    };

    static constexpr mujoco::MujocoDescription description{
        .name = "Humanoid",
        .gymnasium_id = "Humanoid-v5",
        .xml_file = "humanoid.xml",
        .max_episode_steps = 1000,
        .has_reward_threshold = false,
        .reward_threshold = 0.0,
        .reward_type = RewardType::numpy_float64,
        .keywords = keywords,
    };

    struct Options : HumanoidOptions {
        double forward_reward_weight;
        double ctrl_cost_weight;
        double contact_cost_weight;
        double min_contact_cost;
        double max_contact_cost;
        double healthy_reward;
        bool terminate_when_unhealthy;
        double min_z;
        double max_z;
        // model.body_mass.sum(), pairwise.
        double total_mass;
    };

    static Status configure(Options& options, const double* values)
    {
        if (Status body = configure_body(options, values, 10); !body) {
            return body;
        }
        options.forward_reward_weight = values[1];
        options.ctrl_cost_weight = values[2];
        options.contact_cost_weight = values[3];
        options.min_contact_cost = values[4];
        options.max_contact_cost = values[5];
        options.healthy_reward = values[6];
        options.terminate_when_unhealthy = values[7] != 0.0;
        options.min_z = values[8];
        options.max_z = values[9];
        options.total_mass = numpy_sum(options.model->body_mass, options.model->nbody);
        options.add_info("x_position", 0, InfoType::numpy_float64, true);
        options.add_info("y_position", 0, InfoType::numpy_float64, true);
        add_tendon_info(options);
        options.add_info("distance_from_origin", 0, InfoType::numpy_float64, true);
        options.add_info("x_velocity", 0, InfoType::numpy_float64, false);
        options.add_info("y_velocity", 0, InfoType::numpy_float64, false);
        options.add_info("reward_survive", 0, InfoType::numpy_float64, false);
        options.add_info("reward_forward", 0, InfoType::numpy_float64, false);
        options.add_info("reward_ctrl", 0, InfoType::numpy_float64, false);
        options.add_info("reward_contact", 0, InfoType::numpy_float64, false);
        return ok;
    }

    // x_position, y_position, tendon_length, tendon_velocity,
    // distance_from_origin: the info a reset gives, which a step's begins
    // with; returns where the step's goes on.
    static double* write_position_info(const Options& options, const mjData* data, double* info) noexcept
    {
        info[0] = data->qpos[0];
        info[1] = data->qpos[1];
        double* rest = write_tendon_info(options, data, info + 2);
        rest[0] = planar_distance(data);
        return rest + 1;
    }

    // The einsum's x and y, over the bodies in turn from 0.0, unfused (as
    // NumPy's einsum loop was seen to add them), over the total mass: of the
    // lane's model, whose masses user code may have written (the batch's
    // own sum otherwise).
    static void mass_center(const Options& options, const State& state, double* center) noexcept
    {
        const mjModel* m = state.model;
        double x = 0.0;
        double y = 0.0;
        for (std::ptrdiff_t body = 0; body < m->nbody; ++body) {
            const double mass = m->body_mass[body];
            x = x + mass * state.data->xipos[3 * body];
            y = y + mass * state.data->xipos[3 * body + 1];
        }
        const double total = m == options.model.get() ? options.total_mass : numpy_sum(m->body_mass, m->nbody);
        center[0] = x / total;
        center[1] = y / total;
    }

    static Outcome step(State& state, BoxAction action, const Options& options, double* info) noexcept
    {
        double before[2];
        double after[2];
        mass_center(options, state, before);
        mujoco::do_simulation(options, state, action.values);
        mass_center(options, state, after);
        const double x_velocity = (after[0] - before[0]) / mujoco::lane_dt(options, state);
        const double y_velocity = (after[1] - before[1]) / mujoco::lane_dt(options, state);
        const double forward_reward = options.forward_reward_weight * x_velocity;
        const double z = state.data->qpos[2];
        const bool healthy = options.min_z < z && z < options.max_z;
        // np.bool_ * float: the weight times 1.0 or 0.0, a negative weight's zero included.
        const double healthy_reward = (healthy ? 1.0 : 0.0) * options.healthy_reward;
        const double rewards = forward_reward + healthy_reward;
        // data.ctrl, float64 whatever the action's type.
        const double ctrl_cost = options.ctrl_cost_weight *
                                 numpy_sum_of_squares<double, mujoco::max_coordinates>(state.data->ctrl, options.nu());
        const double contact_cost = numpy_clip(options.contact_cost_weight * force_square_sum(options, state.data),
                                               options.min_contact_cost, options.max_contact_cost);
        const double costs = ctrl_cost + contact_cost;
        double* rest = write_position_info(options, state.data, info);
        rest[0] = x_velocity;
        rest[1] = y_velocity;
        rest[2] = healthy_reward;
        rest[3] = forward_reward;
        rest[4] = -ctrl_cost;
        rest[5] = -contact_cost;
        return {rewards - costs, !healthy && options.terminate_when_unhealthy};
    }
};

} // namespace tevrin::envs
