// Which rounding of a short dot product this process's NumPy has
// (envs/numpy_norm.hpp), asked of numpy.linalg.norm itself.
#pragma once

#include "binding/result.hpp"

namespace tevrin::mujoco {

// Sets envs::numpy_dot_rounding to the rounding NumPy's own norm gives a
// set of vectors on which the two differ. Where NumPy gives neither (a BLAS
// that sums otherwise), it warns that the distances computed from norms may
// differ from Gymnasium's in their last bits, and leaves the rounding fused.
// Needs the interpreter lock.
[[nodiscard]] Status choose_dot_rounding();

} // namespace tevrin::mujoco
