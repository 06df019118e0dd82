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
//
// All but the keywords and the healthy test is Walker2d's too, in
// planar_walkers.hpp.
#pragma once

#include "envs/planar_walkers.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/simulation.hpp"

#include <limits>

namespace tevrin::envs {

struct Hopper : PlanarWalker<Hopper> {
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::integer, 4},
        {"forward_reward_weight", KeywordKind::number, 1.0},
        {"ctrl_cost_weight", KeywordKind::number, 1e-3},
        {"healthy_reward", KeywordKind::number, 1.0},
        {"terminate_when_unhealthy", KeywordKind::flag, 1},
        {"healthy_state_range", KeywordKind::range, -100.0, 100.0},
        {"healthy_z_range", KeywordKind::range, 0.7, std::numeric_limits<double>::infinity()},
        {"healthy_angle_range", KeywordKind::range, -0.2, 0.2},
        {"reset_noise_scale", KeywordKind::number, 5e-3},
        {"exclude_current_positions_from_observation", KeywordKind::counted_flag, 1},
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

    struct Options : WalkerOptions {
        HealthyRange healthy_state;
    };

    static Status configure(Options& options, const double* values)
    {
        options.healthy_state = {values[5], values[6]};
        // is_healthy: Python's all() of NumPy bools, a Python bool, so the
        // survive reward is a Python float.
        return configure_walker(options, values, 7, InfoType::python_float);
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
};

} // namespace tevrin::envs
