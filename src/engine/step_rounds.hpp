// The round and thread driver of a batch step: one pass over the lanes, on
// the calling thread with the interpreter lock held for a small batch,
// otherwise with it released and split into blocks that the pool's threads
// share (thread_pool.hpp), in rounds between which a pending signal is
// heard; then, with the lock held again, the resets that draw, the reset
// observations that only NumPy computes, and the lanes' own failures.
#pragma once

#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/internal_failure.hpp"
#include "engine/batch_lanes.hpp"
#include "engine/numpy_resets.hpp"
#include "engine/thread_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tevrin::engine {

// Batches smaller than this step with the interpreter lock held: releasing
// and taking it back costs more than they do.
inline constexpr std::ptrdiff_t release_lock_at = 256;
// A thread of the pool is worth its share of a step from this much work
// on: handing a spinning thread a block costs a microsecond or so, and one
// that sleeps never holds the caller back (it finds the blocks taken).
inline constexpr double thread_share_ns = 12'000.0;
// A step over more lanes than this runs in rounds, and between two rounds a
// pending signal (Ctrl-C) ends the step with every lane either stepped or not.
inline constexpr std::ptrdiff_t lanes_per_round = std::ptrdiff_t{1} << 16;
// A round's lanes go out in this many blocks at most (a block's counts are
// kept on the stack), and about this many a thread, so that a thread held
// up by a costly lane leaves its other blocks to the rest.
inline constexpr std::ptrdiff_t max_blocks = 256;
inline constexpr std::ptrdiff_t blocks_per_thread = 8;
// One threaded round in this many is timed (the lanes' cost the next
// rounds' threads are chosen by): a clock of the thread's CPU time is a
// system call.
inline constexpr std::uint64_t timed_round_every = 8;
// The fewest lanes of a block of a cheap environment's threaded step.
inline constexpr std::ptrdiff_t cheap_min_block = 64;

// How a step of an environment is split (StepSplit): these defaults for the
// cheap ones (a classic lane costs tens of nanoseconds; blocks of at least
// cheap_min_block lanes keep two threads off each other's cache lines), or the
// environment's own `static constexpr StepSplit step_split` (MuJoCo's: a
// lane costs microseconds of physics, so a block is a lane and a round lasts
// milliseconds, not seconds).

template <class Env>
constexpr StepSplit step_split_of() noexcept
{
    if constexpr (requires { Env::step_split; }) {
        static_assert(Env::step_split.min_block >= 1 && Env::step_split.lane_cost_ns > 0.0,
                      "a step split names its lane cost guess and a block of one lane or more");
        return Env::step_split;
    } else {
        return {release_lock_at, 30.0, lanes_per_round, cheap_min_block};
    }
}

// How many threads a round of `size` lanes is worth at `lane_cost_ns` a
// lane, within `wanted`.
[[nodiscard]] inline int threads_worth(std::ptrdiff_t size, double lane_cost_ns, int wanted) noexcept
{
    const double worth = static_cast<double>(size) * lane_cost_ns / thread_share_ns;
    return worth >= static_cast<double>(wanted) ? wanted : std::max(1, static_cast<int>(worth));
}

// The lanes of a block of a round of `size` lanes on `threads` threads:
// `chosen` (0 for the engine's choice) or about blocks_per_thread blocks a
// thread, never fewer than `min_block` lanes nor more than max_blocks blocks.
[[nodiscard]] inline std::ptrdiff_t block_lanes(std::ptrdiff_t size, int threads, std::ptrdiff_t min_block,
                                                std::ptrdiff_t chosen) noexcept
{
    const std::ptrdiff_t fewest = (size + max_blocks - 1) / max_blocks;
    if (chosen > 0) {
        return std::max(chosen, fewest);
    }
    const std::ptrdiff_t even = (size + threads * blocks_per_thread - 1) / (threads * blocks_per_thread);
    return std::max({even, fewest, min_block});
}

// How a batch's steps use the pool: as its attributes set it, and as its
// own steps measured its lanes.
struct StepThreads {
    int num_threads = 1;
    // Lanes a block of a threaded step takes; 0: the engine chooses.
    std::ptrdiff_t lanes_per_block = 0;
    // A lane's step in nanoseconds, as this batch's steps with the lock
    // released timed it on their calling thread alone, first the guess;
    // rounds: of those steps, which time one in timed_round_every.
    double lane_cost_ns = 0.0;
    std::uint64_t rounds = 0;
};

