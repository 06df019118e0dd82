// The EngineArray class of tevrin_classic, and the engine's zero-filled memory.
#include "engine/engine_array.hpp"

#include "binding/class_cache.hpp"
#include "binding/errors.hpp"
#include "binding/owned_array.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#ifndef TEVRIN_ENGINE_MODULE
#error "TEVRIN_ENGINE_MODULE names the module that carries the engine's classes"
#endif

namespace tevrin::engine {
namespace {

// Makes zero-filled arrays for the engine's results. make_engine_array first gets the class from
// the cache, then asks allocate_zeroed for the memory, then hands both to make_owned_array.
// allocate_zeroed weighs the request against physical memory before it calls calloc, and reports
// either refusal through cannot_hold. The memory travels with free_zeroed, so what calloc gave
// goes back through std::free.
constinit PyType_Spec engine_array_spec = owned_array_spec(TEVRIN_ENGINE_MODULE ".EngineArray");

constinit ClassCache class_cache{engine_array_spec};

// Each array's own memory, from allocate_zeroed.
void free_zeroed(void* data) noexcept { std::free(data); }

[[gnu::cold, gnu::noinline]] PyError cannot_hold(std::size_t count, std::size_t size, const char* what)
{
    return make_error(PyExc_MemoryError, std::string("cannot allocate ") + what + ": " + std::to_string(count) +
                                             " items of " + std::to_string(size) + " bytes");
}

// Below this a batch is not measured against the limits: reading them costs
// more than making it, and an allocation this small that cannot be had
// fails as it is made.
constexpr std::uint64_t measured_from = std::uint64_t{16} << 20;

// A limit a cgroup file gives: a number of bytes, "max" or absent for none.
std::uint64_t cgroup_limit(const std::string& path) noexcept
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return UINT64_MAX;
    }
    unsigned long long value = 0;
    const int read = std::fscanf(file, "%llu", &value);
    std::fclose(file);
    // cgroup v1 writes "no limit" as the largest page-aligned int64.
    return read == 1 && value < (std::uint64_t{1} << 62) ? value : UINT64_MAX;
}

struct Room {
    std::uint64_t bytes;
    const char* limit;
};

void lower_to(Room& room, std::uint64_t bytes, const char* limit) noexcept
{
    if (bytes < room.bytes) {
        room = {bytes, limit};
    }
}

// The memory the process may use, and what sets it.
Room room_of_the_process()
{
    Room room{UINT64_MAX, "no limit"};
    struct sysinfo machine {};
    if (sysinfo(&machine) == 0) {
        const std::uint64_t unit = machine.mem_unit > 0 ? machine.mem_unit : 1;
        lower_to(room, (static_cast<std::uint64_t>(machine.totalram) + machine.totalswap) * unit,
                 "the machine's memory and swap");
    }
    // The cgroup's: v2 ("0::/path": memory.max, memory.swap.max) or v1
    // ("N:memory:/path": memory.memsw.limit_in_bytes, memory and swap
    // together where accounted, else memory.limit_in_bytes).
    if (std::FILE* groups = std::fopen("/proc/self/cgroup", "r"); groups != nullptr) {
        char line[4096];
        while (std::fgets(line, sizeof line, groups) != nullptr) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            if (text.rfind("0::", 0) == 0) {
                const std::string folder = "/sys/fs/cgroup" + text.substr(3);
                const std::uint64_t memory = cgroup_limit(folder + "/memory.max");
                const std::uint64_t swap = cgroup_limit(folder + "/memory.swap.max");
                if (memory != UINT64_MAX) {
                    lower_to(room, swap != UINT64_MAX ? memory + swap : memory, "the cgroup's memory and swap limit");
                }
            } else if (const std::size_t at = text.find(":memory:"); at != std::string::npos) {
                const std::string folder = "/sys/fs/cgroup/memory" + text.substr(at + 8);
                std::uint64_t limit = cgroup_limit(folder + "/memory.memsw.limit_in_bytes");
                if (limit == UINT64_MAX) {
                    limit = cgroup_limit(folder + "/memory.limit_in_bytes");
                }
                lower_to(room, limit, "the cgroup's memory limit");
            }
        }
        std::fclose(groups);
    }
    // RLIMIT_AS counts address space: what the process has mapped already
    // is taken off.
    struct rlimit address_space {};
    if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
        std::uint64_t mapped = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r"); statm != nullptr) {
            unsigned long long pages = 0;
            if (std::fscanf(statm, "%llu", &pages) == 1) {
                mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
            }
            std::fclose(statm);
        }
        const std::uint64_t limit = address_space.rlim_cur;
        lower_to(room, limit > mapped ? limit - mapped : 0, "the address space RLIMIT_AS leaves the process");
    }
    return room;
}

