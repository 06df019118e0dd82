// BipedalWalker's world on Box2D (walker_world.hpp): reset() and step() of
// gymnasium/envs/box2d/bipedal_walker.py line by line, with pybox2d's
// conversions where it hands Python floats to Box2D (each float64 rounded to
// float32) and takes Box2D's back. As in lunar_lander_world.cpp, this file is
// Box2D's boundary, where a failed b2Assert's throw becomes the lane's
// failure.
#include "box2d/walker_world.hpp"

#include "box2d/box2d_assert.hpp"

#include <Box2D/Box2D.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace tevrin::box2d {
namespace {

constexpr int fps = 50;
// A double on purpose: 14 / scale is 0.4667, where an int scale would truncate it to 0. Lengths
// written in pixels are divided by it to get world units.
constexpr double scale = 30.0;
constexpr int motors_torque = 80;
constexpr int speed_hip = 4;
constexpr int speed_knee = 6;
// About 5.33 world units, the length of a lidar ray.
constexpr double lidar_range = 160 / scale;
constexpr int initial_random = 5;
// In pixels around the body's origin; the corner {34, -8} becomes (1.133, -0.267) in the world.
constexpr int hull_poly[5][2] = {{-30, +9}, {+6, +9}, {+34, +1}, {+34, -8}, {-30, -8}};
constexpr double leg_down = -8 / scale;
constexpr double leg_w = 8 / scale;
constexpr double leg_h = 34 / scale;
constexpr int viewport_w = 600;
constexpr int viewport_h = 400;
constexpr double terrain_step = 14 / scale;
constexpr int terrain_length = 200;
// 400 / 30 / 4, about 3.33: the level the grass is pulled back to and the hull's starting height
// is measured from.
constexpr double terrain_height = viewport_h / scale / 4;
constexpr int terrain_grass = 10;
constexpr int terrain_startpad = 20;
constexpr double friction = 2.5;

constexpr float f32(double value) noexcept { return static_cast<float>(value); }

b2Vec2 vec(double x, double y) noexcept { return b2Vec2(f32(x), f32(y)); }

// np.sign and np.clip of a float64: NaN stays NaN, sign(+-0) is +0.
double numpy_sign(double value) noexcept
{
    // NaN fails both comparisons and the equality with 0, so it is returned as it came; -0.0
    // equals 0 and gives +0.0.
    if (value > 0) {
        return 1.0;
    }
    if (value < 0) {
        return -1.0;
    }
    return value == 0 ? 0.0 : value;
}

// A template so that the float32 reward path clips in float32 and the motor torque in float64,
// without a conversion between.
template <class Real>
Real numpy_clip(Real value, Real low, Real high) noexcept
{
    if (std::isnan(value)) {
        return value;
    }
    return value < low ? low : (value > high ? high : value);
}

// The module-level fixture definitions of the reference, each with its shape.
struct FixtureDefs {
    // Each definition points at the shape beside it, so an object of this type must stay where it
    // was built: a copy's definitions would still point into the original.
    b2PolygonShape hull_shape;
    b2FixtureDef hull;
    b2PolygonShape leg_shape;
    b2FixtureDef leg;
    b2PolygonShape lower_shape;
    b2FixtureDef lower;

    FixtureDefs()
    {
        b2Vec2 vertices[5];
        for (int k = 0; k < 5; ++k) {
            vertices[k] = vec(hull_poly[k][0] / scale, hull_poly[k][1] / scale);
        }
        hull_shape.Set(vertices, 5);
        hull.shape = &hull_shape;
        hull.density = f32(5.0);
        hull.friction = f32(0.1);
        // The hull and legs share category 0x0020 and accept category 0x0001 alone, so they
        // collide with the ground but not with one another.
        hull.filter.categoryBits = 0x0020;
        hull.filter.maskBits = 0x001;
        hull.restitution = f32(0.0);
        leg_shape.SetAsBox(f32(leg_w / 2), f32(leg_h / 2));
        leg.shape = &leg_shape;
        leg.density = f32(1.0);
        leg.restitution = f32(0.0);
        leg.filter.categoryBits = 0x0020;
        leg.filter.maskBits = 0x001;
        // SetAsBox takes half extents: the lower leg is 0.8 of the upper one's width, 0.107 to
        // each side instead of 0.133, and equally long.
        lower_shape.SetAsBox(f32(0.8 * leg_w / 2), f32(leg_h / 2));
        lower.shape = &lower_shape;
        lower.density = f32(1.0);
        lower.restitution = f32(0.0);
        lower.filter.categoryBits = 0x0020;
        lower.filter.maskBits = 0x001;
    }
};

// LidarCallback.ReportFixture: fixtures of the ground category only.
struct Lidar final : b2RayCastCallback {
    // Stays 1.0, the full ray, when no ground is met.
    double fraction = 1.0;
    b2Vec2 hit_point{0.0f, 0.0f};
    bool hit = false;
    float32 ReportFixture(b2Fixture* fixture, const b2Vec2& point, const b2Vec2& /*normal*/, float32 reported) override
    {
        if ((fixture->GetFilterData().categoryBits & 1) == 0) {
            // A return of -1 makes Box2D ignore this fixture and carry on, so the walker's own
            // body does not block its lidar.
            return -1;
        }
        fraction = reported;
        hit_point = point;
        hit = true;
        // Returning the fraction cuts the ray there, so a later report can only be nearer.
        // Fixtures come in no particular order, and this leaves the nearest hit in the fields at
        // the end.
        return reported;
    }
};

} // namespace

// Box2D calls these from within world.Step, so they only set flags, which step_world reads once
// the step is done. The owner must be set before the listener is attached.
struct WalkerContacts final : b2ContactListener {
    WalkerWorld* owner = nullptr;
    void BeginContact(b2Contact* contact) override;
    void EndContact(b2Contact* contact) override;
};

