// NumPy's own float32 cos and sin, for the few values whose reference is
// NumPy's CPU-dispatched float32 kernels rather than the C library.
#pragma once

#include "binding/result.hpp"

#include <cstddef>

namespace tevrin::engine {

// cosines[k], sines[k] = np.cos(x), np.sin(x) of x = np.float32(values[k]).
// Needs the interpreter lock.
[[nodiscard]] Status numpy_float32_cos_sin(const float* values, std::size_t count, float* cosines, float* sines);

} // namespace tevrin::engine
