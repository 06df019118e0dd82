// Partial batches: send() hands the environments it names their actions
// and returns at once; the pool's threads step them (their Flight,
// flight.hpp), and recv() waits for the first of them to finish and answers
// their ids, their results in the batch's arrays at those rows. ready_all()
// puts every environment in flight after a reset, its reset the result.
#pragma once

#include "binding/argument_binder.hpp"
#include "binding/held_buffer.hpp"
#include "engine/actions.hpp"
#include "engine/batch_core.hpp"
#include "engine/engine_array.hpp"
#include "engine/make_keywords.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace tevrin::engine {

template <class Env>
struct PartialBatch {
    using Core = BatchCore<Env>;
    static constexpr bool discrete = DiscreteEnvironment<Env>;

    // The lists of a partial batch, made by its first send() or ready_all().
    static Status make_flight(Core& core)
    {
        if (core.flight != nullptr) {
            return ok;
        }
        const std::ptrdiff_t n = core.lanes.size;
        const auto count = static_cast<std::size_t>(n);
        const auto width = static_cast<std::size_t>(core.lanes.action_width());
        try {
            auto flight = std::make_unique<Flight<Env>>();
            flight->lanes = &core.lanes;
            flight->size = n;
            flight->block = std::clamp<std::ptrdiff_t>(step_split_of<Env>().min_block, 1, Flight<Env>::max_claim);
            flight->sent = std::make_unique<std::int32_t[]>(count);
            flight->finished = std::make_unique<std::int32_t[]>(count);
            flight->pending = std::make_unique<std::uint8_t[]>(count);
            flight->precision = std::make_unique<std::uint8_t[]>(count);
            flight->reset = std::make_unique<std::uint8_t[]>(count);
            flight->ids = std::make_unique<std::int32_t[]>(count);
            flight->skip = std::make_unique<std::uint8_t[]>(count);
            if constexpr (discrete) {
                flight->discrete = std::make_unique<std::int32_t[]>(count);
            } else {
                flight->box = std::make_unique<double[]>(count * width);
            }
            core.flight = std::move(flight);
        } catch (const std::bad_alloc&) {
            return make_error(PyExc_MemoryError, "cannot allocate a partial batch's lists of environments");
        }
        return ok;
    }

    // The ids of one send(), read into flight.ids: integers of shape (count,),
    // each an environment of the batch not in flight, none twice. Marks
    // them pending; a refusal leaves every mark as it was.
    static Result<std::ptrdiff_t> read_ids(Core& core, const Py_buffer& view)
    {
        Flight<Env>& flight = *core.flight;
        const std::ptrdiff_t n = core.lanes.size;
        if (view.ndim != 1) {
            return make_error(PyExc_ValueError, "env_id must be a 1-D array of environment indices, got " +
                                                    std::to_string(view.ndim) + " dimensions");
        }
        const std::ptrdiff_t count = view.shape[0];
        if (count > n) {
            return make_error(PyExc_ValueError, "env_id names " + std::to_string(count) +
                                                    " environments, more than the batch's " + std::to_string(n));
        }
        Result<ActionLayout> layout = discrete_layout(view, count);
        if (!layout) {
            return make_error(PyExc_TypeError, "env_id must be an array of integers");
        }
        const OutsideAction outside = gather_discrete(layout.value(), count, n, nullptr, flight.ids.get());
        if (outside.lane >= 0) {
            return make_error(PyExc_ValueError, "env_id " + std::string(outside.negative ? "-" : "") +
                                                    std::to_string(outside.magnitude) + " (at " +
                                                    std::to_string(outside.lane) + ") is not an environment of " +
                                                    "this batch: 0 .. " + std::to_string(n - 1));
        }
        for (std::ptrdiff_t k = 0; k < count; ++k) {
            const std::int32_t lane = flight.ids[k];
            if (flight.pending[lane] != 0) {
                const bool repeated = flight.pending[lane] == 2;
                for (std::ptrdiff_t j = 0; j < k; ++j) {
                    flight.pending[flight.ids[j]] = 0;
                }
                if (repeated) {
                    return make_error(PyExc_ValueError, "env_id names environment " + std::to_string(lane) + " twice");
                }
                return make_error(PyExc_RuntimeError, "environment " + std::to_string(lane) +
                                                          " is still in flight: recv() its result before sending "
                                                          "it another action");
            }
            flight.pending[lane] = 2;
        }
        return count;
    }

