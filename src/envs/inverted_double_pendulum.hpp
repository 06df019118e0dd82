// InvertedDoublePendulum-v5: two poles balanced on a cart, as Gymnasium's
// mujoco/inverted_double_pendulum_v5.py computes it.
//
//     x, _, y = site_xpos[0]               # the tip, after the step
//     terminated = y <= 1
//     reward = healthy_reward * int(not terminated)
//              - (0.01 * x ** 2 + (y - 2) ** 2) - (1e-3 * qvel[1] ** 2 + 5e-3 * qvel[2] ** 2)
//     observation = qpos[:1], sin(qpos[1:]), cos(qpos[1:]), clip(qvel, -10, 10), clip(qfrc_constraint, -10, 10)[:1]
//     reset: qpos = init_qpos + uniform(-noise, noise, nq); qvel = init_qvel + noise * standard_normal(nv)
#pragma once

#include "envs/numpy_scalars.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/simulation.hpp"

#include <cmath>
#include <string>

namespace tevrin::envs {

// Advances a MuJoCo lane and turns its first site's position and two joint velocities into a
// reward and an end test. configure() checks the model once, and step() and observe() then index
// the simulation's arrays without checking again, so a new read there needs its own check in
// configure(). The lane's mjData carries everything from reset() through step() to observe().
struct InvertedDoublePendulum : mujoco::Environment<InvertedDoublePendulum> {
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::integer, 5},
        {"healthy_reward", KeywordKind::number, 10.0},
        {"reset_noise_scale", KeywordKind::number, 0.1},
    };

    static constexpr mujoco::MujocoDescription description{
        .name = "InvertedDoublePendulum",
        .gymnasium_id = "InvertedDoublePendulum-v5",
        .xml_file = "inverted_double_pendulum.xml",
        .max_episode_steps = 1000,
        .has_reward_threshold = true,
        .reward_threshold = 9100.0,
        .reward_type = RewardType::numpy_float64,
        .keywords = keywords,
    };

    struct Options : mujoco::Model {
        double healthy_reward;
        double reset_noise_scale;
    };

    static Status configure(Options& options, const double* values)
    {
        // x, _, y = site_xpos[0] and v1, v2 = qvel[1:3], in every step.
        if (options.model->nsite < 1) {
            return mujoco::model_refused(options,
                                         "InvertedDoublePendulum reads site_xpos[0], and the model has no sites");
        }
        // Also covers observe(): qfrc_constraint holds one entry per velocity, and a MuJoCo model
        // has at least as many positions as velocities, so qpos[0] exists too.
        if (options.nv() < 3) {
            return mujoco::model_refused(options,
                                         "InvertedDoublePendulum unpacks qvel[1:3] into two velocities, and the "
                                         "model has " +
                                             std::to_string(options.nv()) + " velocities");
        }
        // values follows the order of keywords, so index 0 is frame_skip, which is not read here.
        options.healthy_reward = values[1];
        options.reset_noise_scale = values[2];
        // Must equal the count of doubles observe() writes. With 3 positions and 3 velocities: 1 +
        // 2 * 2 + 3 + 1 = 9.
        options.observation_size = 1 + 2 * (options.nq() - 1) + options.nv() + 1;
        // Registered in the order in which step() fills info[0] to info[2]; change both together.
        options.add_info("reward_survive", 0, InfoType::python_float, false);
        options.add_info("distance_penalty", 0, InfoType::numpy_float64, false);
        options.add_info("velocity_penalty", 0, InfoType::numpy_float64, false);
        return ok;
    }

    using State = mujoco::Lane;

    static void reset(State& state, engine::Draws& draws, const Options& options, double* /*info*/) noexcept
    {
        mujoco::reset_with_noise(options, state, draws, options.reset_noise_scale, mujoco::VelocityNoise::normal);
    }

    static Outcome step(State& state, BoxAction action, const Options& options, double* info) noexcept
    {
        mujoco::do_simulation(options, state, action.values);
        const double x = state.data->site_xpos[0];
        // site_xpos holds x, y, z for each site, so index 2 is the height of site 0, which the
        // reference calls y.
        const double y = state.data->site_xpos[2];
        // A height of exactly 1.0 ends the episode; a NaN height compares false and does not.
        const bool terminated = y <= 1.0;
        const double v1 = state.data->qvel[1];
        const double v2 = state.data->qvel[2];
        // Zero at x = 0 and height 2. For x = 0.1 and height 1.2 it is 0.0001 + 0.64 = 0.6401.
        const double distance_penalty = 0.01 * python_square(x) + python_square(y - 2.0);
        const double velocity_penalty = 1e-3 * python_square(v1) + 5e-3 * python_square(v2);
        // A Python float times int(not terminated): a negative healthy_reward
        // gives -0.0 once the episode ends, as Python's product does.
        const double alive_bonus = options.healthy_reward * (terminated ? 0.0 : 1.0);
        info[0] = alive_bonus;
        // The info holds the penalties negated, while the reward subtracts the positive values
        // from left to right; regrouping that sum could change its last bit.
        info[1] = -distance_penalty;
        info[2] = -velocity_penalty;
        return {alive_bonus - distance_penalty - velocity_penalty, terminated};
    }

    static void observe(const State& state, const Options& options, double* observation) noexcept
    {
        const mjData& data = *state.data;
        const int angles = options.nq() - 1;
        double* out = observation;
        *out++ = data.qpos[0];
        // All sines come before all cosines, not in pairs: with 3 positions, slots 1 and 2 hold
        // sines and slots 3 and 4 cosines.
        for (int i = 0; i < angles; ++i) {
            *out++ = std::sin(data.qpos[1 + i]);
        }
        for (int i = 0; i < angles; ++i) {
            *out++ = std::cos(data.qpos[1 + i]);
        }
        // Clipping touches the observation alone: a velocity of 12.5 is written as 10, while
        // step() squares the full value for its penalty.
        for (int i = 0; i < options.nv(); ++i) {
            *out++ = numpy_clip(data.qvel[i], -10.0, 10.0);
        }
        *out = numpy_clip(data.qfrc_constraint[0], -10.0, 10.0);
    }
};

} // namespace tevrin::envs
