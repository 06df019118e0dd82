// Spaces and infos as an environment declares them, computed from its make
// keywords: what the engine lays its output rows out by and what the front
// ends make Gymnasium's spaces and info dicts from. An environment that
// declares them gives
//
//     using ObservationValue = std::int64_t;          // the type of its observation row's values
//     static Spaces spaces(const Options&);           // observation and action spaces
//     struct Info { double prob; double action_mask[6]; };   // written by name
//     static constexpr InfoField step_info[] = {{"prob", InfoKind::python_float}, ...};
//     static constexpr InfoField reset_info[] = ...;  // the same fields, as a reset types them
//
// A space is a tree kept in preorder: a Tuple or Dict node counts its
// children (`n`), which follow it; a Dict child carries its key. Each leaf
// takes `leaf_width` values of the observation row, in that order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tevrin::envs {

// NumPy's dtypes that a leaf may hold.
enum class Dtype : std::uint8_t { boolean, int8, uint8, int32, int64, float32, float64 };

enum class SpaceKind : std::uint8_t { box, discrete, multi_discrete, multi_binary, tuple, dict };

struct SpaceNode {
    SpaceKind kind;
    Dtype dtype = Dtype::int64;
    // Discrete's n, MultiBinary's n, a composite's number of children.
    std::int64_t n = 0;
    // Discrete's start.
    std::int64_t start = 0;
    // A Dict child's key.
    std::string_view key = {};
    // A Box's or MultiDiscrete's shape.
    std::vector<std::int64_t> shape = {};
    // A Box's bounds, one per element; a MultiDiscrete's nvec in `high`.
    std::vector<double> low = {};
    std::vector<double> high = {};
};

using Space = std::vector<SpaceNode>;

struct Spaces {
    Space observation;
    Space action;
};

[[nodiscard]] inline SpaceNode discrete(std::int64_t n, std::int64_t start = 0) noexcept
{
    return {.kind = SpaceKind::discrete, .n = n, .start = start};
}

[[nodiscard]] inline SpaceNode tuple_of(std::int64_t children) noexcept
{
    return {.kind = SpaceKind::tuple, .n = children};
}

// The values of the observation row that a leaf takes.
[[nodiscard]] inline std::int64_t leaf_width(const SpaceNode& node) noexcept
{
    switch (node.kind) {
    case SpaceKind::discrete:
        return 1;
    case SpaceKind::multi_binary:
        return node.n;
    case SpaceKind::box:
    case SpaceKind::multi_discrete: {
        std::int64_t width = 1;
        for (const std::int64_t extent : node.shape) {
            width *= extent;
        }
        return width;
    }
    case SpaceKind::tuple:
    case SpaceKind::dict:
        return 0;
    }
    return 0;
}

[[nodiscard]] inline std::int64_t row_width(const Space& space) noexcept
{
    std::int64_t width = 0;
    for (const SpaceNode& node : space) {
        width += leaf_width(node);
    }
    return width;
}

// How Gymnasium types one info entry: a Python int or float, or an array of
// `width` values of a dtype. `reward_type` is no entry: it says whether this
// step's reward is a Python int (1) or float (0), where the reference's
// reward takes the type of the value it was handed (FrozenLake's
// reward_schedule).
enum class InfoKind : std::uint8_t { python_int, python_float, array, reward_type };

struct InfoField {
    std::string_view name;
    InfoKind kind;
    int width = 0;
    Dtype dtype = Dtype::float64;
};

[[nodiscard]] constexpr int info_values(std::span<const InfoField> fields) noexcept
{
    int values = 0;
    for (const InfoField& field : fields) {
        values += field.kind == InfoKind::array ? field.width : 1;
    }
    return values;
}

} // namespace tevrin::envs
