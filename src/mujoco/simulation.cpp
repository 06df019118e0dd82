/*
 * Loads a MuJoCo model for a batch, then makes, steps, saves and restores the mjData of its lanes.
 * load_model comes first, since the other functions read the model, sizes and failure record it
 * fills in. Resetting, setting state and simulating return nothing: an error caught by intercepted
 * goes into the LaneFailures that the lanes share, and settle_failures afterwards turns that
 * record into one Status and empties it. A saved lane passes from save_lane through lane_refusal
 * to load_lane, which relies on the sizes checked before it. These three and lane_bytes depend on
 * one byte layout, so a change to it has to be made in all of them.
 */
#include "mujoco/simulation.hpp"

#include "binding/errors.hpp"
#include "mujoco/mujoco_library.hpp"

#include <mujoco/mjxmacro.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include <unistd.h>

namespace tevrin::mujoco {

// mj_name2id answers -1 for a name the model does not have, so a caller must not index with the
// result before ruling that out.
int Model::body(const char* name) const noexcept { return opened().name2id(model.get(), mjOBJ_BODY, name); }

// The entry stores a view of `name`, not a copy, so the characters must outlive the model; a
// string literal does.
void Model::add_info(std::string_view name, int width, envs::InfoType type, bool at_reset)
{
    info.push_back({name, width, type});
    // A scalar has width 0 but still takes one value: entries of width 0 and 3 bring info_width to
    // 4.
    info_width += width == 0 ? 1 : width;
    if (at_reset) {
        // A reset gives a prefix of `info`, so the entries it gives must be added before the
        // others. Adding two with at_reset and then one without leaves 2 here; a later one with
        // at_reset would pull the third in as well.
        reset_info_entries = static_cast<int>(info.size());
    }
}

Status load_model(Model& model, const std::string& path, int frame_skip)
{
    const Library& mujoco = opened();
    char error[1024] = {};
    mjModel* loaded = nullptr;
    Failure failure;
    auto load = [&]() { loaded = mujoco.loadXML(path.c_str(), nullptr, error, sizeof error); };
    // Two failures are told apart: an error MuJoCo raises is caught by intercepted and becomes the
    // fatal error, while a file it merely cannot load gives a null model with the reason in
    // `error`.
    if (!intercepted(failure, load)) {
        return make_error(fatal_error(), failure.message);
    }
    if (loaded == nullptr) {
        return make_error(PyExc_ValueError, "cannot load the MuJoCo model " + path + ": " + error);
    }
    // Checked before the shared pointer takes the model over, so this path has to delete it by
    // hand. A count of exactly max_coordinates is still accepted.
    if (loaded->nq > max_coordinates || loaded->nv > max_coordinates || loaded->nu > max_coordinates) {
        opened().deleteModel(loaded);
        return make_error(PyExc_ValueError, "the MuJoCo model " + path + " has more than " +
                                                std::to_string(max_coordinates) +
                                                " positions, velocities or actuators, which the engine holds at most");
    }
    // The last copy of the Model to go deletes the mjModel through MuJoCo. The cast is needed
    // because the pointer is held as const while deleteModel takes a mutable one.
    model.model =
        std::shared_ptr<const mjModel>(loaded, [](const mjModel* m) { opened().deleteModel(const_cast<mjModel*>(m)); });
    model.frame_skip = frame_skip;
    // A timestep of 0.01 with a frame skip of 5 gives 0.05. This is the value at loading; lane_dt
    // computes it afresh from the model a lane steps with.
    model.dt = loaded->opt.timestep * frame_skip;
    // Held by pointer because a mutex and an atomic cannot be copied; copies of the Model
    // therefore report into the same record.
    model.failures = std::make_shared<LaneFailures>();
    // MujocoEnv's own MjData(model), whose positions and velocities are its
    // init_qpos and init_qvel: a lane in all but its index.
    Lane first{nullptr, 0, false};
    // make_lane reads model.model, so this can only run once that is set. The index -1 selects the
    // error message that names no environment.
    if (Status made = make_lane(first, model, -1); !made) {
        return made;
    }
    // Counts the whole arena (narena), not just the part in use, so the figure is what a lane can
    // come to occupy. It is taken while the trial lane still exists.
    model.data_bytes =
        sizeof(mjData) + static_cast<std::size_t>(first.data->nbuffer) + static_cast<std::size_t>(first.data->narena);
    model.init_qpos.assign(first.data->qpos, first.data->qpos + loaded->nq);
    model.init_qvel.assign(first.data->qvel, first.data->qvel + loaded->nv);
    free_lane(first);
    return ok;
}

std::size_t lane_footprint(const Model& model) noexcept { return model.data_bytes + sizeof(Lane); }

Status lanes_fit(const Model& model, std::ptrdiff_t lanes)
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // sysconf answers -1 for a figure it cannot give. The limit then becomes SIZE_MAX, so an
    // unknown memory size does not by itself refuse a batch.
    const std::size_t physical = pages > 0 && page_size > 0 ? static_cast<std::size_t>(pages) * page_size : SIZE_MAX;
    const std::size_t each = lane_footprint(model);
    const auto count = static_cast<std::size_t>(lanes);
    // Dividing avoids the overflow that count * each could run into. With 16 GiB of memory and 1
    // MiB a lane, up to 16384 lanes pass.
    if (each == 0 || count <= physical / each) {
        return ok;
    }
    // The total is computed in double because the product may not fit a size_t.
    return make_error(PyExc_MemoryError, "cannot make " + std::to_string(count) + " MuJoCo environments: " +
                                             std::to_string(each) + " bytes each (MuJoCo's data of the model), " +
                                             std::to_string(static_cast<double>(each) * static_cast<double>(count)) +
                                             " bytes in all, more than the machine's " + std::to_string(physical));
}