// The b2World owns the bodies and joints; the pointers here are views of them, to be cleared
// whenever destroy removes the bodies. A null hull means that no episode stands, and the functions
// below test for it.
struct WalkerWorld {
    b2World world{b2Vec2(0.0f, -10.0f)};
    WalkerContacts contacts;
    // self.terrain, in its order (reversed once made).
    std::vector<b2Body*> terrain;
    b2Body* hull = nullptr;
    // leg(-1), lower(-1), leg(+1), lower(+1), as self.legs; joints likewise.
    b2Body* legs[4] = {};
    b2RevoluteJoint* joints[4] = {};
    // Indexed like legs, but only the lower legs, 1 and 3, are set.
    bool ground_contact[4] = {};
    bool game_over = false;
    // False until the first step after a reset has stored a shaping value to compare with. That
    // first step is the reset's own.
    bool has_prev_shaping = false;
    double prev_shaping = 0.0;
    float observation[walker_observation_size] = {};
    const char* failure = nullptr;
    // For the renderer: the episode's number, its reset's draws, each lidar
    // ray's end and the scroll.
    std::uint64_t episode = 0;
    // Also what a saved world carries: the terrain and the starting push are rebuilt from these
    // numbers, not from the generator's state.
    std::vector<double> reset_draws;
    double lidar_ends[10][2] = {};
    double scroll = 0.0;
    // For copies: the broad-phase as this episode's reset found it, and the
    // episode's actions since (recorded false where memory for them ran out).
    struct Pool {
        // The node ids a new fixture receives depend on the free list's order, and Box2D sorts new
        // contact pairs by those ids. A copy built on a differently ordered pool could therefore
        // solve its contacts in another order and drift away.
        std::int32_t capacity = 0;
        std::uint32_t path = 0;
        std::int32_t insertions = 0;
        // Box2D multiplies it by the next step's dt to scale the impulses it starts from.
        float inv_dt0 = 0.0f;
        std::vector<std::int32_t> free_ids;
    } pool;
    // Written to the saved bytes as it lies in memory. The flag is 64 bits wide so that the struct
    // has no padding: four doubles and the flag make 40 bytes.
    struct Step {
        double action[4];
        std::uint64_t float32;
    };
    // Holds the calls of step_walker. The zero-action step inside a reset goes to step_world
    // directly and is left out, since a replayed reset takes it again.
    std::vector<Step> steps;
    bool recorded = true;
};

void WalkerContacts::BeginContact(b2Contact* contact)
{
    b2Body* a = contact->GetFixtureA()->GetBody();
    b2Body* b = contact->GetFixtureB()->GetBody();
    // The hull's filter lets it meet nothing but ground, so any contact it has is a fall.
    if (owner->hull == a || owner->hull == b) {
        owner->game_over = true;
    }
    for (int k : {1, 3}) {
        if (owner->legs[k] == a || owner->legs[k] == b) {
            owner->ground_contact[k] = true;
        }
    }
}

void WalkerContacts::EndContact(b2Contact* contact)
{
    b2Body* a = contact->GetFixtureA()->GetBody();
    b2Body* b = contact->GetFixtureB()->GetBody();
    // A flag and not a count: a lower leg resting on two edges reads as off the ground once either
    // contact ends, until another begins.
    for (int k : {1, 3}) {
        if (owner->legs[k] == a || owner->legs[k] == b) {
            owner->ground_contact[k] = false;
        }
    }
}

