#include "mujoco/simulation.hpp"

#include "binding/errors.hpp"
#include "mujoco/mujoco_library.hpp"

#include <mujoco/mjxmacro.h>

#include <cstddef>
#include <cstring>

namespace tevrin::mujoco {

int Model::body(const char* name) const noexcept { return opened().name2id(model.get(), mjOBJ_BODY, name); }

void Model::add_info(std::string_view name, int width, envs::InfoType type, bool at_reset)
{
    info.push_back({name, width, type});
    info_width += width == 0 ? 1 : width;
    if (at_reset) {
        reset_info_entries = static_cast<int>(info.size());
    }
}

Status load_model(Model& model, const std::string& path, int frame_skip)
{
    const Library& mujoco = opened();
    char error[1024] = {};
    mjModel* loaded = mujoco.loadXML(path.c_str(), nullptr, error, sizeof error);
    if (loaded == nullptr) {
        return make_error(PyExc_ValueError, "cannot load the MuJoCo model " + path + ": " + error);
    }
    if (loaded->nq > max_coordinates || loaded->nv > max_coordinates || loaded->nu > max_coordinates) {
        opened().deleteModel(loaded);
        return make_error(PyExc_ValueError, "the MuJoCo model " + path + " has more than " +
                                                std::to_string(max_coordinates) +
                                                " positions, velocities or actuators, which the engine holds at most");
    }
    model.model =
        std::shared_ptr<const mjModel>(loaded, [](const mjModel* m) { opened().deleteModel(const_cast<mjModel*>(m)); });
    model.frame_skip = frame_skip;
    model.dt = loaded->opt.timestep * frame_skip;
    mjData* data = mujoco.makeData(loaded);
    if (data == nullptr) {
        return make_error(PyExc_MemoryError, "cannot allocate MuJoCo's data for " + path);
    }
    model.init_qpos.assign(data->qpos, data->qpos + loaded->nq);
    model.init_qvel.assign(data->qvel, data->qvel + loaded->nv);
    mujoco.deleteData(data);
    return ok;
}

bool make_lane(Lane& lane, const Model& model) noexcept
{
    lane.data = opened().makeData(model.model.get());
    return lane.data != nullptr;
}

void free_lane(Lane& lane) noexcept
{
    if (lane.adopted != nullptr) {
        release_adopted(lane);
        return;
    }
    if (lane.data != nullptr) {
        opened().deleteData(lane.data);
        lane.data = nullptr;
    }
}

void reset_data(const Model& model, Lane& lane) noexcept { opened().resetData(model.model.get(), lane.data); }

void set_state(const Model& model, Lane& lane, const double* qpos, const double* qvel) noexcept
{
    const mjModel* m = model.model.get();
    std::memcpy(lane.data->qpos, qpos, sizeof(double) * static_cast<std::size_t>(m->nq));
    std::memcpy(lane.data->qvel, qvel, sizeof(double) * static_cast<std::size_t>(m->nv));
    opened().forward(m, lane.data);
}

void do_simulation(const Model& model, Lane& lane, const double* action) noexcept
{
    const Library& mujoco = opened();
    const mjModel* m = model.model.get();
    std::memcpy(lane.data->ctrl, action, sizeof(double) * static_cast<std::size_t>(m->nu));
    for (int frame = 0; frame < model.frame_skip; ++frame) {
        mujoco.step(m, lane.data);
    }
    mujoco.rnePostConstraint(m, lane.data);
}

// ---- a lane as bytes ----------------------------------------------------
//
// The header of mjData (its sizes, counters and statistics, up to the
// buffer), the buffer, the used part of the arena, and each arena pointer as
// an offset into the arena: what mj_copyData copies, in a form that can
// leave the process. The header's own pointer-sized fields that belong to
// the receiving mjData (the thread pool) are kept from it.

namespace {

constexpr std::size_t header_size = offsetof(mjData, buffer);
// The solver's statistics of the last step (some 160 KiB a lane) are left
// out: MuJoCo only writes them, no later step reads them.
constexpr std::size_t solver_begin = offsetof(mjData, solver);
constexpr std::size_t solver_end = solver_begin + sizeof(mjData::solver);
constexpr std::size_t saved_header_size = header_size - (solver_end - solver_begin);
constexpr std::int64_t no_pointer = -1;

// A field of a saved header, read where mjData keeps it (the header holds
// MuJoCo's solver statistics: too large to copy whole onto a stack).
template <class T>
T saved_field(const char* bytes, std::size_t offset) noexcept
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

constexpr std::size_t arena_pointer_count()
{
    std::size_t count = 0;
#define X(type, name, nr, nc) ++count;
    MJDATA_ARENA_POINTERS
#undef X
    return count;
}

} // namespace

std::size_t lane_bytes(const Model& model, const Lane& lane) noexcept
{
    (void)model;
    return saved_header_size + static_cast<std::size_t>(lane.data->nbuffer) + lane.data->parena +
           arena_pointer_count() * sizeof(std::int64_t);
}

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
        const std::int64_t offset =
            pointer == nullptr ? no_pointer : static_cast<std::int64_t>(static_cast<const char*>(pointer) - arena);
        std::memcpy(out, &offset, sizeof offset);
        out += sizeof offset;
    };
