// What a MuJoCo environment of the engine is made of: one header in
// src/envs/, a struct with
//
//     static constexpr MujocoDescription description;  // ids, model file, limits, keywords
//     struct Options : mujoco::Model { ... };           // the loaded model and the make keywords
//     static Status configure(Options&, const double* keyword_values);
//     using State = mujoco::Lane;                       // one mjData
//     static void reset(State&, ResetDraws&, const Options&, double* info);
//     static Outcome step(State&, BoxAction, const Options&, double* info);
//     static void observe(const State&, const Options&, double* observation);
//
// as Gymnasium's <Name>Env computes them in its reset_model, step and
// _get_obs. keyword_values hold the keywords in description order, a range
// taking two slots; the first keyword is always frame_skip, which the engine
// loads the model with before configure() sees it. configure() sets the
// observation size and the info entries (Model::add_info). The engine
// brings the rest: batches, actions, threads, time limits, copies.
#pragma once

#include "binding/result.hpp"
#include "engine/batch_lanes.hpp"
#include "engine/random_draws.hpp"
#include "envs/environment.hpp"
#include "mujoco/simulation.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevrin::mujoco {

struct MujocoDescription {
    std::string_view name;
    std::string_view gymnasium_id;
    // The default xml_file: a name inside Gymnasium's assets folder.
    std::string_view xml_file;
    int max_episode_steps;
    bool has_reward_threshold;
    double reward_threshold;
    envs::RewardType reward_type;
    std::span<const envs::Keyword> keywords;
};

// The full path of an xml_file as MujocoEnv expands it (a name alone is one
// of the files in Gymnasium's assets folder, as installed; '~' is the home
// folder), or Gymnasium's OSError if there is no such file. `given` may be
// null: the environment's own file.
[[nodiscard]] Result<std::string> model_path(PyObject* given, std::string_view default_file);
// The frame_skip keyword, checked as MujocoEnv takes it: a whole number
// (operator.index's), not 0 (dt divides), within mj_step's int; a negative
// one steps no frames.
[[nodiscard]] Result<int> frame_skip_of(double value);
// reset_noise_scale as reset_model's Generator.uniform(-scale, scale) takes
// it at every reset: the OverflowError or ValueError NumPy raises there
// (high - low not finite, or negative), at the batch's making instead.
[[nodiscard]] Status reset_noise_refusal(double scale);
// Where keyword `name` stands in keyword_values (a range takes two slots),
// or -1 if the environment has no such keyword.
[[nodiscard]] constexpr int keyword_slot(std::span<const envs::Keyword> keywords, std::string_view name) noexcept
{
    int slot = 0;
    for (const envs::Keyword& keyword : keywords) {
        if (keyword.name == name) {
            return slot;
        }
        slot += keyword.kind == envs::KeywordKind::range ? 2 : 1;
    }
    return -1;
}
// A ValueError for a model that the environment's dynamics cannot step:
// Gymnasium's env fails on it at its making, reset or first step.
[[nodiscard]] PyError model_refused(const Model& model, const std::string& why);
[[nodiscard]] Result<Ref> description_dict(const MujocoDescription& description);
[[nodiscard]] Result<Ref> layout_dict(const Model& model);
// A lane's whole mjData copied into a mujoco.MjData of the same model (what
// Gymnasium's renderer of the environment draws from): derived quantities
// and all, so that the frame is the one Gymnasium draws after the same step.
[[nodiscard]] Status copy_lane_to(const Model& model, const Lane& lane, PyObject* data);
// The lane steps `data` (a mujoco.MjData of the same model) from now on,
// given the lane's state first: what user code then reads and writes of it
// is the lane's own, with no copy a step (adopted_data.cpp).
[[nodiscard]] Status adopt_lane_data(const Model& model, Lane& lane, PyObject* data);

