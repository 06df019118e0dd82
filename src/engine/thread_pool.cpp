// The pool's threads: each waits for a generation number to change, runs its
// chunk of that generation's work, and counts itself done.
#include "engine/thread_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace tevrin::engine {
namespace {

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
            remaining_ = helpers;
            ++generation_;
        }
        wake_.notify_all();
        work.run(work.context, chunk_begin(lanes, chunks, 0), chunk_begin(lanes, chunks, 1), 0);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return remaining_ == 0; });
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
        remaining_ = 0;
    }

private:
    // Starts threads until there are `count`; false when none can be made
    // (the caller then runs every chunk itself).
    bool ensure_threads(int count) noexcept
    {
        try {
            while (static_cast<int>(threads_.size()) < count) {
                const int index = static_cast<int>(threads_.size()) + 1;
                threads_.emplace_back([this, index, start = generation_] { serve(index, start); });
            }
            return true;
        } catch (...) {
            return static_cast<int>(threads_.size()) >= count;
        }
    }

    // `seen`: the generation before the first one this thread serves, read
    // when it was made, so that a thread that starts late still finds the
    // call that made it.
    void serve(int index, unsigned long seen) noexcept
    {
        for (;;) {
            ChunkWork work{};
            std::ptrdiff_t lanes = 0;
            int chunks = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen && index < chunks_; });
                seen = generation_;
                work = work_;
                lanes = lanes_;
                chunks = chunks_;
            }
            work.run(work.context, chunk_begin(lanes, chunks, index), chunk_begin(lanes, chunks, index + 1), index);
            {
                const std::lock_guard<std::mutex> guard(mutex_);
                if (--remaining_ == 0) {
                    done_.notify_one();
                }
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
    int remaining_ = 0;
    unsigned long generation_ = 0;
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
