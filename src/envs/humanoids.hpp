// What Gymnasium's two humanoids, Humanoid-v5 and HumanoidStandup-v5, do
// alike with the same body, written once for both: the model check, the
// observation and the reset.
//
//     observation = qpos[2:] (qpos whole when positions are kept), qvel, then
//                   cinert[1:], cvel[1:], qfrc_actuator[6:], cfrc_ext[1:] where included
//     reset: qpos, qvel = init + uniform(-noise, noise), positions drawn first
//
// A humanoid derives from HumanoidBody<itself> and brings its keywords, its
// Options (a HumanoidOptions), configure() (which calls configure_body),
// write_position_info() (the info a reset gives) and step().
#pragma once

#include "binding/errors.hpp"
#include "envs/body_forces.hpp"
#include "mujoco/mujoco_environment.hpp"
#include "mujoco/observations.hpp"
#include "mujoco/simulation.hpp"

#include <cstddef>
#include <cstring>
#include <string>

namespace tevrin::envs {

// The keywords both humanoids take of the body: the noise of its reset and
// what its observation holds.
struct HumanoidOptions : mujoco::Model {
    double reset_noise_scale;
    int skipped_positions;
    BodyArrays body_arrays;
};

// configure()'s part for the body. Both humanoids' keywords end alike, so
// `values` are in description order and `reset_noise_at` is where
// reset_noise_scale stands among them, followed by
// exclude_current_positions_from_observation and the four
// include_*_in_observation flags. Refuses a model with more bodies than a
// lane's stack holds, before anything is set.
[[nodiscard]] inline Status configure_body(HumanoidOptions& options, const double* values, int reset_noise_at)
{
    // qpos[2], the torso's height, in every step.
    if (options.nq() < 3) {
        return mujoco::model_refused(options, "the humanoid reads qpos[2], and the model has " +
                                                  std::to_string(options.nq()) + " positions");
    }
    if (options.model->nbody > mujoco::max_coordinates) {
        return make_error(PyExc_ValueError, "the MuJoCo model has more than " +
                                                std::to_string(mujoco::max_coordinates) +
                                                " bodies, which the engine holds at most");
    }
    const double* body = values + reset_noise_at;
    options.reset_noise_scale = body[0];
    options.skipped_positions = mujoco::skipped_positions(body[1], 2);
    options.body_arrays = {body[2] != 0.0, body[3] != 0.0, body[4] != 0.0, body[5] != 0.0};
    options.observation_size =
        mujoco::positions_and_velocities_size(options, options.skipped_positions) + options.body_arrays.size(options);
    return ok;
}

// tendon_length and tendon_velocity, which both humanoids' info gives after
// their positions, each a row of the model's tendons: their entries, for
// configure(), and their values; write_tendon_info returns where the info
// goes on.
inline void add_tendon_info(mujoco::Model& model)
{
    const int tendons = static_cast<int>(model.model->ntendon);
    model.add_info("tendon_length", tendons, InfoType::numpy_float64, true);
    model.add_info("tendon_velocity", tendons, InfoType::numpy_float64, true);
}

inline double* write_tendon_info(const mujoco::Model& model, const mjData* data, double* info) noexcept
{
    const auto tendons = static_cast<std::size_t>(model.model->ntendon);
    std::memcpy(info, data->ten_length, sizeof(double) * tendons);
    info += tendons;
    std::memcpy(info, data->ten_velocity, sizeof(double) * tendons);
    return info + tendons;
}

template <class Env>
struct HumanoidBody : mujoco::Environment<Env> {
    using State = mujoco::Lane;

    // A template on the humanoid's own Options, which its
    // write_position_info() reads.
    template <class Options>
    static void reset(State& state, engine::Draws& draws, const Options& options, double* info) noexcept
    {
        mujoco::reset_with_noise(options, state, draws, options.reset_noise_scale, mujoco::VelocityNoise::uniform);
        (void)Env::write_position_info(options, state.data, info);
    }

    static void observe(const State& state, const HumanoidOptions& options, double* observation) noexcept
    {
        double* rest =
            mujoco::observe_positions_and_velocities(options, state.data, options.skipped_positions, observation);
        options.body_arrays.write(options, state.data, rest);
    }
};

} // namespace tevrin::envs
