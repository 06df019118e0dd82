// BipedalWalker's world, as gymnasium/envs/box2d/bipedal_walker.py builds
// and steps it: one b2World a lane, made with the lane and kept for its life
// (the reference makes its world once, in __init__, and that world's history
// changes later episodes), the terrain, hull, legs and joints destroyed and
// made in it at each reset in the reference's order, its contact listener,
// the lidar's ray casts and the arithmetic around each b2World::Step. Box2D
// lives behind this header alone (walker_world.cpp); the terrain's draws
// come through WalkerDraws, which the engine's side answers from the lane's
// generator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tevrin::box2d {

// np_random's draws that the terrain, the clouds and the initial force take,
// in the reference's order.
class WalkerDraws {
public:
    // Generator.uniform(low, high), Generator.integers(low, high) and
    // Generator.random().
    virtual double uniform(double low, double high) noexcept = 0;
    virtual std::int64_t integers(std::int64_t low, std::int64_t high) noexcept = 0;
    virtual double random() noexcept = 0;

protected:
    WalkerDraws() = default;
    ~WalkerDraws() = default;
    WalkerDraws(const WalkerDraws&) = default;
    WalkerDraws& operator=(const WalkerDraws&) = default;
};

inline constexpr int walker_observation_size = 24;

struct WalkerOutcome {
    double reward;
    bool terminated;
};

struct WalkerWorld;

// A lane's world, made with its b2World; null where memory ran out.
[[nodiscard]] WalkerWorld* make_walker_world() noexcept;
void free_walker_world(WalkerWorld* world) noexcept;

// reset(): the last episode's bodies destroyed, the terrain, clouds' draws,
// hull and legs made, then the step the reference's reset ends with.
void reset_walker(WalkerWorld& world, bool hardcore, WalkerDraws& draws) noexcept;
// step(action): four values as the engine took them (float32 ones exactly);
// `float32` says whether they came as float32, in which NumPy 2 computes the
// torque costs (and so the reward).
[[nodiscard]] WalkerOutcome step_walker(WalkerWorld& world, const double* action, bool float32) noexcept;
[[nodiscard]] const float* walker_observation(const WalkerWorld& world) noexcept;
// What the reference's renderer reads, as float64 values: the episode's
// number (0 before the first reset), the count of values the reset drew
// from np_random and those values in their order (the terrain's and the
// clouds'), the hull's then each leg's position and angle, each lidar ray's
// end (its hit, or its far end), the scroll, game_over, and whether
// prev_shaping is set and its value.
[[nodiscard]] std::size_t walker_scene_size(const WalkerWorld& world) noexcept;
void walker_scene(const WalkerWorld& world, double* out) noexcept;
// Copies. A world's earlier episodes leave one thing in it that later ones
// read: its broad-phase's pool of proxy ids, in the order it hands them out
// (which orders the contacts made in one step). A copy is that pool as the
// episode's reset found it, then the episode replayed: its reset's draws and
// every step's action since, a few hundred values and 40 bytes a step.
[[nodiscard]] std::size_t walker_bytes(const WalkerWorld& world) noexcept;
void save_walker(const WalkerWorld& world, char* out) noexcept;
// What is wrong with `bytes` as a saved world, or null where they fit.
[[nodiscard]] const char* walker_refusal(const char* bytes, std::size_t size) noexcept;
// Rebuilds the saved world in `world` (walker_refusal passed); false where
// memory for it ran out.
[[nodiscard]] bool load_walker(WalkerWorld& world, bool hardcore, const char* bytes, std::size_t size) noexcept;

// A failed b2Assert's expression (pybox2d's AssertionError), or null;
// cleared as it is read.
[[nodiscard]] const char* take_walker_failure(WalkerWorld& world) noexcept;

} // namespace tevrin::box2d
