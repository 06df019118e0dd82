// LunarLander's world, as gymnasium/envs/box2d/lunar_lander.py builds and
// steps it: one b2World a lane, made anew at each reset, with the moon, the
// lander and its two legs made in the reference's order, its contact
// listener, and the NumPy float64 and `math` arithmetic around each
// b2World::Step. Box2D lives behind this header alone (lunar_lander_world.cpp
// is compiled without the interpreter's headers): the engine's side draws
// from the lane's generator and hands the draws in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tevrin::box2d {

struct LanderSettings {
    bool continuous;
    double gravity;
    bool enable_wind;
    double wind_power;
    double turbulence_power;
};

inline constexpr int terrain_chunks = 11;

// What a reset draws from np_random, in its order: the terrain's heights
// (uniform(0, H/2, size=CHUNKS+1)), the initial force (two uniform(-1000,
// 1000)), the wind's and the turbulence's indices (integers(-9999, 9999),
// only with enable_wind), then the dispersion of the step that reset() ends
// with (two uniform(-1, 1)).
struct LanderResetDraws {
    double heights[terrain_chunks + 1];
    double force[2];
    std::int64_t wind_index;
    std::int64_t torque_index;
    double dispersion[2];
};

// One step's input: the action (a discrete one in action[0]; a continuous
// one as np.clip(action, -1, 1).astype(np.float64) would be fed to it, clipped
// here) and the two uniform(-1, 1) of its dispersion.
struct LanderStepInput {
    double action[2];
    double dispersion[2];
    // The renders (ttl ticks of the exhaust) since the last step, for copies.
    std::uint64_t ticks;
};

struct LanderOutcome {
    double reward;
    bool terminated;
};

struct LanderWorld;

// Box2D fills its table of contact types on the first contact any world
// makes (b2Contact::s_registers): made here, once, at import, before any
// lane steps on a thread of the pool.
void prepare_box2d() noexcept;

// A lane's world, empty until its first reset; null where memory ran out.
[[nodiscard]] LanderWorld* make_lander_world() noexcept;
void free_lander_world(LanderWorld* world) noexcept;

// reset(): a new b2World, the terrain, the lander and its legs, then the step
// the reference's reset ends with.
void reset_lander(LanderWorld& world, const LanderSettings& settings, const LanderResetDraws& draws) noexcept;
[[nodiscard]] LanderOutcome step_lander(LanderWorld& world, const LanderSettings& settings,
                                        const LanderStepInput& input) noexcept;
// The last observation, float32 as np.array(state, dtype=np.float32).
[[nodiscard]] const float* lander_observation(const LanderWorld& world) noexcept;
// The expression of a b2Assert that failed in this lane's world (pybox2d's
// AssertionError), or null.
[[nodiscard]] const char* lander_failure(const LanderWorld& world) noexcept;
void clear_lander_failure(LanderWorld& world) noexcept;

// Rendering. With the exhaust on, each firing engine leaves a particle in
// the world, as the reference's step does when it has a render mode; a
// render ages them (ttl -= 0.15, the oldest destroyed while below zero), as
// the reference's render() does.
void set_lander_exhaust(LanderWorld& world, bool on) noexcept;
void age_lander_exhaust(LanderWorld& world) noexcept;
// What the reference's renderer reads, as float64 values: the episode's
// number (0 before the first reset), the reset's twelve heights, the
// lander's and each leg's position and angle, game_over, whether
// prev_shaping is set and its value, helipad_x1, helipad_x2, helipad_y, the
// wind's and turbulence's indices, the count of particles, then each one's
// position, angle and ttl.
[[nodiscard]] std::size_t lander_scene_size(const LanderWorld& world) noexcept;
void lander_scene(const LanderWorld& world, double* out) noexcept;

// A copy of a world is its episode replayed: the reset's draws and every
// step's input since, which rebuild the same b2World bit for bit (Box2D has
// no copy of a world, and its contacts' order and warm starts live in it).
[[nodiscard]] std::size_t lander_bytes(const LanderWorld& world) noexcept;
void save_lander(const LanderWorld& world, char* out) noexcept;
[[nodiscard]] bool lander_fits(const char* bytes, std::size_t size) noexcept;
// Replays the episode saved in `bytes` (lander_fits holds) into `world`;
// false where memory for the replay ran out.
[[nodiscard]] bool load_lander(LanderWorld& world, const LanderSettings& settings, const char* bytes,
                               std::size_t size) noexcept;

} // namespace tevrin::box2d
