// Asking numpy.linalg.norm how it rounds: vectors of 2 and 3 elements, the
// lengths the environments take norms of, chosen where the two roundings
// give different results, so that every one of them tells.
#include "mujoco/dot_rounding.hpp"

#include "binding/errors.hpp"
#include "binding/thread_exit.hpp"
#include "envs/numpy_norm.hpp"

#include <cstdint>

namespace tevrin::mujoco {
namespace {

// Vectors that tell the roundings apart, of each length.
constexpr int telling_vectors = 24;

// A fixed sequence of values in (-1, 1): the same vectors on every run.
class Values {
public:
    double next() noexcept
    {
        // The multiply and add wrap modulo 2**64, which unsigned arithmetic defines, so the
        // sequence is the same on every platform.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits are kept because a double holds them exactly. Scaling by 2**-52 gives
        // [0, 2) and the subtraction centres it: kept bits equal to 2**52 become 1.0, then 0.0.
        return static_cast<double>(state_ >> 11) * 0x1.0p-52 - 1.0;
    }

private:
    std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// Counts over both lengths. A result that matches neither rounding raises only `asked`, so fused +
// separate falls short of it.
struct Tally {
    int fused = 0;
    int separate = 0;
    int asked = 0;
};

Result<double> numpy_norm_of(PyObject* norm, const double* values, int count)
{
    Ref list = Ref::steal(python_call(PyList_New, static_cast<Py_ssize_t>(count)));
    if (!list) {
        return reported_error();
    }
    for (int i = 0; i < count; ++i) {
        PyObject* value = python_call(PyFloat_FromDouble, values[i]);
        if (value == nullptr) {
            return reported_error();
        }
        // The list takes over the reference to `value`, so it must not be released here.
        PyList_SET_ITEM(list.get(), i, value);
    }
    Ref result = Ref::steal(python_call(PyObject_CallOneArg, norm, list.get()));
    if (!result) {
        return reported_error();
    }
    const double norm_value = python_call(PyFloat_AsDouble, result.get());
    // -1.0 is also PyFloat_AsDouble's error return, so only a pending exception makes it a
    // failure.
    if (norm_value == -1.0 && PyErr_Occurred()) {
        return reported_error();
    }
    return norm_value;
}

template <int n>
Status ask(PyObject* norm, Values& values, Tally& tally)
{
    int telling = 0;
    // The cap ends the search where the two roundings seldom or never differ; fewer vectors,
    // perhaps none, are then asked.
    for (int tries = 0; telling < telling_vectors && tries < 100000; ++tries) {
        double v[n];
        for (double& value : v) {
            value = values.next();
        }
        const double fused = std::sqrt(envs::dot_with_itself<n>(v, envs::DotRounding::fused));
        const double separate = std::sqrt(envs::dot_with_itself<n>(v, envs::DotRounding::separate));
        // Compared after the square root, which can round two different sums to the same norm;
        // such a vector tells nothing.
        if (fused == separate) {
            continue;
        }
        ++telling;
        Result<double> numpy = numpy_norm_of(norm, v, n);
        if (!numpy) {
            return std::move(numpy).error();
        }
        // Exact equality is meant: the candidates may differ only in the last bit.
        tally.fused += numpy.value() == fused ? 1 : 0;
        tally.separate += numpy.value() == separate ? 1 : 0;
        ++tally.asked;
    }
    return ok;
}

} // namespace

Status choose_dot_rounding()
{
    Ref linalg = Ref::steal(python_call(PyImport_ImportModule, "numpy.linalg"));
    if (!linalg) {
        return reported_error();
    }
    Ref norm = Ref::steal(python_call(PyObject_GetAttrString, linalg.get(), "norm"));
    if (!norm) {
        return reported_error();
    }
    Values values;
    Tally tally;
    if (Status asked = ask<2>(norm.get(), values, tally); !asked) {
        return asked;
    }
    if (Status asked = ask<3>(norm.get(), values, tally); !asked) {
        return asked;
    }
    // With nothing asked, 0 == 0 would pass here, hence the first test; the next one then settles
    // on fused.
    if (tally.asked > 0 && tally.separate == tally.asked) {
        envs::numpy_dot_rounding.store(envs::DotRounding::separate, std::memory_order_relaxed);
        return ok;
    }
    if (tally.fused == tally.asked) {
        envs::numpy_dot_rounding.store(envs::DotRounding::fused, std::memory_order_relaxed);
        return ok;
    }
    // Reached on a mixed tally, such as 40 fused and 8 separate of 48. A warning filter that turns
    // warnings into errors makes this negative, and the failure goes to the caller.
    if (python_call(PyErr_WarnEx, PyExc_RuntimeWarning,
                    "NumPy's numpy.linalg.norm rounds short dot products here neither as fused multiply-adds nor "
                    "as separate products: the distances of Reacher, Pusher, Swimmer and the distance from the "
                    "origin of Ant and the humanoids may differ from Gymnasium's in their last bits",
                    1) < 0) {
        return reported_error();
    }
    return ok;
}

} // namespace tevrin::mujoco
