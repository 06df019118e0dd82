// What every part of a batch class shares: its names, its core (the lanes,
// the arrays they write, how its steps use the pool, the lanes in flight),
// the instance that holds the core, and exclusive use of it.
#pragma once

#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/object_ref.hpp"
#include "binding/thread_exit.hpp"
#include "engine/batch_lanes.hpp"
#include "engine/class_name.hpp"
#include "engine/flight.hpp"
#include "engine/step_rounds.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

namespace tevrin::engine {

// What a holder writes into a batch's in-use word; any other value is free.
// A child made by fork() has only the thread that forked, so a batch that
// another thread held then is never given back there: the child takes a new
// mark (batch_support.cpp), which frees every word the parent's threads wrote.
// Guarded by the interpreter lock, as the words are.
inline std::uintptr_t in_use_mark = 1;

[[nodiscard]] Result<Ref> description_dict(const envs::EnvDescription& description);
// The first `size` of `values` as a tuple of floats; null, with the error
// pending, where one could not be made.
[[nodiscard]] Ref float_tuple(const std::array<float, envs::max_observation_size>& values, int size);
[[nodiscard]] PyError batch_already_borrowed();
[[nodiscard]] PyError lane_not_reset(std::ptrdiff_t lane);
[[nodiscard, gnu::cold]] PyError outstanding_error(std::ptrdiff_t outstanding, const char* what);

// A batch class's names: "CartPoleBatch", "tevrin_classic.CartPoleBatch".
template <class Env>
struct BatchNames {
    static constexpr std::string_view module_name = TEVRIN_ENGINE_MODULE;
    static constexpr auto short_name = joined<Env::description.name.size() + 5>(Env::description.name, "Batch", "");
    static constexpr auto qualified_name =
        joined<module_name.size() + 1 + Env::description.name.size() + 5>(module_name, ".", short_name.view());
};

// One batch: its lanes, the arrays they write (each an EngineArray the
// getters hand out), how its steps use the pool, its lanes in flight.
template <class Env>
struct BatchCore {
    Lanes<Env> lanes;
    StepThreads threads{.lane_cost_ns = step_split_of<Env>().lane_cost_ns};
    bool was_reset = false;
    Ref observations;
    Ref rewards;
    Ref terminations;
    Ref truncations;
    Ref final_observations;
    Ref elapsed;
    Ref ended;
    Ref infos;
    Ref final_infos;
    // Lanes whose State holds what the environment made for it (a model
    // environment's mjData), each freed with the batch.
    std::ptrdiff_t made_lanes = 0;
    std::unique_ptr<Flight<Env>> flight;

    ~BatchCore()
    {
        // No thread of the pool may step a lane once it is freed.
        flight.reset();
        if constexpr (OwnedStates<Env>) {
            for (std::ptrdiff_t lane = 0; lane < made_lanes; ++lane) {
                Env::free_state(lanes.states[lane]);
            }
        }
        std::free(lanes.states);
        std::free(lanes.discrete_actions);
        std::free(lanes.box_actions);
        std::free(lanes.reset_lanes);
    }
};

// The instance: the word that marks it in use, and its core.
template <class Env>
struct BatchObject {
    PyObject_HEAD
    std::uintptr_t in_use;
    BatchCore<Env>* core;
};

template <class Env>
BatchCore<Env>& batch_core_of(PyObject* self) noexcept
{
    return *reinterpret_cast<BatchObject<Env>*>(self)->core;
}

// Waits until every lane sent has stepped (their results stay to be
// received), stepping the rest itself.
template <class Env>
void settle_flight(BatchCore<Env>& core)
{
    Flight<Env>* flight = core.flight.get();
    if (flight == nullptr || flight->unstepped.load(std::memory_order_acquire) == 0) {
        return;
    }
    PyThreadState* saved = PyEval_SaveThread();
    const auto done = [flight] { return flight->unstepped.load(std::memory_order_acquire) == 0; };
    while (!flight->wait_for(done, std::numeric_limits<std::uint64_t>::max(), std::chrono::milliseconds(50))) {
    }
    python_call(PyEval_RestoreThread, saved);
}

// Runs `operation` on the core of `self` while holding the batch: a call
// that finds it held (by a call further up this thread, or on another
// thread while the lock is released) is refused with "Already borrowed".
// `settled`: the lanes in flight have stepped before `operation` runs
// (everything but a partial batch's own calls reads or writes them).
template <class Env, bool settled = true, class Operation>
Result<Ref> exclusively(PyObject* self, Operation&& operation)
{
    auto* object = reinterpret_cast<BatchObject<Env>*>(self);
    const std::uintptr_t mark = in_use_mark;
    if (object->in_use == mark) [[unlikely]] {
        return batch_already_borrowed();
    }
    object->in_use = mark;
    struct Release {
        BatchObject<Env>* object;
        ~Release()
        {
            if (object != nullptr && !thread_is_exiting()) {
                object->in_use = 0;
            }
        }
    } held{object};
    if constexpr (settled) {
        settle_flight(*object->core);
    }
    Result<Ref> result = std::forward<Operation>(operation)(*object->core);
    std::exchange(held.object, nullptr)->in_use = 0;
    return result;
}

} // namespace tevrin::engine
