// The engine's pool of native threads: the lanes of one batch call, split
// into contiguous chunks and stepped in parallel.
//
// The pool's threads never touch a Python object: the caller has released
// the interpreter lock before it hands work over, and takes it back after
// every chunk is done. The threads start on the first call that needs them,
// live for the process (a pool that is never torn down cannot be torn down
// under a call that a thread ended at exit left running), and are made anew
// in a child after fork(), where only the forking thread survives.
#pragma once

#include <cstddef>

namespace tevrin::engine {

// The work of one call: chunk `index` of `count` covers lanes
// [begin, end). A plain function and its context, not a std::function: no
// allocation per call.
struct ChunkWork {
    void (*run)(void* context, std::ptrdiff_t begin, std::ptrdiff_t end, int chunk) noexcept;
    void* context;
};

// Runs `work` over lanes [0, lanes) in `chunks` contiguous chunks, the first
// on the calling thread and the others on the pool, and returns once every
// chunk is done. `chunks` 1 runs everything on the caller. Chunk boundaries
// depend only on `lanes` and `chunks`.
void run_chunks(std::ptrdiff_t lanes, int chunks, ChunkWork work) noexcept;

// Where chunk `chunk` of `chunks` over `lanes` begins.
[[nodiscard]] constexpr std::ptrdiff_t chunk_begin(std::ptrdiff_t lanes, int chunks, int chunk) noexcept
{
    return lanes / chunks * chunk + (chunk < lanes % chunks ? chunk : lanes % chunks);
}

// The cores this process may run on (its affinity mask), at least 1.
[[nodiscard]] int usable_cores() noexcept;

} // namespace tevrin::engine