namespace {

// Box2D keeps the broad-phase's pool and the last step's 1/dt private; a
// copy of a world reads and writes them. Pointers to members named in an
// explicit instantiation are exempt from access checks: each Open<...>
// below defines member(Tag) as that pointer.
template <class Tag, typename Tag::type pointer>
struct Open {
    // Instantiating Open defines this friend in the enclosing namespace. Its argument is the tag,
    // so overload resolution picks the member from the tag's type.
    friend typename Tag::type member(Tag) { return pointer; }
};
struct TreeOf {
    using type = b2DynamicTree b2BroadPhase::*;
};
struct NodesOf {
    using type = b2TreeNode* b2DynamicTree::*;
};
struct TreeInt {
    using type = std::int32_t b2DynamicTree::*;
};
// The five integers have the same pointer type, so each needs a tag type of its own; with a shared
// tag their member functions would be one function defined five times.
struct RootOf : TreeInt {};
struct CountOf : TreeInt {};
struct CapacityOf : TreeInt {};
struct FreeListOf : TreeInt {};
struct InsertionsOf : TreeInt {};
struct PathOf {
    using type = std::uint32_t b2DynamicTree::*;
};
struct ContactsOf {
    using type = b2ContactManager b2World::*;
};
struct InvDt0Of {
    using type = float32 b2World::*;
};
// A friend defined inside a class template is not found by ordinary lookup. These declarations
// make the functions callable, and must agree with the tags' types.
TreeOf::type member(TreeOf);
NodesOf::type member(NodesOf);
TreeInt::type member(RootOf);
TreeInt::type member(CountOf);
TreeInt::type member(CapacityOf);
TreeInt::type member(FreeListOf);
TreeInt::type member(InsertionsOf);
PathOf::type member(PathOf);
ContactsOf::type member(ContactsOf);
InvDt0Of::type member(InvDt0Of);
// The instantiations name Box2D's private members, so a renamed or retyped member shows up here as
// a compile error.
template struct Open<TreeOf, &b2BroadPhase::m_tree>;
template struct Open<NodesOf, &b2DynamicTree::m_nodes>;
template struct Open<RootOf, &b2DynamicTree::m_root>;
template struct Open<CountOf, &b2DynamicTree::m_nodeCount>;
template struct Open<CapacityOf, &b2DynamicTree::m_nodeCapacity>;
template struct Open<FreeListOf, &b2DynamicTree::m_freeList>;
template struct Open<InsertionsOf, &b2DynamicTree::m_insertionCount>;
template struct Open<PathOf, &b2DynamicTree::m_path>;
template struct Open<ContactsOf, &b2World::m_contactManager>;
template struct Open<InvDt0Of, &b2World::m_inv_dt0>;

b2DynamicTree& tree_of(b2World& world) noexcept { return (world.*member(ContactsOf{})).m_broadPhase.*member(TreeOf{}); }

// The pool of an emptied tree (every proxy destroyed): its capacity and its
// free ids in the order they are handed out; false where it is not empty.
bool keep_pool(b2DynamicTree& tree, float inv_dt0, WalkerWorld::Pool& pool)
{
    pool.capacity = tree.*member(CapacityOf{});
    pool.path = tree.*member(PathOf{});
    pool.insertions = tree.*member(InsertionsOf{});
    pool.inv_dt0 = inv_dt0;
    pool.free_ids.clear();
    pool.free_ids.reserve(static_cast<std::size_t>(pool.capacity));
    const b2TreeNode* nodes = tree.*member(NodesOf{});
    // The size test ends the walk even if the list had a cycle, and keeps push_back within the
    // reserved memory.
    for (std::int32_t id = tree.*member(FreeListOf{});
         id != b2_nullNode && pool.free_ids.size() < pool.free_ids.capacity(); id = nodes[id].next) {
        pool.free_ids.push_back(id);
    }
    // For a pool of 16 nodes this asks for no node in use and at least 16 ids on the free list,
    // with the walk stopping at the vector's capacity. A tree that still holds proxies fails it.
    return tree.*member(CountOf{}) == 0 && pool.free_ids.size() == static_cast<std::size_t>(pool.capacity);
}

void keep_pool(WalkerWorld& w)
{
    if (!keep_pool(tree_of(w.world), w.world.*member(InvDt0Of{}), w.pool)) {
        // Not an emptied world's pool: not one a copy can be rebuilt on.
        w.recorded = false;
    }
}

// Gives an emptied world the pool `pool` describes.
void restore_pool(WalkerWorld& w, const WalkerWorld::Pool& pool)
{
    b2DynamicTree& tree = tree_of(w.world);
    // A reference to the tree's own pointer, so that assigning to it below replaces the array
    // inside Box2D.
    b2TreeNode*& nodes = tree.*member(NodesOf{});
    const auto capacity = static_cast<std::size_t>(pool.capacity);
    if (tree.*member(CapacityOf{}) != pool.capacity) {
        // Allocated before the old array is freed, so running out of memory leaves the tree
        // intact. It must come from b2Alloc because the tree releases it with b2Free. Nothing is
        // copied over, as every node is rewritten below.
        auto* grown = static_cast<b2TreeNode*>(b2Alloc(static_cast<int32>(capacity * sizeof(b2TreeNode))));
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        b2Free(nodes);
        nodes = grown;
        tree.*member(CapacityOf{}) = pool.capacity;
    }
    std::memset(static_cast<void*>(nodes), 0, capacity * sizeof(b2TreeNode));
    // Chains the nodes in the recorded order. With free_ids {2, 0, 1} the list starts at node 2,
    // node 2 points to 0, 0 to 1, and 1 ends it.
    for (std::size_t k = 0; k < capacity; ++k) {
        b2TreeNode& node = nodes[pool.free_ids[k]];
        node.next = k + 1 < capacity ? pool.free_ids[k + 1] : b2_nullNode;
        // Box2D's mark of a free node.
        node.height = -1;
    }
    tree.*member(FreeListOf{}) = capacity > 0 ? pool.free_ids[0] : b2_nullNode;
    tree.*member(RootOf{}) = b2_nullNode;
    tree.*member(CountOf{}) = 0;
    tree.*member(PathOf{}) = pool.path;
    tree.*member(InsertionsOf{}) = pool.insertions;
    w.world.*member(InvDt0Of{}) = pool.inv_dt0;
}

// The reset's draws, kept as they are handed on.
class RecordedDraws final : public WalkerDraws {
public:
    RecordedDraws(WalkerDraws& inner, std::vector<double>& out) noexcept : inner_(inner), out_(out) {}
    double uniform(double low, double high) noexcept override { return kept(inner_.uniform(low, high)); }
    std::int64_t integers(std::int64_t low, std::int64_t high) noexcept override
    {
        // The terrain's integers are small, so they pass through a double and back unchanged when
        // replayed.
        const std::int64_t drawn = inner_.integers(low, high);
        (void)kept(static_cast<double>(drawn));
        return drawn;
    }
    double random() noexcept override { return kept(inner_.random()); }

private:
    double kept(double value) noexcept
    {
        // Reserved at reset for every draw a terrain takes; past it, the
        // renderer's copy of this terrain is short, not the terrain.
        if (out_.size() < out_.capacity()) {
            out_.push_back(value);
        }
        return value;
    }
    WalkerDraws& inner_;
    std::vector<double>& out_;
};

const FixtureDefs& fixture_defs()
{
    // Built on the first call and then shared, read-only, by all worlds; C++ makes that first
    // construction safe between threads.
    static const FixtureDefs defs;
    return defs;
}

// Empties the world but keeps the b2World, whose node pool carries over to the next episode. The
// order of destruction matters: each removed proxy puts its node back on the free list, and that
// list decides the ids of the next terrain.
void destroy(WalkerWorld& w)
{
    if (w.terrain.empty()) {
        return;
    }
    // Destroying a body ends its contacts, which would call EndContact while the pointers here are
    // being cleared.
    w.world.SetContactListener(nullptr);
    for (b2Body* body : w.terrain) {
        w.world.DestroyBody(body);
    }
    w.terrain.clear();
    w.world.DestroyBody(w.hull);
    w.hull = nullptr;
    for (b2Body*& leg : w.legs) {
        w.world.DestroyBody(leg);
        leg = nullptr;
    }
    // DestroyBody has already destroyed the joints attached to each body, so the pointers are only
    // cleared.
    for (b2RevoluteJoint*& joint : w.joints) {
        joint = nullptr;
    }
}

// self.world.CreateStaticBody(fixtures=fixture_def)
void add_static(WalkerWorld& w, const b2FixtureDef& fixture)
{
    b2BodyDef body;
    body.type = b2_staticBody;
    b2Body* made = w.world.CreateBody(&body);
    // CreateFixture clones the shape, so callers may pass one that lives on their stack.
    made->CreateFixture(&fixture);
    w.terrain.push_back(made);
}

void add_polygon(WalkerWorld& w, const double (*points)[2])
{
    // self.fd_polygon.shape.vertices = poly, then a body of fd_polygon.
    b2PolygonShape shape;
    b2Vec2 vertices[4];
    for (int k = 0; k < 4; ++k) {
        vertices[k] = vec(points[k][0], points[k][1]);
    }
    shape.Set(vertices, 4);
    // The filter is left at Box2D's default, category 0x0001, which is the ground category that
    // the legs' masks and the lidar look for.
    b2FixtureDef fixture;
    fixture.shape = &shape;
    fixture.friction = f32(friction);
    add_static(w, fixture);
}

// Walks 200 points from left to right as a state machine. The counter says how many points the
// current state still lasts, and oneshot marks a state's first point, where an obstacle draws its
// size and adds its polygons. Each point leaves a height in terrain_y, and the edges are built
// from these at the end. The order of the draws is part of the result, for the generator as for a
// replay.
void generate_terrain(WalkerWorld& w, bool hardcore, WalkerDraws& draws)
{
    // The last enumerator is the exclusive bound of the draw below: integers(1, states) yields 1,
    // 2 or 3, an obstacle and not grass.
    enum State : std::int64_t { grass, stump, stairs, pit, states };
    std::int64_t state = grass;
    double velocity = 0.0;
    double y = terrain_height;
    // Counts down to 0 at point 19, so the first change of state takes effect at point 20.
    std::int64_t counter = terrain_startpad;
    bool oneshot = false;
    w.terrain.clear();
    double terrain_x[terrain_length];
    double terrain_y[terrain_length];
    std::int64_t stair_steps = 0;
    std::int64_t stair_width = 0;
    std::int64_t stair_height = 0;
    double original_y = 0;
    const double ts = terrain_step;
    for (int i = 0; i < terrain_length; ++i) {
        const double x = i * ts;
        terrain_x[i] = x;
        // The first point of a later grass stretch has oneshot set and matches no branch: it
        // repeats the previous height and draws nothing.
        if (state == grass && !oneshot) {
            // Four fifths of the slope survive each point, and a pull of 0.01 leads back towards
            // terrain_height. Up to the start pad's end there is no noise, so y stays level.
            velocity = 0.8 * velocity + 0.01 * numpy_sign(terrain_height - y);
            if (i > terrain_startpad) {
                velocity += draws.uniform(-1, 1) / scale;
            }
            y += velocity;
        } else if (state == pit && oneshot) {
            // 3 or 4 points of pit. The first block is its near wall; the second, shifted by the
            // counter, is its far wall.
            counter = draws.integers(3, 5);
            const double poly[4][2] = {{x, y}, {x + ts, y}, {x + ts, y - 4 * ts}, {x, y - 4 * ts}};
            add_polygon(w, poly);
            double moved[4][2];
            for (int k = 0; k < 4; ++k) {
                moved[k][0] = poly[k][0] + ts * static_cast<double>(counter);
                moved[k][1] = poly[k][1];
            }
            add_polygon(w, moved);
            // Makes room for this point and the one that climbs out. A draw of 3 gives 5, so 4 is
            // left after this point; the next three points lie 4 * ts lower, and the last, at
            // counter 1, is back at original_y.
            counter += 2;
            original_y = y;
        } else if (state == pit && !oneshot) {
            y = original_y;
            if (counter > 1) {
                y -= 4 * ts;
            }
        } else if (state == stump && oneshot) {
            // A square block of 1 or 2 terrain steps a side. The ground line runs on level beneath
            // it, since y is not touched.
            counter = draws.integers(1, 3);
            const auto c = static_cast<double>(counter);
            const double poly[4][2] = {{x, y}, {x + c * ts, y}, {x + c * ts, y + c * ts}, {x, y + c * ts}};
            add_polygon(w, poly);
        } else if (state == stairs && oneshot) {
            stair_height = draws.random() > 0.5 ? +1 : -1;
            // The upper bound is exclusive, so the width is 4. The call still counts as a recorded
            // draw, and a replay expects its value.
            stair_width = draws.integers(4, 5);
            stair_steps = draws.integers(3, 5);
            original_y = y;
            // Each step is a slab one terrain step thick. Going up, slab 1 spans x + 4 * ts to x +
            // 8 * ts, with its top at y + ts and its bottom at y.
            for (std::int64_t s = 0; s < stair_steps; ++s) {
                const auto left = static_cast<double>(s * stair_width);
                const auto right = static_cast<double>((1 + s) * stair_width);
                const auto top = static_cast<double>(s * stair_height);
                const auto bottom = static_cast<double>(-1 + s * stair_height);
                const double poly[4][2] = {
                    {x + left * ts, y + top * ts},
                    {x + right * ts, y + top * ts},
                    {x + right * ts, y + bottom * ts},
                    {x + left * ts, y + bottom * ts},
                };
                add_polygon(w, poly);
            }
            counter = stair_steps * stair_width;
        } else if (state == stairs && !oneshot) {
            // Lays the ground line as a ramp beneath the slabs. For three rising steps the counter
            // runs from 11 down to 1, s from 0 to 10 and the height from 0 to 2.5 terrain steps.
            // Falling, s runs from 2 to 12 and the ramp from -0.5 to -3. The division must be in
            // floating point, or the ramp would turn into stairs.
            const std::int64_t s = stair_steps * stair_width - counter - stair_height;
            const double n = static_cast<double>(s) / static_cast<double>(stair_width);
            y = original_y + (n * static_cast<double>(stair_height)) * ts;
        }
        oneshot = false;
        terrain_y[i] = y;
        counter -= 1;
        if (counter == 0) {
            // 5 to 9 points. It lasts for grass; an obstacle overwrites it with its own size at
            // its first point, but the draw is taken either way.
            counter = draws.integers(terrain_grass / 2, terrain_grass);
            if (state == grass && hardcore) {
                state = draws.integers(1, states);
                oneshot = true;
            } else {
                state = grass;
                oneshot = true;
            }
        }
    }
    // 200 points make 199 edges, each a static body of its own, created after the obstacles'
    // polygons.
    for (int i = 0; i < terrain_length - 1; ++i) {
        // self.fd_edge.shape.vertices = poly, then a body of fd_edge.
        b2EdgeShape edge;
        edge.Set(vec(terrain_x[i], terrain_y[i]), vec(terrain_x[i + 1], terrain_y[i + 1]));
        b2FixtureDef fixture;
        fixture.shape = &edge;
        fixture.friction = f32(friction);
        fixture.filter.categoryBits = 0x0001;
        add_static(w, fixture);
    }
    // destroy goes through this list, so its order also decides how the node ids return to the
    // pool.
    std::reverse(w.terrain.begin(), w.terrain.end());
}

// Only their draws: the clouds are drawn by the renderer alone.
void generate_clouds(WalkerDraws& draws)
{
    // Ten clouds of eleven draws each. They have to be taken although unused, because the push on
    // the hull is drawn after them from the same generator.
    for (int i = 0; i < terrain_length / 20; ++i) {
        (void)draws.uniform(0, terrain_length);
        for (int a = 0; a < 5; ++a) {
            (void)draws.uniform(0, 5 * terrain_step);
            (void)draws.uniform(0, 5 * terrain_step);
        }
    }
}

b2RevoluteJoint* joint_between(WalkerWorld& w, b2Body* a, b2Body* b, double anchor_a, double anchor_b,
                               double motor_speed, double lower, double upper)
{
    b2RevoluteJointDef joint;
    joint.bodyA = a;
    joint.bodyB = b;
    joint.localAnchorA = vec(0, anchor_a);
    joint.localAnchorB = vec(0, anchor_b);
    joint.enableMotor = true;
    joint.enableLimit = true;
    joint.maxMotorTorque = f32(motors_torque);
    joint.motorSpeed = f32(motor_speed);
    joint.lowerAngle = f32(lower);
    joint.upperAngle = f32(upper);
    // pybox2d's revoluteJointDef: bodyB.angle - bodyA.angle, in float64.
    joint.referenceAngle = f32(static_cast<double>(b->GetAngle()) - static_cast<double>(a->GetAngle()));
    return static_cast<b2RevoluteJoint*>(w.world.CreateJoint(&joint));
}

b2Body* dynamic_body(WalkerWorld& w, double x, double y, double angle, const b2FixtureDef& fixture)
{
    b2BodyDef body;
    body.type = b2_dynamicBody;
    body.position = vec(x, y);
    body.angle = f32(angle);
    b2Body* made = w.world.CreateBody(&body);
    made->CreateFixture(&fixture);
    return made;
}

// Sets the motors, advances Box2D once, then reads the bodies, rays and contact flags into the
// observation and reward. Both step_walker and the reset use it; only the former records the
// action.
WalkerOutcome step_world(WalkerWorld& w, const double* action, bool float32)
{
    // Reached when no episode was built, for instance after a reset that failed before the hull
    // was made.
    if (w.hull == nullptr) {
        return {0.0, false};
    }
    const int speeds[4] = {speed_hip, speed_knee, speed_hip, speed_knee};
    for (int k = 0; k < 4; ++k) {
        // float(SPEED * np.sign(a)) and float(MOTORS_TORQUE * np.clip(np.abs(a), 0, 1)):
        // exact in float64 for a float32 a, then pybox2d's float32.
        w.joints[k]->SetMotorSpeed(f32(speeds[k] * numpy_sign(action[k])));
        // The sign of an action sets the direction and its size the strength: -0.25 on a hip asks
        // for speed -4 with at most 20 of the 80 units of torque.
        w.joints[k]->SetMaxMotorTorque(f32(motors_torque * numpy_clip(std::fabs(action[k]), 0.0, 1.0)));
    }

    // One fiftieth of a second, with 180 velocity and 120 position iterations. The contact flags
    // used below are changed during this call.
    w.world.Step(f32(1.0 / fps), 6 * 30, 2 * 30);

    const b2Vec2 pos = w.hull->GetPosition();
    const b2Vec2 vel = w.hull->GetLinearVelocity();
    double lidar[10];
    // The rays fan out from straight down towards the front in steps of 0.15 radians. The last, at
    // 1.35, ends about 5.20 to the right and 1.17 below the hull.
    for (int i = 0; i < 10; ++i) {
        // A new callback for each ray, so that a miss reads 1.0 and not the previous ray's
        // fraction.
        Lidar callback;
        const double px = pos.x;
        const double py = pos.y;
        const b2Vec2 p2 = vec(px + std::sin(1.5 * i / 10.0) * lidar_range, py - std::cos(1.5 * i / 10.0) * lidar_range);
        w.world.RayCast(&callback, pos, p2);
        lidar[i] = callback.fraction;
        if (callback.hit) {
            w.lidar_ends[i][0] = callback.hit_point.x;
            w.lidar_ends[i][1] = callback.hit_point.y;
        } else {
            w.lidar_ends[i][0] = px + std::sin(1.5 * i / 10.0) * lidar_range;
            w.lidar_ends[i][1] = py - std::cos(1.5 * i / 10.0) * lidar_range;
        }
    }
    // Worked out in float64 and rounded once at the end. The knees' angles are shifted by 1.0,
    // which moves their limits of -1.6 and -0.1 to -0.6 and 0.9. The last ten entries are filled
    // with the lidar below.
    double state[walker_observation_size] = {
        static_cast<double>(w.hull->GetAngle()),
        2.0 * static_cast<double>(w.hull->GetAngularVelocity()) / fps,
        0.3 * static_cast<double>(vel.x) * (viewport_w / scale) / fps,
        0.3 * static_cast<double>(vel.y) * (viewport_h / scale) / fps,
        static_cast<double>(w.joints[0]->GetJointAngle()),
        static_cast<double>(w.joints[0]->GetJointSpeed()) / speed_hip,
        static_cast<double>(w.joints[1]->GetJointAngle()) + 1.0,
        static_cast<double>(w.joints[1]->GetJointSpeed()) / speed_knee,
        w.ground_contact[1] ? 1.0 : 0.0,
        static_cast<double>(w.joints[2]->GetJointAngle()),
        static_cast<double>(w.joints[2]->GetJointSpeed()) / speed_hip,
        static_cast<double>(w.joints[3]->GetJointAngle()) + 1.0,
        static_cast<double>(w.joints[3]->GetJointSpeed()) / speed_knee,
        w.ground_contact[3] ? 1.0 : 0.0,
    };
    for (int i = 0; i < 10; ++i) {
        state[14 + i] = lidar[i];
    }

    w.scroll = static_cast<double>(pos.x) - viewport_w / scale / 5;

    // Progress counts 130 / 30, about 4.33, per world unit, less 5 per radian of tilt. The reward
    // is the change since the last step, so advancing 0.1 at a steady angle earns about 0.43.
    double shaping = 130 * static_cast<double>(pos.x) / scale;
    shaping -= 5.0 * std::fabs(state[0]);
    double reward = 0.0;
    // The reset's own step finds no earlier value and merely stores one, so the episode's first
    // action is already paid by difference.
    if (w.has_prev_shaping) {
        reward = shaping - w.prev_shaping;
    }
    w.prev_shaping = shaping;
    w.has_prev_shaping = true;
    // reward -= 0.00035 * MOTORS_TORQUE * np.clip(np.abs(a), 0, 1), for each
    // a: NumPy 2 keeps the product, and then the reward, in float32 for a
    // float32 action (a Python float beside a float32 is one).
    const double cost = 0.00035 * motors_torque;
    if (float32) {
        // Rounds the shaping difference first and then subtracts each joint's cost in float32, so
        // the rounding happens at each step. Four full actions cost about 0.112 in all.
        float reduced = f32(reward);
        for (int k = 0; k < 4; ++k) {
            const float magnitude = numpy_clip(std::fabs(f32(action[k])), 0.0f, 1.0f);
            reduced = reduced - f32(cost) * magnitude;
        }
        reward = reduced;
    } else {
        for (int k = 0; k < 4; ++k) {
            reward -= cost * numpy_clip(std::fabs(action[k]), 0.0, 1.0);
        }
    }

    bool terminated = false;
    // A fall, or leaving the track on the left, replaces the reward instead of adding to it.
    if (w.game_over || pos.x < 0) {
        reward = -100;
        terminated = true;
    }
    // The finish lies ten points before the terrain's end, at 190 * 14 / 30, about 88.67. Passing
    // it ends the episode and keeps the reward already computed.
    if (static_cast<double>(pos.x) > (terrain_length - terrain_grass) * terrain_step) {
        terminated = true;
    }
    for (int i = 0; i < walker_observation_size; ++i) {
        w.observation[i] = f32(state[i]);
    }
    return {reward, terminated};
}

// A terrain's draws at most: a step of grass's and a state's three, and the
// counter's and the next state's at each step; then the clouds' and the
// initial force's.
constexpr std::size_t most_reset_draws = 6 * terrain_length + terrain_length / 20 * 11 + 1;

// The order is strict: empty the world, note its pool, then build. The pool can be described only
// while no fixture occupies it, and the building must ask for draws in the same sequence each
// time.
void reset_world(WalkerWorld& w, bool hardcore, WalkerDraws& lane_draws)
{
    const FixtureDefs& defs = fixture_defs();
    destroy(w);
    // Set before keep_pool, which may turn it off again.
    w.recorded = true;
    keep_pool(w);
    w.steps.clear();
    w.reset_draws.clear();
    // Room for 6 * 200 + 10 * 11 + 1 = 1311 values. Reserving may throw, but does so before any
    // body of the new episode exists.
    w.reset_draws.reserve(most_reset_draws);
    RecordedDraws draws(lane_draws, w.reset_draws);
    w.contacts.owner = &w;
    // destroy detached the listener, so each reset attaches it again before the first step.
    w.world.SetContactListener(&w.contacts);
    w.game_over = false;
    w.has_prev_shaping = false;
    generate_terrain(w, hardcore, draws);
    generate_clouds(draws);

    // Half way along the level start pad, at about 4.67; the hull starts two leg lengths above the
    // ground, at 5.6.
    const double init_x = terrain_step * terrain_startpad / 2;
    const double init_y = terrain_height + 2 * leg_h;
    w.hull = dynamic_body(w, init_x, init_y, 0.0, defs.hull);
    // Drawn after the clouds. The force waits in the body and acts during the zero-action step
    // below.
    w.hull->ApplyForceToCenter(vec(draws.uniform(-initial_random, initial_random), 0), true);
    for (std::ptrdiff_t side = 0; side < 2; ++side) {
        const int i = side == 0 ? -1 : +1;
        b2Body* leg = dynamic_body(w, init_x, init_y - leg_h / 2 - leg_down, i * 0.05, defs.leg);
        w.legs[2 * side] = leg;
        // The motor speed given here, like the knees' below, does not move anything: step_world's
        // zero action sets speed and torque to 0 before Box2D first steps.
        w.joints[2 * side] = joint_between(w, w.hull, leg, leg_down, leg_h / 2, i, -0.8, 1.1);
        b2Body* lower = dynamic_body(w, init_x, init_y - leg_h * 3 / 2 - leg_down, i * 0.05, defs.lower);
        w.ground_contact[2 * side + 1] = false;
        w.legs[2 * side + 1] = lower;
        w.joints[2 * side + 1] = joint_between(w, leg, lower, -leg_h / 2, leg_h / 2, 1, -1.6, -0.1);
    }
    // return self.step(np.array([0, 0, 0, 0]))[0]: integers, so float64.
    const double zeros[4] = {0, 0, 0, 0};
    (void)step_world(w, zeros, false);
}

} // namespace

