// What the MuJoCo environments' _get_obs and control_cost have in common:
// qpos (less its first entries) then qvel, and the cost of an action in the
// precision it came in. Inline, so that each environment's step compiles to
// what it did when it wrote them itself.
#pragma once

#include "envs/environment.hpp"
#include "envs/numpy_scalars.hpp"
#include "mujoco/simulation.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tevrin::mujoco {

// exclude_current_positions_from_observation: how many of qpos's first
// entries the observation leaves out, the body's place along the floor (x
// for the planar bodies, x and y for the others).
[[nodiscard]] inline int skipped_positions(double exclude_flag, int floor_coordinates) noexcept
{
    return exclude_flag != 0.0 ? floor_coordinates : 0;
}

// How many values observe_positions_and_velocities writes.
[[nodiscard]] inline int positions_and_velocities_size(const Model& model, int skipped) noexcept
{
    return model.nq() + model.nv() - skipped;
}

// qvel as it stands, or np.clip(qvel, -10, 10) as Hopper's and Walker2d's
// _get_obs write it.
enum class Velocities : std::uint8_t { as_they_are, clipped_to_ten };

// qpos[skipped:], then qvel; returns where the observation goes on.
inline double* observe_positions_and_velocities(const Model& model, const mjData* data, int skipped,
                                                double* observation,
                                                Velocities velocities = Velocities::as_they_are) noexcept
{
    const auto positions = static_cast<std::size_t>(model.nq() - skipped);
    std::memcpy(observation, data->qpos + skipped, sizeof(double) * positions);
    observation += positions;
    const auto count = static_cast<std::size_t>(model.nv());
    if (velocities == Velocities::clipped_to_ten) {
        for (std::size_t i = 0; i < count; ++i) {
            observation[i] = envs::numpy_clip(data->qvel[i], -10.0, 10.0);
        }
    } else {
        std::memcpy(observation, data->qvel, sizeof(double) * count);
    }
    return observation + count;
}

// weight * np.sum(np.square(action)), of the action as the caller gave it:
// under NumPy 2 the Python float weight takes a float32 or float16 array's
// type, so such an action's cost is summed and weighted in its type (and
// only then widened), a float64 one's in float64. NumPy squares float16
// values in float32 rounded back, and sums them in float32, rounding once.
[[nodiscard]] inline double control_cost(const Model& model, envs::BoxAction action, double weight) noexcept
{
    if (action.precision == envs::ActionPrecision::float32) {
        return static_cast<float>(weight) *
               envs::numpy_sum_of_squares<float, max_coordinates>(action.values, model.nu());
    }
    if (action.precision == envs::ActionPrecision::float16) {
        float squares[max_coordinates];
        for (std::ptrdiff_t i = 0; i < model.nu(); ++i) {
            const auto value = static_cast<float>(action.values[i]);
            squares[i] = envs::float16_product(value, value);
        }
        const float sum = envs::float16_rounded(envs::numpy_sum(squares, model.nu()));
        return envs::float16_product(envs::float16_rounded(weight), sum);
    }
    return weight * envs::numpy_sum_of_squares<double, max_coordinates>(action.values, model.nu());
}

} // namespace tevrin::mujoco
