// The lanes of a partial batch in flight (partial_batch.hpp): a job of the
// engine's pool (thread_pool.hpp) whose threads claim the lanes sent, a
// block at a time, step them, and list them in the order they finished.
#pragma once

#include "engine/batch_lanes.hpp"
#include "engine/thread_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tevrin::engine {

// A partial batch's environments in flight: the lanes sent and not yet
// stepped (a ring, claimed a block at a time by the pool's threads and by
// a waiting recv()), and the lanes stepped and not yet received (a ring
// in the order they finished). Made by the first send(); every lane is
// in flight at most once, so each ring holds num_envs lanes at most.
template <class Env>
struct Flight final : Job {
    Lanes<Env>* lanes = nullptr;
    std::ptrdiff_t size = 0;
    std::ptrdiff_t block = 1;
    std::unique_ptr<std::int32_t[]> sent;
    std::unique_ptr<std::int32_t[]> finished;
    // Per lane: 1 while sent and not received; the precision of the
    // actions it was sent; whether its last step reset it (1) or left
    // its reset, one that draws, to recv() (2: a pool thread never
    // takes a generator's lock).
    std::unique_ptr<std::uint8_t[]> pending;
    std::unique_ptr<std::uint8_t[]> precision;
    std::unique_ptr<std::uint8_t[]> reset;
    // What send() reads a call's ids and actions into first.
    std::unique_ptr<std::int32_t[]> ids;
    std::unique_ptr<std::uint8_t[]> skip;
    std::unique_ptr<std::int32_t[]> discrete;
    std::unique_ptr<double[]> box;
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> claimed{0};
    // Lanes sent and not yet stepped.
    std::atomic<std::ptrdiff_t> unstepped{0};
    std::atomic<std::uint64_t> finished_count{0};
    // Under the interpreter lock (and the batch's in-use word).
    std::uint64_t received = 0;
    std::ptrdiff_t outstanding = 0;
    std::mutex claim;
    std::mutex mutex;
    std::condition_variable stepped;
    int waiting = 0;
    // The finished count the waiter waits for (all lanes stepped: the
    // largest count): a thread wakes it once, not at every lane.
    std::uint64_t wake_at = 0;
    // The lanes one claim takes at most.
    static constexpr std::ptrdiff_t max_claim = 64;
    static constexpr std::uint8_t reset_mark = Lanes<Env>::pass_resets ? 1 : 2;

    // Pool threads are inside only while it is listed: withdrawn first.
    ~Flight() { withdraw(*this); }

    bool has_work() const noexcept override
    {
        return claimed.load(std::memory_order_relaxed) < published.load(std::memory_order_relaxed);
    }

    bool run_some() noexcept override
    {
        // Claimed and read under a lock: lanes finish out of order, so a
        // slot of the ring is written again as soon as the lanes sent
        // after it have come back and gone out once more, and a claim
        // read after its lock-free advance could read the next lane.
        // Under the lock, the lanes not yet claimed are all in flight, so
        // a send never reaches their slots.
        std::array<std::int32_t, max_claim> taken{};
        std::uint64_t take = 0;
        {
            const std::lock_guard<std::mutex> guard(claim);
            const std::uint64_t first = claimed.load(std::memory_order_relaxed);
            const std::uint64_t last = published.load(std::memory_order_acquire);
            if (first >= last) {
                return false;
            }
            take = std::min<std::uint64_t>(static_cast<std::uint64_t>(block), last - first);
            for (std::uint64_t k = 0; k < take; ++k) {
                taken[k] = sent[(first + k) % static_cast<std::uint64_t>(size)];
            }
            claimed.store(first + take, std::memory_order_relaxed);
        }
        for (std::uint64_t k = 0; k < take; ++k) {
            const std::int32_t lane = taken[k];
            const auto outcome = lanes->step_one(lane, static_cast<envs::ActionPrecision>(precision[lane]));
            reset[lane] = outcome.reset ? reset_mark : 0;
        }
        const auto ring = static_cast<std::uint64_t>(size);
        const std::lock_guard<std::mutex> guard(mutex);
        const std::uint64_t at = finished_count.load(std::memory_order_relaxed);
        for (std::uint64_t k = 0; k < take; ++k) {
            finished[(at + k) % ring] = taken[k];
        }
        finished_count.store(at + take, std::memory_order_release);
        unstepped.fetch_sub(static_cast<std::ptrdiff_t>(take), std::memory_order_release);
        if (waiting > 0 && (at + take >= wake_at || unstepped.load(std::memory_order_relaxed) == 0)) {
            stepped.notify_all();
        }
        return true;
    }

    [[nodiscard]] std::uint64_t ready() const noexcept
    {
        return finished_count.load(std::memory_order_acquire) - received;
    }

    // Waits, without the interpreter lock, until `done()` holds, stepping
    // lanes itself while any is left to claim; gives up after `slice`
    // (answers whether it holds). A thread wakes it once the finished
    // count reaches `until_finished`, or no lane is left to step.
    template <class Done>
    bool wait_for(Done done, std::uint64_t until_finished, std::chrono::milliseconds slice) noexcept
    {
        while (!done() && run_some()) {
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (!done() && std::chrono::steady_clock::now() < until) {
        }
        if (done()) {
            return true;
        }
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        wake_at = until_finished;
        const bool held = stepped.wait_for(lock, slice, done);
        --waiting;
        return held;
    }
};

} // namespace tevrin::engine
