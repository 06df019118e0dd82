// FirstEnv on the batch engine: tevrin_envs.FirstEnv's float32 sum of the
// actions taken (first_env_dynamics.hpp), behind the Gymnasium front end's
// action space Discrete(n), whose index i applies the FirstEnv action
// i + offset (tevrin_gym/first_env.py).
//
//     sum = 0.0                                    # reset: nothing drawn
//     sum = float32(sum + float32(i + offset))     # step: reward 1.0, never terminated
//     observation = np.array([sum], dtype=np.float32)
#pragma once

#include "envs/environment.hpp"
#include "envs/first_env_dynamics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace tevrin::envs {

// The magnitude the float32 sum never passes with the actions offset ..
// offset + n - 1, as the front end's sum_bound gives it (its docstring has
// the proof): with m the largest action magnitude rounded to float32 (to
// nearest, ties to even, as NumPy rounds it) and 2**j the least power of two
// at or above m, 2**(j + 24). Exact in float32, and at most 2**55.
constexpr float first_env_sum_bound(std::int64_t n, std::int64_t offset) noexcept
{
    constexpr auto magnitude = [](std::int64_t value) { return value < 0 ? -value : value; };
    const std::int64_t largest = std::max({magnitude(offset), magnitude(offset + n - 1), std::int64_t{1}});
    const auto rounded = static_cast<std::uint64_t>(static_cast<float>(largest));
    const auto j = static_cast<int>(std::bit_width(rounded - 1));
    return static_cast<float>(std::uint64_t{1} << (j + 24));
}

struct FirstEnv {
    // FirstEnv.step takes a signed 32-bit action: a space that reaches past
    // it would hand out actions the core environment refuses.
    static constexpr std::int64_t action_min = std::numeric_limits<std::int32_t>::min();
    static constexpr std::int64_t action_max = std::numeric_limits<std::int32_t>::max();

    struct Options {
        // The actions offset .. offset + n - 1, checked by refusal().
        std::int64_t n;
        std::int64_t offset;
    };
    static constexpr Options default_options{3, -1};

    static constexpr Keyword keywords[] = {
        {"n", KeywordKind::integer, static_cast<double>(default_options.n)},
        {"offset", KeywordKind::integer, static_cast<double>(default_options.offset)},
    };

    static constexpr float default_bound = first_env_sum_bound(default_options.n, default_options.offset);

    static constexpr EnvDescription description{
        .name = "FirstEnv",
        .gymnasium_id = "tevrin/FirstEnv-v0",
        .observation_size = 1,
        .observation_low = {-default_bound},
        .observation_high = {default_bound},
        .discrete = true,
        .action_count = static_cast<std::int32_t>(default_options.n),
        .action_size = 0,
        .action_low = 0,
        .action_high = 0,
        .max_episode_steps = 200,
        .has_reward_threshold = false,
        .reward_threshold = 0.0,
        .reward_type = RewardType::python_float,
        .keywords = keywords,
        .reset_options = no_reset_options,
        .reset_options_ordered = false,
    };

    // Integer keywords, held exactly (within +-2**53, so that the checks
    // below cannot overflow).
    static Options options(const double* values) noexcept
    {
        return {static_cast<std::int64_t>(values[0]), static_cast<std::int64_t>(values[1])};
    }

    // The front end's own words (first_env_spaces), in its order.
    static std::string refusal(const Options& options)
    {
        if (options.n < 1) {
            return "the action space needs at least one action, got n=" + std::to_string(options.n);
        }
        const std::int64_t last = options.offset + options.n - 1;
        if (options.offset < action_min || last > action_max) {
            return "actions " + std::to_string(options.offset) + " to " + std::to_string(last) +
                   " do not all fit FirstEnv.step's 32-bit range [" + std::to_string(action_min) + ", " +
                   std::to_string(action_max) + "]";
        }
        return {};
    }

    static std::int64_t action_count(const Options& options) noexcept { return options.n; }

    static ObservationBounds observation_bounds(const Options& options) noexcept
    {
        const float bound = first_env_sum_bound(options.n, options.offset);
        return {{-bound}, {bound}};
    }

    struct State {
        float sum;
    };

    // The float32 sum of whole actions: a whole number within the bounds
    // the actions keep it in.
    static StateRefusal refused_state(const unsigned char* state, const Options& options) noexcept
    {
        const float sum = state_field<float>(state, offsetof(State, sum));
        const float bound = first_env_sum_bound(options.n, options.offset);
        if (!(sum >= -bound && sum <= bound) || std::trunc(sum) != sum) {
            return {"sum", "a whole number within the batch's observation bounds"};
        }
        return {};
    }

    static constexpr bool draws_at_reset = false;

    static void reset(State& state) noexcept { state.sum = first_env_reset_sum; }

    // `index` is 0 .. n - 1 as the engine holds it: past 2**31 (n reaches
    // 2**32 from offset -2**31) by its low 32 bits, from which the same
    // modular sum gives the action, which fits.
    static Outcome step(State& state, std::int32_t index, const Options& options) noexcept
    {
        const auto action =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(index) + static_cast<std::uint32_t>(options.offset));
        state.sum = first_env_next_sum(state.sum, action);
        return {first_env_reward, false};
    }

    static void observe(const State& state, float* observation) noexcept { observation[0] = state.sum; }
};

} // namespace tevrin::envs
