// Python errors as values, and Result<T>: a value or the Python error that
// stopped it from being made.
//
// Errors travel back to the entry point as return values; only the guarded
// call frame sets them on the interpreter. Internal failures do not use these
// types: they unwind as C++ exceptions (internal_failure.hpp).
#pragma once

#include "binding/object_ref.hpp"

#include <utility>

namespace tevrin {

// An exception as the interpreter holds it: type, value and traceback, any of
// the last two possibly absent, the value possibly not yet normalised.
class PyError {
public:
    PyError() noexcept = default;
    PyError(Ref type, Ref value, Ref traceback) noexcept
        : type_(std::move(type)), value_(std::move(value)), traceback_(std::move(traceback))
    {
    }

    // Takes the pending exception off the interpreter. The result is empty
    // (is_set() is false) when none was pending.
    [[nodiscard]] static PyError fetch() noexcept
    {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        return PyError(Ref::steal(type), Ref::steal(value), Ref::steal(traceback));
    }

    // Sets the error on the interpreter, handing it all three references.
    void restore() && noexcept { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

    [[nodiscard]] bool is_set() const noexcept { return static_cast<bool>(type_); }
    [[nodiscard]] PyObject* type() const noexcept { return type_.get(); }
    [[nodiscard]] PyObject* value() const noexcept { return value_.get(); }
    [[nodiscard]] PyObject* traceback() const noexcept { return traceback_.get(); }

    // Turns the value into an instance of the type, as the interpreter would
    // before showing it to Python code.
    void normalize()
    {
        PyObject* type = type_.release();
        PyObject* value = value_.release();
        PyObject* traceback = traceback_.release();
        python_call(PyErr_NormalizeException, &type, &value, &traceback);
        type_ = Ref::steal(type);
        value_ = Ref::steal(value);
        traceback_ = Ref::steal(traceback);
    }

private:
    Ref type_;
    Ref value_;
    Ref traceback_;
};

struct Ok {};
inline constexpr Ok ok{};

// Either a T or a PyError. A default-constructed T stands in the value slot
// while an error is held, which keeps the type a plain aggregate of two
// members that the optimiser sees through on the success path.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) noexcept : value_(std::move(value)) {}
    Result(PyError error) noexcept : error_(std::move(error)) {}

    [[nodiscard]] bool has_value() const noexcept { return !error_.is_set(); }
    explicit operator bool() const noexcept { return has_value(); }

    [[nodiscard]] T& value() & noexcept { return value_; }
    [[nodiscard]] T&& value() && noexcept { return std::move(value_); }
    [[nodiscard]] PyError&& error() && noexcept { return std::move(error_); }
    [[nodiscard]] const PyError& error() const& noexcept { return error_; }

private:
    T value_{};
    PyError error_{};
};

using Status = Result<Ok>;

} // namespace tevrin
