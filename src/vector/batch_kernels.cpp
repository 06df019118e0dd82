// The batch loops: the taking of the actions, one instance per action element
// type, and the step, one per reward type and mode, chosen once per call.
// FirstEnv's own arithmetic comes from first_env_dynamics.hpp, the same header
// its methods use.
//
// The file is compiled once for each instruction set in
// batch_kernels.hpp (TEVRIN_KERNELS_ISA names it). Everything it defines is
// in that set's namespace or has internal linkage, and it calls no library
// template: a function compiled for AVX2 must never be the one copy of an
// inline function that the linker keeps for every caller.
#include "vector/batch_kernels.hpp"

#include "envs/first_env_dynamics.hpp"

#include <limits>
#include <type_traits>

#ifndef TEVRIN_KERNELS_ISA
#define TEVRIN_KERNELS_ISA baseline
#endif

namespace tevrin::vector::TEVRIN_KERNELS_ISA {
namespace {

// std::cmp_less and its kin, with internal linkage (see above).
template <class A, class B>
[[gnu::always_inline]] constexpr bool below(A a, B b) noexcept
{
    if constexpr (std::numeric_limits<A>::is_signed == std::numeric_limits<B>::is_signed) {
        return a < b;
    } else if constexpr (std::numeric_limits<A>::is_signed) {
        return a < 0 || static_cast<std::make_unsigned_t<A>>(a) < b;
    } else {
        return b >= 0 && a < static_cast<std::make_unsigned_t<B>>(b);
    }
}

template <class T>
[[gnu::always_inline]] inline void fill(T* items, std::ptrdiff_t size, T value) noexcept
{
    for (std::ptrdiff_t i = 0; i < size; ++i) {
        items[i] = value;
    }
}

using envs::first_env_next_sum;
using envs::first_env_reset_sum;
using envs::first_env_reward;

template <class Visitor>
[[gnu::always_inline]] inline decltype(auto) with_action_type(ActionType type, Visitor&& visit)
{
    switch (type) {
    case ActionType::i8:
        return visit(std::int8_t{});
    case ActionType::u8:
        return visit(std::uint8_t{});
    case ActionType::i16:
        return visit(std::int16_t{});
    case ActionType::u16:
        return visit(std::uint16_t{});
    case ActionType::i32:
        return visit(std::int32_t{});
    case ActionType::u32:
        return visit(std::uint32_t{});
    case ActionType::i64:
        return visit(std::int64_t{});
    case ActionType::u64:
        break;
    }
    return visit(std::uint64_t{});
}

// The lane's action as FirstEnv receives it. Within the bounds, which stay
// within int32 once offset, this is the sum itself; outside them the value
// written means nothing (the batch is refused, or the lane resets instead of
// stepping), and the sum is taken modulo 2**32, which never overflows.
template <class T>
[[gnu::always_inline]] inline std::int32_t applied(T action, std::int32_t offset) noexcept
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(action) + static_cast<std::uint32_t>(offset));
}

// Each action is read once, into a local that both the check and the copy
// use: the value written is the value checked, whatever another thread
// writes into the caller's array meanwhile.
template <class T>
bool take(const T* __restrict actions, std::ptrdiff_t size, ActionBounds bounds, std::int32_t offset,
          std::int32_t* __restrict taken) noexcept
{
    using limits = std::numeric_limits<T>;
    // Bounds that hold every value of the type need no look at the values.
    if (!below(limits::min(), bounds.low) && !below(bounds.high, limits::max())) {
        for (std::ptrdiff_t i = 0; i < size; ++i) {
            taken[i] = applied(actions[i], offset);
        }
        return true;
    }
    if (below(bounds.high, limits::min()) || below(limits::max(), bounds.low)) {
        return size == 0;
    }
    // A bound outside the type's own range is replaced by the type's end, so
    // that the comparisons below are of one type and vectorise.
    const T low = below(bounds.low, limits::min()) ? limits::min() : static_cast<T>(bounds.low);
    const T high = below(limits::max(), bounds.high) ? limits::max() : static_cast<T>(bounds.high);
    // The common case, every action valid, is one pass that folds and copies;
    // the lane at fault is looked for only once something is wrong.
    if constexpr (sizeof(T) == 8) {
        // Baseline x86-64 has no 64-bit compare in its vector unit, so the
        // fold uses adds and shifts alone. With d = action - low (modulo
        // 2**64), an action is valid when d <= span; span < 2**32, since both
        // bounds are int32. d >> 32 catches every d of 2**32 and more, and
        // (d + 2**32 - 1 - span) >> 32 then every d between span and 2**32.
        const auto base = static_cast<std::uint64_t>(low);
        const auto span = static_cast<std::uint64_t>(high) - base;
        const std::uint64_t lift = 0xFFFF'FFFFULL - span;
        std::uint64_t outside = 0;
        for (std::ptrdiff_t i = 0; i < size; ++i) {
            const T action = actions[i];
            const std::uint64_t distance = static_cast<std::uint64_t>(action) - base;
            outside |= (distance >> 32) | ((distance + lift) >> 32);
            taken[i] = applied(action, offset);
        }
        return outside == 0;
    } else {
        T smallest = limits::max();
        T largest = limits::min();
        for (std::ptrdiff_t i = 0; i < size; ++i) {
            const T action = actions[i];
            smallest = action < smallest ? action : smallest;
            largest = action > largest ? action : largest;
            taken[i] = applied(action, offset);
        }
        return smallest >= low && largest <= high;
    }
}

