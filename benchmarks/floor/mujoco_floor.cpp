// The floor of benchmarks/mujoco_sweep.py: Gymnasium's MuJoCo environments as
// a plain C++ loop over N mjData of one model, on one thread. Each step sets
// ctrl, runs mj_step frame_skip times and mj_rnePostConstraint, as
// MujocoEnv.do_simulation does, then computes what the environment's step
// reads (reward terms, health) and copies its observation; a lane that ends
// (unhealthy, or at the time limit) is reset with mj_resetData, noise and
// mj_forward before its next step. No interpreter, no NumPy generator, no
// action checks, no info dicts: what any batch of these environments has to
// pay at least.
//
// A shared library with a C interface, linked against the very libmujoco the
// `mujoco` package loads (so both step the same physics), which the sweep
// loads with ctypes and calls from its own thread:
//
//     floor = mujoco_floor_new(b"/path/half_cheetah.xml", b"HalfCheetah-v5", 64)  # NULL: unknown id or bad model
//     ns = mujoco_floor_run(floor, 200, 1)   # ns per environment step of 200 steps of every lane
//     mujoco_floor_free(floor)
//
// Resets draw from one PCG32 stream of the floor's own (normal draws by
// Box-Muller, not NumPy's ziggurat): the same amount of work, not the same
// numbers. mujoco_floor_ended (episodes ended so far) keeps the work
// observable.
#include <mujoco/mujoco.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <span>
#include <string_view>
#include <vector>

namespace {

// O'Neill's PCG32 (XSH RR): small, fast and good enough for reset draws.
class Pcg32 {
public:
    explicit Pcg32(std::uint64_t seed) noexcept
    {
        next();
        state_ += seed;
        next();
    }

    std::uint32_t next() noexcept
    {
        const std::uint64_t old = state_;
        state_ = old * 6364136223846793005ULL + increment_;
        const auto shifted = static_cast<std::uint32_t>(((old >> 18U) ^ old) >> 27U);
        const auto rotation = static_cast<std::uint32_t>(old >> 59U);
        return (shifted >> rotation) | (shifted << ((0U - rotation) & 31U));
    }

    double next_double() noexcept
    {
        const std::uint64_t bits = (std::uint64_t{next()} << 32U) | next();
        return static_cast<double>(bits >> 11U) * 0x1.0p-53;
    }

    double uniform(double low, double high) noexcept { return low + (high - low) * next_double(); }

    double normal() noexcept
    {
        const double u = 1.0 - next_double();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * next_double());
    }

private:
    std::uint64_t state_ = 0;
    std::uint64_t increment_ = 1442695040888963407ULL;
};

enum class Kind : std::uint8_t { half_cheetah, hopper, ant, humanoid };

// What each environment's Gymnasium class asks of a step and a reset, at its
// defaults.
struct Spec {
    std::string_view id;
    Kind kind;
    int frame_skip;
    double reset_noise;
    bool normal_velocity_noise;
    int max_episode_steps;
};

constexpr Spec specs[] = {
    {"HalfCheetah-v5", Kind::half_cheetah, 5, 0.1, true, 1000},
    {"Hopper-v5", Kind::hopper, 4, 5e-3, false, 1000},
    {"Ant-v5", Kind::ant, 5, 0.1, true, 1000},
    {"Humanoid-v5", Kind::humanoid, 5, 1e-2, false, 1000},
};

// Distinct action batches, cycled as the sweep's Python runners cycle theirs.
constexpr int action_batches = 8;

