// Ref: the owner of one strong reference to a Python object.
//
// Every reference the module makes for itself lives in a Ref, so that every
// path out of a function, an unwinding internal failure included, releases it.
// A plain PyObject* is always a borrowed reference. On a thread that the
// interpreter is ending (thread_exit.hpp) a Ref releases nothing.
//
// Releasing the last reference frees the object, which may run Python code
// (a __del__, a weak-reference callback, the frames an exception's traceback
// kept), and that code may give the interpreter lock up, so that the
// interpreter can end the thread there at exit. The release is therefore a
// python_call and may throw the forced unwind, and the destructor is not
// noexcept: the unwind leaves it as it leaves any other call of the module.
// While another exception unwinds (an internal failure on its way to its
// frame), a destructor must not throw, so a last reference met then is held
// instead, and released by the guarded call frame once it has settled that
// failure (release_held_references, call_frame.hpp).
#pragma once

#include "binding/python.hpp"
#include "binding/thread_exit.hpp"

#include <cassert>
#include <utility>

namespace tevrin {

namespace detail {
// Frees an object whose last reference was just given up (its count is 0),
// or holds it while an exception unwinds. Out of line: the other releases
// are one decrement.
[[gnu::cold]] void release_last(PyObject* object);
} // namespace detail

// Gives up a reference that is known not to be the object's last, because
// something else keeps the object for the process (a class cache): one
// decrement, with no test for the freeing that cannot happen, so that no
// Python code runs and nothing unwinds. Where that is not certain, use a Ref.
inline void release_kept_reference(PyObject* object) noexcept
{
    Py_SET_REFCNT(object, Py_REFCNT(object) - 1);
    assert(Py_REFCNT(object) > 0);
}

class Ref {
public:
    constexpr Ref() noexcept = default;

    // Takes over a reference that the caller owns (a new reference from the C API).
    [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }

    // Takes a new reference of its own to a borrowed object.
    [[nodiscard]] static Ref borrow(PyObject* object) noexcept
    {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // Releases what it held, as the destructor does. It may throw, for the
    // destructor's reason; a Ref cannot be copied, so containers move it
    // all the same, even though the move is not noexcept.
    // NOLINTNEXTLINE(performance-noexcept-move-constructor)
    Ref& operator=(Ref&& other) noexcept(false)
    {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() noexcept(false)
    {
        if (object_ != nullptr && !thread_is_exiting()) {
            // Py_DECREF, but for the freeing.
            Py_SET_REFCNT(object_, Py_REFCNT(object_) - 1);
            if (Py_REFCNT(object_) == 0) [[unlikely]] {
                detail::release_last(object_);
            }
        }
    }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller, who now owns it.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

} // namespace tevrin
