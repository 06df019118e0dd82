// What every MuJoCo environment of the engine shares: the compiled model,
// loaded once per batch from the XML file Gymnasium's class names and read
// by every lane without a lock, and the steps Gymnasium's MujocoEnv takes
// around it (reset, set_state, do_simulation), written once here in its
// order. Free of Python: lanes call it from the engine's threads.
#pragma once

#include "binding/result.hpp"
#include "envs/environment.hpp"

#include <mujoco/mujoco.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tevrin::mujoco {

// The most positions, velocities or actuators a model may have: what a
// lane's scratch arrays hold on its thread's stack. Gymnasium's largest,
// Humanoid, has 24 positions.
inline constexpr int max_coordinates = 256;

// One entry of a step's info dict: `width` values (0: a scalar), typed as
// Gymnasium gives them.
struct InfoColumn {
    std::string_view name;
    int width;
    envs::InfoType type;
};

// The MuJoCo errors that a batch's lanes met in one call, written by
// whichever threads step them: the lowest lane's message, and whether any.
struct LaneFailures {
    std::mutex mutex;
    std::ptrdiff_t first_lane = -1;
    std::atomic<std::ptrdiff_t> count = 0;
    char message[1536] = {};
};

// The model of a batch and what Gymnasium's MujocoEnv derives from it, plus
// the layout of the environment's observation and info.
struct Model {
    std::shared_ptr<const mjModel> model;
    // What mj_makeData takes for one lane of this model: the mjData, its
    // buffer and its arena, as MuJoCo sizes them.
    std::size_t data_bytes = 0;
    std::shared_ptr<LaneFailures> failures;
    int frame_skip = 1;
    // model.opt.timestep * frame_skip, as MujocoEnv.dt computes it.
    double dt = 0.0;
    // MjData(model).qpos and .qvel, as MujocoEnv keeps them at its making.
    std::vector<double> init_qpos;
    std::vector<double> init_qvel;
    int observation_size = 0;
    std::vector<InfoColumn> info;
    // How many of `info`'s first entries a reset gives.
    int reset_info_entries = 0;
    int info_width = 0;

    [[nodiscard]] int nq() const noexcept { return static_cast<int>(model->nq); }
    [[nodiscard]] int nv() const noexcept { return static_cast<int>(model->nv); }
    [[nodiscard]] int nu() const noexcept { return static_cast<int>(model->nu); }
    // The body id of a name the environment reads by name (get_body_com).
    [[nodiscard]] int body(const char* name) const noexcept;
    void add_info(std::string_view name, int width, envs::InfoType type, bool at_reset);
};

// mj_loadXML of `path` into `model` (which keeps it, read-only), with the
// frame skip and what MujocoEnv derives: a ValueError naming the file if it
// does not compile.
[[nodiscard]] Status load_model(Model& model, const std::string& path, int frame_skip);

// One lane: its own mjData (or the mujoco.MjData that user code reads as
// the environment's `data`, `adopted`, a strong reference, whose mjData the
// lane then steps: adopted_data.cpp), its index in the batch, whether a
// MuJoCo call of the batch's call under way failed on it (LaneFailures has
// the message), and the mjModel it steps with: the batch's, or the one of
// the adopted MjData (`data.model`, which user code reads as the
// environment's `model` and writes to randomise it: that lane's alone;
// `adopted_model`, a strong reference, holds it).
struct Lane {
    mjData* data;
    std::ptrdiff_t index;
    bool failed;
    void* adopted = nullptr;
    const mjModel* model = nullptr;
    void* adopted_model = nullptr;
};

// MujocoEnv.dt of a lane, model.opt.timestep * frame_skip, of the model it
// steps with: what the rewards divide by, live as Gymnasium's property.
[[nodiscard]] inline double lane_dt(const Model& model, const Lane& lane) noexcept
{
    return lane.model->opt.timestep * model.frame_skip;
}

// Gives back an adopted lane's MjData (with the interpreter's lock held,
// as a batch is freed).
void release_adopted(Lane& lane) noexcept;

// What one lane of `model` takes: its mjData as mj_makeData sizes it, and
// the Lane that holds it. What a batch's footprint counts for each lane.
[[nodiscard]] std::size_t lane_footprint(const Model& model) noexcept;
// Whether `lanes` lanes of `model` fit the machine's memory: a MemoryError
// with the figures if they cannot, before any is made.
[[nodiscard]] Status lanes_fit(const Model& model, std::ptrdiff_t lanes);

// mj_makeData for lane `index` (-1: the model's own, at its loading): a
// MemoryError naming the lane and the size if MuJoCo could not allocate it,
// mujoco.FatalError for any other error of MuJoCo's.
[[nodiscard]] Status make_lane(Lane& lane, const Model& model, std::ptrdiff_t index);
void free_lane(Lane& lane) noexcept;

// A lane's MuJoCo calls below never end the process: an error of MuJoCo's
// marks the lane failed and keeps its message for the batch's call
// (settle_failures), and the call goes on with the lane as the error left it.

// mj_resetData, as MujocoEnv.reset calls it before reset_model.
void reset_data(const Model& model, Lane& lane) noexcept;
// MujocoEnv.set_state: qpos and qvel copied in, then mj_forward.
void set_state(const Model& model, Lane& lane, const double* qpos, const double* qvel) noexcept;
// MujocoEnv.do_simulation: ctrl[:] = action, mj_step frame_skip times (none
// for a negative frame skip, as mj_step's nstep takes it), then
// mj_rnePostConstraint.
void do_simulation(const Model& model, Lane& lane, const double* action) noexcept;

// After a batch's call went over its lanes: ok if no MuJoCo call failed;
// else each failed lane's flag is cleared and `failed` is called with its
// index, and the answer is mujoco.FatalError naming the first lane, with
// MuJoCo's message.
[[nodiscard]] Status settle_failures(const Model& model, Lane* lanes, std::ptrdiff_t count,
                                     void (*failed)(void* context, std::ptrdiff_t lane), void* context);

// A lane's whole mjData as bytes and back: what the next step reads and
// what the observation and info read, derived quantities included.
[[nodiscard]] std::size_t lane_bytes(const Model& model, const Lane& lane) noexcept;
void save_lane(const Model& model, const Lane& lane, char* out) noexcept;
// Whether `bytes` are a lane of this model, which load_lane may take: empty
// if so, else what is wrong with them (the field of mjData's header that no
// lane of this model can hold, named).
[[nodiscard]] std::string lane_refusal(const Model& model, const Lane& lane, const char* bytes, std::size_t size);
void load_lane(const Model& model, Lane& lane, const char* bytes, std::size_t size) noexcept;
void copy_lane(const Model& model, Lane& to, const Lane& from) noexcept;

} // namespace tevrin::mujoco
