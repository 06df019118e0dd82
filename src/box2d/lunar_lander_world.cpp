// LunarLander's world on Box2D (lunar_lander_world.hpp): reset() and step()
// of gymnasium/envs/box2d/lunar_lander.py line by line, with pybox2d's
// conversions where it hands Python floats to Box2D (each float64 rounded to
// Box2D's float32) and takes Box2D's back (float32 read as float64).
//
// Box2D reports a failed b2Assert by throwing b2AssertException (after
// python_shim/Python.h noted its expression): this file is Box2D's boundary,
// where that throw becomes the lane's failure, a value the batch raises as
// pybox2d's AssertionError. Nothing else here throws.
#include "box2d/lunar_lander_world.hpp"

#include "box2d/box2d_assert.hpp"

#include <Box2D/Box2D.h>

#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <optional>
#include <vector>

namespace tevrin::box2d {
namespace {

// FPS = 50, SCALE = 30.0 and the rest, as the reference's module sets them.
constexpr int fps = 50;
constexpr double scale = 30.0;
constexpr double main_engine_power = 13.0;
constexpr double side_engine_power = 0.6;
// The hull's corners in pixels about the body's origin; reset_world divides them by scale, so -14,
// 17 becomes -0.467, 0.567.
constexpr int lander_poly[6][2] = {{-14, +17}, {-17, 0}, {-17, -10}, {+17, -10}, {+17, 0}, {+14, +17}};
constexpr int leg_away = 20;
constexpr int leg_down = 18;
constexpr int leg_w = 2;
constexpr int leg_h = 8;
constexpr int leg_spring_torque = 40;
constexpr int side_engine_height = 14;
constexpr int side_engine_away = 12;
constexpr int main_engine_y_location = 4;
constexpr int viewport_w = 600;
constexpr int viewport_h = 400;

// What pybox2d hands Box2D for a Python float: SWIG's float conversion.
constexpr float f32(double value) noexcept { return static_cast<float>(value); }

// Rounds once, after the caller's float64 arithmetic: moving f32 further into an expression would
// change the bits Box2D receives.
b2Vec2 vec(double x, double y) noexcept { return b2Vec2(f32(x), f32(y)); }

// np.clip of one float64: NaN stays NaN.
double clip(double value, double low, double high) noexcept
{
    if (std::isnan(value)) {
        return value;
    }
    return value < low ? low : (value > high ? high : value);
}

} // namespace

// ContactDetector: the lander touching anything ends the game; a leg's
// ground contact is set on its BeginContact and cleared on its EndContact.
struct LanderContacts final : b2ContactListener {
    // Set by reset_world before the listener is attached; both callbacks dereference it unchecked.
    LanderWorld* owner = nullptr;
    void BeginContact(b2Contact* contact) override;
    void EndContact(b2Contact* contact) override;
};

// Holds the live simulation and also the log that rebuilds it. step_world works on the world, its
// bodies and the flags; reset_draws, inputs and ticks_since_step are what save_lander writes and
// load_lander replays. The b2World owns the bodies, so the pointers here are good only as long as
// that world lives.
struct LanderWorld {
    // Empty until the first reset, and again after load_lander reads a save that has no episode.
    std::optional<b2World> world;
    LanderContacts contacts;
    b2Body* moon = nullptr;
    b2Body* lander = nullptr;
    b2Body* legs[2] = {nullptr, nullptr};
    bool ground_contact[2] = {false, false};
    bool game_over = false;
    // Stands in for Python's None: until a first shaping is stored there is nothing to take a
    // difference from.
    bool has_prev_shaping = false;
    double prev_shaping = 0.0;
    double helipad_y = 0.0;
    // Both indices are redrawn at a reset only with wind enabled, then go up by one on each step
    // that applies wind.
    std::int64_t wind_index = 0;
    std::int64_t torque_index = 0;
    // Written at the end of step_world, so a step that throws leaves the previous values here.
    float observation[8] = {};
    const char* failure = nullptr;
    // The exhaust's particles, oldest first, as the reference's list.
    struct Particle {
        b2Body* body;
        double ttl;
    };
    // Kept across resets, and stored in a save's header.
    bool exhaust = false;
    std::vector<Particle> particles;
    // Counts this lane's resets, those made by load_lander's replay included; it is not part of a
    // save.
    std::uint64_t episode = 0;
    // The episode so far, for copies.
    bool has_reset = false;
    LanderResetDraws reset_draws{};
    // One entry for each step_lander call since the reset. The step inside reset_world is not
    // logged, because replaying the reset runs it again.
    std::vector<LanderStepInput> inputs;
    std::uint64_t ticks_since_step = 0;
};

void LanderContacts::BeginContact(b2Contact* contact)
{
    b2Body* a = contact->GetFixtureA()->GetBody();
    b2Body* b = contact->GetFixtureB()->GetBody();
    // Box2D may report the pair in either order, so both sides are compared. The flag is only
    // raised here; reset_world is what lowers it.
    if (owner->lander == a || owner->lander == b) {
        owner->game_over = true;
    }
    for (int i = 0; i < 2; ++i) {
        if (owner->legs[i] == a || owner->legs[i] == b) {
            owner->ground_contact[i] = true;
        }
    }
}

void LanderContacts::EndContact(b2Contact* contact)
{
    b2Body* a = contact->GetFixtureA()->GetBody();
    b2Body* b = contact->GetFixtureB()->GetBody();
    // A flag and not a count: where a leg touches two terrain edges, the end of either contact
    // clears it.
    for (int i = 0; i < 2; ++i) {
        if (owner->legs[i] == a || owner->legs[i] == b) {
            owner->ground_contact[i] = false;
        }
    }
}

namespace {

// _clean_particles(False): the oldest destroyed while their ttl is below zero.
void clean_particles(LanderWorld& w, b2World& world)
{
    std::size_t gone = 0;
    // Stops at the first particle still alive, so an expired one behind it waits its turn: with
    // ttl -0.05, 0.1, -0.05 only the first goes. Ages can be out of order because a particle
    // starts with its engine's power as ttl.
    while (gone < w.particles.size() && w.particles[gone].ttl < 0) {
        world.DestroyBody(w.particles[gone].body);
        ++gone;
    }
    w.particles.erase(w.particles.begin(), w.particles.begin() + static_cast<std::ptrdiff_t>(gone));
}

// _create_particle(mass, x, y, ttl), then its impulse.
void emit_particle(LanderWorld& w, b2World& world, double mass, const double (&at)[2], double ttl,
                   const b2Vec2& impulse)
{
    b2BodyDef body;
    body.type = b2_dynamicBody;
    body.position = vec(at[0], at[1]);
    body.angle = f32(0.0);
    b2Body* particle = world.CreateBody(&body);
    b2CircleShape circle;
    circle.m_radius = f32(2 / scale);
    circle.m_p = vec(0, 0);
    b2FixtureDef fixture;
    fixture.shape = &circle;
    fixture.density = f32(mass);
    fixture.friction = f32(0.1);
    fixture.filter.categoryBits = 0x0100;
    // Particles meet only category 1, which the moon's fixtures have by default, so they pass
    // through the lander, the legs and each other.
    fixture.filter.maskBits = 0x001;
    fixture.restitution = f32(0.3);
    particle->CreateFixture(&fixture);
    w.particles.push_back({particle, ttl});
    // The new particle is last in the list and its ttl is at least 0.5, so this cannot destroy it
    // and the pointer is still good for the impulse below.
    clean_particles(w, world);
    particle->ApplyLinearImpulse(impulse, vec(at[0], at[1]), true);
}

// Applies wind, then engines, then steps Box2D, then derives the observation and reward. Forces
// and impulses must come before Step, which is what turns them into motion. Called for each step
// of the lane and once at the end of reset_world.
LanderOutcome step_world(LanderWorld& w, const LanderSettings& settings, const LanderStepInput& input)
{
    // A lane is reset before it steps (the engine sees to it); a copy of a
    // lane never reset holds no world.
    if (!w.world.has_value()) {
        return {0.0, false};
    }
    b2Body* lander = w.lander;
    // The contact flags are those left by the previous Step; wind stops while either leg touches
    // the ground.
    if (settings.enable_wind && !(w.ground_contact[0] || w.ground_contact[1])) {
        // tanh(sin(2 k x) + sin(pi k x)), k = 0.01: np.int64 index times a float.
        const double wind_mag = std::tanh(std::sin(0.02 * static_cast<double>(w.wind_index)) +
                                          std::sin(std::numbers::pi * 0.01 * static_cast<double>(w.wind_index))) *
                                settings.wind_power;
        // Advanced after use, so the index drawn at reset serves the first windy step. tanh keeps
        // the force within wind_power, and at index 0 both sines are 0, so there is no force.
        w.wind_index += 1;
        lander->ApplyForceToCenter(vec(wind_mag, 0.0), true);
        const double torque_mag = std::tanh(std::sin(0.02 * static_cast<double>(w.torque_index)) +
                                            std::sin(std::numbers::pi * 0.01 * static_cast<double>(w.torque_index))) *
                                  settings.turbulence_power;
        w.torque_index += 1;
        lander->ApplyTorque(f32(torque_mag), true);
    }

    // action = np.clip(action, -1, +1).astype(np.float64); a discrete action
    // is one of 0..3, checked by the engine.
    double action[2] = {input.action[0], input.action[1]};
    // 0 fires nothing, 2 fires the main engine, 1 and 3 fire a side engine with direction -1 and
    // +1.
    int discrete = 0;
    if (settings.continuous) {
        action[0] = clip(action[0], -1.0, 1.0);
        action[1] = clip(action[1], -1.0, 1.0);
    } else {
        discrete = static_cast<int>(action[0]);
    }

    const double angle = lander->GetAngle();
    // Unit vectors of the tilted hull. At angle 0 tip is (0, 1) and side is (-1, 0); the minus
    // signs on the y offsets below go with this convention.
    const double tip[2] = {std::sin(angle), std::cos(angle)};
    const double side[2] = {-tip[1], tip[0]};
    const double* dispersion = input.dispersion;

    double m_power = 0.0;
    if ((settings.continuous && action[0] > 0.0) || (!settings.continuous && discrete == 2)) {
        // Continuous throttle runs from half to full power: an action of 0.5 gives (0.5 + 1) * 0.5
        // = 0.75. At zero or below the engine is off and m_power stays 0, so no fuel is charged.
        m_power = settings.continuous ? (clip(action[0], 0.0, 1.0) + 1.0) * 0.5 : 1.0;
        // The offset sets both where the impulse acts and how strong it is, so dispersion alters
        // the thrust itself. Upright and with no dispersion, ox is 0 and oy is -4/30 = -0.133, and
        // the lander gets 0.133 * 13 = 1.73 upwards at full power.
        const double ox = tip[0] * (main_engine_y_location / scale + 2 * dispersion[0]) + side[0] * dispersion[1];
        const double oy = -tip[1] * (main_engine_y_location / scale + 2 * dispersion[0]) - side[1] * dispersion[1];
        const b2Vec2 position = lander->GetPosition();
        const double impulse_pos[2] = {static_cast<double>(position.x) + ox, static_cast<double>(position.y) + oy};
        // The particle gets the opposite of the lander's impulse, at the same point.
        if (w.exhaust) {
            emit_particle(w, *w.world, 3.5, impulse_pos, m_power,
                          vec(ox * main_engine_power * m_power, oy * main_engine_power * m_power));
        }
        lander->ApplyLinearImpulse(vec(-ox * main_engine_power * m_power, -oy * main_engine_power * m_power),
                                   vec(impulse_pos[0], impulse_pos[1]), true);
    }

    double s_power = 0.0;
    // Actions within -0.5 to 0.5, the ends included, fire nothing. Beyond that the power is the
    // action's size, so -0.8 fires at 0.8 with direction -1.
    if ((settings.continuous && std::fabs(action[1]) > 0.5) ||
        (!settings.continuous && (discrete == 1 || discrete == 3))) {
        double direction = 0.0;
        if (settings.continuous) {
            direction = action[1] > 0.0 ? 1.0 : -1.0;
            s_power = clip(std::fabs(action[1]), 0.5, 1.0);
        } else {
            direction = static_cast<double>(discrete - 2);
            s_power = 1.0;
        }
        // 12/30 = 0.4 units to one side. Upright, with no dispersion and discrete action 3, ox is
        // -0.4 and the lander is pushed by 0.4 * 0.6 = 0.24 towards positive x.
        const double away = direction * side_engine_away / scale;
        const double ox = tip[0] * dispersion[0] + side[0] * (3 * dispersion[1] + away);
        const double oy = -tip[1] * dispersion[0] - side[1] * (3 * dispersion[1] + away);
        const b2Vec2 position = lander->GetPosition();
        // Upright, tip[0] is 0, so the 17 moves the point only once the lander tilts. It is a
        // different number from side_engine_height in the y term, and merging the two would change
        // trajectories.
        const double impulse_pos[2] = {
            static_cast<double>(position.x) + ox - tip[0] * 17 / scale,
            static_cast<double>(position.y) + oy + tip[1] * side_engine_height / scale,
        };
        if (w.exhaust) {
            emit_particle(w, *w.world, 0.7, impulse_pos, s_power,
                          vec(ox * side_engine_power * s_power, oy * side_engine_power * s_power));
        }
        lander->ApplyLinearImpulse(vec(-ox * side_engine_power * s_power, -oy * side_engine_power * s_power),
                                   vec(impulse_pos[0], impulse_pos[1]), true);
    }

    // Advances 0.02 s with 180 velocity and 60 position iterations. The contact callbacks run
    // inside this call, so the flags read below already belong to this step.
    w.world->Step(f32(1.0 / fps), 6 * 30, 2 * 30);

    const b2Vec2 pos = lander->GetPosition();
    const b2Vec2 vel = lander->GetLinearVelocity();
    const double half_w = static_cast<double>(viewport_w) / scale / 2;
    const double half_h = static_cast<double>(viewport_h) / scale / 2;
    // x is 0 at the middle of the viewport and -1 or 1 at its edges. y is 0 when the body is 0.6
    // above the helipad, at 3.33 + 0.6 = 3.93; the starting height of 13.33 gives about 1.41.
    const double state[8] = {
        (static_cast<double>(pos.x) - half_w) / half_w,
        (static_cast<double>(pos.y) - (w.helipad_y + leg_down / scale)) / half_h,
        static_cast<double>(vel.x) * half_w / fps,
        static_cast<double>(vel.y) * half_h / fps,
        static_cast<double>(lander->GetAngle()),
        20.0 * static_cast<double>(lander->GetAngularVelocity()) / fps,
        w.ground_contact[0] ? 1.0 : 0.0,
        w.ground_contact[1] ? 1.0 : 0.0,
    };

    // Higher is better: nearer the pad, slower, more level, 10 more for each leg down. Only the
    // change is paid out, so a leg that lifts off again gives its 10 back. Computed from the
    // float64 state, not from the rounded observation.
    const double shaping = -100 * std::sqrt(state[0] * state[0] + state[1] * state[1]) -
                           100 * std::sqrt(state[2] * state[2] + state[3] * state[3]) - 100 * std::fabs(state[4]) +
                           10 * state[6] + 10 * state[7];
    double reward = 0.0;
    // The step that ends reset_world finds no previous value and stores the first one, so the
    // caller's first step is already paid a difference.
    if (w.has_prev_shaping) {
        reward = shaping - w.prev_shaping;
    }
    w.prev_shaping = shaping;
    w.has_prev_shaping = true;
    reward -= m_power * 0.30;
    reward -= s_power * 0.03;

    bool terminated = false;
    // These replace the reward instead of adding to it. The sleep test comes second, so its +100
    // wins where both hold. An x of 0 or less, or 20 or more, counts as out of view.
    if (w.game_over || std::fabs(state[0]) >= 1.0) {
        terminated = true;
        reward = -100;
    }
    // Box2D puts a body to sleep once it has come to rest, which needs the SetAllowSleeping(true)
    // made in reset_world.
    if (!lander->IsAwake()) {
        terminated = true;
        reward = +100;
    }
    for (int i = 0; i < 8; ++i) {
        w.observation[i] = f32(state[i]);
    }
    return {reward, terminated};
}

void reset_world(LanderWorld& w, const LanderSettings& settings, const LanderResetDraws& draws)
{
    // A new world each reset, as the reference makes one.
    w.particles.clear();
    // Destroying the world frees its bodies and joints with it, so the particle list and the body
    // pointers are dropped along with it.
    w.world.reset();
    w.moon = nullptr;
    w.lander = nullptr;
    w.legs[0] = w.legs[1] = nullptr;
    w.world.emplace(vec(0.0, settings.gravity));
    b2World& world = *w.world;
    world.SetAllowSleeping(true);
    w.contacts.owner = &w;
    // Box2D keeps just this pointer, so the LanderWorld must stay at its address while its world
    // lives.
    world.SetContactListener(&w.contacts);
    w.game_over = false;
    w.has_prev_shaping = false;
    w.ground_contact[0] = w.ground_contact[1] = false;

    const double W = static_cast<double>(viewport_w) / scale;
    const double H = static_cast<double>(viewport_h) / scale;

    // Terrain.
    constexpr int chunks = terrain_chunks;
    double height[chunks + 1];
    // A working copy, as the helipad overwrites part of it; the draws themselves stay as drawn for
    // the log and for lander_scene.
    std::memcpy(height, draws.heights, sizeof height);
    double chunk_x[chunks];
    for (int i = 0; i < chunks; ++i) {
        // Eleven points, 2 units apart, from 0 to 20.
        chunk_x[i] = W / (chunks - 1) * i;
    }
    w.helipad_y = H / 4;
    // Flattens heights 3 to 7. After smoothing, points 4 to 6 have three equal neighbours, which
    // makes the ground level from x = 8 to x = 12, at 0.99 * 3.33 = 3.3.
    for (int i = chunks / 2 - 2; i <= chunks / 2 + 2; ++i) {
        height[i] = w.helipad_y;
    }
    double smooth_y[chunks];
    for (int i = 0; i < chunks; ++i) {
        // height[i - 1] at i = 0 is Python's height[-1].
        const double before = height[i == 0 ? chunks : i - 1];
        smooth_y[i] = 0.33 * (before + height[i + 0] + height[i + 1]);
    }

    {
        // CreateStaticBody(shapes=edgeShape(vertices=[(0, 0), (W, 0)])),
        // through a default b2FixtureDef.
        b2BodyDef body;
        body.type = b2_staticBody;
        w.moon = world.CreateBody(&body);
        b2EdgeShape edge;
        edge.Set(vec(0, 0), vec(W, 0));
        b2FixtureDef fixture;
        fixture.shape = &edge;
        w.moon->CreateFixture(&fixture);
    }
    for (int i = 0; i < chunks - 1; ++i) {
        b2EdgeShape edge;
        edge.Set(vec(chunk_x[i], smooth_y[i]), vec(chunk_x[i + 1], smooth_y[i + 1]));
        b2FixtureDef fixture;
        fixture.shape = &edge;
        fixture.density = 0;
        fixture.friction = f32(0.1);
        w.moon->CreateFixture(&fixture);
    }

    // The lander.
    const double initial_y = static_cast<double>(viewport_h) / scale;
    const double initial_x = static_cast<double>(viewport_w) / scale / 2;
    {
        b2BodyDef body;
        body.type = b2_dynamicBody;
        body.position = vec(initial_x, initial_y);
        body.angle = f32(0.0);
        w.lander = world.CreateBody(&body);
        b2Vec2 vertices[6];
        for (int k = 0; k < 6; ++k) {
            vertices[k] = vec(lander_poly[k][0] / scale, lander_poly[k][1] / scale);
        }
        b2PolygonShape polygon;
        polygon.Set(vertices, 6);
        b2FixtureDef fixture;
        fixture.shape = &polygon;
        fixture.density = f32(5.0);
        fixture.friction = f32(0.1);
        fixture.filter.categoryBits = 0x0010;
        // The lander and the legs accept only category 1, the moon's default, so they never
        // collide with each other or with particles. Any contact that names the lander is
        // therefore one with the moon.
        fixture.filter.maskBits = 0x001;
        fixture.restitution = f32(0.0);
        w.lander->CreateFixture(&fixture);
    }
    // Box2D holds the force until the next Step, the one at the end of this function, and then
    // clears it, so it acts for a single 0.02 s.
    w.lander->ApplyForceToCenter(vec(draws.force[0], draws.force[1]), true);

    if (settings.enable_wind) {
        w.wind_index = draws.wind_index;
        w.torque_index = draws.torque_index;
    }

    // The legs, left (i = -1) then right.
    for (int side = 0; side < 2; ++side) {
        const int i = side == 0 ? -1 : +1;
        b2BodyDef body;
        body.type = b2_dynamicBody;
        // Side 0 starts at x = 10 + 20/30 = 10.67 and side 1 at 9.33, both at the lander's own
        // height.
        body.position = vec(initial_x - i * leg_away / scale, initial_y);
        body.angle = f32(i * 0.05);
        b2Body* leg = world.CreateBody(&body);
        b2PolygonShape box;
        // SetAsBox takes half extents, so a leg is 4/30 wide and 16/30 high.
        box.SetAsBox(f32(leg_w / scale), f32(leg_h / scale));
        b2FixtureDef fixture;
        fixture.shape = &box;
        fixture.density = f32(1.0);
        fixture.restitution = f32(0.0);
        fixture.filter.categoryBits = 0x0020;
        fixture.filter.maskBits = 0x001;
        leg->CreateFixture(&fixture);
        w.ground_contact[side] = false;
        b2RevoluteJointDef joint;
        joint.bodyA = w.lander;
        joint.bodyB = leg;
        joint.localAnchorA = vec(0, 0);
        // Pins the lander's origin to a point 0.6 above the leg's centre in the leg's own frame.
        // The legs are created level with the lander, so the solver pulls them down into place
        // over the first steps.
        joint.localAnchorB = vec(i * leg_away / scale, leg_down / scale);
        // The motor turns the leg towards one end of its limits with at most the torque of
        // leg_spring_torque, so a leg gives way under load and is pushed back, like a spring.
        joint.enableMotor = true;
        joint.enableLimit = true;
        joint.maxMotorTorque = f32(leg_spring_torque);
        joint.motorSpeed = f32(+0.3 * i);
        // pybox2d's revoluteJointDef: bodyB.angle - bodyA.angle, in float64.
        joint.referenceAngle = f32(static_cast<double>(leg->GetAngle()) - static_cast<double>(w.lander->GetAngle()));
        // Mirrored ranges: 0.4 to 0.9 for side 0, -0.9 to -0.4 for side 1. The reference angle
        // cancels the leg's initial tilt, so the joint starts at 0, outside its range, and the
        // solver swings it in.
        if (i == -1) {
            joint.lowerAngle = f32(+0.9 - 0.5);
            joint.upperAngle = f32(+0.9);
        } else {
            joint.lowerAngle = f32(-0.9);
            joint.upperAngle = f32(-0.9 + 0.5);
        }
        world.CreateJoint(&joint);
        w.legs[side] = leg;
    }

    // return self.step(np.array([0, 0]) if self.continuous else 0)[0]
    (void)step_world(w, settings, LanderStepInput{{0.0, 0.0}, {draws.dispersion[0], draws.dispersion[1]}, 0});
}

} // namespace

void prepare_box2d() noexcept
{
    // Two overlapping circles: their first step makes a contact.
    try {
        b2World world(b2Vec2(0.0f, 0.0f));
        b2CircleShape circle;
        circle.m_radius = 1.0f;
        for (int k = 0; k < 2; ++k) {
            b2BodyDef body;
            body.type = b2_dynamicBody;
            // The centres are 0.5 apart, well under the radii's sum of 2.
            body.position = b2Vec2(0.5f * static_cast<float>(k), 0.0f);
            b2FixtureDef fixture;
            fixture.shape = &circle;
            fixture.density = 1.0f;
            world.CreateBody(&body)->CreateFixture(&fixture);
        }
        // Box2D creates contacts inside Step, so making the bodies alone would not fill the table.
        // The table is static and outlives this local world.
        world.Step(0.02f, 1, 1);
    } catch (const b2AssertException&) {
        // Not reached: nothing here is out of Box2D's bounds.
    }
}

// Default-initialised, not value-initialised: a value-initialised LanderWorld
// would be zero-filled first, the 100 KiB of Box2D's stack allocator inside
// its b2World included, which then stays resident untouched by Box2D.
LanderWorld* make_lander_world() noexcept { return new (std::nothrow) LanderWorld; }

// Null is accepted, as by any delete.
void free_lander_world(LanderWorld* world) noexcept { delete world; }

// Starts a new log before building the world, so the draws are on record even where building it
// fails. A failed assertion is left in world.failure for the caller to ask for.
void reset_lander(LanderWorld& world, const LanderSettings& settings, const LanderResetDraws& draws) noexcept
{
    world.has_reset = true;
    world.reset_draws = draws;
    world.inputs.clear();
    world.ticks_since_step = 0;
    world.failure = nullptr;
    ++world.episode;
    try {
        reset_world(world, settings, draws);
    } catch (const b2AssertException&) {
        world.failure = last_failed_assertion();
    }
}

LanderOutcome step_lander(LanderWorld& world, const LanderSettings& settings, const LanderStepInput& input) noexcept
{
    try {
        world.inputs.push_back(input);
        // Overwrites whatever ticks the caller passed: the count of renders is kept here, and a
        // replay arrives at the same number by ageing first.
        world.inputs.back().ticks = world.ticks_since_step;
        world.ticks_since_step = 0;
    } catch (const std::bad_alloc&) {
        // The copy of this episode is lost, not the step: a later copy
        // replays what it has.
        world.has_reset = false;
    }
    try {
        return step_world(world, settings, input);
    } catch (const b2AssertException&) {
        world.failure = last_failed_assertion();
        return {0.0, false};
    } catch (const std::bad_alloc&) {
        // The list of particles grows inside emit_particle, which can run out of memory halfway
        // through a step.
        world.failure = "out of memory for the exhaust's particles";
        return {0.0, false};
    }
}

const float* lander_observation(const LanderWorld& world) noexcept { return world.observation; }

const char* lander_failure(const LanderWorld& world) noexcept { return world.failure; }

void clear_lander_failure(LanderWorld& world) noexcept { world.failure = nullptr; }

// Affects later firings only; particles already in the world stay until they are aged away.
void set_lander_exhaust(LanderWorld& world, bool on) noexcept { world.exhaust = on; }

void age_lander_exhaust(LanderWorld& world) noexcept
{
    // Logged even with no particles about, so that a replay ages at the same points between steps.
    ++world.ticks_since_step;
    for (LanderWorld::Particle& particle : world.particles) {
        // A ttl of 1.0 is 0.1 after six renders and -0.05 after the seventh, which destroys it;
        // one of 0.5 goes at the fourth.
        particle.ttl -= 0.15;
    }
    if (world.world.has_value()) {
        clean_particles(world, *world.world);
    }
}

std::size_t lander_scene_size(const LanderWorld& world) noexcept
{
    // Episode, heights, three poses of three values, eight attributes and the particle count make
    // 31, plus 4 for each particle. It must match what lander_scene writes, since the caller
    // allocates by it.
    return 1 + terrain_chunks + 1 + 9 + 8 + 1 + 4 * world.particles.size();
}

void lander_scene(const LanderWorld& world, double* out) noexcept
{
    // Without a world the body pointers must not be followed, so the poses are written as zeros
    // and the layout stays the same.
    const bool made = world.world.has_value();
    *out++ = made ? static_cast<double>(world.episode) : 0.0;
    for (double height : world.reset_draws.heights) {
        *out++ = height;
    }
    const b2Body* bodies[3] = {world.lander, world.legs[0], world.legs[1]};
    for (const b2Body* body : bodies) {
        const b2Vec2 position = made ? body->GetPosition() : b2Vec2(0.0f, 0.0f);
        *out++ = position.x;
        *out++ = position.y;
        *out++ = made ? body->GetAngle() : 0.0f;
    }
    // The reference's attributes: game_over, prev_shaping (and whether it is
    // set), the helipad's ends and height, the wind's and the turbulence's
    // indices.
    const double W = static_cast<double>(viewport_w) / scale;
    *out++ = world.game_over ? 1.0 : 0.0;
    *out++ = world.has_prev_shaping ? 1.0 : 0.0;
    *out++ = world.prev_shaping;
    // chunk_x[CHUNKS // 2 - 1] and chunk_x[CHUNKS // 2 + 1].
    constexpr int helipad_left = terrain_chunks / 2 - 1;
    // Points 4 and 6, at x = 8 and x = 12: the ends of the level ground.
    constexpr int helipad_right = terrain_chunks / 2 + 1;
    *out++ = W / (terrain_chunks - 1) * helipad_left;
    *out++ = W / (terrain_chunks - 1) * helipad_right;
    *out++ = world.helipad_y;
    *out++ = static_cast<double>(world.wind_index);
    *out++ = static_cast<double>(world.torque_index);
    *out++ = static_cast<double>(world.particles.size());
    for (const LanderWorld::Particle& particle : world.particles) {
        const b2Vec2 position = particle.body->GetPosition();
        *out++ = position.x;
        *out++ = position.y;
        *out++ = particle.body->GetAngle();
        *out++ = particle.ttl;
    }
}

namespace {

// The first word of every save; lander_fits turns away bytes that do not begin with it.
constexpr std::uint64_t lander_magic = 0x74766e4c616e6431ULL;

// A save is this header, then the reset's draws, then `steps` inputs, all copied as raw structs.
// It can be read back only by a build with the same layouts and byte order.
struct SavedHeader {
    std::uint64_t magic;
    std::uint64_t has_reset;
    std::uint64_t steps;
    std::uint64_t exhaust;
    std::uint64_t ticks_since_step;
};

} // namespace

std::size_t lander_bytes(const LanderWorld& world) noexcept
{
    if (!world.has_reset) {
        return sizeof(SavedHeader);
    }
    // With 8-byte fields throughout, an episode of three steps takes 40 + 144 + 3 * 40 = 304
    // bytes.
    return sizeof(SavedHeader) + sizeof(LanderResetDraws) + world.inputs.size() * sizeof(LanderStepInput);
}

// `out` needs room for lander_bytes(world). With no episode on record only the header is written,
// its step and tick counts zero.
void save_lander(const LanderWorld& world, char* out) noexcept
{
    const SavedHeader header{lander_magic, world.has_reset ? 1u : 0u, world.has_reset ? world.inputs.size() : 0u,
                             world.exhaust ? 1u : 0u, world.has_reset ? world.ticks_since_step : 0u};
    std::memcpy(out, &header, sizeof header);
    if (!world.has_reset) {
        return;
    }
    out += sizeof header;
    std::memcpy(out, &world.reset_draws, sizeof world.reset_draws);
    out += sizeof world.reset_draws;
    // An empty vector may hand out a null pointer, which memcpy must not be given.
    if (!world.inputs.empty()) {
        std::memcpy(out, world.inputs.data(), world.inputs.size() * sizeof(LanderStepInput));
    }
}

// Checks the header's flags and that the size agrees with the step count; it does not look at the
// values of the draws or inputs.
bool lander_fits(const char* bytes, std::size_t size) noexcept
{
    if (size < sizeof(SavedHeader)) {
        return false;
    }
    SavedHeader header{};
    std::memcpy(&header, bytes, sizeof header);
    if (header.magic != lander_magic || header.has_reset > 1 || header.exhaust > 1) {
        return false;
    }
    if (header.has_reset == 0) {
        return size == sizeof header && header.steps == 0;
    }
    const std::size_t rest = size - sizeof header;
    // The first test must come first: the sizes are unsigned, and the subtraction would wrap round
    // on a shorter buffer.
    return rest >= sizeof(LanderResetDraws) &&
           (rest - sizeof(LanderResetDraws)) == header.steps * sizeof(LanderStepInput);
}

// The settings are not in the save, so the caller must pass those the episode was played with, or
// the replay will diverge.
bool load_lander(LanderWorld& world, const LanderSettings& settings, const char* bytes, std::size_t size) noexcept
{
    (void)size;
    SavedHeader header{};
    std::memcpy(&header, bytes, sizeof header);
    // Set before the replay, since each replayed step reads it to decide whether to leave a
    // particle.
    world.exhaust = header.exhaust != 0;
    if (header.has_reset == 0) {
        world.particles.clear();
        world.world.reset();
        world.has_reset = false;
        world.inputs.clear();
        world.failure = nullptr;
        return true;
    }
    LanderResetDraws draws{};
    std::memcpy(&draws, bytes + sizeof header, sizeof draws);
    std::vector<LanderStepInput> inputs;
    try {
        // A separate copy is needed because the replay clears world.inputs and fills it again step
        // by step. Both allocations come before the reset, so returning false leaves the current
        // world and its log in place.
        inputs.resize(header.steps);
        // Clearing a vector keeps its capacity, so the replayed steps log their inputs without
        // allocating.
        world.inputs.reserve(header.steps);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (header.steps > 0) {
        std::memcpy(inputs.data(), bytes + sizeof header + sizeof draws, header.steps * sizeof(LanderStepInput));
    }
    reset_lander(world, settings, draws);
    for (const LanderStepInput& input : inputs) {
        // Ages before the step, in the order it first happened, so particles leave the world at
        // the same points as in the saved episode.
        for (std::uint64_t tick = 0; tick < input.ticks; ++tick) {
            age_lander_exhaust(world);
        }
        (void)step_lander(world, settings, input);
    }
    // The renders made after the last logged step, which no input carries.
    for (std::uint64_t tick = 0; tick < header.ticks_since_step; ++tick) {
        age_lander_exhaust(world);
    }
    // True means the replay ran, not that Box2D accepted it all: a failed assertion during it
    // shows through lander_failure.
    return true;
}

} // namespace tevrin::box2d
