// np.linalg.norm of a short float64 vector, as NumPy computes it on this
// machine: sqrt(v.dot(v)), the dot product from OpenBLAS's ddot.
//
// For vectors shorter than its unrolled kernel's block of 16, ddot adds the
// products in turn from 0.0 in its scalar tail, which OpenBLAS compiles for
// processors with FMA (its Haswell, SkylakeX and Zen kernels, one of which
// NumPy's DYNAMIC_ARCH build picks on any x86-64 with FMA) as one fused
// multiply-add per element. Compared here with NumPy 2.4's OpenBLAS 0.3.31
// (SkylakeX kernel) on 30000 random vectors each of 2 and 3 elements and
// 3000 of each length up to 15: fused products equal NumPy's every time,
// rounded ones differed in about 1 in 6 of the 2- and 3-element vectors.
// On a processor without FMA, NumPy's own result would differ from this.
#pragma once

#include <cmath>

namespace tevrin::envs {

template <int n>
[[nodiscard]] inline double numpy_norm(const double* v) noexcept
{
    static_assert(n >= 1 && n < 16, "ddot's scalar tail: 16 values and more take its unrolled kernel");
    double dot = 0.0;
    for (int i = 0; i < n; ++i) {
        dot = std::fma(v[i], v[i], dot);
    }
    return std::sqrt(dot);
}

} // namespace tevrin::envs
