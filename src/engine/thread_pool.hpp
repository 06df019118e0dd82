// The engine's pool of native threads, shared by every batch of the process:
// each batch's step is a job of its own, and the pool's threads join
// whichever jobs have work left, so that two batches stepped from two Python
// threads run at once, each on its share of the threads.
//
// A job hands its lanes out in small blocks as threads free up (an atomic
// counter), so a lane that resets or costs more holds back no one else's
// lanes. The pool's threads never touch a Python object: a caller releases
// the interpreter lock before it hands work over, and takes it back after
// every block is done. The threads start on the first call that needs them,
// live for the process (a pool that is never torn down cannot be torn down
// under a call that a thread ended at exit left running), and are made anew
// in a child after fork(), where only the forking thread survives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tevrin::engine {

// The threads one batch's step may run on at most, its caller's included
// (num_threads' limit): the pool never starts more than this less one.
inline constexpr int max_batch_threads = 64;

// Work the pool's threads may join. `run_some` runs one block of it and
// answers whether there was one; `has_work` whether a block is left to
// claim. Both are called from any thread, at once, without the interpreter
// lock. The pool's bookkeeping fields are its own.
class Job {
public:
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    virtual bool run_some() noexcept = 0;
    [[nodiscard]] virtual bool has_work() const noexcept = 0;

protected:
    ~Job() = default;

private:
    friend class Pool;
    Job* next_ = nullptr;
    Job* previous_ = nullptr;
    // Which pool this job was listed in: a child after fork() has a new one.
    std::uint64_t listed_in_ = 0;
    // Pool threads this job takes at most, set by submit().
    int wanted_ = 0;
    std::atomic<int> helpers_{0};
};

// Lists `job` (again, if it was not), so that up to `wanted` threads of the
// pool join it while it has work; wakes threads that sleep.
void submit(Job& job, int wanted) noexcept;

// Takes `job` off the list and returns once no thread of the pool is inside
// it: after that the pool never touches it again.
void withdraw(Job& job) noexcept;

// The work of one call: block `index` covers lanes [begin, end). A plain
// function and its context, not a std::function: no allocation per call.
struct BlockWork {
    void (*run)(void* context, std::ptrdiff_t begin, std::ptrdiff_t end, std::ptrdiff_t index) noexcept;
    void* context;
};

// What a timed call measured: lanes the calling thread ran alone, and the
// nanoseconds of its own CPU time they took ({0, 0} untimed).
struct CallerShare {
    std::ptrdiff_t lanes;
    std::int64_t nanoseconds;
};

// Runs `work` over lanes [0, lanes) in blocks of `block` lanes (the last may
// be shorter), claimed in turn by the calling thread and by up to
// threads - 1 threads of the pool, and returns once every block is done.
// `timed`: the caller runs the first block alone first and times it (its
// own CPU time: a caller preempted by another process counts only the time
// it ran). Block boundaries depend only on `lanes` and `block`; which thread
// runs a block depends on the schedule alone.
CallerShare run_blocks(std::ptrdiff_t lanes, std::ptrdiff_t block, int threads, BlockWork work, bool timed) noexcept;

// The cores this process may run on (its affinity mask), at least 1.
[[nodiscard]] int usable_cores() noexcept;

} // namespace tevrin::engine
