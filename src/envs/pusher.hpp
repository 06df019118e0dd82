// Pusher-v5: a seven-jointed arm pushing a cylinder to a goal, as
// Gymnasium's mujoco/pusher_v5.py computes it.
//
//     vec_1 = get_body_com("object") - get_body_com("tips_arm")   # xpos, after the step
//     vec_2 = get_body_com("object") - get_body_com("goal")
//     reward_near = -np.linalg.norm(vec_1) * reward_near_weight
//     reward_dist = -np.linalg.norm(vec_2) * reward_dist_weight
//     reward_ctrl = -np.square(action).sum() * reward_control_weight
//     reward = reward_dist + reward_ctrl + reward_near
//     observation = qpos[:7], qvel[:7], com("tips_arm"), com("object"), com("goal")
//     reset: qpos = init_qpos (no noise)
//            cylinder = [uniform(-0.3, 0), uniform(-0.2, 0.2)] until norm(cylinder - [0, 0]) > 0.17
//            qpos[-4:-2] = cylinder; qpos[-2:] = [0, 0]
//            qvel = init_qvel + uniform(-0.005, 0.005, nv); qvel[-4:] = 0
#pragma once

#include "binding/errors.hpp"
#include "envs/numpy_norm.hpp"
#include "envs/numpy_scalars.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/observations.hpp"
#include "mujoco/simulation.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace tevrin::envs {

struct Pusher : mujoco::Environment<Pusher> {
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::integer, 5},
        {"reward_near_weight", KeywordKind::number, 0.5},
        {"reward_dist_weight", KeywordKind::number, 1.0},
        {"reward_control_weight", KeywordKind::number, 0.1},
    };

    static constexpr mujoco::MujocoDescription description{
        .name = "Pusher",
        .gymnasium_id = "Pusher-v5",
        .xml_file = "pusher_v5.xml",
        .max_episode_steps = 100,
        .has_reward_threshold = true,
        .reward_threshold = 0.0,
        .reward_type = RewardType::numpy_float64,
        .keywords = keywords,
    };

    // The arm's joints, which the observation shows (qpos.flatten()[:7],
    // qvel.flatten()[:7]: fewer where the model has fewer): the rest of qpos
    // is the cylinder's and the goal's.
    static constexpr int arm_joints = 7;

    struct Options : mujoco::Model {
        double reward_near_weight;
        double reward_dist_weight;
        double reward_control_weight;
        int tips_arm;
        int object;
        int goal;
        int arm_positions;
        int arm_velocities;
    };

    static Status configure(Options& options, const double* values)
    {
        // qpos[-4:-2] = cylinder, two values, at every reset (before the
        // observation looks up its bodies).
        if (options.nq() < 4) {
            return mujoco::model_refused(options, "Pusher sets qpos[-4:-2] to the cylinder's two coordinates, and the "
                                                  "model has " +
                                                      std::to_string(options.nq()) + " positions");
        }
        options.reward_near_weight = values[1];
        options.reward_dist_weight = values[2];
        options.reward_control_weight = values[3];
        options.tips_arm = options.body("tips_arm");
        options.object = options.body("object");
        options.goal = options.body("goal");
        const char* missing = options.tips_arm < 0 ? "tips_arm"
                              : options.object < 0 ? "object"
                              : options.goal < 0   ? "goal"
                                                   : nullptr;
        if (missing != nullptr) {
            return make_error(PyExc_KeyError, std::string("Invalid name '") + missing + "'.");
        }
        options.arm_positions = std::min(options.nq(), arm_joints);
        options.arm_velocities = std::min(options.nv(), arm_joints);
        options.observation_size = options.arm_positions + options.arm_velocities + 3 * 3;
        options.add_info("reward_dist", 0, InfoType::numpy_float64, false);
        options.add_info("reward_ctrl", 0, InfoType::action_float, false);
        options.add_info("reward_near", 0, InfoType::numpy_float64, false);
        return ok;
    }

    using State = mujoco::Lane;

    static void reset(State& state, engine::Draws& draws, const Options& options, double* /*info*/) noexcept
    {
        mujoco::reset_data(options, state);
        double qpos[mujoco::max_coordinates];
        double qvel[mujoco::max_coordinates];
        std::memcpy(qpos, options.init_qpos.data(), sizeof(double) * options.init_qpos.size());
        // The goal is the integer array [0, 0]: subtracting it leaves each
        // coordinate as it is.
        double cylinder[2];
        do {
            cylinder[0] = draws.uniform(-0.3, 0.3);
            cylinder[1] = draws.uniform(-0.2, 0.4);
        } while (!(numpy_norm<2>(cylinder) > 0.17));
        const int nq = options.nq();
        qpos[nq - 4] = cylinder[0];
        qpos[nq - 3] = cylinder[1];
        qpos[nq - 2] = 0.0;
        qpos[nq - 1] = 0.0;
        mujoco::uniform_noise(draws, options.init_qvel, 0.005, qvel);
        for (int i = std::max(options.nv() - 4, 0); i < options.nv(); ++i) {
            qvel[i] = 0.0;
        }
        mujoco::set_state(options, state, qpos, qvel);
    }

    static Outcome step(State& state, BoxAction action, const Options& options, double* info) noexcept
    {
        mujoco::do_simulation(options, state, action.values);
        const double* object = com(state, options.object);
        const double* tips_arm = com(state, options.tips_arm);
        const double* goal = com(state, options.goal);
        double object_to_tips[3];
        double object_to_goal[3];
        for (int i = 0; i < 3; ++i) {
            object_to_tips[i] = object[i] - tips_arm[i];
            object_to_goal[i] = object[i] - goal[i];
        }
        const double reward_near = -numpy_norm<3>(object_to_tips) * options.reward_near_weight;
        const double reward_dist = -numpy_norm<3>(object_to_goal) * options.reward_dist_weight;
        // -np.square(action).sum() * weight: the negation is exact, so it
        // may come last.
        const double reward_ctrl = -mujoco::control_cost(options, action, options.reward_control_weight);
        info[0] = reward_dist;
        info[1] = reward_ctrl;
        info[2] = reward_near;
        return {reward_dist + reward_ctrl + reward_near, false};
    }

    static void observe(const State& state, const Options& options, double* observation) noexcept
    {
        const mjData& data = *state.data;
        const auto positions = static_cast<std::size_t>(options.arm_positions);
        const auto velocities = static_cast<std::size_t>(options.arm_velocities);
        std::memcpy(observation, data.qpos, sizeof(double) * positions);
        observation += positions;
        std::memcpy(observation, data.qvel, sizeof(double) * velocities);
        observation += velocities;
        std::memcpy(observation, com(state, options.tips_arm), sizeof(double) * 3);
        std::memcpy(observation + 3, com(state, options.object), sizeof(double) * 3);
        std::memcpy(observation + 6, com(state, options.goal), sizeof(double) * 3);
    }

    // get_body_com: the body's xpos as the step leaves it, from the positions
    // before the last mj_step integrated them.
    static const double* com(const State& state, int body) noexcept
    {
        // xpos holds three consecutive doubles per body, so body 4 starts at element 12. The
        // result points into live simulation data, not a copy, and its contents change when the
        // simulation advances.
        return state.data->xpos + std::ptrdiff_t{3} * body;
    }
};

} // namespace tevrin::envs