class FloorBatch {
public:
    FloorBatch(mjModel* model, const Spec& spec, std::ptrdiff_t size)
        : model_(model), spec_(spec), size_(size), nq_(model->nq), nv_(model->nv), nu_(model->nu), nbody_(model->nbody),
          draws_(0x5eed)
    {
        mjData* first = mj_makeData(model_.get());
        if (first == nullptr) {
            throw std::bad_alloc();
        }
        init_qpos_.assign(first->qpos, first->qpos + nq_);
        init_qvel_.assign(first->qvel, first->qvel + nv_);
        mj_deleteData(first);
        observation_size_ = observation_size();
        observations_.resize(static_cast<std::size_t>(size_ * observation_size_));
        rewards_.resize(static_cast<std::size_t>(size_));
        elapsed_.resize(static_cast<std::size_t>(size_));
        ended_.resize(static_cast<std::size_t>(size_));
        actions_.resize(static_cast<std::size_t>(action_batches * size_ * nu_));
        for (std::size_t k = 0; k < actions_.size(); ++k) {
            const auto actuator = static_cast<std::ptrdiff_t>(k % static_cast<std::size_t>(nu_));
            const bool limited = model_->actuator_ctrllimited[actuator] != 0;
            actions_[k] = limited ? draws_.uniform(model_->actuator_ctrlrange[2 * actuator],
                                                   model_->actuator_ctrlrange[2 * actuator + 1])
                                  : draws_.uniform(-1.0, 1.0);
        }
        for (double mass : std::span(model_->body_mass, static_cast<std::size_t>(nbody_))) {
            total_mass_ += mass;
        }
        lanes_.reserve(static_cast<std::size_t>(size_));
        for (std::ptrdiff_t lane = 0; lane < size_; ++lane) {
            lanes_.emplace_back(mj_makeData(model_.get()));
            if (lanes_.back() == nullptr) {
                throw std::bad_alloc();
            }
            reset(lane);
        }
    }

    double run(long steps, bool timers) noexcept
    {
        // Importing the `mujoco` Python package points mjcb_time at a clock
        // of its own, which every mj_step then reads for MuJoCo's profiling
        // timers; the sweep times the floor with and without it. Nothing
        // else steps MuJoCo in the process meanwhile.
        const mjfTime clock = mjcb_time;
        if (!timers) {
            mjcb_time = nullptr;
        }
        const auto start = std::chrono::steady_clock::now();
        for (long s = 0; s < steps; ++s) {
            const double* batch = actions_.data() + (batch_ % action_batches) * size_ * nu_;
            ++batch_;
            for (std::ptrdiff_t lane = 0; lane < size_; ++lane) {
                step(lane, batch + lane * nu_);
            }
        }
        const auto took = std::chrono::steady_clock::now() - start;
        mjcb_time = clock;
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) /
               (static_cast<double>(steps) * static_cast<double>(size_));
    }

    [[nodiscard]] long ended_count() const noexcept { return ended_count_; }