WalkerWorld* make_walker_world() noexcept
{
    // A failed allocation gives null for the caller to report, where a throwing new would leave a
    // noexcept function and end the process.
    WalkerWorld* world = new (std::nothrow) WalkerWorld;
    if (world != nullptr) {
        // pybox2d's b2World(doSleep=True).
        world->world.SetAllowSleeping(true);
    }
    return world;
}

// Destroying the b2World frees its remaining bodies and joints with it.
void free_walker_world(WalkerWorld* world) noexcept { delete world; }

void reset_walker(WalkerWorld& world, bool hardcore, WalkerDraws& draws) noexcept
{
    // Counted before the attempt, so a reset that fails still uses up a number.
    ++world.episode;
    // Box2D's assertions and the vectors can throw; nothing may pass this noexcept boundary, so
    // both become a message kept until take_walker_failure.
    try {
        reset_world(world, hardcore, draws);
    } catch (const b2AssertException&) {
        world.failure = last_failed_assertion();
    } catch (const std::bad_alloc&) {
        world.failure = "out of memory for the terrain";
    }
}

WalkerOutcome step_walker(WalkerWorld& world, const double* action, bool float32) noexcept
{
    try {
        // Noted before it is carried out. Without memory for it the step still runs as usual, and
        // only the ability to copy the episode is lost.
        world.steps.push_back({{action[0], action[1], action[2], action[3]}, float32 ? 1u : 0u});
    } catch (const std::bad_alloc&) {
        world.recorded = false;
    }
    try {
        return step_world(world, action, float32);
    } catch (const b2AssertException&) {
        world.failure = last_failed_assertion();
        // An outcome that ends nothing; the failure message is what tells the caller that the step
        // did not complete.
        return {0.0, false};
    }
}

