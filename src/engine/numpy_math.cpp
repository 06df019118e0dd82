// Calling NumPy's float32 cos and sin over an array of values.
#include "engine/numpy_math.hpp"

#include "binding/errors.hpp"
#include "binding/held_buffer.hpp"
#include "binding/thread_exit.hpp"

#include <cstring>

namespace tevrin::engine {
namespace {

// numpy.frombuffer, numpy.cos and numpy.sin, looked up once and kept for the
// process, as the numpy module keeps them.
struct NumpyFunctions {
    // These references are kept without a matching release, so the pointers stay good for later
    // calls.
    PyObject* frombuffer = nullptr;
    PyObject* cos = nullptr;
    PyObject* sin = nullptr;
};

Result<NumpyFunctions> numpy_functions()
{
    static NumpyFunctions cached;
    // One pointer answers for all three: `cached` is assigned only after every lookup has
    // succeeded, so a failed attempt leaves it empty and the next call tries again.
    if (cached.sin != nullptr) {
        return cached;
    }
    Ref numpy = Ref::steal(python_call(PyImport_ImportModule, "numpy"));
    if (!numpy) {
        return reported_error();
    }
    NumpyFunctions found;
    const char* names[] = {"frombuffer", "cos", "sin"};
    PyObject** slots[] = {&found.frombuffer, &found.cos, &found.sin};
    for (int k = 0; k < 3; ++k) {
        Ref function = Ref::steal(python_call(PyObject_GetAttrString, numpy.get(), names[k]));
        if (!function) {
            return reported_error();
        }
        *slots[k] = function.release();
    }
    cached = found;
    return cached;
}

// Calls one NumPy function on the array and copies its answer to `out`, which needs room for
// `count` floats.
Status apply(PyObject* function, PyObject* array, std::size_t count, float* out)
{
    Ref result = Ref::steal(python_call(PyObject_CallOneArg, function, array));
    if (!result) {
        return reported_error();
    }
    HeldBuffer held;
    if (Status acquired = held.acquire(result.get(), "NumPy's result"); !acquired) {
        return acquired;
    }
    const Py_buffer& view = held.view();
    // The copy below takes one unbroken block of native floats, so type, length and layout are all
    // checked: for 3 values the length must be 12 bytes. A float64 answer has format "d" and is
    // refused.
    if (view.format == nullptr || std::strcmp(view.format, "f") != 0 ||
        view.len != static_cast<Py_ssize_t>(count * 4) || PyBuffer_IsContiguous(&view, 'C') == 0) {
        return make_error(PyExc_RuntimeError, "NumPy's float32 cos or sin answered something other than float32");
    }
    std::memcpy(out, view.buf, count * sizeof(float));
    return ok;
}

} // namespace

// The input is copied before either output is written, so `cosines` or `sines` may overlap
// `values`.
Status numpy_float32_cos_sin(const float* values, std::size_t count, float* cosines, float* sines)
{
    Result<NumpyFunctions> numpy = numpy_functions();
    if (!numpy) {
        return std::move(numpy).error();
    }
    // The array made from this bytes object reads its memory in place and keeps it alive, so
    // nothing refers to the caller's buffer afterwards.
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values),
                                                     static_cast<Py_ssize_t>(count * sizeof(float))));
    if (!bytes) {
        return reported_error();
    }
    // frombuffer reads float64 unless told otherwise: the 8 bytes of two floats would then become
    // one wrong value.
    Ref dtype = Ref::steal(PyUnicode_FromString("float32"));
    if (!dtype) {
        return reported_error();
    }
    // Both are passed by position, hence the count of two and the null keyword names in the call.
    PyObject* arguments[] = {bytes.get(), dtype.get()};
    Ref array =
        Ref::steal(python_call(PyObject_Vectorcall, numpy.value().frombuffer, static_cast<PyObject* const*>(arguments),
                               std::size_t{2}, static_cast<PyObject*>(nullptr)));
    if (!array) {
        return reported_error();
    }
    // A failure in the sine call below leaves `cosines` already filled, so the outputs count only
    // when the status is ok.
    if (Status done = apply(numpy.value().cos, array.get(), count, cosines); !done) {
        return done;
    }
    return apply(numpy.value().sin, array.get(), count, sines);
}

} // namespace tevrin::engine