// One round's blocks: where each began and what its lanes counted. Its
// arrays are left unwritten until a block writes its own entry (a step
// reads only the entries of its blocks): zeroing 6 KiB was most of
// a small batch's step outside its lanes.
template <class Env>
struct StepWork {
    StepWork(Lanes<Env>* lanes_, std::ptrdiff_t offset_) noexcept : lanes(lanes_), offset(offset_) {}
    Lanes<Env>* lanes;
    std::ptrdiff_t offset;
    typename Lanes<Env>::ChunkCounts counts[max_blocks];
    std::ptrdiff_t begins[max_blocks];
};

template <class Env>
struct StepRounds {
    // One block of a round, on whichever thread claimed it.
    static void step_block(void* context, std::ptrdiff_t begin, std::ptrdiff_t end, std::ptrdiff_t block) noexcept
    {
        auto* work = static_cast<StepWork<Env>*>(context);
        work->begins[block] = work->offset + begin;
        work->counts[block] = work->lanes->step(work->offset + begin, work->offset + end);
    }

    // The resets that a pass left listed in reset_lanes, in lane order, on
    // the calling thread with the interpreter lock held (where a generator's
    // lock may be taken). A reset that fails (a signal ending the wait for a
    // lock held elsewhere) ends the step; the lanes not reset yet are left
    // as the pass left them, ended, so that a next-step batch resets them at
    // its next step.
    static Status reset_listed(Lanes<Env>& lanes, const StepWork<Env>& work, std::ptrdiff_t blocks)
    {
        if constexpr (!Lanes<Env>::pass_resets) {
            const envs::ResetParameters defaults = lanes.default_parameters();
            for (std::ptrdiff_t c = 0; c < blocks; ++c) {
                for (std::ptrdiff_t r = 0; r < work.counts[c].reset; ++r) {
                    const std::int32_t lane = lanes.reset_lanes[work.begins[c] + r];
                    if (Status reset = lanes.reset_lane(lane, defaults); !reset) [[unlikely]] {
                        for (std::ptrdiff_t later = r; later < work.counts[c].reset; ++later) {
                            lanes.ended[lanes.reset_lanes[work.begins[c] + later]] = 1;
                        }
                        for (std::ptrdiff_t d = c + 1; d < blocks; ++d) {
                            for (std::ptrdiff_t later = 0; later < work.counts[d].reset; ++later) {
                                lanes.ended[lanes.reset_lanes[work.begins[d] + later]] = 1;
                            }
                        }
                        return reset;
                    }
                }
            }
        } else {
            (void)lanes;
            (void)work;
            (void)blocks;
        }
        return ok;
    }

    // The reset observations that only NumPy computes, for the lanes of one
    // round's blocks.
    static Status observe_resets(Lanes<Env>& lanes, const StepWork<Env>& work, std::ptrdiff_t blocks)
    {
        if constexpr (NumpyResetAngles<Env>) {
            std::ptrdiff_t total = 0;
            for (std::ptrdiff_t c = 0; c < blocks; ++c) {
                total += work.counts[c].reset;
            }
            if (total == 0) {
                return ok;
            }
            std::vector<std::int32_t> order(static_cast<std::size_t>(total));
            std::size_t at = 0;
            for (std::ptrdiff_t c = 0; c < blocks; ++c) {
                for (std::ptrdiff_t r = 0; r < work.counts[c].reset; ++r, ++at) {
                    order[at] = lanes.reset_lanes[work.begins[c] + r];
                }
            }
            return observe_numpy_resets<Env>(lanes, order);
        } else {
            (void)lanes;
            (void)work;
            (void)blocks;
            return ok;
        }
    }

    // An environment whose lanes can fail inside a pass (a MuJoCo error)
    // answers for them after it; ok for the others.
    static Status settle_lanes(Lanes<Env>& lanes)
    {
        if constexpr (requires { Env::settle(lanes); }) {
            return Env::settle(lanes);
        } else {
            (void)lanes;
            return ok;
        }
    }

