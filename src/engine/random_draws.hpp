// Random draws from a NumPy generator, through NumPy's C interface to its bit
// generators: the same stream that the generator's own methods draw from.
//
// Each environment of a batch has a numpy.random.Generator of its own, as a
// Gymnasium environment has its np_random. NumPy's methods draw with the bit
// generator's lock held; so does the engine, and it takes that lock as Python
// code takes it, through the lock's own acquire and release, on the thread
// that holds the interpreter lock and within one stretch of holding it. The
// pool's threads never draw (a step leaves its resets to the calling thread,
// batch_lanes.hpp), so no generator lock is ever held by a thread that a
// fork() leaves behind, and Python code drawing from the same generator on
// another thread waits for the engine's draws as it waits for NumPy's.
#pragma once

#include "binding/object_ref.hpp"
#include "binding/result.hpp"

#include <cstdint>

namespace tevrin::engine {

// NumPy's bitgen_t (numpy/random/bitgen.h), the struct its BitGenerator's
// "BitGenerator" capsule points to.
struct BitGen {
    void* state;
    std::uint64_t (*next_uint64)(void* state);
    std::uint32_t (*next_uint32)(void* state);
    double (*next_double)(void* state);
    std::uint64_t (*next_raw)(void* state);
};

// One environment's generator: the Python objects, kept alive, and what a
// draw needs of them.
struct LaneGenerator {
    // What the lane was given, as the batch's `generators` answers it.
    Ref generator;
    // The numpy.random.BitGenerator that `bitgen` (and the state it points
    // to) lives in: held, so that they live as long as the lane draws.
    Ref bit_generator;
    // The bit generator's lock's own acquire and release (they hold the lock).
    Ref acquire;
    Ref release;
    BitGen* bitgen = nullptr;
};

// The generator's bit generator and its lock, checked: a
// numpy.random.Generator, or anything whose bit_generator is a
// numpy.random.BitGenerator. The capsule and the lock are the ones NumPy's
// BitGenerator itself holds, read through its own attributes (whatever a
// subclass puts in front of them), and the capsule must point into that
// very object.
[[nodiscard]] Result<LaneGenerator> lane_generator(PyObject* generator);

// The generator's lock, taken as `with bit_generator.lock:` takes it: at
// once when it is free, else waiting with the interpreter lock released (a
// signal handler that raises then ends the wait with its exception). The
// calling thread holds the interpreter lock.
[[nodiscard]] Status take_lock(const LaneGenerator& generator);
[[nodiscard]] Status give_back_lock(const LaneGenerator& generator);

// The draws of one reset, made while the generator's lock is held (from
// take_lock to give_back_lock), as one call of Generator.uniform holds it.
class Draws {
public:
    explicit Draws(const LaneGenerator& generator) noexcept : bitgen_(generator.bitgen) {}
    // Draws from another bit generator: a lane's doubles drawn beforehand
    // (ReplayedDoubles), which a pool thread may read without any lock.
    explicit Draws(BitGen* bitgen) noexcept : bitgen_(bitgen) {}

    // Generator.uniform(low, high) with `range` = high - low computed by the
    // caller, as NumPy computes it once per call.
    [[nodiscard]] double uniform(double low, double range) noexcept
    {
        return low + range * bitgen_->next_double(bitgen_->state);
    }

    // For draws of NumPy's other distributions, with the same lock held.
    [[nodiscard]] BitGen* bit_generator() const noexcept { return bitgen_; }

private:
    BitGen* bitgen_;
};

// The doubles a step's draws take, drawn beforehand from the lane's
// generator on the thread that holds its lock, handed back in their order by
// a bit generator of NumPy's shape: the step's own arithmetic over them
// (Draws::uniform, NumPy's distributions) is then the same as over the
// generator, on whichever thread steps the lane. Only next_double is
// replayed; an environment that promised doubles and asked for anything else
// gets zeros, which its equivalence tests show at once.
class ReplayedDoubles {
public:
    explicit ReplayedDoubles(const double* drawn) noexcept
        : next_(drawn), bitgen_{this, &no_uint64, &no_uint32, &replay, &no_uint64}
    {
    }
    ReplayedDoubles(const ReplayedDoubles&) = delete;
    ReplayedDoubles& operator=(const ReplayedDoubles&) = delete;

    [[nodiscard]] BitGen* bit_generator() noexcept { return &bitgen_; }

private:
    static double replay(void* state) noexcept
    {
        auto* self = static_cast<ReplayedDoubles*>(state);
        return *self->next_++;
    }
    static std::uint64_t no_uint64(void* /*state*/) noexcept { return 0; }
    static std::uint32_t no_uint32(void* /*state*/) noexcept { return 0; }

    const double* next_;
    BitGen bitgen_;
};

} // namespace tevrin::engine
