// What Gymnasium's two planar walkers, Hopper-v5 and Walker2d-v5, compute
// alike, written once for both: their step, reset, observation and info.
//
//     x_velocity = (qpos[0] after - qpos[0] before) / dt
//     reward = (forward_reward_weight * x_velocity + healthy * healthy_reward)
//              - ctrl_cost_weight * np.sum(np.square(action))
//     terminated = not healthy and terminate_when_unhealthy
//     observation = qpos[1:] (qpos whole when positions are kept), np.clip(qvel, -10, 10)
//     info = x_position, z_distance_from_origin (qpos[1] - init_qpos[1]), then the step's
//     reset: qpos = init_qpos + uniform(-noise, noise, nq); qvel = init_qvel + uniform(-noise, noise, nv)
//
// A walker derives from PlanarWalker<itself> and brings its keywords, its
// Options (a WalkerOptions), configure() and is_healthy(), where the two
// differ.
#pragma once

#include "binding/result.hpp"
#include "envs/environment.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/observations.hpp"
#include "mujoco/simulation.hpp"

#include <string>

namespace tevrin::envs {

struct HealthyRange {
    double low;
    double high;
};

// Strict comparisons, as the reference writes them: a NaN anywhere is
// unhealthy.
[[nodiscard]] inline bool within(double value, HealthyRange range) noexcept
{
    return range.low < value && value < range.high;
}

// The keywords both walkers take.
struct WalkerOptions : mujoco::Model {
    double forward_reward_weight;
    double ctrl_cost_weight;
    double healthy_reward;
    bool terminate_when_unhealthy;
    HealthyRange healthy_z;
    HealthyRange healthy_angle;
    double reset_noise_scale;
    int skipped_positions;
};

// The part of configure() both walkers share. Their keywords run alike but
// for Hopper's healthy_state_range, so `values` are in description order
// and `healthy_z_at` is where healthy_z_range starts among them (the angle
// range, reset_noise_scale and the exclusion flag follow it). The survive
// reward's info type is the type of the walker's `healthy`, a Python or a
// NumPy bool, times a float.
[[nodiscard]] inline Status configure_walker(WalkerOptions& options, const double* values, int healthy_z_at,
                                             InfoType survive_type)
{
    // z, angle = qpos[1:3], in every step's health test.
    if (options.nq() < 3) {
        return mujoco::model_refused(options, "the walker unpacks qpos[1:3] into its height and angle, and the model "
                                              "has " +
                                                  std::to_string(options.nq()) + " positions");
    }
    const double* rest = values + healthy_z_at;
    options.forward_reward_weight = values[1];
    options.ctrl_cost_weight = values[2];
    options.healthy_reward = values[3];
    options.terminate_when_unhealthy = values[4] != 0.0;
    options.healthy_z = {rest[0], rest[1]};
    options.healthy_angle = {rest[2], rest[3]};
    options.reset_noise_scale = rest[4];
    options.skipped_positions = mujoco::skipped_positions(rest[5], 1);
    options.observation_size = mujoco::positions_and_velocities_size(options, options.skipped_positions);
    options.add_info("x_position", 0, InfoType::numpy_float64, true);
    options.add_info("z_distance_from_origin", 0, InfoType::numpy_float64, true);
    options.add_info("x_velocity", 0, InfoType::numpy_float64, false);
    options.add_info("reward_forward", 0, InfoType::numpy_float64, false);
    options.add_info("reward_ctrl", 0, InfoType::action_float, false);
    options.add_info("reward_survive", 0, survive_type, false);
    return ok;
}

template <class Env>
struct PlanarWalker : mujoco::Environment<Env> {
    using State = mujoco::Lane;

    // x_position and z_distance_from_origin: the info a reset gives, which
    // a step's begins with.
    static void write_position_info(const State& state, const WalkerOptions& options, double* info) noexcept
    {
        info[0] = state.data->qpos[0];
        info[1] = state.data->qpos[1] - options.init_qpos[1];
    }

    static void reset(State& state, engine::Draws& draws, const WalkerOptions& options, double* info) noexcept
    {
        mujoco::reset_with_noise(options, state, draws, options.reset_noise_scale, mujoco::VelocityNoise::uniform);
        write_position_info(state, options, info);
    }

    // A template on the walker's own Options, which its is_healthy() reads.
    template <class Options>
    static Outcome step(State& state, BoxAction action, const Options& options, double* info) noexcept
    {
        const double x_before = state.data->qpos[0];
        mujoco::do_simulation(options, state, action.values);
        const double x_after = state.data->qpos[0];
        const double x_velocity = (x_after - x_before) / mujoco::lane_dt(options, state);
        const double forward_reward = options.forward_reward_weight * x_velocity;
        const bool healthy = Env::is_healthy(state, options);
        // healthy * healthy_reward, a bool times a float: the bool as 0.0 or
        // 1.0, so that an unhealthy step of a negative or infinite weight
        // gives -0.0 or NaN as the reference does.
        const double healthy_reward = (healthy ? 1.0 : 0.0) * options.healthy_reward;
        const double ctrl_cost = mujoco::control_cost(options, action, options.ctrl_cost_weight);
        write_position_info(state, options, info);
        info[2] = x_velocity;
        info[3] = forward_reward;
        info[4] = -ctrl_cost;
        info[5] = healthy_reward;
        return {(forward_reward + healthy_reward) - ctrl_cost, !healthy && options.terminate_when_unhealthy};
    }

    static void observe(const State& state, const WalkerOptions& options, double* observation) noexcept
    {
        mujoco::observe_positions_and_velocities(options, state.data, options.skipped_positions, observation,
                                                 mujoco::Velocities::clipped_to_ten);
    }
};

} // namespace tevrin::envs