Status make_lane(Lane& lane, const Model& model, std::ptrdiff_t index)
{
    const Library& mujoco = opened();
    Failure failure;
    mjData* data = nullptr;
    auto make = [&]() { data = mujoco.makeData(model.model.get()); };
    const bool made = intercepted(failure, make);
    // Set on failure too: `data` is then null, so free_lane can be called on the lane. A former
    // data pointer is overwritten without being freed, so the lane passed in must not own one.
    lane = {data, index, false, nullptr, model.model.get()};
    if (made && data != nullptr) {
        return ok;
    }
    // MuJoCo's own words for a failed allocation (engine_util_errmem.c).
    if (!made && std::strstr(failure.message, "allocate") == nullptr) {
        return make_error(fatal_error(), failure.message);
    }
    if (index < 0) {
        return make_error(PyExc_MemoryError, "cannot allocate MuJoCo's data of the model");
    }
    return make_error(PyExc_MemoryError, "cannot allocate MuJoCo's data for environment " + std::to_string(index) +
                                             ": " + std::to_string(model.data_bytes) + " bytes");
}

void free_lane(Lane& lane) noexcept
{
    // An adopted lane's mjData belongs to the user's MjData object, so it must be given back and
    // not deleted here.
    if (lane.adopted != nullptr) {
        release_adopted(lane);
        return;
    }
    if (lane.data != nullptr) {
        opened().deleteData(lane.data);
        // Cleared so that a second call finds nothing left to delete.
        lane.data = nullptr;
    }
}

