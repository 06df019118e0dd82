// NumPy 2's scalar arithmetic where it is not plain double arithmetic, for
// the environments whose reference computes with NumPy scalars.
//
// Under NumPy 2 (NEP 50) a numpy.float32 stays float32 in arithmetic with a
// Python float or int: the Python number is rounded to float32 first, and the
// operation and any comparison are float32 ones. numpy.float64 and Python
// floats compute in double. A Scalar carries its value as a double (float32
// values exactly) and which of the three it is, and applies those rules.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tevrin::envs {

// The value a power is raised to, hidden from the optimiser: g++ turns
// pow(x, 2.0) into x * x, which rounds differently from the C library's pow
// that Python's ** and NumPy's scalar ** call.
[[gnu::always_inline]] inline double opaque(double value) noexcept
{
    asm("" : "+m"(value));
    return value;
}

[[gnu::always_inline]] inline float opaque(float value) noexcept
{
    asm("" : "+m"(value));
    return value;
}

// A double rounded to float32 and held as a double, as np.float32(x) gives
// it. The float goes through memory: g++ 12 at -O2 was seen to drop the
// round trip (double)(float)x of a sum in MountainCarContinuous's step,
// storing the unrounded double.
[[gnu::always_inline]] inline double float32_rounded(double value) noexcept
{
    float rounded = static_cast<float>(value);
    asm("" : "+m"(rounded));
    return static_cast<double>(rounded);
}

// A value rounded to float16 and held as a float, as np.float16(x) gives it:
// from a double in one rounding (a Python float taken into float16 is), from
// a float the float's. Through memory, as float32_rounded, so that the
// rounding is never left out.
[[gnu::always_inline]] inline float float16_rounded(double value) noexcept
{
    auto rounded = static_cast<_Float16>(value);
    asm("" : "+m"(rounded));
    return static_cast<float>(rounded);
}
[[gnu::always_inline]] inline float float16_rounded(float value) noexcept
{
    auto rounded = static_cast<_Float16>(value);
    asm("" : "+m"(rounded));
    return static_cast<float>(rounded);
}

// NumPy's float16 scalar arithmetic: the operands as floats, the operation
// in float32, the result rounded to float16.
[[gnu::always_inline]] inline float float16_product(float a, float b) noexcept { return float16_rounded(a * b); }

// x ** 2 for a numpy.float16: powf of the float, rounded to float16.
[[gnu::always_inline]] inline float float16_square(float x) noexcept
{
    return float16_rounded(std::pow(x, opaque(2.0f)));
}

// x ** 2 for a Python float or numpy.float64: the C library's pow.
[[gnu::always_inline]] inline double python_square(double x) noexcept { return std::pow(x, opaque(2.0)); }

// x ** 2 for a numpy.float32: the C library's powf.
[[gnu::always_inline]] inline float numpy_square(float x) noexcept { return std::pow(x, opaque(2.0f)); }

// numpy.float64 % numpy.float64: Python's modulo, the sign of the divisor,
// from fmod as NumPy computes it.
[[gnu::always_inline]] inline double numpy_remainder(double a, double b) noexcept
{
    double mod = std::fmod(a, b);
    if (b == 0.0) {
        return mod;
    }
    if (mod != 0.0) {
        if ((b < 0.0) != (mod < 0.0)) {
            mod += b;
        }
    } else {
        mod = std::copysign(0.0, b);
    }
    return mod;
}

// np.clip(x, low, high) of a float, as NumPy's loop computes it: the max,
// then the min, each keeping its first operand only where it compares
// strictly past the other (which decides the sign of a zero), and NaN stays.
template <class T>
[[gnu::always_inline]] inline T numpy_clip(T x, T low, T high) noexcept
{
    if (std::isnan(x)) {
        return x;
    }
    const T raised = x > low ? x : low;
    return raised < high ? raised : high;
}

// Python's max(a, b) and min(a, b): the first argument unless the second
// compares greater (smaller), so a NaN first argument stays.
// np.sum of a contiguous array of n values of T, in NumPy's order: its
// pairwise summation (runs of fewer than 8 added in turn from -0.0; up to 128
// in 8 interleaved sums combined as a tree; longer ones split in halves of
// whole multiples of 8), each addition rounded to T.
template <class T>
[[nodiscard]] T numpy_sum(const T* values, std::ptrdiff_t n) noexcept
{
    if (n < 8) {
        T sum = static_cast<T>(-0.0);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            sum += values[i];
        }
        return sum;
    }
    if (n <= 128) {
        T r[8];
        for (int j = 0; j < 8; ++j) {
            r[j] = values[j];
        }
        std::ptrdiff_t i = 8;
        for (; i < n - n % 8; i += 8) {
            for (int j = 0; j < 8; ++j) {
                r[j] += values[i + j];
            }
        }
        T sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) {
            sum += values[i];
        }
        return sum;
    }
    std::ptrdiff_t half = n / 2;
    half -= half % 8;
    return numpy_sum(values, half) + numpy_sum(values + half, n - half);
}

