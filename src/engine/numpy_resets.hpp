// Reset observations that NumPy computes (numpy_math.hpp): Gymnasium's
// Acrobot observes a reset's angles through NumPy's float32 cos and sin,
// whose rounding the C library's does not always match.
#pragma once

#include "binding/result.hpp"
#include "engine/batch_lanes.hpp"
#include "engine/numpy_math.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tevrin::engine {

// The reset observations of `order`'s lanes, each reset by its last step,
// where only NumPy computes them (Acrobot's: the cosines and sines of its
// float32 angles, as NumPy rounds them); ok at once for the others.
template <class Env>
Status observe_numpy_resets(Lanes<Env>& lanes, std::span<const std::int32_t> order)
{
    if constexpr (NumpyResetAngles<Env>) {
        if (order.empty()) {
            return ok;
        }
        const std::size_t count = order.size() * 2;
        std::vector<float> angles(count);
        std::vector<float> cosines(count);
        std::vector<float> sines(count);
        for (std::size_t k = 0; k < order.size(); ++k) {
            Env::reset_angles(lanes.states[order[k]], &angles[k * 2]);
        }
        if (Status computed = numpy_float32_cos_sin(angles.data(), count, cosines.data(), sines.data()); !computed) {
            return computed;
        }
        for (std::size_t k = 0; k < order.size(); ++k) {
            Env::numpy_observe_reset(lanes.outputs.observations + order[k] * lanes.observation_width(), &cosines[k * 2],
                                     &sines[k * 2]);
        }
        return ok;
    } else {
        (void)lanes;
        (void)order;
        return ok;
    }
}

} // namespace tevrin::engine