namespace {

// Where a lane's MuJoCo error goes: the lane is marked, and the batch keeps
// the message of its lowest failed lane.
[[gnu::cold, gnu::noinline]] void lane_failed(const Model& model, Lane& lane, const Failure& failure) noexcept
{
    // Needs no lock, since the flag belongs to the lane; the shared record below is written by
    // several threads and does.
    lane.failed = true;
    LaneFailures& failures = *model.failures;
    const std::lock_guard<std::mutex> held(failures.mutex);
    failures.count.fetch_add(1, std::memory_order_release);
    // Lanes may fail in any order. If lane 7 fails, then 3, then 5, the record goes from 7 to 3
    // and stays there, with 5 only counted. A lane that fails again keeps its first message.
    if (failures.first_lane < 0 || lane.index < failures.first_lane) {
        failures.first_lane = lane.index;
        // Copies the full size of the destination, so Failure::message must be at least as large
        // as LaneFailures::message.
        std::memcpy(failures.message, failure.message, sizeof failures.message);
    }
}

struct Simulation {
    const mjModel* m;
    mjData* d;
    int frames;
    void operator()() const noexcept
    {
        const Library& mujoco = opened();
        for (int frame = 0; frame < frames; ++frame) {
            mujoco.step(m, d);
        }
        // mj_step leaves quantities such as cfrc_ext uncomputed unless a sensor needs them, so
        // they are brought up to date once, after the last frame.
        mujoco.rnePostConstraint(m, d);
    }
};

} // namespace

void reset_data(const Model& model, Lane& lane) noexcept
{
    Failure failure;
    // Uses the lane's own model, which for an adopted lane may differ from the batch's.
    auto reset = [&]() { opened().resetData(lane.model, lane.data); };
    if (!intercepted(failure, reset)) [[unlikely]] {
        lane_failed(model, lane, failure);
    }
}

void set_state(const Model& model, Lane& lane, const double* qpos, const double* qvel) noexcept
{
    const mjModel* m = lane.model;
    // nq and nv can differ: a free joint has 7 positions (3 and a quaternion) but 6 velocities.
    // The caller's arrays must hold at least that many doubles.
    std::memcpy(lane.data->qpos, qpos, sizeof(double) * static_cast<std::size_t>(m->nq));
    std::memcpy(lane.data->qvel, qvel, sizeof(double) * static_cast<std::size_t>(m->nv));
    Failure failure;
    // The copies change only the state; positions of bodies, contacts and other derived values
    // stay stale until this runs.
    auto forward = [&]() { opened().forward(m, lane.data); };
    if (!intercepted(failure, forward)) [[unlikely]] {
        lane_failed(model, lane, failure);
    }
}

void do_simulation(const Model& model, Lane& lane, const double* action) noexcept
{
    const mjModel* m = lane.model;
    // `action` must hold nu doubles. The controls are written once and stay in force for all the
    // frames of the call.
    std::memcpy(lane.data->ctrl, action, sizeof(double) * static_cast<std::size_t>(m->nu));
    Failure failure;
    Simulation simulation{m, lane.data, model.frame_skip};
    if (!intercepted(failure, simulation)) [[unlikely]] {
        lane_failed(model, lane, failure);
    }
}

Status settle_failures(const Model& model, Lane* lanes, std::ptrdiff_t count,
                       void (*failed)(void* context, std::ptrdiff_t lane), void* context)
{
    LaneFailures& failures = *model.failures;
    // Read after the pool's threads are done: run_blocks has withdrawn them.
    if (failures.count.load(std::memory_order_acquire) == 0) [[likely]] {
        return ok;
    }
    // The lock is held while `failed` is called, so that callback must not make a MuJoCo call that
    // could end in lane_failed, which locks the same mutex.
    const std::lock_guard<std::mutex> held(failures.mutex);
    for (std::ptrdiff_t lane = 0; lane < count; ++lane) {
        if (lanes[lane].failed) {
            lanes[lane].failed = false;
            // The callback gets the position in `lanes`, whereas the message below names
            // Lane::index.
            failed(context, lane);
        }
    }
    // Three recorded failures read as the lowest lane "(and 2 more)".
    const std::ptrdiff_t others = failures.count.load(std::memory_order_relaxed) - 1;
    std::string message = "MuJoCo's error in environment " + std::to_string(failures.first_lane);
    if (others > 0) {
        message += " (and " + std::to_string(others) + " more)";
    }
    message += ": ";
    message += failures.message;
    // Emptied before returning, so the batch's next call starts with no failure recorded. The old
    // message can stay, because first_lane -1 makes the next failure overwrite it.
    failures.count.store(0, std::memory_order_relaxed);
    failures.first_lane = -1;
    return make_error(fatal_error(), message);
}

