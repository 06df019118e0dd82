// Walker2d-v5: a planar two-legged walker rewarded for walking forward while it
// stays healthy, as Gymnasium's mujoco/walker2d_v5.py computes it.
//
//     x_velocity = (qpos[0] after - qpos[0] before) / dt
//     healthy = z, angle = qpos[1:3], each strictly within its range
//     reward = (forward_reward_weight * x_velocity + healthy * healthy_reward)
//              - ctrl_cost_weight * np.sum(np.square(action))
//     terminated = not healthy and terminate_when_unhealthy
//     observation = qpos[1:] (qpos whole when positions are kept), np.clip(qvel, -10, 10)
//     reset: qpos = init_qpos + uniform(-noise, noise, nq); qvel = init_qvel + uniform(-noise, noise, nv)
//
// All but the keywords and the healthy test is Hopper's too, in
// planar_walkers.hpp.
#pragma once

#include "envs/planar_walkers.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/simulation.hpp"

namespace tevrin::envs {

struct Walker2d : PlanarWalker<Walker2d> {
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::integer, 4},
        {"forward_reward_weight", KeywordKind::number, 1.0},
        {"ctrl_cost_weight", KeywordKind::number, 1e-3},
        {"healthy_reward", KeywordKind::number, 1.0},
        {"terminate_when_unhealthy", KeywordKind::flag, 1},
        {"healthy_z_range", KeywordKind::range, 0.8, 2.0},
        {"healthy_angle_range", KeywordKind::range, -1.0, 1.0},
        {"reset_noise_scale", KeywordKind::number, 5e-3},
        {"exclude_current_positions_from_observation", KeywordKind::counted_flag, 1},
    };

    static constexpr mujoco::MujocoDescription description{
        .name = "Walker2d",
        .gymnasium_id = "Walker2d-v5",
        .xml_file = "walker2d_v5.xml",
        .max_episode_steps = 1000,
        .has_reward_threshold = false,
        .reward_threshold = 0.0,
        .reward_type = RewardType::numpy_float64,
        .keywords = keywords,
    };

    struct Options : WalkerOptions {};

    static Status configure(Options& options, const double* values)
    {
        // healthy_z and healthy_angle: NumPy bools (z and angle are
        // numpy.float64), so the survive reward is a numpy.float64.
        return configure_walker(options, values, 5, InfoType::numpy_float64);
    }

    [[nodiscard]] static bool is_healthy(const State& state, const Options& options) noexcept
    {
        return within(state.data->qpos[1], options.healthy_z) && within(state.data->qpos[2], options.healthy_angle);
    }
};

} // namespace tevrin::envs