    // The whole call checked (ids, then actions) before any lane is sent.
    static Result<Ref> send_batch(Core& core, PyObject* actions_object, PyObject* ids_object)
    {
        Lanes<Env>& lanes = core.lanes;
        if (!core.was_reset) {
            return make_error(PyExc_RuntimeError, "reset() must come before the first send()");
        }
        if (lanes.autoreset != Autoreset::next_step && lanes.autoreset != Autoreset::same_step) {
            return make_error(PyExc_RuntimeError, std::string("a partial batch steps with autoreset next_step or "
                                                              "same_step, not ") +
                                                      autoreset_name(lanes.autoreset));
        }
        if (Status made = make_flight(core); !made) {
            return std::move(made).error();
        }
        Flight<Env>& flight = *core.flight;
        HeldBuffer ids_buffer;
        if (Status acquired = ids_buffer.acquire(ids_object, "env_id"); !acquired) {
            return std::move(acquired).error();
        }
        HeldBuffer held;
        if (Status acquired = held.acquire(actions_object, "actions"); !acquired) {
            return std::move(acquired).error();
        }
        Result<std::ptrdiff_t> read = read_ids(core, ids_buffer.view());
        if (!read) {
            return std::move(read).error();
        }
        const std::ptrdiff_t count = read.value();
        const auto unmark = [&] {
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                flight.pending[flight.ids[k]] = 0;
            }
        };
        envs::ActionPrecision precision = envs::ActionPrecision::float64;
        const std::ptrdiff_t width = lanes.action_width();
        if constexpr (discrete) {
            Result<ActionLayout> layout = discrete_layout(held.view(), count);
            if (!layout) {
                unmark();
                return std::move(layout).error();
            }
            const bool next_step = lanes.autoreset == Autoreset::next_step;
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                flight.skip[k] = next_step ? lanes.ended[flight.ids[k]] : 0;
            }
            const std::int64_t actions = action_count_of<Env>(lanes.options);
            const OutsideAction outside =
                gather_discrete(layout.value(), count, actions, flight.skip.get(), flight.discrete.get());
            if (outside.lane >= 0) [[unlikely]] {
                unmark();
                return action_outside(outside, actions);
            }
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                lanes.discrete_actions[flight.ids[k]] = flight.discrete[k];
            }
        } else {
            Result<ActionLayout> layout = box_layout(held.view(), count, static_cast<int>(width));
            if (!layout) {
                unmark();
                return std::move(layout).error();
            }
            precision = gather_box(layout.value(), count, flight.box.get());
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                std::memcpy(lanes.box_actions + flight.ids[k] * width, flight.box.get() + k * width,
                            sizeof(double) * static_cast<std::size_t>(width));
            }
        }
        const auto ring = static_cast<std::uint64_t>(lanes.size);
        if constexpr (Lanes<Env>::draws_at_step) {
            // Its steps draw, each with its generator's lock, taken on this
            // thread with the interpreter lock held: stepped here, never on
            // the pool, and finished before send() returns. A lock that
            // cannot be taken (a signal ending the wait) ends the send at
            // that lane: the lanes before it are in flight, the others not.
            const std::uint64_t done = flight.finished_count.load(std::memory_order_relaxed);
            std::ptrdiff_t stepped = 0;
            for (; stepped < count; ++stepped) {
                const std::int32_t lane = flight.ids[stepped];
                const auto outcome = lanes.step_one(lane, precision);
                if (!lanes.step_failure) [[unlikely]] {
                    break;
                }
                flight.pending[lane] = 1;
                flight.reset[lane] = outcome.reset ? Flight<Env>::reset_mark : 0;
                flight.finished[(done + static_cast<std::uint64_t>(stepped)) % ring] = lane;
            }
            for (std::ptrdiff_t k = stepped; k < count; ++k) {
                flight.pending[flight.ids[k]] = 0;
            }
            flight.outstanding += stepped;
            flight.finished_count.store(done + static_cast<std::uint64_t>(stepped), std::memory_order_release);
            if (!lanes.step_failure) [[unlikely]] {
                Status failure = std::exchange(lanes.step_failure, Status(ok));
                return std::move(failure).error();
            }
            return Ref::borrow(Py_None);
        }
        // From here every lane sent steps.
        const std::uint64_t at = flight.published.load(std::memory_order_relaxed);
        for (std::ptrdiff_t k = 0; k < count; ++k) {
            const std::int32_t lane = flight.ids[k];
            flight.pending[lane] = 1;
            flight.precision[lane] = static_cast<std::uint8_t>(precision);
            flight.sent[(at + static_cast<std::uint64_t>(k)) % ring] = lane;
        }
        flight.outstanding += count;
        flight.unstepped.fetch_add(count, std::memory_order_relaxed);
        flight.published.store(at + static_cast<std::uint64_t>(count), std::memory_order_release);
        if (core.threads.num_threads > 1 && count > 0) {
            submit(flight, core.threads.num_threads - 1);
        }
        return Ref::borrow(Py_None);
    }

    static Result<Ref> recv_batch(Core& core, PyObject* count_object)
    {
        const Py_ssize_t wanted = python_call(PyNumber_AsSsize_t, count_object, PyExc_OverflowError);
        if (wanted == -1 && PyErr_Occurred()) {
            return reported_error();
        }
        Flight<Env>* flight = core.flight.get();
        const std::ptrdiff_t outstanding = flight == nullptr ? 0 : flight->outstanding;
        if (wanted < 1) {
            return make_error(PyExc_ValueError, "recv() takes at least one environment, got " + std::to_string(wanted));
        }
        if (outstanding == 0) {
            return make_error(PyExc_RuntimeError, "recv() with no environment in flight: send() actions first");
        }
        if (wanted > outstanding) {
            return make_error(PyExc_RuntimeError, "recv() of " + std::to_string(wanted) + " environments, but only " +
                                                      std::to_string(outstanding) + " are in flight");
        }
        const auto count = static_cast<std::uint64_t>(wanted);
        const auto done = [flight, count] { return flight->ready() >= count; };
        if (!done()) {
            for (;;) {
                PyThreadState* saved = PyEval_SaveThread();
                const bool ready = flight->wait_for(done, flight->received + count, std::chrono::milliseconds(20));
                // Where the interpreter ends a daemon thread at exit.
                python_call(PyEval_RestoreThread, saved);
                if (ready) {
                    break;
                }
                // Ctrl-C: nothing is received; the lanes go on stepping and
                // wait for the next recv().
                if (python_call(PyErr_CheckSignals) < 0) {
                    return reported_error();
                }
            }
        }
        Result<Ref> array = make_engine_array("i", 4, wanted, 0, false);
        if (!array) {
            return std::move(array).error();
        }
        auto* ids = static_cast<std::int32_t*>(engine_array_data(array.value().get()));
        const auto ring = static_cast<std::uint64_t>(core.lanes.size);
        if constexpr (!Lanes<Env>::pass_resets) {
            // The resets its lanes' steps left, here with the interpreter
            // lock held (where a generator's lock may be taken), in the
            // order of their results. One that fails (a signal ending the
            // wait for a lock held elsewhere) receives nothing: the lanes
            // reset so far are marked so, and the next recv() goes on.
            const envs::ResetParameters defaults = core.lanes.default_parameters();
            for (std::uint64_t k = 0; k < count; ++k) {
                const std::int32_t lane = flight->finished[(flight->received + k) % ring];
                if (flight->reset[lane] == 2) {
                    if (Status reset = core.lanes.reset_lane(lane, defaults); !reset) [[unlikely]] {
                        return std::move(reset).error();
                    }
                    flight->reset[lane] = 1;
                }
            }
        }
        std::vector<std::int32_t> reset;
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::int32_t lane = flight->finished[(flight->received + k) % ring];
            ids[k] = lane;
            if constexpr (NumpyResetAngles<Env>) {
                if (flight->reset[lane] != 0) {
                    reset.push_back(lane);
                }
            }
        }
        if (Status observed = observe_numpy_resets<Env>(core.lanes, reset); !observed) {
            return std::move(observed).error();
        }
        // A lane that failed inside its step (a MuJoCo error) is answered
        // for once no lane is stepping: its mark is read across every lane.
        if (flight->unstepped.load(std::memory_order_acquire) == 0) {
            if (Status settled = StepRounds<Env>::settle_lanes(core.lanes); !settled) {
                return std::move(settled).error();
            }
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            flight->pending[ids[k]] = 0;
        }
        flight->received += count;
        flight->outstanding -= wanted;
        return array;
    }

    // After a reset() of every environment: each is in flight, its reset
    // the result the next recv() calls receive, in the order of the lanes.
    static Result<Ref> ready_all_batch(Core& core)
    {
        if (!core.was_reset) {
            return make_error(PyExc_RuntimeError, "reset() must come before ready_all()");
        }
        if (Status made = make_flight(core); !made) {
            return std::move(made).error();
        }
        Flight<Env>& flight = *core.flight;
        if (flight.outstanding > 0) {
            return outstanding_error(flight.outstanding, "ready_all()");
        }
        const std::ptrdiff_t n = core.lanes.size;
        const auto ring = static_cast<std::uint64_t>(n);
        const std::uint64_t at = flight.finished_count.load(std::memory_order_relaxed);
        for (std::ptrdiff_t lane = 0; lane < n; ++lane) {
            flight.finished[(at + static_cast<std::uint64_t>(lane)) % ring] = static_cast<std::int32_t>(lane);
            flight.pending[lane] = 1;
            flight.reset[lane] = 0;
        }
        flight.finished_count.store(at + ring, std::memory_order_release);
        flight.outstanding = n;
        return Ref::borrow(Py_None);
    }

    static constexpr std::string_view send_positional[] = {"actions", "env_id"};
    static inline constinit PyObject* send_interned[2] = {};
    static constexpr ArgumentSpec send_spec{
        .class_name = BatchNames<Env>::short_name.view(),
        .function_name = "send",
        .positional = send_positional,
        .keyword_only = {},
        .positional_only_count = 0,
        .required_positional_count = 2,
        .interned_names = send_interned,
    };

    // send: hands each environment env_id names its action and returns; the
    // environments step on the pool's threads (and in recv()).
    static PyObject* send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    {
        return guarded_call([&]() {
            return exclusively<Env, false>(self, [&](Core& core) -> Result<Ref> {
                Slots<send_spec> slots{};
                if (Status bound = bind_vector<send_spec>(args, nargs, kwnames, slots); !bound) {
                    return std::move(bound).error();
                }
                return send_batch(core, slots[0], slots[1]);
            });
        });
    }

    // recv: waits for `count` environments to finish and answers their ids
    // (int32), in the order they finished; their results are in the batch's
    // arrays at those rows until they are sent again.
    static PyObject* recv(PyObject* self, PyObject* count)
    {
        return guarded_call([&]() {
            return exclusively<Env, false>(self, [&](Core& core) -> Result<Ref> { return recv_batch(core, count); });
        });
    }

    static PyObject* ready_all(PyObject* self, PyObject* /*unused*/)
    {
        return guarded_call([&]() {
            return exclusively<Env, false>(self, [&](Core& core) -> Result<Ref> { return ready_all_batch(core); });
        });
    }

    // settle: waits until every environment sent has stepped.
    static PyObject* settle_all(PyObject* self, PyObject* /*unused*/)
    {
        return guarded_call([&]() {
            return exclusively<Env>(self, [&](Core& /*core*/) -> Result<Ref> { return Ref::borrow(Py_None); });
        });
    }

    static PyObject* get_outstanding(PyObject* self, void* /*closure*/)
    {
        return guarded_call([&]() -> Result<Ref> {
            const Flight<Env>* flight = batch_core_of<Env>(self).flight.get();
            return Ref::steal(must_succeed(PyLong_FromSsize_t(flight == nullptr ? 0 : flight->outstanding)));
        });
    }
};

} // namespace tevrin::engine