// np.sum(np.square(values)): the squares rounded to T first.
template <class T, std::size_t capacity>
[[nodiscard]] T numpy_sum_of_squares(const double* values, std::ptrdiff_t n) noexcept
{
    T squares[capacity];
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const T value = static_cast<T>(values[i]);
        squares[i] = value * value;
    }
    return numpy_sum(squares, n);
}

template <class T>
[[gnu::always_inline]] inline T python_max(T a, T b) noexcept
{
    return b > a ? b : a;
}
template <class T>
[[gnu::always_inline]] inline T python_min(T a, T b) noexcept
{
    return b < a ? b : a;
}

// A NumPy scalar or a Python number. The kinds in NumPy's order of
// promotion: the wider of two NumPy types wins, and a Python number takes
// the type of a NumPy one.
struct Scalar {
    enum class Kind : std::uint8_t { python, float16, float32, float64 };
    double value;
    Kind kind;

    [[nodiscard]] static constexpr Scalar python(double v) noexcept { return {v, Kind::python}; }
    [[nodiscard]] static constexpr Scalar float64(double v) noexcept { return {v, Kind::float64}; }
    [[nodiscard]] static Scalar float32(double v) noexcept { return {float32_rounded(v), Kind::float32}; }
    [[nodiscard]] static Scalar float16(double v) noexcept { return {float16_rounded(v), Kind::float16}; }
};

[[nodiscard]] inline Scalar::Kind promoted(Scalar a, Scalar b) noexcept { return a.kind > b.kind ? a.kind : b.kind; }

// An operand in the type an operation of `kind` takes it in, as a float: a
// Python number rounded to it directly from the double.
[[nodiscard]] inline float operand_in(Scalar s, Scalar::Kind kind) noexcept
{
    return kind == Scalar::Kind::float16 ? float16_rounded(s.value) : static_cast<float>(s.value);
}

// One arithmetic operation under NumPy 2's rules: in float32 when either
// operand is a float32 and neither a float64; a float16 one in float32 of
// the float16 operands, rounded back to float16; else in double.
template <class Operation>
[[nodiscard]] inline Scalar computed(Scalar a, Scalar b, Operation operation) noexcept
{
    const Scalar::Kind kind = promoted(a, b);
    if (kind == Scalar::Kind::float32) {
        const float result = operation(static_cast<float>(a.value), static_cast<float>(b.value));
        return {float32_rounded(result), kind};
    }
    if (kind == Scalar::Kind::float16) {
        const float result = operation(operand_in(a, kind), operand_in(b, kind));
        return {float16_rounded(result), kind};
    }
    return {operation(a.value, b.value), kind};
}

// One comparison under the same rules.
template <class Comparison>
[[nodiscard]] inline bool compared(Scalar a, Scalar b, Comparison comparison) noexcept
{
    const Scalar::Kind kind = promoted(a, b);
    if (kind == Scalar::Kind::float32 || kind == Scalar::Kind::float16) {
        return comparison(operand_in(a, kind), operand_in(b, kind));
    }
    return comparison(a.value, b.value);
}

[[nodiscard]] inline Scalar operator+(Scalar a, Scalar b) noexcept
{
    return computed(a, b, [](auto x, auto y) { return x + y; });
}
[[nodiscard]] inline Scalar operator-(Scalar a, Scalar b) noexcept
{
    return computed(a, b, [](auto x, auto y) { return x - y; });
}
[[nodiscard]] inline Scalar operator*(Scalar a, Scalar b) noexcept
{
    return computed(a, b, [](auto x, auto y) { return x * y; });
}
[[nodiscard]] inline bool operator<(Scalar a, Scalar b) noexcept
{
    return compared(a, b, [](auto x, auto y) { return x < y; });
}
[[nodiscard]] inline bool operator>(Scalar a, Scalar b) noexcept
{
    return compared(a, b, [](auto x, auto y) { return x > y; });
}
[[nodiscard]] inline bool operator>=(Scalar a, Scalar b) noexcept
{
    return compared(a, b, [](auto x, auto y) { return x >= y; });
}
[[nodiscard]] inline bool operator==(Scalar a, Scalar b) noexcept
{
    return compared(a, b, [](auto x, auto y) { return x == y; });
}

} // namespace tevrin::envs
