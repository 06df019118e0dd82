// Ant-v5: a four-legged walker rewarded for moving forward while staying
// upright, with a cost on its clipped contact forces, as Gymnasium's
// mujoco/ant_v5.py computes it.
//
//     x_velocity = (main body's xpos[0] after - before) / dt   (y alike)
//     healthy = all of qpos, qvel finite and low <= state_vector()[2] <= high
//     reward = (x_velocity * forward_weight + healthy * healthy_reward)
//              - (ctrl_weight * np.sum(np.square(action))
//                 + contact_weight * np.sum(np.square(np.clip(cfrc_ext, lo, hi))))
//     terminated = not healthy and terminate_when_unhealthy
//     observation = qpos[2:] (qpos whole when positions are kept), qvel,
//                   np.clip(cfrc_ext, lo, hi)[1:].flatten() (when included)
//     reset: qpos = init_qpos + uniform(-noise, noise, nq); qvel = init_qvel + noise * standard_normal(nv)
//
// main_body is a body's index or its name, as MjData.body takes it.
#pragma once

#include "binding/errors.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"
#include "envs/body_forces.hpp"
#include "envs/numpy_scalars.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/observations.hpp"
#include "mujoco/simulation.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace tevrin::envs {

// Scores a MuJoCo walker on forward motion, staying healthy, control effort and clipped contact
// forces. `configure` checks the model and turns the flat keyword values into `Options`, which
// `reset`, `step` and `observe` then only read. A lane's changing state is its `mjData`: `step`
// reads a body position, advances the simulation, then derives velocity, health, reward and info
// from the result, and `observe` copies the same data out. Python objects are handled only while
// configuring; the per-lane methods work on plain arrays. Keyword order, info slots and
// observation length are agreements between these methods and must change together.
struct Ant : mujoco::Environment<Ant> {
    // The order here fixes the indices `configure` reads from `values`. A range fills two slots,
    // so `healthy_z_range` is `values[7]` and `values[8]`, and what follows it shifts by one:
    // `contact_force_range` is 9 and 10, `reset_noise_scale` 11. Inserting a keyword means
    // renumbering those reads.
    static constexpr Keyword keywords[] = {
        {"frame_skip", KeywordKind::integer, 5},
        {"forward_reward_weight", KeywordKind::number, 1.0},
        {"ctrl_cost_weight", KeywordKind::number, 0.5},
        {"contact_cost_weight", KeywordKind::number, 5e-4},
        {"healthy_reward", KeywordKind::number, 1.0},
        {"main_body", KeywordKind::index_or_name, 1},
        {"terminate_when_unhealthy", KeywordKind::flag, 1},
        {"healthy_z_range", KeywordKind::range, 0.2, 1.0},
        {"contact_force_range", KeywordKind::range, -1.0, 1.0},
        {"reset_noise_scale", KeywordKind::number, 0.1},
        {"exclude_current_positions_from_observation", KeywordKind::counted_flag, 1},
        {"include_cfrc_ext_in_observation", KeywordKind::counted_flag, 1},
    };

    static constexpr mujoco::MujocoDescription description{
        .name = "Ant",
        .gymnasium_id = "Ant-v5",
        .xml_file = "ant.xml",
        .max_episode_steps = 1000,
        .has_reward_threshold = true,
        .reward_threshold = 6000.0,
        .reward_type = RewardType::numpy_float64,
        .keywords = keywords,
    };

    // Extends the model itself, so one object serves both the `mujoco::` helpers and the reward
    // terms. `configure` fills the fields below, and the per-lane methods take them as const.
    struct Options : mujoco::Model {
        double forward_reward_weight;
        double ctrl_cost_weight;
        double contact_cost_weight;
        double healthy_reward;
        // Within [0, nbody) once `configure` succeeds; `step` indexes `xpos` with it unchecked.
        int main_body;
        bool terminate_when_unhealthy;
        double min_z;
        double max_z;
        double min_force;
        double max_force;
        double reset_noise_scale;
        bool exclude_current_positions;
        bool include_cfrc_ext;
    };

    [[gnu::cold, gnu::noinline]] static PyError main_body_error(double given, int bodies)
    {
        // The shortest form of any double takes at most 24 characters, so 32 always suffice and
        // the conversion's error code needs no test. A whole index prints without a decimal point,
        // as 99.
        char text[32];
        const std::to_chars_result written = std::to_chars(text, text + sizeof text, given);
        return make_error(PyExc_ValueError, "main_body must be the index of one of the model's " +
                                                std::to_string(bodies) + " bodies, got " +
                                                std::string(text, written.ptr));
    }

