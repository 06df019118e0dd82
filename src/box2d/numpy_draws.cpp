// Generator.integers through libnpyrandom (numpy_draws.hpp).
#include "box2d/numpy_draws.hpp"

#include <numpy/random/distributions.h>

namespace tevrin::box2d {

std::int64_t integers(engine::Draws& draws, std::int64_t low, std::int64_t high) noexcept
{
    // As Generator.integers draws a scalar int64: the closed range [low,
    // high - 1] as an offset and a span, one value filled.
    const auto off = static_cast<std::uint64_t>(low);
    const auto span = static_cast<std::uint64_t>(high - 1) - off;
    std::uint64_t value = 0;
    random_bounded_uint64_fill(reinterpret_cast<bitgen_t*>(draws.bit_generator()), off, span, 1, false, &value);
    return static_cast<std::int64_t>(value);
}

} // namespace tevrin::box2d