// What the engine asks of every MuJoCo environment beyond its dynamics,
// written once: an environment struct derives from Environment<itself>.
template <class Env>
struct Environment {
    // A lane's step is microseconds of physics (tens for the larger models):
    // the lock goes from two lanes on, a first guess of a lane's cost lets
    // every other lane go to a thread until the batch has timed its own,
    // a block is one lane, and a round of a long step (between which Ctrl-C
    // is heard) holds a thousand.
    static constexpr engine::StepSplit step_split{2, 10'000.0, 1024, 1};

    template <class Options>
    static Status make_options(Options& options, PyObject* xml_file, const double* values, PyObject* given_keywords)
    {
        Result<std::string> path = model_path(xml_file, Env::description.xml_file);
        if (!path) {
            return std::move(path).error();
        }
        Result<int> frame_skip = frame_skip_of(values[0]);
        if (!frame_skip) {
            return std::move(frame_skip).error();
        }
        constexpr int noise_slot = keyword_slot(Env::keywords, "reset_noise_scale");
        if constexpr (noise_slot >= 0) {
            if (Status noise = reset_noise_refusal(values[noise_slot]); !noise) {
                return noise;
            }
        }
        if (Status loaded = load_model(options, path.value(), frame_skip.value()); !loaded) {
            return loaded;
        }
        // An environment that reads a keyword's own object (Ant's main_body
        // given by name) takes the keywords as given.
        if constexpr (requires { Env::configure(options, values, given_keywords); }) {
            return Env::configure(options, values, given_keywords);
        } else {
            (void)given_keywords;
            return Env::configure(options, values);
        }
    }
    // Whether `lanes` lanes fit the machine, each counted as MuJoCo sizes
    // its mjData (lane_footprint), before any is made.
    static Status lanes_fit(const Model& model, std::ptrdiff_t lanes) { return mujoco::lanes_fit(model, lanes); }
    // What a lane holds beyond the batch's arrays, in the batch's footprint.
    static std::size_t lane_footprint(const Model& model) noexcept { return mujoco::lane_footprint(model); }
    static Status make_state(Lane& lane, const Model& model, std::ptrdiff_t index)
    {
        return make_lane(lane, model, index);
    }
    static void free_state(Lane& lane) noexcept { free_lane(lane); }
    // After a step's or a reset's pass over the lanes: a lane on which
    // MuJoCo met an error ends there (terminated, reward NaN, marked ended,
    // so that the next step resets it in next_step mode and disabled mode
    // refuses to step it before a reset), every other lane stepped as
    // usual, and the call raises mujoco.FatalError naming the first.
    template <class Lanes>
    static Status settle(Lanes& lanes)
    {
        auto failed = [](void* context, std::ptrdiff_t lane) {
            auto& all = *static_cast<Lanes*>(context);
            all.ended[lane] = 1;
            all.outputs.rewards[lane] = std::numeric_limits<double>::quiet_NaN();
            all.outputs.terminations[lane] = true;
            all.outputs.truncations[lane] = false;
        };
        return settle_failures(lanes.options, lanes.states, lanes.size, failed, &lanes);
    }
    static std::uint64_t state_fingerprint(const Model& model) noexcept
    {
        return static_cast<std::uint64_t>(model.model->nbuffer) ^ (static_cast<std::uint64_t>(model.nq()) << 48U) ^
               (static_cast<std::uint64_t>(model.nv()) << 32U);
    }
    static std::size_t lane_bytes(const Model& model, const Lane& lane) noexcept
    {
        return mujoco::lane_bytes(model, lane);
    }
    static void save_lane(const Model& model, const Lane& lane, char* out) noexcept
    {
        mujoco::save_lane(model, lane, out);
    }
    static std::string lane_refusal(const Model& model, const Lane& lane, const char* bytes, std::size_t size)
    {
        return mujoco::lane_refusal(model, lane, bytes, size);
    }
    static void load_lane(const Model& model, Lane& lane, const char* bytes, std::size_t size) noexcept
    {
        mujoco::load_lane(model, lane, bytes, size);
    }
    static std::size_t physics_size(const Model& model) noexcept
    {
        return static_cast<std::size_t>(model.nq()) + static_cast<std::size_t>(model.nv());
    }
    // qpos then qvel: what MujocoEnv.set_state takes, and a renderer needs.
    static void physics(const Model& model, const Lane& lane, double* out) noexcept
    {
        std::memcpy(out, lane.data->qpos, sizeof(double) * static_cast<std::size_t>(model.nq()));
        std::memcpy(out + model.nq(), lane.data->qvel, sizeof(double) * static_cast<std::size_t>(model.nv()));
    }
    static Status copy_to(const Model& model, const Lane& lane, PyObject* data)
    {
        return copy_lane_to(model, lane, data);
    }
    static Status adopt_data(const Model& model, Lane& lane, PyObject* data)
    {
        return adopt_lane_data(model, lane, data);
    }
    static Result<Ref> description_dict() { return mujoco::description_dict(Env::description); }
    static Result<Ref> layout_dict(const Model& model) { return mujoco::layout_dict(model); }
};

// Generator.standard_normal() of a reset's draws: NumPy's own ziggurat,
// from NumPy's library of distributions.
[[nodiscard]] double standard_normal(engine::Draws& draws) noexcept;

// init + Generator.uniform(low=-scale, high=scale, size=n), and
// init + scale * Generator.standard_normal(n), as reset_model computes them.
void uniform_noise(engine::Draws& draws, const std::vector<double>& init, double scale, double* out) noexcept;
void normal_noise(engine::Draws& draws, const std::vector<double>& init, double scale, double* out) noexcept;

// The reset_model of most environments: mj_resetData, then qpos =
// init_qpos + uniform(-scale, scale, nq), qvel = init_qvel + either
// uniform(-scale, scale, nv) or scale * standard_normal(nv), drawn in that
// order, then set_state.
enum class VelocityNoise : std::uint8_t { uniform, normal };
void reset_with_noise(const Model& model, Lane& lane, engine::Draws& draws, double scale,
                      VelocityNoise velocity) noexcept;

} // namespace tevrin::mujoco