    // main_body given as a name (str or bytes, as MjData.body takes it): its
    // index, or Gymnasium's KeyError for a name the model lacks.
    static Result<double> main_body_named(const Options& options, PyObject* given_keywords)
    {
        // `values` holds only numbers, so the name has to be fetched from the keywords themselves.
        // PyDict_GetItemString gives a borrowed reference, which is why nothing here releases it.
        PyObject* given =
            given_keywords != nullptr ? python_call(PyDict_GetItemString, given_keywords, "main_body") : nullptr;
        if (given == nullptr) {
            return make_error(PyExc_SystemError, "main_body was given as a name, but is not among the keywords");
        }
        std::string name;
        if (PyBytes_Check(given)) {
            // Copied with its explicit size, so that a zero byte inside the name survives to the
            // test below.
            name.assign(PyBytes_AS_STRING(given), static_cast<std::size_t>(PyBytes_GET_SIZE(given)));
        } else {
            const std::optional<std::string> text = utf8_of(given);
            if (!text) {
                return reported_error();
            }
            name = *text;
        }
        // `c_str()` would end at an embedded zero byte, and "torso\0x" would wrongly match a body
        // called "torso". Such a name is therefore treated as not found.
        const int id = name.find('\0') == std::string::npos ? options.body(name.c_str()) : -1;
        if (id < 0) {
            return make_error(PyExc_KeyError, "Invalid name '" + name + "'.");
        }
        return static_cast<double>(id);
    }

    static Status configure(Options& options, const double* values, PyObject* given_keywords)
    {
        // qpos[0:2], the info of every reset and step, and state_vector()[2]
        // (qpos then qvel), in every step's health test.
        if (options.nq() < 2 || options.nq() + options.nv() < 3) {
            return mujoco::model_refused(options, "Ant reads qpos[1] and state_vector()[2], and the model has " +
                                                      std::to_string(options.nq()) + " positions and " +
                                                      std::to_string(options.nv()) + " velocities");
        }
        const int bodies = static_cast<int>(options.model->nbody);
        if (bodies > mujoco::max_coordinates) {
            return make_error(PyExc_ValueError, "the MuJoCo model has more than " +
                                                    std::to_string(mujoco::max_coordinates) +
                                                    " bodies, which the engine holds at most");
        }
        double main_body = values[5];
        // NaN marks a `main_body` given as a name, to be looked up. The index found then goes
        // through the same range test as a number.
        if (std::isnan(main_body)) {
            Result<double> named = main_body_named(options, given_keywords);
            if (!named) {
                return std::move(named).error();
            }
            main_body = named.value();
        }
        // An integer already (operator.index's), or a name's index.
        if (main_body < 0.0 || main_body >= bodies) {
            return main_body_error(main_body, bodies);
        }
        options.forward_reward_weight = values[1];
        options.ctrl_cost_weight = values[2];
        options.contact_cost_weight = values[3];
        options.healthy_reward = values[4];
        // The cast comes after the range test because converting a double too large for int is
        // undefined behaviour.
        options.main_body = static_cast<int>(main_body);
        options.terminate_when_unhealthy = values[6] != 0.0;
        options.min_z = values[7];
        options.max_z = values[8];
        options.min_force = values[9];
        options.max_force = values[10];
        options.reset_noise_scale = values[11];
        options.exclude_current_positions = values[12] != 0.0;
        options.include_cfrc_ext = values[13] != 0.0;
        // Must equal the number of values `observe` writes. With 15 positions, 14 velocities and
        // 14 bodies, the defaults give 15 + 14 - 2 + 6 * 13 = 105: two positions are dropped, and
        // body 0 contributes no forces.
        options.observation_size = options.nq() + options.nv() - (options.exclude_current_positions ? 2 : 0) +
                                   (options.include_cfrc_ext ? 6 * (bodies - 1) : 0);
        // The order of these calls matches the `info` indices that `reset` and `step` write. The
        // first three, marked true, are the ones `reset` fills as well; the other six come only
        // from a step.
        options.add_info("x_position", 0, InfoType::numpy_float64, true);
        options.add_info("y_position", 0, InfoType::numpy_float64, true);
        options.add_info("distance_from_origin", 0, InfoType::numpy_float64, true);
        options.add_info("x_velocity", 0, InfoType::numpy_float64, false);
        options.add_info("y_velocity", 0, InfoType::numpy_float64, false);
        options.add_info("reward_forward", 0, InfoType::numpy_float64, false);
        options.add_info("reward_ctrl", 0, InfoType::action_float, false);
        options.add_info("reward_contact", 0, InfoType::numpy_float64, false);
        options.add_info("reward_survive", 0, InfoType::numpy_float64, false);
        return ok;
    }

