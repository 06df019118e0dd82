// The AtariBatch class of tevrin_atari (atari_batch.cpp).
#pragma once

#include "binding/result.hpp"

namespace tevrin::atari {

[[nodiscard]] Result<PyTypeObject*> atari_batch_type();

} // namespace tevrin::atari