// ---- a lane as bytes ----------------------------------------------------
//
// The header of mjData (its sizes, counters and statistics, up to the
// buffer), the buffer, the used part of the arena, and each arena pointer as
// an offset into the arena: what mj_copyData copies, in a form that can
// leave the process. The header's own pointer-sized fields that belong to
// the receiving mjData (the thread pool) are kept from it.

namespace {

// The buffer and arena pointers start here and are left out, so a loaded lane keeps its own
// memory.
constexpr std::size_t header_size = offsetof(mjData, buffer);
// The solver's statistics of the last step (some 160 KiB a lane) are left
// out: MuJoCo only writes them, no later step reads them.
constexpr std::size_t solver_begin = offsetof(mjData, solver);
constexpr std::size_t solver_end = solver_begin + sizeof(mjData::solver);
constexpr std::size_t saved_header_size = header_size - (solver_end - solver_begin);
// Zero cannot mark a null pointer, since it is the valid offset of an array at the arena's start.
constexpr std::int64_t no_pointer = -1;

// A field of a saved header, read where mjData keeps it (the header holds
// MuJoCo's solver statistics: too large to copy whole onto a stack).
template <class T>
T saved_field(const char* bytes, std::size_t offset) noexcept
{
    T value;
    // Saved bytes carry no promise of alignment for T, so the value is copied out rather than read
    // through a cast pointer.
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// Where a header field at `offset` of mjData lies in a saved header, which
// leaves the solver's statistics out.
constexpr std::size_t saved_offset(std::size_t offset) noexcept
{
    // If the statistics ran from 100 to 300, offset 40 would stay 40 and offset 320 would become
    // 120. An offset inside the statistics has no place in a saved header and must not be passed.
    return offset < solver_begin ? offset : offset - (solver_end - solver_begin);
}

constexpr std::size_t arena_pointer_count()
{
    std::size_t count = 0;
// Each entry of MuJoCo's list expands to one increment, so the count follows the installed header
// by itself.
#define X(type, name, nr, nc) ++count;
    MJDATA_ARENA_POINTERS
#undef X
    return count;
}

} // namespace

std::size_t lane_bytes(const Model& model, const Lane& lane) noexcept
{
    (void)model;
    // With a saved header of 2000 bytes, a buffer of 10000, 512 bytes of arena in use and 20
    // pointers, this is 2000 + 10000 + 512 + 160 = 12672. The result changes from step to step
    // with parena.
    return saved_header_size + static_cast<std::size_t>(lane.data->nbuffer) + lane.data->parena +
           arena_pointer_count() * sizeof(std::int64_t);
}

// `out` must have room for lane_bytes of the same lane, with no step in between.
void save_lane(const Model& model, const Lane& lane, char* out) noexcept
{
    (void)model;
    const mjData* d = lane.data;
    const char* header = reinterpret_cast<const char*>(d);
    std::memcpy(out, header, solver_begin);
    std::memcpy(out + solver_begin, header + solver_end, header_size - solver_end);
    out += saved_header_size;
    std::memcpy(out, d->buffer, static_cast<std::size_t>(d->nbuffer));
    out += d->nbuffer;
    std::memcpy(out, d->arena, d->parena);
    out += d->parena;
    const char* arena = static_cast<const char*>(d->arena);
    auto put = [&](const void* pointer) {
        // Addresses mean nothing in another mjData, so a pointer is stored as its distance from
        // the arena's start.
        const std::int64_t offset =
            pointer == nullptr ? no_pointer : static_cast<std::int64_t>(static_cast<const char*>(pointer) - arena);
        std::memcpy(out, &offset, sizeof offset);
        out += sizeof offset;
    };
#define X(type, name, nr, nc) put(d->name);
    MJDATA_ARENA_POINTERS
#undef X
}

namespace {

// A field of a saved header against what a lane of the model can hold: the
// refusal names it.
template <class T>
[[nodiscard]] bool within(const char* bytes, std::size_t offset, long long low, long long high) noexcept
{
    // An unsigned value too large for long long turns negative here, so it fails against a lower
    // bound of 0.
    const auto value = static_cast<long long>(saved_field<T>(bytes, saved_offset(offset)));
    return low <= value && value <= high;
}

} // namespace

std::string lane_refusal(const Model& model, const Lane& lane, const char* bytes, std::size_t size)
{
    // The lane's own model: its solver's iterations may have been written.
    (void)model;
    const mjModel* m = lane.model;
    const mjData* d = lane.data;
    // Must come first: the header reads below would otherwise run past the end of a short input.
    if (size < saved_header_size) {
        return "a lane's state is " + std::to_string(saved_header_size) + " bytes or more, got " + std::to_string(size);
    }
    const auto narena = static_cast<long long>(d->narena);
    const long long any = std::numeric_limits<int>::max();
    // Each field of the header, with the values a lane of this model can
    // hold: its sizes as MuJoCo made them, its counters within the model's
    // and the arena's bounds, its flags 0 or 1.
    struct Field {
        const char* name;
        bool fits;
    };
#define TEVRIN_FIELD(type, name, low, high)                                                                            \
    Field { #name, within < type>(bytes, offsetof(mjData, name), low, high) }
    const Field fields[] = {
        TEVRIN_FIELD(mjtSize, narena, narena, narena),
        TEVRIN_FIELD(mjtSize, nbuffer, d->nbuffer, d->nbuffer),
        TEVRIN_FIELD(int, nplugin, d->nplugin, d->nplugin),
        // Between two calls MuJoCo's stack is empty.
        TEVRIN_FIELD(std::size_t, pstack, 0, 0),
        TEVRIN_FIELD(std::size_t, pbase, 0, 0),
        TEVRIN_FIELD(std::size_t, parena, 0, narena),
        // A lane never has a thread pool of MuJoCo's.
        TEVRIN_FIELD(std::uintptr_t, threadpool, 0, 0),
        TEVRIN_FIELD(mjtBool, threadlock, 0, 0),
        TEVRIN_FIELD(mjtSize, maxuse_stack, 0, narena),
        TEVRIN_FIELD(mjtSize, maxuse_arena, 0, narena),
        TEVRIN_FIELD(int, maxuse_con, 0, any),
        TEVRIN_FIELD(int, maxuse_efc, 0, any),
        TEVRIN_FIELD(int, ncon, 0, any),
        TEVRIN_FIELD(int, ne, 0, any),
        TEVRIN_FIELD(int, nf, 0, any),
        TEVRIN_FIELD(int, nl, 0, any),
        TEVRIN_FIELD(int, nefc, 0, any),
        TEVRIN_FIELD(int, nJ, 0, any),
        TEVRIN_FIELD(int, efm_active, 0, 2),
        TEVRIN_FIELD(int, nefmK, 0, any),
        TEVRIN_FIELD(int, nefmcon, 0, any),
        TEVRIN_FIELD(int, nefmconK, 0, any),
        TEVRIN_FIELD(int, nefmT, 0, m->ntendon),
        TEVRIN_FIELD(int, nefmA, 0, m->nu),
        TEVRIN_FIELD(int, nefmdof, 0, any),
        TEVRIN_FIELD(int, nefmL, 0, any),
        TEVRIN_FIELD(int, nY, 0, any),
        TEVRIN_FIELD(int, nA, 0, any),
        TEVRIN_FIELD(int, nisland, 0, m->ntree),
        TEVRIN_FIELD(int, nidof, 0, m->nv),
        TEVRIN_FIELD(int, ntree_awake, 0, m->ntree),
        TEVRIN_FIELD(int, nbody_awake, 0, m->nbody),
        TEVRIN_FIELD(int, nparent_awake, 0, m->nbody),
        TEVRIN_FIELD(int, nv_awake, 0, m->nv),
        TEVRIN_FIELD(mjtBool, flg_energypos, 0, 1),
        TEVRIN_FIELD(mjtBool, flg_energyvel, 0, 1),
        TEVRIN_FIELD(mjtBool, flg_subtreevel, 0, 1),
        TEVRIN_FIELD(mjtBool, flg_rnepost, 0, 1),
    };
#undef TEVRIN_FIELD
    // The first misfit in the order listed is the one reported.
    for (const Field& field : fields) {
        if (!field.fits) {
            return std::string("a lane's saved ") + field.name + " is not one that a lane of this model can hold";
        }
    }
    // The per-island solver counts (solver_niter, solver_nnz) and the
    // warning and timer counts: never negative, the iterations within the
    // model's.
    for (int island = 0; island < mjNISLAND; ++island) {
        const std::size_t niter = offsetof(mjData, solver_niter) + sizeof(int) * static_cast<std::size_t>(island);
        const std::size_t nnz = offsetof(mjData, solver_nnz) + sizeof(int) * static_cast<std::size_t>(island);
        // With 100 iterations and 3 noslip iterations, up to 103 are accepted.
        if (!within<int>(bytes, niter, 0, static_cast<long long>(m->opt.iterations) + m->opt.noslip_iterations)) {
            return "a lane's saved solver_niter is not one that a lane of this model can hold";
        }
        if (!within<int>(bytes, nnz, 0, any)) {
            return "a lane's saved solver_nnz is not one that a lane of this model can hold";
        }
    }
    for (int k = 0; k < mjNWARNING; ++k) {
        const std::size_t number = offsetof(mjData, warning) + sizeof(mjWarningStat) * static_cast<std::size_t>(k) +
                                   offsetof(mjWarningStat, number);
        if (!within<int>(bytes, number, 0, any)) {
            return "a lane's saved warning is not one that a lane of this model can hold";
        }
    }
    for (int k = 0; k < mjNTIMER; ++k) {
        const std::size_t number =
            offsetof(mjData, timer) + sizeof(mjTimerStat) * static_cast<std::size_t>(k) + offsetof(mjTimerStat, number);
        if (!within<int>(bytes, number, 0, any)) {
            return "a lane's saved timer is not one that a lane of this model can hold";
        }
    }
    // Read at its plain mjData offset, which holds as long as parena lies ahead of the solver
    // statistics. It was bounded by narena above, so the sum below cannot be driven to wrap
    // around.
    const auto parena = saved_field<std::size_t>(bytes, offsetof(mjData, parena));
    if (size != saved_header_size + static_cast<std::size_t>(d->nbuffer) + parena +
                    arena_pointer_count() * sizeof(std::int64_t)) {
        return "a lane's state is not as long as its saved sizes say";
    }
    // Each arena array inside the used arena, aligned for its type, with
    // the rows the saved header or the model gives it.
    const char* offsets = bytes + saved_header_size + d->nbuffer + parena;
    std::size_t k = 0;
    const char* wrong = nullptr;
    auto check = [&](const char* name, std::size_t item, std::size_t alignment, long long rows, long long columns) {
        std::int64_t offset = 0;
        // The index moves on even for a null pointer, which keeps the following names matched to
        // their offsets.
        std::memcpy(&offset, offsets + k++ * sizeof offset, sizeof offset);
        if (wrong != nullptr || offset == no_pointer) {
            return;
        }
        // The offset is compared with parena before it is subtracted from it. With parena 1000,
        // offset 200 and 8-byte items, 800 / 8 = 100 items fit: 25 rows of 4 pass, 26 rows of 4 do
        // not.
        const bool fits = offset >= 0 && static_cast<std::size_t>(offset) <= parena && rows >= 0 && columns >= 0 &&
                          static_cast<std::size_t>(offset) % alignment == 0 &&
                          static_cast<unsigned long long>(rows) * static_cast<unsigned long long>(columns) <=
                              (parena - static_cast<std::size_t>(offset)) / item;
        if (!fits) {
            wrong = name;
        }
    };
#undef MJ_D
#undef MJ_M
// The row and column expressions in MuJoCo's list use MJ_D and MJ_M. MJ_D is pointed at the saved
// header here, because `d` still holds the receiving lane's counts.
#define MJ_D(n) static_cast<long long>(saved_field<decltype(mjData::n)>(bytes, saved_offset(offsetof(mjData, n))))
#define MJ_M(n) static_cast<long long>(m->n)
#define X(type, name, nr, nc) check(#name, sizeof(type), alignof(type), nr, nc);
    MJDATA_ARENA_POINTERS
#undef X
#undef MJ_M
#undef MJ_D
    if (wrong != nullptr) {
        return std::string("a lane's saved ") + wrong + " lies outside its arena";
    }
    return {};
}

// Expects bytes for which lane_refusal gave an empty answer on this lane; nothing is checked again
// here.
void load_lane(const Model& model, Lane& lane, const char* bytes, std::size_t size) noexcept
{
    (void)model;
    (void)size;
    mjData* d = lane.data;
    const auto parena = saved_field<std::size_t>(bytes, offsetof(mjData, parena));
    const char* at = bytes + saved_header_size;
    const char* offsets = at + d->nbuffer + parena;
    // Kept aside because the header copy below overwrites both fields.
    const std::uintptr_t threadpool = d->threadpool;
    const mjtBool threadlock = d->threadlock;
    char* header = reinterpret_cast<char*>(d);
    std::memcpy(header, bytes, solver_begin);
    std::memcpy(header + solver_end, bytes + solver_begin, header_size - solver_end);
    d->threadpool = threadpool;
    d->threadlock = threadlock;
    // The plugins' own data are this process's objects, owned by this
    // lane's plugin instances: the saved lane's addresses in the buffer are
    // not copied over them.
    const auto nbuffer = static_cast<std::size_t>(d->nbuffer);
    // With a buffer of 10000 bytes, plugin_data at 9000 and 2 plugins of 8 bytes, bytes 0 to 8999
    // and 9016 to 9999 are copied and the 16 between are kept. Without plugins both bounds equal
    // nbuffer, so the first copy takes it whole and the second is empty.
    const std::size_t plugins_at =
        d->nplugin > 0
            ? static_cast<std::size_t>(reinterpret_cast<char*>(d->plugin_data) - static_cast<char*>(d->buffer))
            : nbuffer;
    const std::size_t plugins_end =
        d->nplugin > 0 ? plugins_at + sizeof(std::uintptr_t) * static_cast<std::size_t>(d->nplugin) : nbuffer;
    char* buffer = static_cast<char*>(d->buffer);
    std::memcpy(buffer, at, plugins_at);
    std::memcpy(buffer + plugins_end, at + plugins_end, nbuffer - plugins_end);
    at += d->nbuffer;
    std::memcpy(d->arena, at, parena);
    char* arena = static_cast<char*>(d->arena);
    std::size_t k = 0;
    // Reads the offsets in the order save_lane wrote them and turns each into an address in this
    // lane's own arena.
    auto take = [&](auto*& pointer) {
        std::int64_t offset = 0;
        std::memcpy(&offset, offsets + k++ * sizeof offset, sizeof offset);
        using Pointer = std::remove_reference_t<decltype(pointer)>;
        pointer = offset == no_pointer ? nullptr : reinterpret_cast<Pointer>(arena + offset);
    };
#define X(type, name, nr, nc) take(d->name);
    MJDATA_ARENA_POINTERS
#undef X
}

void copy_lane(const Model& model, Lane& to, const Lane& from) noexcept
{
    // Only the mjData is copied: the receiving lane keeps its index, failed flag and model
    // pointer.
    opened().copyData(to.data, model.model.get(), from.data);
}

} // namespace tevrin::mujoco
