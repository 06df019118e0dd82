// What every MuJoCo environment of the engine shares: the compiled model,
// loaded once per batch from the XML file Gymnasium's class names and read
// by every lane without a lock, and the steps Gymnasium's MujocoEnv takes
// around it (reset, set_state, do_simulation), written once here in its
// order. Free of Python: lanes call it from the engine's threads.
#pragma once

#include "binding/result.hpp"
#include "envs/environment.hpp"

#include <mujoco/mujoco.h>

#include <cstdint>
#include <memory>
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

// The model of a batch and what Gymnasium's MujocoEnv derives from it, plus
// the layout of the environment's observation and info.
struct Model {
    std::shared_ptr<const mjModel> model;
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

// One lane: its own mjData, or the mujoco.MjData that user code reads as
// the environment's `data` (`adopted`, a strong reference), whose mjData the
// lane then steps (adopted_data.cpp).
struct Lane {
    mjData* data;
    void* adopted = nullptr;
};

// Gives back an adopted lane's MjData (with the interpreter's lock held,
// as a batch is freed).
void release_adopted(Lane& lane) noexcept;

// mj_makeData for a lane; false if MuJoCo could not allocate it.
[[nodiscard]] bool make_lane(Lane& lane, const Model& model) noexcept;
void free_lane(Lane& lane) noexcept;

// mj_resetData, as MujocoEnv.reset calls it before reset_model.
void reset_data(const Model& model, Lane& lane) noexcept;
// MujocoEnv.set_state: qpos and qvel copied in, then mj_forward.
void set_state(const Model& model, Lane& lane, const double* qpos, const double* qvel) noexcept;
// MujocoEnv.do_simulation: ctrl[:] = action, mj_step frame_skip times, then
// mj_rnePostConstraint.
void do_simulation(const Model& model, Lane& lane, const double* action) noexcept;

// A lane's whole mjData as bytes and back: what the next step reads and
// what the observation and info read, derived quantities included.
[[nodiscard]] std::size_t lane_bytes(const Model& model, const Lane& lane) noexcept;
void save_lane(const Model& model, const Lane& lane, char* out) noexcept;
// Whether `bytes` are a lane of this model, which load_lane may take.
[[nodiscard]] bool lane_fits(const Model& model, const Lane& lane, const char* bytes, std::size_t size) noexcept;
void load_lane(const Model& model, Lane& lane, const char* bytes, std::size_t size) noexcept;
void copy_lane(const Model& model, Lane& to, const Lane& from) noexcept;

} // namespace tevrin::mujoco
