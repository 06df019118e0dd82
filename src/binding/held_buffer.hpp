// A caller's buffer, held for the length of one call.
#pragma once

#include "binding/buffer_format.hpp"
#include "binding/errors.hpp"
#include "binding/result.hpp"
#include "binding/thread_exit.hpp"

#include <string_view>

namespace tevrin {

// Released on the way out; on a thread that the interpreter is ending it is
// left held, as the thread left it.
class HeldBuffer {
public:
    HeldBuffer() noexcept = default;
    ~HeldBuffer()
    {
        if (held_ && !thread_is_exiting()) {
            PyBuffer_Release(&view_);
        }
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;

    // Strided and with its format, read-only allowed: the callers' checks say
    // what is wrong in words of their own rather than the exporter's. An
    // object without the buffer protocol is refused as the argument `name`.
    Status acquire(PyObject* object, std::string_view name)
    {
        if (!PyObject_CheckBuffer(object)) {
            return not_a_buffer(name, object);
        }
        if (python_call(PyObject_GetBuffer, object, &view_, int{PyBUF_RECORDS_RO}) < 0) {
            return reported_error();
        }
        held_ = true;
        return ok;
    }

    [[nodiscard]] const Py_buffer& view() const noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

} // namespace tevrin
