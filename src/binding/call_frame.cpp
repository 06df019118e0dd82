// The cold half of the guarded call frame: keeping what went wrong in the
// handler, settling it after.
#include "binding/call_frame.hpp"

#include "binding/internal_failure.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <source_location>
#include <string>
#include <utility>

namespace tevrin {

namespace {

// Last references that a destructor met while an exception unwound, held
// until the frame that catches it has settled it. Fixed in size so that
// holding one allocates nothing: a call's own scopes never hold more than a
// few references at once, and no Python code runs while it unwinds to its
// frame (the objects it would run for are the ones held here).
struct HeldReferences {
    std::array<PyObject*, 64> objects{};
    std::size_t count = 0;
};

// Only a pointer per thread, the block made on the first hold and never
// freed (only a thread that an internal failure unwound through makes one): a module
// that reads its exit mark with the initial-exec model has all its
// thread-locals in the static TLS space, of which the C library keeps less
// than 2 KiB for every module loaded after start, and a block of 64
// pointers there would leave room for only three of the package's modules.
constinit thread_local HeldReferences* held_references = nullptr;

// This thread's block, or null when none can be made (the caller then frees
// at once, as when the block is full).
[[nodiscard]] HeldReferences* held_block() noexcept
{
    if (held_references == nullptr) {
        held_references = new (std::nothrow) HeldReferences();
    }
    return held_references;
}

// The failure that a frame's handler kept, for the settling that follows the
// handler: moved to the heap, out of the exception object that ends with the
// handler, or `out_of_memory` when that could not be had (or when what was
// thrown was std::bad_alloc), or null. One pointer, for the static TLS space
// above. A frame takes it before its settling runs any Python code, so a
// frame that Python code opens meanwhile keeps its own.
alignas(InternalFailure) char out_of_memory_mark;
InternalFailure* const out_of_memory = reinterpret_cast<InternalFailure*>(&out_of_memory_mark);
constinit thread_local InternalFailure* kept_failure = nullptr;

void keep(InternalFailure&& failure) noexcept
{
    InternalFailure* moved = new (std::nothrow) InternalFailure(std::move(failure));
    kept_failure = moved != nullptr ? moved : out_of_memory;
}

// An exception that nothing in the module throws: reported as an internal failure of its own.
void keep_unexpected(const char* what) noexcept
{
    try {
        InternalFailure failure(what != nullptr ? std::string("unexpected C++ exception: ") + what
                                                : std::string("unexpected C++ exception of unknown type"),
                                std::source_location::current());
        report_internal_failure(failure.message(), failure.where());
        keep(std::move(failure));
    } catch (const std::bad_alloc&) {
        kept_failure = out_of_memory;
    }
}

// Sets the exception for the failure kept. The trap: whatever escapes this
// frame's own settling ends the process, since nothing may cross into the
// interpreter. A call of the module that Python code makes meanwhile (a
// collector callback while the exception class is made) is another frame's
// and settles its own failures. Unchecked by UBSan for the null reference of
// the forced unwind's handler, as keep_caught_failure below.
__attribute__((no_sanitize("null"))) void set_kept_failure()
{
    InternalFailure* const kept = std::exchange(kept_failure, nullptr);
    const std::unique_ptr<InternalFailure> failure(kept != out_of_memory ? kept : nullptr);
    try {
        if (failure) {
            // An interrupt that Python code raised while the failure was
            // being described is still pending: the call ends with it.
            if (PyErr_Occurred() == nullptr) {
                set_internal_failure_exception(*failure);
            }
        } else if (kept == out_of_memory) {
            // C++ allocations (message texts) ran out, not the interpreter's.
            PyErr_NoMemory();
        }
    } catch (const abi::__forced_unwind&) {
        // The thread is being ended: no report, no Python object touched.
        mark_thread_exiting();
        throw;
    } catch (...) {
        fatal_stop("a failure escaped the guarded call frame's own settling");
    }
}

void release_held()
{
    HeldReferences* held = held_references;
    while (held != nullptr && held->count != 0) {
        PyObject* object = held->objects[--held->count];
        if (!thread_is_exiting()) {
            python_call(Py_DecRef, object);
        }
    }
}

} // namespace

void release_held_references()
{
    if (kept_failure != nullptr) {
        set_kept_failure();
    }
    release_held();
}

namespace {

// Frees an object whose count has reached 0 through the interpreter's public
// calls alone: Py_DECREF of a last reference is what runs its deallocator.
void free_object(PyObject* object)
{
    Py_SET_REFCNT(object, 1);
    Py_DECREF(object);
}

} // namespace

void detail::release_last(PyObject* object)
{
    if (std::uncaught_exceptions() == 0) {
        python_call(free_object, object);
    } else if (HeldReferences* held = held_block(); held != nullptr && held->count < held->objects.size()) {
        // Held as a reference again: the collector, which the settling may
        // start, would take an object of count 0 in its lists for garbage.
        Py_SET_REFCNT(object, 1);
        held->objects[held->count++] = object;
    } else {
        // Beyond any scope of the module; a forced unwind met here would end the process.
        free_object(object);
    }
}

// UBSan takes the reference that a handler of abi::__forced_unwind binds for
// a null one: glibc's unwind carries no C++ object. Only the two cold
// functions with such a handler go unchecked for it.
__attribute__((no_sanitize("null"))) void keep_caught_failure() noexcept(false)
{
    try {
        throw;
    } catch (const abi::__forced_unwind&) {
        // The thread is being ended: no report, no Python object touched.
        mark_thread_exiting();
        throw;
    } catch (InternalFailure& failure) {
        keep(std::move(failure));
    } catch (const std::bad_alloc&) {
        kept_failure = out_of_memory;
    } catch (const std::exception& unexpected) {
        keep_unexpected(unexpected.what());
    } catch (...) {
        keep_unexpected(nullptr);
    }
}

void settle_kept_failure()
{
    set_kept_failure();
    release_held();
}

void settle_kept_failure_unraisable()
{
    set_kept_failure();
    python_call(PyErr_WriteUnraisable, nullptr);
    release_held();
}

bool settle_caught_failure()
{
    keep_caught_failure();
    return true;
}

} // namespace tevrin