// Points into the world, so the next step or reset overwrites what it shows.
const float* walker_observation(const WalkerWorld& world) noexcept { return world.observation; }

std::size_t walker_scene_size(const WalkerWorld& world) noexcept
{
    // The episode and the draws' count, the five bodies, the ten rays, the
    // scroll and the three attributes.
    constexpr std::size_t fixed = 2 + 15 + 20 + 4;
    // Must match what walker_scene writes, which has no bound of its own: 41 numbers and the
    // recorded draws.
    return fixed + world.reset_draws.size();
}

void walker_scene(const WalkerWorld& world, double* out) noexcept
{
    // Without an episode the bodies' pointers are null, so zeros are written and the layout keeps
    // its length.
    const bool made = world.hull != nullptr;
    *out++ = made ? static_cast<double>(world.episode) : 0.0;
    *out++ = static_cast<double>(world.reset_draws.size());
    for (double drawn : world.reset_draws) {
        *out++ = drawn;
    }
    const b2Body* bodies[5] = {world.hull, world.legs[0], world.legs[1], world.legs[2], world.legs[3]};
    for (const b2Body* body : bodies) {
        const b2Vec2 position = made ? body->GetPosition() : b2Vec2(0.0f, 0.0f);
        *out++ = position.x;
        *out++ = position.y;
        *out++ = made ? body->GetAngle() : 0.0f;
    }
    for (const auto& end : world.lidar_ends) {
        *out++ = end[0];
        *out++ = end[1];
    }
    *out++ = world.scroll;
    *out++ = world.game_over ? 1.0 : 0.0;
    *out++ = world.has_prev_shaping ? 1.0 : 0.0;
    *out++ = world.prev_shaping;
}