template <class T>
[[nodiscard]] ActionValue widened(T value) noexcept
{
    if constexpr (std::numeric_limits<T>::is_signed) {
        if (value < 0) {
            // Negated in the unsigned type, so that the most negative value fits.
            return ActionValue{true, std::uint64_t{0} - static_cast<std::uint64_t>(value)};
        }
    }
    return ActionValue{false, static_cast<std::uint64_t>(value)};
}

template <class T>
OutsideAction first_outside_taking_typed(const T* actions, std::ptrdiff_t size, ActionBounds bounds,
                                         std::int32_t offset, std::int32_t* taken, const std::int32_t* elapsed,
                                         std::int32_t limit) noexcept
{
    for (std::ptrdiff_t i = 0; i < size; ++i) {
        const T action = actions[i];
        const bool steps = limit <= 0 || elapsed[i] < limit;
        if (steps && (below(action, bounds.low) || below(bounds.high, action))) {
            return {i, widened(action)};
        }
        taken[i] = applied(action, offset);
    }
    return {-1, {}};
}

template <class Reward>
void step_unlimited(const std::int32_t* taken, Lanes lanes, const Outputs& outputs) noexcept
{
    float* sums = lanes.sums;
    for (std::ptrdiff_t i = 0; i < lanes.size; ++i) {
        sums[i] = first_env_next_sum(sums[i], taken[i]);
    }
    if (outputs.constants) {
        fill(static_cast<Reward*>(outputs.rewards), lanes.size, static_cast<Reward>(first_env_reward));
        fill(outputs.terminations, lanes.size, false);
        fill(outputs.truncations, lanes.size, false);
    }
}

// Flags are written as bytes of 0 or 1 through unsigned char, which the
// vectoriser handles where it gives up on bool.
[[gnu::always_inline]] inline unsigned char* flag_bytes(bool* flags) noexcept
{
    return reinterpret_cast<unsigned char*>(flags);
}

// After a step of a limited batch, a lane's elapsed count tells the rest: 0
// is a lane that has just reset, `limit` one whose step reached the limit.
// Derived in a second loop of one element width, which vectorises where the
// combined loop would not.
template <class Reward>
std::ptrdiff_t write_step_flags(const Lanes& lanes, std::int32_t limit, bool reset_pays,
                                const Outputs& outputs) noexcept
{
    // The size is a local: stores through unsigned char could otherwise
    // change it, for all the compiler knows, and the loops would not vectorise.
    const std::ptrdiff_t size = lanes.size;
    const std::int32_t* elapsed = lanes.elapsed;
    auto* rewards = static_cast<Reward*>(outputs.rewards);
    unsigned char* truncations = flag_bytes(outputs.truncations);
    if (reset_pays) {
        fill(rewards, size, static_cast<Reward>(first_env_reward));
        for (std::ptrdiff_t i = 0; i < size; ++i) {
            truncations[i] = static_cast<unsigned char>(elapsed[i] == 0);
        }
    } else {
        for (std::ptrdiff_t i = 0; i < size; ++i) {
            rewards[i] = elapsed[i] == 0 ? Reward{0} : static_cast<Reward>(first_env_reward);
        }
        for (std::ptrdiff_t i = 0; i < size; ++i) {
            truncations[i] = static_cast<unsigned char>(elapsed[i] >= limit);
        }
    }
    fill(outputs.terminations, size, false);
    std::ptrdiff_t truncated = 0;
    for (std::ptrdiff_t i = 0; i < size; ++i) {
        truncated += truncations[i];
    }
    return truncated;
}

