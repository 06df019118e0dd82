// What every environment of the engine is made of: its static description,
// and the shape of its dynamics. An environment is one header: a struct with
//
//     static constexpr EnvDescription description;   // spaces, limits, keywords
//     struct Options;                                 // its make keywords
//     static Options options(const double* keyword_values);
//     struct State;                                   // one environment, plain data
//     static void reset(State&, ResetDraws&, const ResetParameters&);
//     static Outcome step(State&, <action>, const Options&);
//     static void observe(const State&, float* observation);
//
// where <action> is std::int32_t for a discrete action space and BoxAction
// for a box. Nothing in it knows about Python, buffers, batches, threads or
// time limits: the engine (src/engine/) brings those, once for every
// environment.
//
// An environment whose spaces follow its make keywords adds any of
//
//     static std::string refusal(const Options&);    // why these keywords make no environment, "" if they do
//     static std::int64_t action_count(const Options&);           // a discrete space's size
//     static ObservationBounds observation_bounds(const Options&);
//
// in place of the description's; one whose lanes own memory (a physics
// engine's world) adds
//
//     static Status make_state(State&, const Options&, std::ptrdiff_t lane);
//     static void free_state(State&);
//
// and one whose step draws from the lane's generator too (LunarLander's
// engine dispersion) says `static constexpr bool draws_at_step = true` and
// steps with `step(State&, <action>, ResetDraws&, const Options&)` (on the
// calling thread, unless it also says `static constexpr int step_doubles = K`:
// every step draws exactly K doubles, drawn beforehand, and its lanes step on
// the pool); one whose
// lanes cannot be copied as bytes (a world behind a pointer) brings its own
// lane_bytes, save_lane, lane_fits, load_lane and state_fingerprint, and one
// whose physics can fail (a failed assertion) says so through
// `static const char* failure(State&)` (cleared as it is read), which the
// batch raises as an AssertionError. One whose reset draws nothing says
// `static constexpr bool draws_at_reset = false` and resets with
// `static void reset(State&)`: its lanes need no generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

