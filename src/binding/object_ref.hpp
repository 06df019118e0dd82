// Ref: the owner of one strong reference to a Python object.
//
// Every reference the module makes for itself lives in a Ref, so that every
// path out of a function, an unwinding internal failure included, releases it.
// A plain PyObject* is always a borrowed reference. On a thread that the
// interpreter is ending (thread_exit.hpp) a Ref releases nothing.
#pragma once

#include "binding/python.hpp"
#include "binding/thread_exit.hpp"

#include <utility>

namespace tevrin {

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
    Ref& operator=(Ref&& other) noexcept
    {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref()
    {
        if (object_ != nullptr && !thread_is_exiting()) {
            Py_DECREF(object_);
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