[[gnu::cold]] std::string bytes_text(std::uint64_t bytes)
{
    char gibibytes[32];
    std::snprintf(gibibytes, sizeof gibibytes, "%.1f", static_cast<double>(bytes) / 1073741824.0);
    return std::to_string(bytes) + " bytes (" + gibibytes + " GiB)";
}

} // namespace

Status fits_in_memory(std::uint64_t bytes, std::uint64_t lanes)
{
    if (bytes < measured_from) {
        return ok;
    }
    const Room room = room_of_the_process();
    if (bytes <= room.bytes) {
        return ok;
    }
    return make_error(PyExc_MemoryError,
                      "a batch of " + std::to_string(lanes) + " environments needs " +
                          (bytes == UINT64_MAX ? std::string("more than 2**64 bytes") : bytes_text(bytes)) +
                          " of memory, more than the " + bytes_text(room.bytes) + " this process may use (" +
                          room.limit + ")");
}

Result<PyTypeObject*> engine_array_type() { return class_cache.get(); }

Result<void*> allocate_zeroed(std::size_t count, std::size_t size, const char* what)
{
    // An empty request still asks for one item, because calloc may answer null for zero bytes and
    // null must mean failure here.
    const std::size_t items = count > 0 ? count : 1;
    // More than the machine's memory can never be had: refused before
    // asking, where an overcommitting kernel would hand it out and later end
    // the process for it.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // Where sysconf cannot tell, the limit becomes SIZE_MAX and the test below only keeps items *
    // size from overflowing.
    const std::size_t physical = pages > 0 && page_size > 0 ? static_cast<std::size_t>(pages) * page_size : SIZE_MAX;
    // Dividing avoids a product that could wrap: with 4096 bytes of memory and 8-byte items, 512
    // items pass and 513 are refused. The zero test comes first, as it guards the division.
    if (size == 0 || items > physical / size) {
        return cannot_hold(count, size, what);
    }
    void* data = std::calloc(items, size);
    if (data == nullptr) {
        return cannot_hold(count, size, what);
    }
    return data;
}

Result<Ref> make_engine_array(const char* format, Py_ssize_t itemsize, Py_ssize_t rows, Py_ssize_t columns,
                              bool readonly)
{
    Result<PyTypeObject*> type = engine_array_type();
    // Asked for before the memory, so a failure here has nothing to free.
    if (!type) {
        return std::move(type).error();
    }
    // Zero columns means a plain array of `rows` items: 8 rows and 0 columns take 8 items, 8 rows
    // and 4 columns take 32. The original `columns` is still what the array is told.
    const Py_ssize_t width = columns > 0 ? columns : 1;
    Result<void*> data = allocate_zeroed(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width),
                                         static_cast<std::size_t>(itemsize), "the batch's result arrays");
    if (!data) {
        return std::move(data).error();
    }
    return make_owned_array(type.value(), {
                                              .data = data.value(),
                                              .free_data = free_zeroed,
                                              .format = format,
                                              .itemsize = itemsize,
                                              .rows = rows,
                                              .columns = columns,
                                              .readonly = readonly,
                                          });
}

} // namespace tevrin::engine