private:
    std::ptrdiff_t observation_size() const noexcept
    {
        const std::ptrdiff_t nbody = nbody_;
        switch (spec_.kind) {
        case Kind::half_cheetah:
        case Kind::hopper:
            return nq_ - 1 + nv_;
        case Kind::ant:
            return nq_ - 2 + nv_ + 6 * (nbody - 1);
        case Kind::humanoid:
            return nq_ - 2 + nv_ + 10 * (nbody - 1) + 6 * (nbody - 1) + (nv_ - 6) + 6 * (nbody - 1);
        }
        return 0;
    }

    void reset(std::ptrdiff_t lane) noexcept
    {
        mjData* d = lanes_[static_cast<std::size_t>(lane)].get();
        mj_resetData(model_.get(), d);
        const double scale = spec_.reset_noise;
        for (std::ptrdiff_t k = 0; k < nq_; ++k) {
            d->qpos[k] = init_qpos_[static_cast<std::size_t>(k)] + draws_.uniform(-scale, scale);
        }
        for (std::ptrdiff_t k = 0; k < nv_; ++k) {
            const double noise = spec_.normal_velocity_noise ? scale * draws_.normal() : draws_.uniform(-scale, scale);
            d->qvel[k] = init_qvel_[static_cast<std::size_t>(k)] + noise;
        }
        mj_forward(model_.get(), d);
        elapsed_[static_cast<std::size_t>(lane)] = 0;
        ended_[static_cast<std::size_t>(lane)] = false;
        observe(lane);
    }

    double x_of(const mjData* d) const noexcept
    {
        switch (spec_.kind) {
        case Kind::half_cheetah:
        case Kind::hopper:
            return d->qpos[0];
        case Kind::ant:
            return d->xpos[3];
        case Kind::humanoid: {
            double x = 0.0;
            for (std::ptrdiff_t body = 0; body < nbody_; ++body) {
                x += model_->body_mass[body] * d->xipos[3 * body];
            }
            return x / total_mass_;
        }
        }
        return 0.0;
    }

    void step(std::ptrdiff_t lane, const double* action) noexcept
    {
        const auto at = static_cast<std::size_t>(lane);
        if (ended_[at]) {
            reset(lane);
            return;
        }
        mjData* d = lanes_[at].get();
        const double x_before = x_of(d);
        std::memcpy(d->ctrl, action, sizeof(double) * static_cast<std::size_t>(nu_));
        for (int frame = 0; frame < spec_.frame_skip; ++frame) {
            mj_step(model_.get(), d);
        }
        mj_rnePostConstraint(model_.get(), d);
        const double dt = model_->opt.timestep * spec_.frame_skip;
        const double velocity = (x_of(d) - x_before) / dt;
        double ctrl_cost = 0.0;
        for (std::ptrdiff_t k = 0; k < nu_; ++k) {
            ctrl_cost += action[k] * action[k];
        }
        double contact_cost = 0.0;
        bool healthy = true;
        switch (spec_.kind) {
        case Kind::half_cheetah:
            break;
        case Kind::hopper: {
            healthy = d->qpos[1] > 0.7 && d->qpos[2] > -0.2 && d->qpos[2] < 0.2;
            for (std::ptrdiff_t k = 2; k < nq_ + nv_; ++k) {
                const double value = k < nq_ ? d->qpos[k] : d->qvel[k - nq_];
                healthy = healthy && value > -100.0 && value < 100.0;
            }
            break;
        }
        case Kind::ant: {
            for (std::ptrdiff_t k = 0; k < 6 * nbody_; ++k) {
                const double force = std::clamp(d->cfrc_ext[k], -1.0, 1.0);
                contact_cost += force * force;
            }
            healthy = d->qpos[2] >= 0.2 && d->qpos[2] <= 1.0;
            for (std::ptrdiff_t k = 0; k < nq_; ++k) {
                healthy = healthy && std::isfinite(d->qpos[k]);
            }
            for (std::ptrdiff_t k = 0; k < nv_; ++k) {
                healthy = healthy && std::isfinite(d->qvel[k]);
            }
            break;
        }
        case Kind::humanoid: {
            for (std::ptrdiff_t k = 0; k < 6 * nbody_; ++k) {
                contact_cost += d->cfrc_ext[k] * d->cfrc_ext[k];
            }
            contact_cost = std::min(contact_cost, 10.0);
            healthy = d->qpos[2] > 1.0 && d->qpos[2] < 2.0;
            break;
        }
        }
        rewards_[at] = velocity - ctrl_cost - contact_cost + (healthy ? 1.0 : 0.0);
        observe(lane);
        const bool terminated = spec_.kind != Kind::half_cheetah && !healthy;
        if (terminated || ++elapsed_[at] >= spec_.max_episode_steps) {
            ended_[at] = true;
            ++ended_count_;
        }
    }

    void observe(std::ptrdiff_t lane) noexcept
    {
        const mjData* d = lanes_[static_cast<std::size_t>(lane)].get();
        double* out = observations_.data() + lane * observation_size_;
        const auto put = [&out](const double* from, std::ptrdiff_t count) {
            std::memcpy(out, from, sizeof(double) * static_cast<std::size_t>(count));
            out += count;
        };
        const std::ptrdiff_t bodies = nbody_ - 1;
        switch (spec_.kind) {
        case Kind::half_cheetah:
            put(d->qpos + 1, nq_ - 1);
            put(d->qvel, nv_);
            break;
        case Kind::hopper:
            put(d->qpos + 1, nq_ - 1);
            for (std::ptrdiff_t k = 0; k < nv_; ++k) {
                *out++ = std::clamp(d->qvel[k], -10.0, 10.0);
            }
            break;
        case Kind::ant:
            put(d->qpos + 2, nq_ - 2);
            put(d->qvel, nv_);
            for (std::ptrdiff_t k = 6; k < 6 * nbody_; ++k) {
                *out++ = std::clamp(d->cfrc_ext[k], -1.0, 1.0);
            }
            break;
        case Kind::humanoid:
            put(d->qpos + 2, nq_ - 2);
            put(d->qvel, nv_);
            put(d->cinert + 10, 10 * bodies);
            put(d->cvel + 6, 6 * bodies);
            put(d->qfrc_actuator + 6, nv_ - 6);
            put(d->cfrc_ext + 6, 6 * bodies);
            break;
        }
    }

    struct DeleteModel {
        void operator()(mjModel* model) const noexcept { mj_deleteModel(model); }
    };
    struct DeleteData {
        void operator()(mjData* data) const noexcept { mj_deleteData(data); }
    };

    std::unique_ptr<mjModel, DeleteModel> model_;
    const Spec& spec_;
    std::ptrdiff_t size_;
    std::ptrdiff_t nq_;
    std::ptrdiff_t nv_;
    std::ptrdiff_t nu_;
    std::ptrdiff_t nbody_;
    Pcg32 draws_;
    std::vector<double> init_qpos_;
    std::vector<double> init_qvel_;
    double total_mass_ = 0.0;
    std::ptrdiff_t observation_size_ = 0;
    std::vector<std::unique_ptr<mjData, DeleteData>> lanes_;
    std::vector<double> observations_;
    std::vector<double> rewards_;
    std::vector<int> elapsed_;
    std::vector<bool> ended_;
    std::vector<double> actions_;
    std::ptrdiff_t batch_ = 0;
    long ended_count_ = 0;
};

} // namespace

