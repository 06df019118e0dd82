// The draws of Gymnasium's toy-text environments, through NumPy's own C
// functions for its distributions (libnpyrandom) on the lane's generator:
// Generator.random(), Generator.integers(0, n) (which choice() of n items
// draws its index with) and categorical_sample.
#pragma once

#include "engine/random_draws.hpp"

#include <algorithm>
#include <cstdint>

namespace tevrin::toy_text {

// np_random.random()
[[nodiscard]] double random(engine::Draws& draws) noexcept;

// np_random.integers(0, n), n >= 1: the index np_random.choice(items) takes
// of n items.
[[nodiscard]] std::int64_t integers(engine::Draws& draws, std::int64_t n) noexcept;

// categorical_sample(p, np_random), given np.cumsum(p):
// np.argmax(cumulative > np_random.random()), which is 0 where none is.
[[nodiscard]] inline std::int64_t categorical(const double* cumulative, std::int64_t count,
                                              engine::Draws& draws) noexcept
{
    const double u = random(draws);
    const double* first = std::upper_bound(cumulative, cumulative + count, u);
    return first == cumulative + count ? 0 : first - cumulative;
}

} // namespace tevrin::toy_text