    // A lane's failure (the first), as the reference's AssertionError.
    static Status lane_failure(Lanes<Env>& lanes)
    {
        if constexpr (LaneFailures<Env>) {
            const char* first = nullptr;
            for (std::ptrdiff_t lane = 0; lane < lanes.size; ++lane) {
                const char* failure = Env::failure(lanes.states[lane]);
                if (failure != nullptr && first == nullptr) {
                    first = failure;
                }
            }
            if (first != nullptr) {
                return make_error(PyExc_AssertionError, first);
            }
        } else {
            (void)lanes;
        }
        return ok;
    }

    // One step of every lane (the actions gathered already); answers how
    // many ended. `use` says how many threads it may take, and keeps what
    // its timed rounds measured.
    static Result<Ref> step_lanes(Lanes<Env>& lanes, StepThreads& use)
    {
        const std::ptrdiff_t n = lanes.size;
        std::ptrdiff_t ended = 0;
        constexpr StepSplit split = step_split_of<Env>();
        if constexpr (Lanes<Env>::draws_at_step) {
            // Its steps draw, each with its generator's lock, taken on this
            // thread with the interpreter lock held: one pass, here.
            StepWork work(&lanes, 0);
            work.begins[0] = 0;
            work.counts[0] = lanes.step(0, n);
            if (!lanes.step_failure) [[unlikely]] {
                Status failure = std::exchange(lanes.step_failure, Status(ok));
                return std::move(failure).error();
            }
            if (work.counts[0].reset != 0) {
                if (Status reset = reset_listed(lanes, work, 1); !reset) {
                    return std::move(reset).error();
                }
            }
            if (Status observed = observe_resets(lanes, work, 1); !observed) {
                return std::move(observed).error();
            }
            if (Status settled = settle_lanes(lanes); !settled) {
                return std::move(settled).error();
            }
            return Ref::steal(must_succeed(PyLong_FromSsize_t(work.counts[0].ended)));
        }
        if (n < split.release_lock_at) {
            StepWork work(&lanes, 0);
            step_block(&work, 0, n, 0);
            ended = work.counts[0].ended;
            if (work.counts[0].reset != 0) {
                if (Status reset = reset_listed(lanes, work, 1); !reset) {
                    return std::move(reset).error();
                }
            }
            if (Status observed = observe_resets(lanes, work, 1); !observed) {
                return std::move(observed).error();
            }
            if (Status settled = settle_lanes(lanes); !settled) {
                return std::move(settled).error();
            }
            return Ref::steal(must_succeed(PyLong_FromSsize_t(ended)));
        }
        for (std::ptrdiff_t round = 0; round < n; round += split.lanes_per_round) {
            const std::ptrdiff_t size = std::min(split.lanes_per_round, n - round);
            const int threads = threads_worth(size, use.lane_cost_ns, use.num_threads);
            const std::ptrdiff_t block = threads == 1 && use.lanes_per_block == 0
                                             ? size
                                             : block_lanes(size, threads, split.min_block, use.lanes_per_block);
            StepWork work(&lanes, round);
            PyThreadState* saved = PyEval_SaveThread();
            const bool timed = use.rounds++ % timed_round_every == 0;
            const CallerShare share = run_blocks(size, block, threads, BlockWork{step_block, &work}, timed);
            // Where the interpreter ends a daemon thread at exit.
            python_call(PyEval_RestoreThread, saved);
            if (share.lanes > 0) {
                // The first figure as it comes, then the least a lane has
                // cost, let rise 5% a timing: a timing only ever errs upwards
                // (a cold cache, an SMT sibling's work), and an average of
                // them would ask for more threads than the lanes are worth.
                const double sample = static_cast<double>(share.nanoseconds) / static_cast<double>(share.lanes);
                use.lane_cost_ns = use.rounds == 1 ? sample : std::min(sample, use.lane_cost_ns * 1.05);
            }
            const std::ptrdiff_t blocks = (size + block - 1) / block;
            for (std::ptrdiff_t b = 0; b < blocks; ++b) {
                ended += work.counts[b].ended;
            }
            if (Status reset = reset_listed(lanes, work, blocks); !reset) {
                return std::move(reset).error();
            }
            if (Status observed = observe_resets(lanes, work, blocks); !observed) {
                return std::move(observed).error();
            }
            if (Status settled = settle_lanes(lanes); !settled) {
                return std::move(settled).error();
            }
            if (round + size < n && python_call(PyErr_CheckSignals) < 0) {
                return reported_error();
            }
        }
        return Ref::steal(must_succeed(PyLong_FromSsize_t(ended)));
    }
};

} // namespace tevrin::engine