template <class Reward>
std::ptrdiff_t step_next_step(const std::int32_t* taken, const StepSettings& settings, Lanes lanes,
                              const Outputs& outputs) noexcept
{
    const std::int32_t limit = settings.max_episode_steps;
    float* sums = lanes.sums;
    std::int32_t* elapsed = lanes.elapsed;
    for (std::ptrdiff_t i = 0; i < lanes.size; ++i) {
        // A lane whose last step reached the limit resets now; its action is unused.
        const std::int32_t count = elapsed[i];
        const bool resets = count >= limit;
        const float stepped = first_env_next_sum(sums[i], taken[i]);
        sums[i] = resets ? first_env_reset_sum : stepped;
        elapsed[i] = resets ? 0 : count + 1;
    }
    // Reward 0 and no truncation for a lane that has just reset.
    return write_step_flags<Reward>(lanes, limit, false, outputs);
}

template <class Reward>
std::ptrdiff_t step_same_step(const std::int32_t* taken, const StepSettings& settings, Lanes lanes,
                              const Outputs& outputs) noexcept
{
    const std::int32_t limit = settings.max_episode_steps;
    float* sums = lanes.sums;
    std::int32_t* elapsed = lanes.elapsed;
    float* final_observations = outputs.final_observations;
    for (std::ptrdiff_t i = 0; i < lanes.size; ++i) {
        const float stepped = first_env_next_sum(sums[i], taken[i]);
        const bool done = elapsed[i] + 1 >= limit;
        // Written for every lane, so that the loop has no branch: a reader
        // looks only at the lanes that report a truncation.
        final_observations[i] = stepped;
        sums[i] = done ? first_env_reset_sum : stepped;
        elapsed[i] = done ? 0 : elapsed[i] + 1;
    }
    // The step that reaches the limit pays its reward and reports the
    // truncation; the lane has reset already, so its count is 0.
    return write_step_flags<Reward>(lanes, limit, true, outputs);
}

template <class Reward>
std::ptrdiff_t step_typed(const std::int32_t* taken, const StepSettings& settings, Lanes lanes,
                          const Outputs& outputs) noexcept
{
    if (settings.max_episode_steps == 0) {
        step_unlimited<Reward>(taken, lanes, outputs);
        return 0;
    }
    if (settings.autoreset == Autoreset::next_step) {
        return step_next_step<Reward>(taken, settings, lanes, outputs);
    }
    return step_same_step<Reward>(taken, settings, lanes, outputs);
}

} // namespace

bool take_actions(ActionBatch actions, ActionBounds bounds, std::int32_t offset, std::int32_t* taken) noexcept
{
    return with_action_type(actions.type, [&]<class T>(T) {
        return take(static_cast<const T*>(actions.data), actions.size, bounds, offset, taken);
    });
}

OutsideAction first_outside_taking(ActionBatch actions, ActionBounds bounds, std::int32_t offset, std::int32_t* taken,
                                   const std::int32_t* elapsed, std::int32_t limit) noexcept
{
    return with_action_type(actions.type, [&]<class T>(T) {
        return first_outside_taking_typed(static_cast<const T*>(actions.data), actions.size, bounds, offset, taken,
                                          elapsed, limit);
    });
}

std::ptrdiff_t step_lanes(const std::int32_t* taken, const StepSettings& settings, Lanes lanes,
                          const Outputs& outputs) noexcept
{
    const std::ptrdiff_t truncated = outputs.rewards_double ? step_typed<double>(taken, settings, lanes, outputs)
                                                            : step_typed<float>(taken, settings, lanes, outputs);
    // The sums are the observations; a caller's own array gets a copy.
    if (outputs.observations != lanes.sums) {
        for (std::ptrdiff_t i = 0; i < lanes.size; ++i) {
            outputs.observations[i] = lanes.sums[i];
        }
    }
    return truncated;
}

void reset_lanes(Lanes lanes, const Outputs& outputs) noexcept
{
    fill(lanes.sums, lanes.size, first_env_reset_sum);
    fill(lanes.elapsed, lanes.size, std::int32_t{0});
    if (outputs.observations != lanes.sums) {
        fill(outputs.observations, lanes.size, first_env_reset_sum);
    }
    if (outputs.rewards_double) {
        fill(static_cast<double*>(outputs.rewards), lanes.size, 0.0);
    } else {
        fill(static_cast<float*>(outputs.rewards), lanes.size, 0.0f);
    }
    fill(outputs.terminations, lanes.size, false);
    fill(outputs.truncations, lanes.size, false);
}

} // namespace tevrin::vector::TEVRIN_KERNELS_ISA
