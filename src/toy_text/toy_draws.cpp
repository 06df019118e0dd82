// NumPy's distributions, as its Generator calls them.
#include "toy_text/toy_draws.hpp"

#include <numpy/random/distributions.h>

namespace tevrin::toy_text {

double random(engine::Draws& draws) noexcept
{
    return random_standard_uniform(reinterpret_cast<bitgen_t*>(draws.bit_generator()));
}

std::int64_t integers(engine::Draws& draws, std::int64_t n) noexcept
{
    // Generator.integers(0, n) with its default int64 dtype: the range is
    // n - 1, Lemire's method unmasked, one value.
    std::uint64_t out = 0;
    random_bounded_uint64_fill(reinterpret_cast<bitgen_t*>(draws.bit_generator()), 0, static_cast<std::uint64_t>(n - 1),
                               1, false, &out);
    return static_cast<std::int64_t>(out);
}

} // namespace tevrin::toy_text