#define X(type, name, nr, nc) put(d->name);
    MJDATA_ARENA_POINTERS
#undef X
}

bool lane_fits(const Model& model, const Lane& lane, const char* bytes, std::size_t size) noexcept
{
    (void)model;
    const mjData* d = lane.data;
    if (size < saved_header_size) {
        return false;
    }
    const auto nbuffer = saved_field<mjtSize>(bytes, offsetof(mjData, nbuffer));
    const auto narena = saved_field<mjtSize>(bytes, offsetof(mjData, narena));
    const auto parena = saved_field<std::size_t>(bytes, offsetof(mjData, parena));
    const auto pstack = saved_field<std::size_t>(bytes, offsetof(mjData, pstack));
    if (nbuffer != d->nbuffer || narena != d->narena || parena > static_cast<std::size_t>(d->narena) || pstack != 0 ||
        size != saved_header_size + static_cast<std::size_t>(d->nbuffer) + parena +
                    arena_pointer_count() * sizeof(std::int64_t)) {
        return false;
    }
    const char* offsets = bytes + saved_header_size + d->nbuffer + parena;
    for (std::size_t k = 0; k < arena_pointer_count(); ++k) {
        std::int64_t offset = 0;
        std::memcpy(&offset, offsets + k * sizeof offset, sizeof offset);
        if (offset != no_pointer && (offset < 0 || static_cast<std::size_t>(offset) > parena)) {
            return false;
        }
    }
    return true;
}

void load_lane(const Model& model, Lane& lane, const char* bytes, std::size_t size) noexcept
{
    (void)model;
    (void)size;
    mjData* d = lane.data;
    const auto parena = saved_field<std::size_t>(bytes, offsetof(mjData, parena));
    const char* at = bytes + saved_header_size;
    const char* offsets = at + d->nbuffer + parena;
    const std::uintptr_t threadpool = d->threadpool;
    const mjtBool threadlock = d->threadlock;
    char* header = reinterpret_cast<char*>(d);
    std::memcpy(header, bytes, solver_begin);
    std::memcpy(header + solver_end, bytes + solver_begin, header_size - solver_end);
    d->threadpool = threadpool;
    d->threadlock = threadlock;
    std::memcpy(d->buffer, at, static_cast<std::size_t>(d->nbuffer));
    at += d->nbuffer;
    std::memcpy(d->arena, at, parena);
    char* arena = static_cast<char*>(d->arena);
    std::size_t k = 0;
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
    opened().copyData(to.data, model.model.get(), from.data);
}

} // namespace tevrin::mujoco