extern "C" {

// A batch of `size` lanes of the environment of that Gymnasium id over the
// model in `xml`, each reset; NULL for an unknown id, a model that does not
// load, a size below 1 or memory exhausted.
[[gnu::visibility("default")]] void* mujoco_floor_new(const char* xml, const char* id, long size) noexcept
{
    if (xml == nullptr || id == nullptr || size < 1) {
        return nullptr;
    }
    const Spec* spec = nullptr;
    for (const Spec& candidate : specs) {
        if (candidate.id == id) {
            spec = &candidate;
        }
    }
    if (spec == nullptr) {
        return nullptr;
    }
    char error[1000] = {};
    mjModel* model = mj_loadXML(xml, nullptr, error, sizeof error);
    if (model == nullptr) {
        return nullptr;
    }
    // The batch owns the model from here, also when its making fails.
    try {
        return new FloorBatch(model, *spec, size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Runs `steps` (at least 1) steps of every lane, with MuJoCo's timer
// callback as the process has it (timers != 0) or without one; answers ns per
// environment step.
[[gnu::visibility("default")]] double mujoco_floor_run(void* floor, long steps, int timers) noexcept
{
    return static_cast<FloorBatch*>(floor)->run(steps < 1 ? 1 : steps, timers != 0);
}

[[gnu::visibility("default")]] long mujoco_floor_ended(const void* floor) noexcept
{
    return static_cast<const FloorBatch*>(floor)->ended_count();
}

[[gnu::visibility("default")]] void mujoco_floor_free(void* floor) noexcept { delete static_cast<FloorBatch*>(floor); }

} // extern "C"