namespace tevrin::envs {

inline constexpr float unbounded = std::numeric_limits<float>::infinity();

// A make keyword: a flag (tested for truth, as Gymnasium tests it) or a
// number (converted with float(), as Gymnasium's arithmetic would use it).
// A MuJoCo environment's ranges (healthy_z_range=(0.7, inf)) are a `range`:
// two numbers, in two slots of the keyword values. An `integer` is taken as
// operator.index takes it (no float, a bool as 1 or 0) and held exactly in
// its slot, so within +-2**53. A `counted_flag` is a flag that the
// reference also counts into a size (obs_size -= 2 * flag): tested for truth,
// but refused unless `2 * value` is an integer, as that arithmetic refuses
// it. An `index_or_name` (Ant's main_body) is an integer as `integer` takes
// it, or a str or bytes name, which its slot holds as NaN for the
// environment to read from the keywords themselves. A `text` is None, a str,
// or a sequence of str rows (FrozenLake's desc), held as its rows joined by
// newlines; its slot holds 1 where one was given, 0 for None. `numbers` is a
// sequence of `count` numbers (FrozenLake's reward_schedule), in `count`
// slots, then `count` more that hold 1 where that number was a Python int.
enum class KeywordKind : std::uint8_t { flag, number, range, integer, counted_flag, index_or_name, text, numbers };

struct Keyword {
    std::string_view name;
    KeywordKind kind;
    double default_value;
    // A range's second number.
    double default_high = 0.0;
    // A text's default (when default_value is 1), a numbers keyword's
    // defaults as its slots would hold them.
    std::string_view default_text = {};
    int count = 0;
    std::span<const double> default_numbers = {};
};

// The slots a keyword's value takes.
[[nodiscard]] constexpr std::size_t keyword_slots(const Keyword& keyword) noexcept
{
    switch (keyword.kind) {
    case KeywordKind::range:
        return 2;
    case KeywordKind::numbers:
        return 2 * static_cast<std::size_t>(keyword.count);
    default:
        return 1;
    }
}

// A reset option of Gymnasium's reset(options={...}): its name and default.
struct ResetOption {
    std::string_view name;
    double default_value;
};

// What the Python type of a step's reward is under Gymnasium: a float, or a
// numpy.float64 where the reference computes it in NumPy.
// numpy.float64 where the reference computes it in NumPy; an int where it
// is one (InvertedPendulum's `int(not terminated)`); `int_when_terminated`:
// a numpy.float64, but the int that ends an episode (LunarLander's -100 and
// +100).
//
// `action_float_int_on_fall`: a numpy.float32 when the action was float32
// (NumPy 2 keeps BipedalWalker's torque costs, and so its reward, in
// float32), a numpy.float64 otherwise, and the int -100 of a fall.
enum class RewardType : std::uint8_t {
    python_float,
    numpy_float64,
    python_int,
    int_when_terminated,
    action_float_int_on_fall,
};

// The Python type of one entry of a step's info, as Gymnasium gives it:
// `action_float` is a numpy.float32 when the action was float32 (a cost
// computed from the action alone) and a numpy.float64 otherwise.
enum class InfoType : std::uint8_t { numpy_float64, python_float, python_int, action_float };

inline constexpr int max_observation_size = 24;

struct EnvDescription {
    // The class name stem ("CartPole") and Gymnasium's id of the reference.
    std::string_view name;
    std::string_view gymnasium_id;
    int observation_size;
    // float32 bounds of the observation space, as Gymnasium's Box holds them.
    std::array<float, max_observation_size> observation_low;
    std::array<float, max_observation_size> observation_high;
    // A discrete space of action_count actions, or a box of action_size
    // float32 values within [action_low, action_high].
    bool discrete;
    std::int32_t action_count;
    int action_size;
    float action_low;
    float action_high;
    // Gymnasium's registration: the time limit and the reward threshold.
    int max_episode_steps;
    bool has_reward_threshold;
    double reward_threshold;
    RewardType reward_type;
    std::span<const Keyword> keywords;
    // The two numbers a reset draws within, by their option names; `ordered`:
    // the first may not exceed the second (Gymnasium's low and high). Both
    // names empty: the reset takes no options (no_reset_options).
    std::array<ResetOption, 2> reset_options;
    bool reset_options_ordered;
};

inline constexpr std::array<ResetOption, 2> no_reset_options = {{{"", 0.0}, {"", 0.0}}};

[[nodiscard]] constexpr bool takes_reset_options(const EnvDescription& description) noexcept
{
    return !description.reset_options[0].name.empty();
}

// The float32 bounds of one batch's observation space, where its keywords
// decide them.
struct ObservationBounds {
    std::array<float, max_observation_size> low;
    std::array<float, max_observation_size> high;
};

// The reset options of one reset, defaults filled in.
struct ResetParameters {
    double first;
    double second;
};

// What one step gives besides the new state.
struct Outcome {
    double reward;
    bool terminated;
};

// How NumPy 2 types a box action's values, which decides how the reference
// computes with them: numpy.float32 and numpy.float16 values keep their type
// in arithmetic with Python numbers; float64 (and integer and bool) values
// compute in double.
enum class ActionPrecision : std::uint8_t { float32, float64, float16 };

// What the check of a loaded state answers for one lane: the first field that
// no lane of this environment can hold, and what that field holds in a lane
// (an empty field: a state a lane can be in). A State is plain data copied
// as bytes by get_state() and set_state(); each environment checks the bytes
// before they become a State (a bool of value 7 is no bool to load), with
//
//     static StateRefusal refused_state(const unsigned char* state, const Options&) noexcept;
struct StateRefusal {
    std::string_view field;
    std::string_view holds;
};

// A field of a State, read from its bytes.
template <class T>
[[nodiscard]] inline T state_field(const unsigned char* state, std::size_t offset) noexcept
{
    T value;
    std::memcpy(&value, state + offset, sizeof value);
    return value;
}

// A double that a float32 holds exactly (NaN included), as a field that
// NumPy keeps in float32 holds.
[[nodiscard]] inline bool is_float32_value(double value) noexcept
{
    return value != value || static_cast<double>(static_cast<float>(value)) == value;
}

// A box action: the values (float32 ones held exactly) and their precision.
struct BoxAction {
    const double* values;
    ActionPrecision precision;
};

} // namespace tevrin::envs
