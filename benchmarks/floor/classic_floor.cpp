// The floor of benchmarks/classic_sweep.py: each environment's dynamics, the
// very headers the engine steps (src/envs/*.hpp), run over a plain array of
// states on one thread, with the time limit and the next-step autoreset the
// engine applies and every output it writes, and nothing else: no
// interpreter, no action buffer to check, no NumPy generator or its lock.
//
// A shared library with a C interface, which the sweep loads with ctypes and
// calls from its own thread, so that the floor runs on the core (and beside
// the neighbours) that the other runners of the same round run on:
//
//     floor = classic_floor_new(b"CartPole-v1", 4096)   # NULL for an unknown id
//     ns = classic_floor_run(floor, 200)                # ns per environment step of 200 steps
//     classic_floor_free(floor)
//
// Resets draw from one PCG32 stream of its own; Acrobot's reset observation
// is the C library's float32 cos and sin rather than NumPy's, which only the
// engine needs to match. classic_floor_ended (lanes ended in the last step)
// keeps the work observable.
#include "envs/acrobot.hpp"
#include "envs/cart_pole.hpp"
#include "envs/mountain_car.hpp"
#include "envs/mountain_car_continuous.hpp"
#include "envs/pendulum.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

namespace {

using namespace tevrin::envs;

// O'Neill's PCG32 (XSH RR): small, fast and good enough for reset draws.
class Pcg32 {
public:
    explicit Pcg32(std::uint64_t seed) noexcept
    {
        next();
        state_ += seed;
        next();
    }

    std::uint32_t next() noexcept
    {
        const std::uint64_t old = state_;
        state_ = old * 6364136223846793005ULL + increment_;
        const auto shifted = static_cast<std::uint32_t>(((old >> 18U) ^ old) >> 27U);
        const auto rotation = static_cast<std::uint32_t>(old >> 59U);
        return (shifted >> rotation) | (shifted << ((0U - rotation) & 31U));
    }

    // In [0, 1) with 53 random bits, as NumPy's next_double gives them.
    double next_double() noexcept
    {
        const std::uint64_t bits = (std::uint64_t{next()} << 32U) | next();
        return static_cast<double>(bits >> 11U) * 0x1.0p-53;
    }

    // What the environments' reset() asks of its draws.
    double uniform(double low, double range) noexcept { return low + range * next_double(); }

private:
    std::uint64_t state_ = 0;
    std::uint64_t increment_ = 1442695040888963407ULL;
};

// Distinct action batches, cycled as the sweep's Python runners cycle theirs.
constexpr int action_batches = 8;

template <class Env>
class FloorBatch {
public:
    static constexpr const EnvDescription& description = Env::description;
    static constexpr int observation_size = description.observation_size;
    static constexpr int action_size = description.discrete ? 1 : description.action_size;
    using Action = std::conditional_t<description.discrete, std::int32_t, double>;

    explicit FloorBatch(std::ptrdiff_t size)
        : size_(size), states_(std::make_unique<typename Env::State[]>(static_cast<std::size_t>(size))),
          elapsed_(std::make_unique<std::int32_t[]>(static_cast<std::size_t>(size))),
          ended_(std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size))),
          observations_(std::make_unique<float[]>(static_cast<std::size_t>(size * observation_size))),
          rewards_(std::make_unique<double[]>(static_cast<std::size_t>(size))),
          terminations_(std::make_unique<bool[]>(static_cast<std::size_t>(size))),
          truncations_(std::make_unique<bool[]>(static_cast<std::size_t>(size))),
          actions_(std::make_unique<Action[]>(static_cast<std::size_t>(size * action_size * action_batches))),
          draws_(0x853c49e6748fea9bULL)
    {
        double keyword_values[8] = {};
        for (std::size_t k = 0; k < description.keywords.size(); ++k) {
            keyword_values[k] = description.keywords[k].default_value;
        }
        options_ = Env::options(keyword_values);
        Pcg32 chooser(7);
        for (std::ptrdiff_t k = 0; k < size * action_size * action_batches; ++k) {
            if constexpr (description.discrete) {
                actions_[k] =
                    static_cast<std::int32_t>(chooser.next() % static_cast<std::uint32_t>(description.action_count));
            } else {
                const double range = static_cast<double>(description.action_high) - description.action_low;
                // float32 values, as a float32 action batch holds them.
                actions_[k] = static_cast<float>(chooser.uniform(description.action_low, range));
            }
        }
        for (std::ptrdiff_t lane = 0; lane < size; ++lane) {
            reset_lane(lane);
        }
    }

    // Runs `steps` steps of every lane; answers ns per environment step.
    double run(long steps)
    {
        const auto started = std::chrono::steady_clock::now();
        for (long step = 0; step < steps; ++step) {
            const Action* actions = actions_.get() + (batch_++ % action_batches) * size_ * action_size;
            ended_count_ = step_all(actions);
        }
        const auto took = std::chrono::steady_clock::now() - started;
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) /
               (static_cast<double>(steps) * static_cast<double>(size_));
    }

    [[nodiscard]] std::ptrdiff_t ended_count() const noexcept { return ended_count_; }

