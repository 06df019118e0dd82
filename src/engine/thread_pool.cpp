// The pool's threads: each looks for a listed job with work left and fewer
// helpers than it wants, runs its blocks until none is left, leaves it, and
// looks again; with nothing to do it waits for the list to change.
//
// Waiting spins for a while before it sleeps: a thread woken from a
// condition variable takes tens of microseconds to run again (on a virtual
// machine, where an idle vCPU is halted, a call on two threads over 64
// MuJoCo lanes lost about 150 µs to it), which is a whole MuJoCo lane's
// step, and a training loop calls step() again within microseconds of the
// last one. Since lanes are claimed block by block, a caller never waits for
// a thread that is still waking: the caller and the threads already awake
// take the blocks, and a late thread finds none left. Only threads that fit
// the usable cores spin (the pool's awake threads and the callers inside it
// counted together): past them a spinning thread takes the core of one that
// works.
#include "engine/thread_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tevrin::engine {
namespace {

// How long a waiting thread spins before it sleeps: longer than a wake-up
// costs, shorter than anything a person would see on a core left busy.
constexpr auto spin_for = std::chrono::microseconds(200);

// The pool's threads at most: a batch's caller is the last of its threads.
constexpr int max_threads = max_batch_threads - 1;

// Spins between two reads of the clock while waiting.
constexpr int turns_between_clock_reads = 64;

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
        for (int turn = 0; turn < turns_between_clock_reads; ++turn) {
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

} // namespace

class Pool {
public:
    Pool() : cores_(usable_cores()) {}

    void submit(Job& job, int wanted) noexcept
    {
        bool wake = false;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            job.wanted_ = wanted;
            if (job.listed_in_ != epoch_) {
                // A job listed again in a forked child counts the parent's
                // threads no more.
                job.helpers_.store(0, std::memory_order_relaxed);
                job.listed_in_ = epoch_;
                job.previous_ = nullptr;
                job.next_ = head_;
                if (head_ != nullptr) {
                    head_->previous_ = &job;
                }
                head_ = &job;
            }
            generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            wake = sleeping_ > 0;
        }
        if (wake) {
            wake_.notify_all();
        }
    }

    void withdraw(Job& job) noexcept
    {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            if (job.listed_in_ != epoch_) {
                // Never listed, or listed by the parent of this forked child:
                // no thread of this pool was ever inside it.
                job.helpers_.store(0, std::memory_order_relaxed);
                return;
            }
            unlist(job);
        }
        const auto left = [&job] { return job.helpers_.load(std::memory_order_acquire) == 0; };
        if (!spin_until(left, may_spin())) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, left);
        }
    }

    // Starts threads until there are `count` (at most max_threads); answers
    // how many there are.
    int ensure_threads(int count) noexcept
    {
        count = std::min(count, max_threads);
        if (started_.load(std::memory_order_acquire) >= count) {
            return count;
        }
        const std::lock_guard<std::mutex> guard(grow_);
        try {
            while (static_cast<int>(threads_.size()) < count) {
                threads_.emplace_back([this] { serve(); });
                awake_.fetch_add(1, std::memory_order_relaxed);
                started_.store(static_cast<int>(threads_.size()), std::memory_order_release);
            }
        } catch (...) {
            // No thread could be made: the caller and the threads there are
            // do the work.
        }
        return static_cast<int>(threads_.size());
    }

    // Counts a caller in while it works and waits inside the pool, with the
    // helpers it wants; answers how many threads the pool should have for
    // every call inside it: their wants added up, within the usable cores
    // (or this call's own want, where it asks for more).
    int enter(int helpers) noexcept
    {
        awake_.fetch_add(1, std::memory_order_relaxed);
        cores_.store(usable_cores(), std::memory_order_relaxed);
        const int demand = demand_.fetch_add(helpers, std::memory_order_relaxed) + helpers;
        return std::min(demand, std::max(cores_.load(std::memory_order_relaxed) - 1, helpers));
    }
    void leave(int helpers) noexcept
    {
        demand_.fetch_sub(helpers, std::memory_order_relaxed);
        awake_.fetch_sub(1, std::memory_order_relaxed);
    }

    // After fork() in the child: the threads are gone, the locks may have
    // been held by threads that no longer exist, and the jobs listed were
    // the parent's threads' to run.
    void forget_threads() noexcept
    {
        new (&grow_) std::mutex();
        new (&mutex_) std::mutex();
        new (&wake_) std::condition_variable();
        new (&done_) std::condition_variable();
        // The old thread objects name threads of the parent: let them go
        // without joining or destroying them.
        new (&threads_) std::vector<std::thread>();
        started_.store(0, std::memory_order_relaxed);
        awake_.store(0, std::memory_order_relaxed);
        demand_.store(0, std::memory_order_relaxed);
        head_ = nullptr;
        sleeping_ = 0;
        ++epoch_;
        cores_.store(usable_cores(), std::memory_order_relaxed);
    }

