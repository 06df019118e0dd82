// What the MuJoCo environments with contact costs (Ant, Humanoid,
// HumanoidStandup) compute from mjData's per-body arrays, in NumPy's order.
#pragma once

#include "envs/numpy_norm.hpp"
#include "envs/numpy_scalars.hpp"
#include "mujoco/simulation.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace tevrin::envs {

// cfrc_ext's values of the bodies a lane holds at most on its stack.
inline constexpr int max_force_values = 6 * mujoco::max_coordinates;

// np.sum(np.square(np.clip(data.cfrc_ext, low, high))): NumPy sums a
// contiguous (nbody, 6) array as one run of nbody * 6 values, pairwise.
[[nodiscard]] inline double clipped_force_square_sum(const mujoco::Model& model, const mjData* data, double low,
                                                     double high) noexcept
{
    const int n = 6 * static_cast<int>(model.model->nbody);
    double squares[max_force_values];
    for (int i = 0; i < n; ++i) {
        const double force = numpy_clip(data->cfrc_ext[i], low, high);
        squares[i] = force * force;
    }
    return numpy_sum(squares, n);
}

// np.sum(np.square(data.cfrc_ext)), unclipped.
[[nodiscard]] inline double force_square_sum(const mujoco::Model& model, const mjData* data) noexcept
{
    const int n = 6 * static_cast<int>(model.model->nbody);
    double squares[max_force_values];
    for (int i = 0; i < n; ++i) {
        squares[i] = data->cfrc_ext[i] * data->cfrc_ext[i];
    }
    return numpy_sum(squares, n);
}

// np.linalg.norm(qpos[0:2], ord=2), as numpy_norm.hpp says NumPy computes it.
[[nodiscard]] inline double planar_distance(const mjData* data) noexcept { return numpy_norm<2>(data->qpos); }

// The observation tail of the humanoids: cinert[1:], cvel[1:],
// qfrc_actuator[6:] and cfrc_ext[1:], each flattened, each where its flag
// keeps it.
struct BodyArrays {
    bool cinert;
    bool cvel;
    bool qfrc_actuator;
    bool cfrc_ext;

    // qfrc_actuator[6:]: the velocities past the free root joint.
    [[nodiscard]] static int actuated(const mujoco::Model& model) noexcept
    {
        return model.nv() > 6 ? model.nv() - 6 : 0;
    }

    [[nodiscard]] int size(const mujoco::Model& model) const noexcept
    {
        const int bodies = static_cast<int>(model.model->nbody) - 1;
        return (cinert ? 10 * bodies : 0) + (cvel ? 6 * bodies : 0) + (qfrc_actuator ? actuated(model) : 0) +
               (cfrc_ext ? 6 * bodies : 0);
    }

    void write(const mujoco::Model& model, const mjData* data, double* out) const noexcept
    {
        const auto bodies = static_cast<std::size_t>(model.model->nbody) - 1;
        auto put = [&](bool kept, const double* from, std::size_t count) {
            if (kept) {
                std::memcpy(out, from, sizeof(double) * count);
                out += count;
            }
        };
        put(cinert, data->cinert + 10, 10 * bodies);
        put(cvel, data->cvel + 6, 6 * bodies);
        put(qfrc_actuator, data->qfrc_actuator + 6, static_cast<std::size_t>(actuated(model)));
        put(cfrc_ext, data->cfrc_ext + 6, 6 * bodies);
    }
};

} // namespace tevrin::envs