private:
    [[nodiscard]] static ResetParameters defaults() noexcept
    {
        return {description.reset_options[0].default_value, description.reset_options[1].default_value};
    }

    void reset_lane(std::ptrdiff_t lane) noexcept
    {
        Env::reset(states_[lane], draws_, defaults());
        Env::observe(states_[lane], observations_.get() + lane * observation_size);
        elapsed_[lane] = 0;
        ended_[lane] = 0;
    }

    // One pass over the lanes, as the engine's next-step autoreset makes it:
    // a lane that ended at the last step is reset instead of stepped.
    std::ptrdiff_t step_all(const Action* actions) noexcept
    {
        const std::int32_t limit = description.max_episode_steps;
        std::ptrdiff_t ended = 0;
        for (std::ptrdiff_t lane = 0; lane < size_; ++lane) {
            if (ended_[lane] != 0) {
                reset_lane(lane);
                rewards_[lane] = 0.0;
                terminations_[lane] = false;
                truncations_[lane] = false;
                continue;
            }
            Outcome outcome{};
            if constexpr (description.discrete) {
                outcome = Env::step(states_[lane], actions[lane], options_);
            } else {
                outcome = Env::step(states_[lane], BoxAction{actions + lane * action_size, ActionPrecision::float32},
                                    options_);
            }
            const std::int32_t steps = ++elapsed_[lane];
            const bool truncated = limit > 0 && steps >= limit;
            Env::observe(states_[lane], observations_.get() + lane * observation_size);
            rewards_[lane] = outcome.reward;
            terminations_[lane] = outcome.terminated;
            truncations_[lane] = truncated;
            const bool done = outcome.terminated || truncated;
            ended_[lane] = done ? 1 : 0;
            ended += done ? 1 : 0;
        }
        return ended;
    }

    std::ptrdiff_t size_;
    std::unique_ptr<typename Env::State[]> states_;
    std::unique_ptr<std::int32_t[]> elapsed_;
    std::unique_ptr<std::uint8_t[]> ended_;
    std::unique_ptr<float[]> observations_;
    std::unique_ptr<double[]> rewards_;
    std::unique_ptr<bool[]> terminations_;
    std::unique_ptr<bool[]> truncations_;
    std::unique_ptr<Action[]> actions_;
    typename Env::Options options_{};
    Pcg32 draws_;
    std::ptrdiff_t batch_ = 0;
    std::ptrdiff_t ended_count_ = 0;
};

// What the C interface holds: one batch of one environment, stepped
// through a function of that environment's type.
struct Floor {
    void* batch;
    double (*run)(void* batch, long steps);
    std::ptrdiff_t (*ended)(const void* batch);
    void (*free)(void* batch);
};

template <class Env>
Floor* make_floor(std::ptrdiff_t size)
{
    auto batch = std::make_unique<FloorBatch<Env>>(size);
    auto* floor = new Floor{
        batch.get(),
        [](void* held, long steps) { return static_cast<FloorBatch<Env>*>(held)->run(steps); },
        [](const void* held) { return static_cast<const FloorBatch<Env>*>(held)->ended_count(); },
        [](void* held) { delete static_cast<FloorBatch<Env>*>(held); },
    };
    batch.release();
    return floor;
}

template <class... Envs>
Floor* make_named(std::string_view id, std::ptrdiff_t size)
{
    Floor* made = nullptr;
    ((made == nullptr && id == Envs::description.gymnasium_id ? (made = make_floor<Envs>(size)) : nullptr), ...);
    return made;
}

} // namespace

extern "C" {

// A batch of `size` lanes of the environment of that Gymnasium id, each
// reset; NULL for an unknown id, a size below 1 or memory exhausted.
[[gnu::visibility("default")]] void* classic_floor_new(const char* id, long size) noexcept
{
    if (id == nullptr || size < 1) {
        return nullptr;
    }
    try {
        return make_named<CartPole, MountainCar, MountainCarContinuous, Pendulum, Acrobot>(id, size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Runs `steps` (at least 1) steps of every lane; answers ns per environment step.
[[gnu::visibility("default")]] double classic_floor_run(void* floor, long steps) noexcept
{
    auto* held = static_cast<Floor*>(floor);
    return held->run(held->batch, steps < 1 ? 1 : steps);
}

[[gnu::visibility("default")]] long classic_floor_ended(const void* floor) noexcept
{
    const auto* held = static_cast<const Floor*>(floor);
    return static_cast<long>(held->ended(held->batch));
}

[[gnu::visibility("default")]] void classic_floor_free(void* floor) noexcept
{
    auto* held = static_cast<Floor*>(floor);
    held->free(held->batch);
    delete held;
}

} // extern "C"