private:
    [[nodiscard]] bool may_spin() const noexcept
    {
        return awake_.load(std::memory_order_relaxed) <= cores_.load(std::memory_order_relaxed);
    }

    // Under mutex_.
    void unlist(Job& job) noexcept
    {
        if (job.listed_in_ != epoch_) {
            return;
        }
        if (job.previous_ != nullptr) {
            job.previous_->next_ = job.next_;
        } else {
            head_ = job.next_;
        }
        if (job.next_ != nullptr) {
            job.next_->previous_ = job.previous_;
        }
        job.next_ = job.previous_ = nullptr;
        job.listed_in_ = 0;
    }

    // Under mutex_: the listed job with work left that has the fewest
    // helpers, below what it wants, so that concurrent jobs share the
    // threads.
    Job* pick() noexcept
    {
        Job* best = nullptr;
        int fewest = 0;
        for (Job* job = head_; job != nullptr; job = job->next_) {
            const int helpers = job->helpers_.load(std::memory_order_relaxed);
            if (helpers < job->wanted_ && (best == nullptr || helpers < fewest) && job->has_work()) {
                best = job;
                fewest = helpers;
            }
        }
        return best;
    }

    void serve() noexcept
    {
        for (;;) {
            Job* job = nullptr;
            unsigned long seen = 0;
            {
                const std::lock_guard<std::mutex> guard(mutex_);
                seen = generation_.load(std::memory_order_relaxed);
                job = pick();
                if (job != nullptr) {
                    job->helpers_.fetch_add(1, std::memory_order_relaxed);
                }
            }
            if (job != nullptr) {
                while (job->run_some()) {
                }
                // Under the mutex, so that a withdrawing caller that saw this
                // thread still inside while holding it is already waiting
                // when told. After the decrement the job may be gone.
                const std::lock_guard<std::mutex> guard(mutex_);
                job->helpers_.fetch_sub(1, std::memory_order_release);
                done_.notify_all();
                continue;
            }
            const auto called = [this, seen] { return generation_.load(std::memory_order_acquire) != seen; };
            if (!spin_until(called, may_spin())) {
                std::unique_lock<std::mutex> lock(mutex_);
                ++sleeping_;
                awake_.fetch_sub(1, std::memory_order_relaxed);
                wake_.wait(lock, called);
                awake_.fetch_add(1, std::memory_order_relaxed);
                --sleeping_;
            }
        }
    }

    std::mutex grow_;
    std::vector<std::thread> threads_;
    std::atomic<int> started_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job* head_ = nullptr;
    int sleeping_ = 0;
    std::uint64_t epoch_ = 1;
    std::atomic<unsigned long> generation_{0};
    // The pool's threads not asleep and the callers inside run_blocks.
    std::atomic<int> awake_{0};
    // The helpers wanted by the calls inside run_blocks, added up.
    std::atomic<int> demand_{0};
    // The usable cores, as the last call found them.
    std::atomic<int> cores_;
};

namespace {

// Never destroyed: at exit its threads may still wait for work, or finish a
// block of a call whose thread the interpreter ended.
Pool& pool()
{
    static Pool* const instance = [] {
        auto* made = new Pool();
        pthread_atfork(nullptr, nullptr, [] { pool().forget_threads(); });
        return made;
    }();
    return *instance;
}

// The calling thread's own CPU time: a caller preempted by another process
// (a shared machine) does not count the time it did not run.
std::int64_t now_ns() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One call's blocks, claimed by an atomic counter.
class CallJob final : public Job {
public:
    CallJob(std::ptrdiff_t lanes, std::ptrdiff_t block, BlockWork work) noexcept
        : lanes_(lanes), block_(block), blocks_((lanes + block - 1) / block), work_(work)
    {
    }

    bool run_some() noexcept override
    {
        const std::ptrdiff_t index = next_.fetch_add(1, std::memory_order_relaxed);
        if (index >= blocks_) {
            return false;
        }
        const std::ptrdiff_t begin = index * block_;
        work_.run(work_.context, begin, std::min(begin + block_, lanes_), index);
        return true;
    }

    [[nodiscard]] bool has_work() const noexcept override { return next_.load(std::memory_order_relaxed) < blocks_; }

    // The caller's turns, until no block is left.
    void run_on_caller() noexcept
    {
        while (run_some()) {
        }
    }

    // Block 0 alone on the caller, timed: no other thread of this call
    // touches memory meanwhile.
    CallerShare probe_on_caller() noexcept
    {
        const std::int64_t start = now_ns();
        next_.store(1, std::memory_order_relaxed);
        const std::ptrdiff_t end = std::min(block_, lanes_);
        work_.run(work_.context, 0, end, 0);
        return {end, now_ns() - start};
    }

private:
    std::ptrdiff_t lanes_;
    std::ptrdiff_t block_;
    std::ptrdiff_t blocks_;
    BlockWork work_;
    std::atomic<std::ptrdiff_t> next_{0};
};

} // namespace

void submit(Job& job, int wanted) noexcept
{
    const int made = pool().ensure_threads(std::min(wanted, std::max(usable_cores() - 1, 1)));
    pool().submit(job, std::min(wanted, made));
}

void withdraw(Job& job) noexcept { pool().withdraw(job); }

CallerShare run_blocks(std::ptrdiff_t lanes, std::ptrdiff_t block, int threads, BlockWork work, bool timed) noexcept
{
    block = std::max<std::ptrdiff_t>(block, 1);
    CallJob job(lanes, block, work);
    CallerShare share{0, 0};
    if (threads <= 1 || lanes <= block) {
        const std::int64_t start = timed ? now_ns() : 0;
        job.run_on_caller();
        if (timed) {
            share = {lanes, now_ns() - start};
        }
        return share;
    }
    if (timed) {
        share = job.probe_on_caller();
    }
    Pool& shared = pool();
    const int helpers = threads - 1;
    const int made = shared.ensure_threads(shared.enter(helpers));
    if (made > 0) {
        shared.submit(job, std::min(helpers, made));
        job.run_on_caller();
        shared.withdraw(job);
    } else {
        job.run_on_caller();
    }
    shared.leave(helpers);
    return share;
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
