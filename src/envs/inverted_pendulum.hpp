// InvertedPendulum-v5: a pole on a cart, rewarded for every step it stays
// upright, as Gymnasium's mujoco/inverted_pendulum_v5.py computes it.
//
//     observation = qpos, qvel
//     terminated = not np.isfinite(observation).all() or np.abs(observation[1]) > 0.2
//     reward = int(not terminated)
//     reset: qpos = init_qpos + uniform(-noise, noise, nq); qvel = init_qvel + uniform(-noise, noise, nv)
#pragma once

#include "mujoco/mujoco_environment.hpp"
#include "mujoco/simulation.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace tevrin::envs {

struct InvertedPendulum : mujoco::Environment<InvertedPendulum> {
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::integer, 2},
        {"reset_noise_scale", KeywordKind::number, 0.01},
    };

    static constexpr mujoco::MujocoDescription description{
        .name = "InvertedPendulum",
        .gymnasium_id = "InvertedPendulum-v5",
        .xml_file = "inverted_pendulum.xml",
        .max_episode_steps = 1000,
        .has_reward_threshold = true,
        .reward_threshold = 950.0,
        .reward_type = RewardType::python_int,
        .keywords = keywords,
    };

    struct Options : mujoco::Model {
        double reset_noise_scale;
    };

    static Status configure(Options& options, const double* values)
    {
        // observation[1] of qpos and qvel, in every step's test.
        if (options.nq() + options.nv() < 2) {
            return mujoco::model_refused(options, "InvertedPendulum reads the second value of qpos and qvel, and the "
                                                  "model has " +
                                                      std::to_string(options.nq() + options.nv()));
        }
        options.reset_noise_scale = values[1];
        options.observation_size = options.nq() + options.nv();
        // The reset gives no info: reset_model's MujocoEnv default, {}.
        options.add_info("reward_survive", 0, InfoType::python_int, false);
        return ok;
    }

    using State = mujoco::Lane;

    static void reset(State& state, engine::Draws& draws, const Options& options, double* /*info*/) noexcept
    {
        mujoco::reset_with_noise(options, state, draws, options.reset_noise_scale, mujoco::VelocityNoise::uniform);
    }

    // The reference tests the observation: every value of qpos and qvel, and
    // its second value, the pole's angle in Gymnasium's model (a velocity
    // under a model of one position).
    [[nodiscard]] static bool ended(const State& state, const Options& options) noexcept
    {
        const mjData& data = *state.data;
        for (int i = 0; i < options.nq(); ++i) {
            if (!std::isfinite(data.qpos[i])) {
                return true;
            }
        }
        for (int i = 0; i < options.nv(); ++i) {
            if (!std::isfinite(data.qvel[i])) {
                return true;
            }
        }
        const double angle = options.nq() > 1 ? data.qpos[1] : data.qvel[0];
        return std::fabs(angle) > 0.2;
    }

    static Outcome step(State& state, BoxAction action, const Options& options, double* info) noexcept
    {
        mujoco::do_simulation(options, state, action.values);
        const bool terminated = ended(state, options);
        const double reward = terminated ? 0.0 : 1.0;
        info[0] = reward;
        return {reward, terminated};
    }

    static void observe(const State& state, const Options& options, double* observation) noexcept
    {
        const auto positions = static_cast<std::size_t>(options.nq());
        std::memcpy(observation, state.data->qpos, sizeof(double) * positions);
        std::memcpy(observation + positions, state.data->qvel, sizeof(double) * static_cast<std::size_t>(options.nv()));
    }
};

} // namespace tevrin::envs
