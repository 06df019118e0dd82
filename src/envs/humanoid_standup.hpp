// HumanoidStandup-v5: the humanoid lying down, rewarded for raising its
// torso, as Gymnasium's mujoco/humanoidstandup_v5.py computes it.
//
//     uph_cost = (qpos[2] - 0) / model.opt.timestep
//     reward = uph_cost - ctrl_weight * np.square(ctrl).sum()
//              - np.clip(impact_weight * np.square(cfrc_ext).sum(), lo, hi) + 1
//     never terminates
//     observation = Humanoid's: qpos[2:] (or whole), qvel, then cinert[1:],
//                   cvel[1:], qfrc_actuator[6:], cfrc_ext[1:] where included
//     reset: qpos, qvel = init + uniform(-noise, noise), positions drawn first
//
// Gymnasium takes uph_cost_weight and keeps it, but its reward never reads
// it: so here too. The observation and reset are Humanoid's too, in
// humanoids.hpp.
#pragma once

#include "envs/body_forces.hpp"
#include "envs/humanoids.hpp"
#include "envs/numpy_scalars.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/simulation.hpp"

#include <limits>

namespace tevrin::envs {

struct HumanoidStandup : HumanoidBody<HumanoidStandup> {
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::integer, 5},
        {"uph_cost_weight", KeywordKind::number, 1.0},
        {"ctrl_cost_weight", KeywordKind::number, 0.1},
        {"impact_cost_weight", KeywordKind::number, 0.5e-6},
        {"impact_cost_range", KeywordKind::range, -std::numeric_limits<double>::infinity(), 10.0},
        {"reset_noise_scale", KeywordKind::number, 1e-2},
        {"exclude_current_positions_from_observation", KeywordKind::counted_flag, 1},
        {"include_cinert_in_observation", KeywordKind::counted_flag, 1},
        {"include_cvel_in_observation", KeywordKind::counted_flag, 1},
        {"include_qfrc_actuator_in_observation", KeywordKind::counted_flag, 1},
        {"include_cfrc_ext_in_observation", KeywordKind::counted_flag, 1},
    };

    static constexpr mujoco::MujocoDescription description{
        .name = "HumanoidStandup",
        .gymnasium_id = "HumanoidStandup-v5",
        .xml_file = "humanoidstandup.xml",
        .max_episode_steps = 1000,
        .has_reward_threshold = false,
        .reward_threshold = 0.0,
        .reward_type = RewardType::numpy_float64,
        .keywords = keywords,
    };

    struct Options : HumanoidOptions {
        double ctrl_cost_weight;
        double impact_cost_weight;
        double min_impact_cost;
        double max_impact_cost;
    };

    static Status configure(Options& options, const double* values)
    {
        if (Status body = configure_body(options, values, 6); !body) {
            return body;
        }
        options.ctrl_cost_weight = values[2];
        options.impact_cost_weight = values[3];
        options.min_impact_cost = values[4];
        options.max_impact_cost = values[5];
        options.add_info("x_position", 0, InfoType::numpy_float64, true);
        options.add_info("y_position", 0, InfoType::numpy_float64, true);
        options.add_info("z_distance_from_origin", 0, InfoType::numpy_float64, true);
        add_tendon_info(options);
        options.add_info("reward_linup", 0, InfoType::numpy_float64, false);
        options.add_info("reward_quadctrl", 0, InfoType::numpy_float64, false);
        options.add_info("reward_impact", 0, InfoType::numpy_float64, false);
        return ok;
    }

    // x_position, y_position, z_distance_from_origin, tendon_length,
    // tendon_velocity: the info a reset gives, which a step's begins with;
    // returns where the step's goes on.
    static double* write_position_info(const Options& options, const mjData* data, double* info) noexcept
    {
        info[0] = data->qpos[0];
        info[1] = data->qpos[1];
        info[2] = data->qpos[2] - options.init_qpos[2];
        return write_tendon_info(options, data, info + 3);
    }

    static Outcome step(State& state, BoxAction action, const Options& options, double* info) noexcept
    {
        mujoco::do_simulation(options, state, action.values);
        const double uph_cost = (state.data->qpos[2] - 0.0) / state.model->opt.timestep;
        // data.ctrl, float64 whatever the action's type.
        const double ctrl_cost = options.ctrl_cost_weight *
                                 numpy_sum_of_squares<double, mujoco::max_coordinates>(state.data->ctrl, options.nu());
        const double impact_cost = numpy_clip(options.impact_cost_weight * force_square_sum(options, state.data),
                                              options.min_impact_cost, options.max_impact_cost);
        double* rest = write_position_info(options, state.data, info);
        rest[0] = uph_cost;
        rest[1] = -ctrl_cost;
        rest[2] = -impact_cost;
        return {uph_cost - ctrl_cost - impact_cost + 1.0, false};
    }
};

} // namespace tevrin::envs
