// FirstEnv's dynamics, written once: what a reset sets and what a step adds.
// FirstEnv's methods and the vector engine both step through these, so one
// environment and one lane of a batch agree bit for bit.
#pragma once

#include <cstdint>

namespace tevrin::envs {

// The action sum of a new or just-reset environment.
inline constexpr float first_env_reset_sum = 0.0f;

// The reward of every step.
inline constexpr float first_env_reward = 1.0f;

// One step: the action joins the sum in single precision. The action is
// rounded to float first, so past 2**24 a sum can lose what it is given.
[[gnu::always_inline]] constexpr float first_env_next_sum(float action_sum, std::int32_t action) noexcept
{
    return action_sum + static_cast<float>(action);
}

} // namespace tevrin::envs
