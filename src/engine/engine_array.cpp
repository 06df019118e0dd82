// The EngineArray class of tevrin_classic, and the engine's zero-filled memory.
#include "engine/engine_array.hpp"

#include "binding/errors.hpp"
#include "binding/owned_array.hpp"
#include "vector/class_cache.hpp"

#include <cstdlib>
#include <string>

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

constinit vector::ClassCache class_cache{engine_array_spec};

// Each array's own memory, from allocate_zeroed.
void free_zeroed(void* data) noexcept { std::free(data); }

[[gnu::cold, gnu::noinline]] PyError cannot_hold(std::size_t count, std::size_t size, const char* what)
{
    return make_error(PyExc_MemoryError, std::string("cannot allocate ") + what + ": " + std::to_string(count) +
                                             " items of " + std::to_string(size) + " bytes");
}

} // namespace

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
