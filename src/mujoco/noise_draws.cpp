// Reset noise through NumPy's library of distributions (libnpyrandom, which
// NumPy ships for extensions): the same normal draws as
// Generator.standard_normal, from the lane's own bit generator.
#include "mujoco/mujoco_environment.hpp"

#include <numpy/random/distributions.h>

namespace tevrin::mujoco {

double standard_normal(engine::Draws& draws) noexcept
{
    return random_standard_normal(reinterpret_cast<bitgen_t*>(draws.bit_generator()));
}

void uniform_noise(engine::Draws& draws, const std::vector<double>& init, double scale, double* out) noexcept
{
    const double low = -scale;
    // The width is high minus low, so a scale of 0.1 gives low -0.1 and range 0.2.
    const double range = scale - low;
    for (std::size_t i = 0; i < init.size(); ++i) {
        out[i] = init[i] + draws.uniform(low, range);
    }
}

void normal_noise(engine::Draws& draws, const std::vector<double>& init, double scale, double* out) noexcept
{
    for (std::size_t i = 0; i < init.size(); ++i) {
        // One normal draw is taken per coordinate, in index order, even when the scale is 0.
        out[i] = init[i] + scale * standard_normal(draws);
    }
}

void reset_with_noise(const Model& model, Lane& lane, engine::Draws& draws, double scale,
                      VelocityNoise velocity) noexcept
{
    reset_data(model, lane);
    // load_model refuses models above max_coordinates, so these arrays hold any model it accepted;
    // set_state copies only the first nq and nv entries.
    double qpos[max_coordinates];
    double qvel[max_coordinates];
    // Positions draw before velocities from the same generator, so swapping the two calls would
    // change both for a given seed.
    uniform_noise(draws, model.init_qpos, scale, qpos);
    if (velocity == VelocityNoise::uniform) {
        uniform_noise(draws, model.init_qvel, scale, qvel);
    } else {
        normal_noise(draws, model.init_qvel, scale, qvel);
    }
    set_state(model, lane, qpos, qvel);
}

} // namespace tevrin::mujoco
