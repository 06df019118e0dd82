// Reacher-v5: a two-jointed arm reaching for a target on the plane, as
// Gymnasium's mujoco/reacher_v5.py computes it.
//
//     vec = get_body_com("fingertip") - get_body_com("target")   # xpos, after the step
//     reward = -np.linalg.norm(vec) * reward_dist_weight + -np.square(action).sum() * reward_control_weight
//     observation = cos(qpos[:2]), sin(qpos[:2]), qpos[2:], qvel[:2], vec[:2]
//     reset: qpos = uniform(-0.1, 0.1, nq) + init_qpos
//            goal = uniform(-0.2, 0.2, 2) until norm(goal) < 0.2; qpos[-2:] = goal
//            qvel = init_qvel + uniform(-0.005, 0.005, nv); qvel[-2:] = 0
#pragma once

#include "binding/errors.hpp"
#include "envs/numpy_norm.hpp"
#include "envs/numpy_scalars.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/observations.hpp"
#include "mujoco/simulation.hpp"

#include <cmath>
#include <string>

namespace tevrin::envs {

// With the default weights, the reward rises as the fingertip nears the target and falls with the
// action's size. configure() must succeed first: it looks up both body ids and fixes the
// observation length and info slots that the other methods use without further checks. reset() and
// step() change the lane, and observe() reads it. step() and observe() both take their vector from
// fingertip_to_target(), so reward and observation measure the same gap. No step reports
// termination.
struct Reacher : mujoco::Environment<Reacher> {
    // configure() reads these by position: values[1] is the distance weight and values[2] the
    // control weight, so reordering the list means changing those indices.
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::integer, 2},
        {"reward_dist_weight", KeywordKind::number, 1.0},
        {"reward_control_weight", KeywordKind::number, 1.0},
    };

    static constexpr mujoco::MujocoDescription description{
        .name = "Reacher",
        .gymnasium_id = "Reacher-v5",
        .xml_file = "reacher.xml",
        .max_episode_steps = 50,
        .has_reward_threshold = true,
        .reward_threshold = -3.75,
        .reward_type = RewardType::numpy_float64,
        .keywords = keywords,
    };

    struct Options : mujoco::Model {
        double reward_dist_weight;
        double reward_control_weight;
        int fingertip;
        int target;
    };

    static Status configure(Options& options, const double* values)
    {
        // qpos[-2:] = goal, two values, at every reset (before the
        // observation looks up its bodies); qvel[:2] in the
        // observation (a model of two positions has two velocities or more).
        if (options.nq() < 2 || options.nv() < 2) {
            return mujoco::model_refused(options, "Reacher sets qpos[-2:] to its two goal coordinates, and the model "
                                                  "has " +
                                                      std::to_string(options.nq()) + " positions");
        }
        options.reward_dist_weight = values[1];
        options.reward_control_weight = values[2];
        options.fingertip = options.body("fingertip");
        options.target = options.body("target");
        // A negative id means the name was not found. The fingertip is tested first, so a model
        // lacking both bodies is refused over the fingertip.
        if (options.fingertip < 0 || options.target < 0) {
            return make_error(PyExc_KeyError,
                              std::string("Invalid name '") + (options.fingertip < 0 ? "fingertip" : "target") + "'.");
        }
        // Cosines, sines, the remaining positions, two velocities and two components of the gap,
        // as observe() writes them. With four positions that is 2 + 2 + 2 + 2 + 2 = 10.
        options.observation_size = 2 + 2 + (options.nq() - 2) + 2 + 2;
        options.add_info("reward_dist", 0, InfoType::numpy_float64, false);
        options.add_info("reward_ctrl", 0, InfoType::action_float, false);
        return ok;
    }

    using State = mujoco::Lane;

    static void reset(State& state, engine::Draws& draws, const Options& options, double* /*info*/) noexcept
    {
        mujoco::reset_data(options, state);
        double qpos[mujoco::max_coordinates];
        double qvel[mujoco::max_coordinates];
        // The noise fills the last two positions as well, so it has to come before the goal is
        // stored over them.
        mujoco::uniform_noise(draws, options.init_qpos, 0.1, qpos);
        double goal[2];
        // uniform() takes a low end and a width, so each coordinate spans -0.2 to 0.2. A pair
        // outside the circle is redrawn whole: (0.15, 0.15) has a norm of about 0.212 and is
        // rejected, (0.1, 0.1) has about 0.141 and is kept.
        do {
            goal[0] = draws.uniform(-0.2, 0.4);
            goal[1] = draws.uniform(-0.2, 0.4);
        } while (!(numpy_norm<2>(goal) < 0.2));
        qpos[options.nq() - 2] = goal[0];
        qpos[options.nq() - 1] = goal[1];
        mujoco::uniform_noise(draws, options.init_qvel, 0.005, qvel);
        // Zeroed after the noise, which would otherwise overwrite it. configure() has refused
        // models with fewer than two velocities, which keeps both indices in range.
        qvel[options.nv() - 2] = 0.0;
        qvel[options.nv() - 1] = 0.0;
        mujoco::set_state(options, state, qpos, qvel);
    }

    static Outcome step(State& state, BoxAction action, const Options& options, double* info) noexcept
    {
        mujoco::do_simulation(options, state, action.values);
        double vec[3];
        fingertip_to_target(state, options, vec);
        // All three components count here, though observe() shows two. A gap of (0.3, 0.4, 0) at
        // weight 1 gives -0.5.
        const double reward_dist = -numpy_norm<3>(vec) * options.reward_dist_weight;
        // -np.square(action).sum() * weight: the negation is exact, so it
        // may come last.
        const double reward_ctrl = -mujoco::control_cost(options, action, options.reward_control_weight);
        info[0] = reward_dist;
        info[1] = reward_ctrl;
        return {reward_dist + reward_ctrl, false};
    }

    static void observe(const State& state, const Options& options, double* observation) noexcept
    {
        const mjData& data = *state.data;
        double* out = observation;
        for (int i = 0; i < 2; ++i) {
            *out++ = std::cos(data.qpos[i]);
        }
        for (int i = 0; i < 2; ++i) {
            *out++ = std::sin(data.qpos[i]);
        }
        for (int i = 2; i < options.nq(); ++i) {
            *out++ = data.qpos[i];
        }
        for (int i = 0; i < 2; ++i) {
            *out++ = data.qvel[i];
        }
        double vec[3];
        // After a step, this gap comes from the positions before the last integration, so it lags
        // the qpos values above by one substep.
        fingertip_to_target(state, options, vec);
        *out++ = vec[0];
        *out = vec[1];
    }

    static void fingertip_to_target(const State& state, const Options& options, double* vec) noexcept
    {
        // xpos holds three doubles per body, so body 3 starts at offset 9.
        const double* fingertip = state.data->xpos + std::ptrdiff_t{3} * options.fingertip;
        const double* target = state.data->xpos + std::ptrdiff_t{3} * options.target;
        for (int i = 0; i < 3; ++i) {
            vec[i] = fingertip[i] - target[i];
        }
    }
};

} // namespace tevrin::envs
