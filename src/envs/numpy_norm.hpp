// np.linalg.norm of a short float64 vector, as NumPy computes it in this
// process: sqrt(v.dot(v)), the dot product from OpenBLAS's ddot.
//
// For vectors shorter than its unrolled kernel's block of 16, ddot adds the
// products in turn from 0.0 in its scalar tail, and how that tail rounds
// depends on the kernel that NumPy's DYNAMIC_ARCH OpenBLAS runs, which it
// picks for the processor at load time unless OPENBLAS_CORETYPE names one.
// Its SkylakeX kernel fuses each product into the sum (one fused multiply-add
// an element): NumPy 2.4's OpenBLAS 0.3.31 gave that on every one of 30000
// random 2- and 3-element vectors on an Intel Xeon, and on an AMD EPYC with
// AVX-512 left to choose, where rounded products differed on about 1 in 6.
// Its Haswell and Zen kernels round each product before they add it: equal on
// every one of 20000 vectors each of 2, 3, 5 and 15 elements on that EPYC
// with OPENBLAS_CORETYPE=Haswell (as the machine's environment set it) or
// Zen, where fused ones differed on 1 in 13 to 1 in 6. So tevrin_mujoco asks
// NumPy itself which one it has when it is imported
// (src/mujoco/dot_rounding.cpp) and sets numpy_dot_rounding before any batch
// exists.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

namespace tevrin::envs {

enum class DotRounding : std::uint8_t { fused, separate };

// Written once at import, before any lane steps; read by every lane's step.
inline std::atomic<DotRounding> numpy_dot_rounding{DotRounding::fused};

template <int n>
[[nodiscard]] inline double dot_with_itself(const double* v, DotRounding rounding) noexcept
{
    static_assert(n >= 1 && n < 16, "ddot's scalar tail: 16 values and more take its unrolled kernel");
    double dot = 0.0;
    if (rounding == DotRounding::fused) {
        for (int i = 0; i < n; ++i) {
            dot = std::fma(v[i], v[i], dot);
        }
    } else {
        // Two roundings an element: the module is built with
        // -ffp-contract=off, so the compiler fuses nothing here.
        for (int i = 0; i < n; ++i) {
            dot = dot + v[i] * v[i];
        }
    }
    return dot;
}

template <int n>
[[nodiscard]] inline double numpy_norm(const double* v) noexcept
{
    return std::sqrt(dot_with_itself<n>(v, numpy_dot_rounding.load(std::memory_order_relaxed)));
}

} // namespace tevrin::envs
