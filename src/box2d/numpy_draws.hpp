// Draws of NumPy's distributions that the Box2D environments' resets take,
// through NumPy's own library of them (libnpyrandom).
#pragma once

#include "engine/random_draws.hpp"

#include <cstdint>

namespace tevrin::box2d {

// Generator.integers(low, high): an int64 within [low, high), by NumPy's
// own bounded draw (Lemire's, from the bit generator's buffered 32 bits).
[[nodiscard]] std::int64_t integers(engine::Draws& draws, std::int64_t low, std::int64_t high) noexcept;

} // namespace tevrin::box2d
