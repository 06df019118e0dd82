// Random draws from a NumPy generator, through NumPy's C interface to its bit
// generators: the same stream that the generator's own methods draw from.
//
// Each environment of a batch has a numpy.random.Generator of its own, as a
// Gymnasium environment has its np_random. NumPy's methods draw with the bit
// generator's lock held; so does the engine, from whatever thread steps the
// lane, without the interpreter lock: the lock is taken at the level of the
// thread library, where the lock object keeps it.
#pragma once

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
// draw needs of them without the interpreter lock.
struct LaneGenerator {
    Ref generator;
    Ref bit_generator;
    Ref lock;
    BitGen* bitgen = nullptr;
    // The thread-library lock inside `lock` (a _thread.lock).
    void* raw_lock = nullptr;
};

// The generator's bit generator and its lock, checked: a
// numpy.random.Generator (or anything with a bit_generator whose capsule is
// a "BitGenerator" and whose lock is a _thread.lock).
[[nodiscard]] Result<LaneGenerator> lane_generator(PyObject* generator);

// The draws of one reset, with the generator's lock held from the first draw
// to the last, as one call of Generator.uniform holds it.
class Draws {
public:
    // `holding_interpreter_lock`: whether the calling thread holds it. A
    // thread that does gives it up while it waits for a generator's lock
    // that another thread holds, so that the holder can finish and let go.
    Draws(const LaneGenerator& generator, bool holding_interpreter_lock);
    ~Draws();
    Draws(const Draws&) = delete;
    Draws& operator=(const Draws&) = delete;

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
    void* raw_lock_;
};

} // namespace tevrin::engine