    using State = mujoco::Lane;

    static void reset(State& state, engine::Draws& draws, const Options& options, double* info) noexcept
    {
        // The info below is read from `qpos` after the noise is applied, so it reports where this
        // episode really starts.
        mujoco::reset_with_noise(options, state, draws, options.reset_noise_scale, mujoco::VelocityNoise::normal);
        info[0] = state.data->qpos[0];
        info[1] = state.data->qpos[1];
        info[2] = planar_distance(state.data);
    }

    // The finite tests run first, so `z` is a finite number by the time it is compared.
    static bool is_healthy(const mjData* data, const Options& options) noexcept
    {
        for (int i = 0; i < options.nq(); ++i) {
            if (!std::isfinite(data->qpos[i])) {
                return false;
            }
        }
        for (int i = 0; i < options.nv(); ++i) {
            if (!std::isfinite(data->qvel[i])) {
                return false;
            }
        }
        // state_vector()[2]: qpos[2], or a velocity where qpos is shorter.
        const double z = options.nq() > 2 ? data->qpos[2] : data->qvel[2 - options.nq()];
        // Both limits are inclusive: with the default range, a height of 0.2 is healthy and 1.01
        // is not. A NaN limit makes the comparison false, hence unhealthy.
        return options.min_z <= z && z <= options.max_z;
    }

    static Outcome step(State& state, BoxAction action, const Options& options, double* info) noexcept
    {
        // Points into the simulation's own array, so the same pointer shows the new position after
        // the simulation has run. The old coordinates must be copied out before that call, or both
        // differences would be zero.
        const double* xpos = state.data->xpos + std::ptrdiff_t{3} * options.main_body;
        const double x_before = xpos[0];
        const double y_before = xpos[1];
        mujoco::do_simulation(options, state, action.values);
        const double x_velocity = (xpos[0] - x_before) / mujoco::lane_dt(options, state);
        const double y_velocity = (xpos[1] - y_before) / mujoco::lane_dt(options, state);
        const double forward_reward = x_velocity * options.forward_reward_weight;
        const bool healthy = is_healthy(state.data, options);
        // np.bool_ * float: the weight times 1.0 or 0.0, a negative weight's zero included.
        const double healthy_reward = (healthy ? 1.0 : 0.0) * options.healthy_reward;
        // Gains and costs are summed separately and subtracted at the end, in the order of the
        // formula above; regrouping the terms could change the last bits of the reward.
        const double rewards = forward_reward + healthy_reward;
        const double ctrl_cost = mujoco::control_cost(options, action, options.ctrl_cost_weight);
        const double contact_cost = options.contact_cost_weight *
                                    clipped_force_square_sum(options, state.data, options.min_force, options.max_force);
        const double costs = ctrl_cost + contact_cost;
        info[0] = state.data->qpos[0];
        info[1] = state.data->qpos[1];
        info[2] = planar_distance(state.data);
        info[3] = x_velocity;
        info[4] = y_velocity;
        info[5] = forward_reward;
        info[6] = -ctrl_cost;
        info[7] = -contact_cost;
        info[8] = healthy_reward;
        // With `terminate_when_unhealthy` off, an unhealthy lane carries on and merely goes
        // without `healthy_reward`.
        return {rewards - costs, !healthy && options.terminate_when_unhealthy};
    }

    static void observe(const State& state, const Options& options, double* observation) noexcept
    {
        // `configure` refuses models with fewer than two positions, so the count copied below
        // cannot go negative; with exactly two it is zero.
        const int skipped = options.exclude_current_positions ? 2 : 0;
        const auto positions = static_cast<std::size_t>(options.nq() - skipped);
        std::memcpy(observation, state.data->qpos + skipped, sizeof(double) * positions);
        observation += positions;
        std::memcpy(observation, state.data->qvel, sizeof(double) * static_cast<std::size_t>(options.nv()));
        observation += options.nv();
        if (options.include_cfrc_ext) {
            // Six values per body. The loop starts at 6 to pass over body 0, the world, leaving
            // the 6 * (nbody - 1) values counted in `observation_size`.
            const int n = 6 * static_cast<int>(options.model->nbody);
            for (int i = 6; i < n; ++i) {
                *observation++ = numpy_clip(state.data->cfrc_ext[i], options.min_force, options.max_force);
            }
        }
    }
};

} // namespace tevrin::envs
