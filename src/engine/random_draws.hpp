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

} // namespace tevrin::engine
