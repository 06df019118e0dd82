// BipedalWalker-v3 and BipedalWalkerHardcore-v3 as environments of the
// engine: gymnasium/envs/box2d/bipedal_walker.py, its world in
// walker_world.cpp and its draws from the lane's np_random here. The two
// terrains are two batch classes (their time limits differ); tevrin_gym
// picks one by the `hardcore` keyword.
#pragma once

#include "binding/errors.hpp"
#include "box2d/numpy_draws.hpp"
#include "box2d/walker_world.hpp"
#include "engine/batch_lanes.hpp"
#include "engine/random_draws.hpp"
#include "envs/environment.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <span>
#include <string>

namespace tevrin::box2d {

// The lane's generator behind the world's draws.
class LaneWalkerDraws final : public WalkerDraws {
public:
    explicit LaneWalkerDraws(engine::Draws& draws) noexcept : draws_(draws) {}
    // The engine's uniform takes a low end and a width, not two ends: uniform(-1, 1) is passed on
    // as (-1, 2).
    double uniform(double low, double high) noexcept override { return draws_.uniform(low, high - low); }
    std::int64_t integers(std::int64_t low, std::int64_t high) noexcept override
    {
        // The qualification is needed: a bare integers here would find this two-argument member
        // and hide the namespace's function.
        return box2d::integers(draws_, low, high);
    }
    double random() noexcept override { return draws_.uniform(0.0, 1.0); }

private:
    // Borrowed, so the adapter must not outlive the generator; reset makes one on its stack for a
    // single call.
    engine::Draws& draws_;
};

// Hardcore changes the names, the time limit, the fingerprint and the flag handed to reset_walker
// and load_walker. Stepping and observing are the same code for both.
template <bool Hardcore>
struct BipedalWalkerEnvironment {
    static constexpr float pi = static_cast<float>(std::numbers::pi);
    // The bounds follow the order of step_world's state array: four hull values, then two legs of
    // five values whose last is the ground contact (indexes 8 and 13), then ten lidar fractions
    // from index 14. A change of that order has to be made in both places.
    static constexpr envs::EnvDescription description{
        .name = Hardcore ? "BipedalWalkerHardcore" : "BipedalWalker",
        .gymnasium_id = Hardcore ? "BipedalWalkerHardcore-v3" : "BipedalWalker-v3",
        .observation_size = walker_observation_size,
        .observation_low = {-pi,   -5.0f, -5.0f, -5.0f, -pi,   -5.0f, -pi,   -5.0f, -0.0f, -pi,   -5.0f, -pi,
                            -5.0f, -0.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f},
        .observation_high = {pi,   5.0f, 5.0f, 5.0f, pi,   5.0f, pi,   5.0f, 5.0f, pi,   5.0f, pi,
                             5.0f, 5.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
        .discrete = false,
        .action_count = 0,
        .action_size = 4,
        .action_low = -1.0f,
        .action_high = 1.0f,
        .max_episode_steps = Hardcore ? 2000 : 1600,
        .has_reward_threshold = true,
        .reward_threshold = 300.0,
        .reward_type = envs::RewardType::action_float_int_on_fall,
        .keywords = std::span<const envs::Keyword>{},
        .reset_options = envs::no_reset_options,
        .reset_options_ordered = false,
    };

    // As LunarLander's: some tens of microseconds of Box2D a lane.
    static constexpr engine::StepSplit step_split{2, 10'000.0, 1024, 1};

    struct Options {};

    static Options options(const double* /*values*/) noexcept { return {}; }

    // Owns the world from make_state to free_state through a bare pointer, so a plain copy of a
    // State shares the world and does not duplicate it.
    struct State {
        WalkerWorld* world;
    };

    static Status make_state(State& state, const Options& /*options*/, std::ptrdiff_t lane)
    {
        state.world = make_walker_world();
        // make_walker_world reports failed allocation as null, which becomes a Python MemoryError
        // naming the lane.
        if (state.world == nullptr) {
            return make_error(PyExc_MemoryError, "cannot allocate the world of environment " + std::to_string(lane));
        }
        return ok;
    }

    // Deleting null does nothing, so a state whose make_state failed can be passed here too.
    static void free_state(State& state) noexcept { free_walker_world(state.world); }

    static void reset(State& state, engine::Draws& draws, const envs::ResetParameters& /*parameters*/) noexcept
    {
        // reset_walker wraps this adapter in one that records each value, which is what later lets
        // the lane be saved.
        LaneWalkerDraws lane(draws);
        reset_walker(*state.world, Hardcore, lane);
    }

    static envs::Outcome step(State& state, envs::BoxAction action, const Options& /*options*/) noexcept
    {
        // The values come as float64 whatever the caller's type; the flag tells step_walker to do
        // the reward's arithmetic in float32.
        const WalkerOutcome outcome =
            step_walker(*state.world, action.values, action.precision == envs::ActionPrecision::float32);
        return {outcome.reward, outcome.terminated};
    }

    static void observe(const State& state, float* observation) noexcept
    {
        // Valid right after reset as well, because a reset ends with one step that fills the
        // observation.
        std::memcpy(observation, walker_observation(*state.world), walker_observation_size * sizeof(float));
    }

    // Reading clears the message, so one failure is handed out once.
    static const char* failure(State& state) noexcept { return take_walker_failure(*state.world); }

    // Copies: each lane's world rebuilt, its broad-phase as the episode's
    // reset found it and the episode replayed (walker_world.hpp).
    static std::uint64_t state_fingerprint(const Options& /*options*/) noexcept
    {
        // The low bit keeps the two terrains' saved lanes apart: a load replays recorded draws
        // through this class's own terrain, and the other terrain would ask for them in a
        // different sequence.
        return 0x42570000U | (Hardcore ? 1U : 0U);
    }
    static std::size_t lane_bytes(const Options& /*options*/, const State& state) noexcept
    {
        // Grows by 40 bytes with each recorded step, so it must be asked of the same state that
        // save_lane then writes.
        return walker_bytes(*state.world);
    }
    static void save_lane(const Options& /*options*/, const State& state, char* out) noexcept
    {
        save_walker(*state.world, out);
    }
    static std::string lane_refusal(const Options& /*options*/, const State& /*state*/, const char* bytes,
                                    std::size_t size)
    {
        // Null means the bytes are accepted, which becomes the empty string here.
        const char* refused = walker_refusal(bytes, size);
        return refused == nullptr ? std::string() : std::string(refused);
    }
    // The bytes must have passed lane_refusal first: load_walker reads the header and its counts
    // without checking them against the size.
    static void load_lane(const Options& /*options*/, State& state, const char* bytes, std::size_t size) noexcept
    {
        (void)load_walker(*state.world, Hardcore, bytes, size);
    }
};

using BipedalWalker = BipedalWalkerEnvironment<false>;
using BipedalWalkerHardcore = BipedalWalkerEnvironment<true>;

} // namespace tevrin::box2d