const char* take_walker_failure(WalkerWorld& world) noexcept
{
    const char* failed = world.failure;
    world.failure = nullptr;
    return failed;
}

} // namespace tevrin::box2d

namespace tevrin::box2d {
namespace {

// The first word of a saved world, by which walker_refusal knows it. A new layout needs a new
// value, or old bytes of a fitting size would be read wrongly.
constexpr std::uint64_t walker_magic = 0x74766e57616c6b31ULL;

// The saved world: this header, the pool's free ids (capacity of them), the
// reset's draws, then the steps.
struct SavedWalker {
    // Nine fields of eight bytes, so the header is 72 bytes without padding and can be copied as
    // it lies.
    std::uint64_t magic;
    std::uint64_t has_episode;
    std::uint64_t episode;
    std::int64_t capacity;
    std::uint64_t path;
    std::int64_t insertions;
    double inv_dt0;
    std::uint64_t draws;
    std::uint64_t steps;
};

// Replays a reset's recorded draws.
class ReplayedDraws final : public WalkerDraws {
public:
    explicit ReplayedDraws(const std::vector<double>& values) noexcept : values_(values) {}
    // The range is ignored and the next value handed out, which is right only if the terrain asks
    // in the recorded order. The hardcore flag must therefore be that of the saved episode.
    double uniform(double /*low*/, double /*high*/) noexcept override { return next(); }
    std::int64_t integers(std::int64_t /*low*/, std::int64_t /*high*/) noexcept override
    {
        return static_cast<std::int64_t>(next());
    }
    double random() noexcept override { return next(); }

private:
    double next() noexcept { return at_ < values_.size() ? values_[at_++] : 0.0; }
    const std::vector<double>& values_;
    std::size_t at_ = 0;
};

std::size_t saved_size(std::uint64_t capacity, std::uint64_t draws, std::uint64_t steps) noexcept
{
    // A pool of 16, 300 draws and 10 steps take 72 + 128 + 2400 + 400 = 3000 bytes.
    return sizeof(SavedWalker) + capacity * sizeof(std::int64_t) + draws * sizeof(double) +
           steps * sizeof(WalkerWorld::Step);
}

} // namespace

std::size_t walker_bytes(const WalkerWorld& world) noexcept
{
    // Without an episode the header is the whole record; save_walker and walker_refusal keep to
    // the same rule.
    if (world.hull == nullptr) {
        return sizeof(SavedWalker);
    }
    return saved_size(world.pool.free_ids.size(), world.reset_draws.size(), world.steps.size());
}

// The buffer must have the room walker_bytes reported for this same state.
void save_walker(const WalkerWorld& world, char* out) noexcept
{
    const bool has_episode = world.hull != nullptr;
    const WalkerWorld::Pool& pool = world.pool;
    // An episode that could not be recorded whole is saved as refused (its
    // magic's last byte): a copy of it would not be the world.
    const SavedWalker header{
        has_episode && !world.recorded ? walker_magic ^ 0xffU : walker_magic,
        has_episode ? 1u : 0u,
        world.episode,
        has_episode ? static_cast<std::int64_t>(pool.free_ids.size()) : 0,
        pool.path,
        pool.insertions,
        pool.inv_dt0,
        has_episode ? world.reset_draws.size() : 0u,
        has_episode ? world.steps.size() : 0u,
    };
    std::memcpy(out, &header, sizeof header);
    if (!has_episode) {
        return;
    }
    out += sizeof header;
    for (std::int32_t id : pool.free_ids) {
        // Widened to eight bytes so that the draws and steps after the ids stay at multiples of
        // eight.
        const std::int64_t wide = id;
        std::memcpy(out, &wide, sizeof wide);
        out += sizeof wide;
    }
    // An empty vector's data may be null, which memcpy does not allow even for a length of 0.
    if (!world.reset_draws.empty()) {
        std::memcpy(out, world.reset_draws.data(), world.reset_draws.size() * sizeof(double));
        out += world.reset_draws.size() * sizeof(double);
    }
    if (!world.steps.empty()) {
        std::memcpy(out, world.steps.data(), world.steps.size() * sizeof(WalkerWorld::Step));
    }
}

// Goes from cheap to costly, and reads nothing before the size covers it. The messages are string
// literals, so the caller has nothing to free.
const char* walker_refusal(const char* bytes, std::size_t size) noexcept
{
    constexpr const char* foreign = "not a BipedalWalker world of these bytes";
    if (size < sizeof(SavedWalker)) {
        return foreign;
    }
    SavedWalker header{};
    std::memcpy(&header, bytes, sizeof header);
    // Tested ahead of the general mismatch, which would otherwise call this record foreign and
    // hide the reason.
    if (header.magic == (walker_magic ^ 0xffU)) {
        return "this BipedalWalker world's episode could not be recorded whole (memory ran out): it is not copied";
    }
    if (header.magic != walker_magic || header.has_episode > 1) {
        return foreign;
    }
    if (header.has_episode == 0) {
        return size == sizeof header ? nullptr : foreign;
    }
    constexpr std::uint64_t most = std::uint64_t{1} << 40;
    // The limits come before saved_size in the condition: with counts up to 2^40 its sum cannot
    // wrap round 64 bits. They also keep capacity, path and insertions within the narrower types
    // load_walker casts them to.
    if (header.capacity <= 0 || header.capacity > (1 << 30) || header.draws > most || header.steps > most ||
        header.path > 0xffffffffU || header.insertions < 0 || header.insertions > 0x7fffffff ||
        size != saved_size(static_cast<std::uint64_t>(header.capacity), header.draws, header.steps)) {
        return foreign;
    }
    // The free ids: each of the pool's once.
    std::vector<bool> seen;
    // The bit per id is allocated here, and a throw must not leave this noexcept function.
    try {
        seen.assign(static_cast<std::size_t>(header.capacity), false);
    } catch (const std::bad_alloc&) {
        return "out of memory for the saved BipedalWalker world";
    }
    const char* at = bytes + sizeof header;
    for (std::int64_t k = 0; k < header.capacity; ++k) {
        std::int64_t id = 0;
        std::memcpy(&id, at + k * static_cast<std::int64_t>(sizeof id), sizeof id);
        // As many ids as the capacity, each in range and none twice, make a permutation: for 3
        // nodes {2, 0, 1} passes and {2, 0, 2} does not. restore_pool uses them as array indexes,
        // so it relies on this.
        if (id < 0 || id >= header.capacity || seen[static_cast<std::size_t>(id)]) {
            return foreign;
        }
        seen[static_cast<std::size_t>(id)] = true;
    }
    return nullptr;
}

// Rebuilds instead of copying bodies: it restores the pool, runs the reset on the recorded draws
// and repeats the recorded actions, so its time grows with the episode's length.
bool load_walker(WalkerWorld& world, bool hardcore, const char* bytes, std::size_t /*size*/) noexcept
{
    SavedWalker header{};
    std::memcpy(&header, bytes, sizeof header);
    try {
        // The bytes are unpacked into locals first. If memory runs out here, the world has not
        // been touched and false is returned.
        WalkerWorld::Pool pool;
        std::vector<double> draws;
        std::vector<WalkerWorld::Step> steps;
        if (header.has_episode == 1) {
            pool.capacity = static_cast<std::int32_t>(header.capacity);
            pool.path = static_cast<std::uint32_t>(header.path);
            pool.insertions = static_cast<std::int32_t>(header.insertions);
            pool.inv_dt0 = static_cast<float>(header.inv_dt0);
            const char* at = bytes + sizeof header;
            pool.free_ids.resize(static_cast<std::size_t>(header.capacity));
            for (std::int32_t& id : pool.free_ids) {
                std::int64_t wide = 0;
                std::memcpy(&wide, at, sizeof wide);
                id = static_cast<std::int32_t>(wide);
                at += sizeof wide;
            }
            draws.resize(header.draws);
            if (!draws.empty()) {
                std::memcpy(draws.data(), at, draws.size() * sizeof(double));
            }
            at += draws.size() * sizeof(double);
            steps.resize(header.steps);
            if (!steps.empty()) {
                std::memcpy(static_cast<void*>(steps.data()), at, steps.size() * sizeof(WalkerWorld::Step));
            }
        }
        world.failure = nullptr;
        // restore_pool below needs a tree without proxies.
        destroy(world);
        world.contacts.owner = &world;
        if (header.has_episode == 0) {
            // A lane never reset: an emptied world of its own history, which
            // a fresh one's first episode does not read (its pool as made).
            b2DynamicTree fresh;
            WalkerWorld::Pool pool_made;
            (void)keep_pool(fresh, 0.0f, pool_made);
            restore_pool(world, pool_made);
            world.episode = header.episode;
            world.reset_draws.clear();
            world.steps.clear();
            world.recorded = true;
            return true;
        }
        // The reset that follows finds no bodies to destroy and notes this same pool again, so the
        // copy can itself be saved.
        restore_pool(world, pool);
        // reset_walker adds one, which brings the number back to the saved episode's.
        world.episode = header.episode - 1;
        ReplayedDraws replayed(draws);
        reset_walker(world, hardcore, replayed);
        // Through step_walker and not step_world, so that the actions are recorded again in the
        // copy, each with its own precision.
        for (const WalkerWorld::Step& step : steps) {
            (void)step_walker(world, step.action, step.float32 != 0);
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace tevrin::box2d
