// The pool's threads: each waits for a generation number to change, runs its
// chunk of that generation's work, and counts itself done.
//
// Waiting spins for a while before it sleeps, on both sides: a thread woken
// from a condition variable takes tens of microseconds to run again (on a
// virtual machine, where an idle vCPU is halted, a call on two threads over
// 64 MuJoCo lanes lost about 150 µs to it), which is a whole MuJoCo lane's
// step, and a training loop calls step() again within microseconds of the
// last one. Spinning threads see the next call at once; past the spin they
// sleep, and a call that finds them asleep wakes them as before. With more
// threads than usable cores nobody spins.
#include "engine/thread_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tevrin::engine {
namespace {

// How long a waiting thread spins before it sleeps: longer than a wake-up
// costs, shorter than anything a person would see on a core left busy.
constexpr auto spin_for = std::chrono::microseconds(200);

inline void relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until `ready()` holds or spin_for has passed; answers whether it
// holds. The clock is read every few dozen turns only: a turn is a pause.
// `spin` false: answers at once, without spinning.
template <class Ready>
bool spin_until(Ready ready, bool spin) noexcept
{
    if (!spin) {
        return ready();
    }
    const auto until = std::chrono::steady_clock::now() + spin_for;
    for (;;) {
        for (int turn = 0; turn < 64; ++turn) {
            if (ready()) {
                return true;
            }
            relax();
        }
        if (std::chrono::steady_clock::now() >= until) {
            return ready();
        }
    }
}

class Pool {
public:
    // Runs chunks 1 .. chunks-1 on the pool while the caller runs chunk 0.
    void run(std::ptrdiff_t lanes, int chunks, ChunkWork work) noexcept
    {
        // One call at a time: two batches stepped from two Python threads
        // with the lock released take turns here, each on every thread.
        const std::lock_guard<std::mutex> serial(calls_);
        const int helpers = chunks - 1;
        if (!ensure_threads(helpers)) {
            for (int chunk = 0; chunk < chunks; ++chunk) {
                work.run(work.context, chunk_begin(lanes, chunks, chunk), chunk_begin(lanes, chunks, chunk + 1), chunk);
            }
            return;
        }
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            work_ = work;
            lanes_ = lanes;
            chunks_ = chunks;
            remaining_.store(helpers, std::memory_order_relaxed);
            generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
        wake_.notify_all();
        work.run(work.context, chunk_begin(lanes, chunks, 0), chunk_begin(lanes, chunks, 1), 0);
        const auto finished = [this] { return remaining_.load(std::memory_order_acquire) == 0; };
        if (!spin_until(finished, spin_.load(std::memory_order_relaxed))) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, finished);
        }
    }

    // After fork() in the child: the threads are gone, and the locks may
    // have been held by threads that no longer exist.
    void forget_threads() noexcept
    {
        new (&calls_) std::mutex();
        new (&mutex_) std::mutex();
        new (&wake_) std::condition_variable();
        new (&done_) std::condition_variable();
        // The old thread objects name threads of the parent: let them go
        // without joining or destroying them.
        new (&threads_) std::vector<std::thread>();
        remaining_.store(0, std::memory_order_relaxed);
    }

private:
    // Starts threads until there are `count`; false when none can be made
    // (the caller then runs every chunk itself).
    bool ensure_threads(int count) noexcept
    {
        try {
            if (static_cast<int>(threads_.size()) >= count) {
                return true;
            }
            while (static_cast<int>(threads_.size()) < count) {
                const int index = static_cast<int>(threads_.size()) + 1;
                threads_.emplace_back(
                    [this, index, start = generation_.load(std::memory_order_relaxed)] { serve(index, start); });
            }
            // Past the cores this process may use, a spinning thread would
            // take the core that the one it waits for needs: then they sleep
            // at once, as they did before they spun.
            spin_.store(static_cast<int>(threads_.size()) < usable_cores(), std::memory_order_relaxed);
            return true;
        } catch (...) {
            return static_cast<int>(threads_.size()) >= count;
        }
    }

    // `seen`: the generation before the first one this thread serves, read
    // when it was made, so that a thread that starts late still finds the
    // call that made it. A call that needs fewer threads than there are
    // leaves the others out: they take its generation as seen and wait for
    // the next one. A thread that a call needs holds that call's generation
    // until it counts itself done, so the work it reads is that call's.
    void serve(int index, unsigned long seen) noexcept
    {
        const auto called = [this, &seen] { return generation_.load(std::memory_order_acquire) != seen; };
        for (;;) {
            if (!spin_until(called, spin_.load(std::memory_order_relaxed))) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, called);
            }
            ChunkWork work{};
            std::ptrdiff_t lanes = 0;
            int chunks = 0;
            {
                const std::lock_guard<std::mutex> guard(mutex_);
                seen = generation_.load(std::memory_order_relaxed);
                work = work_;
                lanes = lanes_;
                chunks = chunks_;
            }
            if (index >= chunks) {
                continue;
            }
            work.run(work.context, chunk_begin(lanes, chunks, index), chunk_begin(lanes, chunks, index + 1), index);
            if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // Under the mutex, so that a caller that found work left
                // while holding it is already waiting when told.
                const std::lock_guard<std::mutex> guard(mutex_);
                done_.notify_one();
            }
        }
    }

    std::mutex calls_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    ChunkWork work_{};
    std::ptrdiff_t lanes_ = 0;
    int chunks_ = 0;
    std::atomic<int> remaining_{0};
    // Whether a waiting thread spins before it sleeps: while the pool's
    // threads and the caller fit the usable cores.
    std::atomic<bool> spin_{true};
    std::atomic<unsigned long> generation_{0};
};

// Never destroyed: at exit its threads may still wait for work, or finish a
// chunk of a call whose thread the interpreter ended.
Pool& pool()
{
    static Pool* const instance = [] {
        auto* made = new Pool();
        pthread_atfork(nullptr, nullptr, [] { pool().forget_threads(); });
        return made;
    }();
    return *instance;
}

} // namespace

void run_chunks(std::ptrdiff_t lanes, int chunks, ChunkWork work) noexcept
{
    if (chunks <= 1 || lanes < chunks) {
        work.run(work.context, 0, lanes, 0);
        return;
    }
    pool().run(lanes, chunks, work);
}

int usable_cores() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        return count > 0 ? count : 1;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

} // namespace tevrin::engine
