// FirstEnv's episode operations: reset() and step(action).
//
// The state is one single-precision float; each call answers with a new list
// of new floats: reset() -> [0.0], step(a) -> [action_sum + a, 1.0].
#include "binding/argument_binder.hpp"
#include "binding/call_frame.hpp"
#include "binding/conversions.hpp"
#include "binding/errors.hpp"
#include "binding/internal_failure.hpp"
#include "binding/text.hpp"
#include "envs/first_env_dynamics.hpp"
#include "envs/first_env_type.hpp"

#include <limits>
#include <string>
#include <utility>

namespace tevrin::envs {
namespace {

constexpr std::string_view step_positional[] = {"action"};
constinit PyObject* step_interned[std::size(step_positional)] = {};

constexpr ArgumentSpec step_spec{
    .class_name = "FirstEnv",
    .function_name = "step",
    .positional = step_positional,
    .keyword_only = {},
    .positional_only_count = 0,
    .required_positional_count = 1,
    .interned_names = step_interned,
};

[[gnu::cold, gnu::noinline]] PyError not_a_first_env(PyObject* self)
{
    return make_error(PyExc_TypeError, "'" + type_name_of(self) + "' object cannot be converted to 'FirstEnv'");
}

[[gnu::cold, gnu::noinline]] PyError already_borrowed() { return make_error(PyExc_RuntimeError, "Already borrowed"); }

// The interpreter's method descriptor has checked self already for every call
// from Python; this guards callers that reach the entry some other way. The
// class is cached, so the common case is one pointer comparison.
[[gnu::always_inline]] inline bool accepts_self(PyObject* self)
{
    PyTypeObject* type = first_env_type_or_abort();
    return Py_TYPE(self) == type || PyType_IsSubtype(Py_TYPE(self), type);
}

// Holds an instance's exclusive-use word for one operation: given back by
// the operation's return, or by the destructor when an internal failure
// unwinds. On a thread that the interpreter is ending, the instance is a
// Python object not to be touched: it stays in use, as the thread left it.
class ExclusiveUse {
public:
    explicit ExclusiveUse(FirstEnvObject* env) noexcept : env_(env) {}
    ~ExclusiveUse()
    {
        if (env_ != nullptr && !thread_is_exiting()) {
            release_exclusive(env_);
        }
    }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

    // The return's release: a plain store, the destructor then has nothing to do.
    void give_back() noexcept { release_exclusive(std::exchange(env_, nullptr)); }

private:
    FirstEnvObject* env_;
};

// A float made from a single-precision value, widened exactly.
[[gnu::always_inline]] inline PyObject* new_float(float value) { return must_succeed(PyFloat_FromDouble(value)); }

// The frame of both operations' general paths: accept self, take exclusive
// use, run the operation, and give exclusive use back on every way out, an
// unwinding internal failure included, before any exception is set.
template <class Operation>
[[gnu::always_inline]] inline Result<Ref> exclusively(PyObject* self, Operation&& operation)
{
    // A plain test, not a Result: a Result alive across the operation's calls
    // into the interpreter would have its empty error reloaded and tested
    // after each of them.
    if (!accepts_self(self)) [[unlikely]] {
        return not_a_first_env(self);
    }
    auto* env = reinterpret_cast<FirstEnvObject*>(self);
    if (!acquire_exclusive(env)) [[unlikely]] {
        return already_borrowed();
    }
    ExclusiveUse held(env);
    Result<Ref> result = std::forward<Operation>(operation)(env);
    held.give_back();
    return result;
}

// The work of reset() on an instance held for it.
[[gnu::always_inline]] inline Ref reset_held(FirstEnvObject* env)
{
    env->action_sum = first_env_reset_sum;
    Ref observation = Ref::steal(must_succeed(python_call(PyList_New, 1)));
    PyList_SET_ITEM(observation.get(), 0, new_float(first_env_reset_sum));
    return observation;
}

// The work of step() on an instance held for it, once the action is known.
// From here the action is applied, even if the answer cannot be built.
[[gnu::always_inline]] inline Ref step_held(FirstEnvObject* env, std::int32_t action)
{
    env->action_sum = first_env_next_sum(env->action_sum, action);
    Ref observation = Ref::steal(must_succeed(python_call(PyList_New, 2)));
    PyList_SET_ITEM(observation.get(), 0, new_float(env->action_sum));
    PyList_SET_ITEM(observation.get(), 1, new_float(first_env_reward));
    return observation;
}

// The common call on an instance that is_free_first_env admitted: take it,
// do the work, give it back.
template <class Work>
[[gnu::always_inline]] inline PyObject* held_for(PyObject* self, Work&& work)
{
    auto* env = reinterpret_cast<FirstEnvObject*>(self);
    take_exclusive(env);
    return guarded_call([&]() -> Result<Ref> {
        ExclusiveUse held(env);
        Ref observation = std::forward<Work>(work)(env);
        held.give_back();
        return observation;
    });
}

// The general paths are kept out of line but not marked cold: the error
// paths among them are calls that Python code makes in loops too, and a cold
// function is compiled for size, its small helpers called rather than
// inlined.

// Every reset() that is not the common call: the checks in order, each
// failure with its own error.
[[gnu::noinline]] PyObject* reset_in_general(PyObject* self)
{
    return guarded_call(
        [&]() { return exclusively(self, [](FirstEnvObject* env) -> Result<Ref> { return reset_held(env); }); });
}

// Every step() that is not the common call, bound and converted from the
// start: exclusive use is taken before the arguments are looked at, and a
// failure of binding or conversion leaves the sum as it was.
[[gnu::noinline]] PyObject* step_in_general(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return guarded_call([&]() {
        return exclusively(self, [&](FirstEnvObject* env) -> Result<Ref> {
            Slots<step_spec> slots;
            if (Status bound = bind_vector_arguments(step_spec, args, nargs, kwnames, slots.data()); !bound) {
                return std::move(bound).error();
            }
            Result<std::int32_t> action = to_int32(slots[0], "action");
            if (!action) {
                return std::move(action).error();
            }
            return step_held(env, action.value());
        });
    });
}

// step() with an exact int that fits in a C long but not in 32 bits: the
// OverflowError the general path would answer, with nothing else to do first.
[[gnu::noinline]] PyObject* out_of_range(long value)
{
    return guarded_call([&]() -> Result<Ref> { return int32_out_of_range(value); });
}

} // namespace

// Both entries decide their common call first, with plain tests and before
// any Result exists, and run it in line; everything else, every failure
// included, goes to the general path, which starts afresh (the tests change
// nothing, so it sees what they saw). Shaped so for the compiler: a Result
// or Status alive across the calls into the interpreter would have its empty
// error slots stored, reloaded and tested after each of them, since the
// general path's binder writes them through an address.

// reset(): clear the sum, then answer [0.0]. The sum is cleared even when the
// answer cannot be built.
PyObject* first_env_reset(PyObject* self, PyObject* /*unused*/)
{
    if (is_free_first_env(self)) [[likely]] {
        return held_for(self, [](FirstEnvObject* env) { return reset_held(env); });
    }
    return reset_in_general(self);
}

// step(action): add the action to the sum in single precision, then answer
// [action_sum, 1.0]. The common call: a free FirstEnv, `action` by position
// or interned keyword, an exact int that fits in 32 bits (read without
// __index__, which for an int would hand back the same object, and without
// an exception when it does not fit).
PyObject* first_env_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    Slots<step_spec> slots;
    if (is_free_first_env(self) && bind_common<step_spec>(args, nargs, kwnames, slots) && PyLong_CheckExact(slots[0]))
        [[likely]] {
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(slots[0], &overflow);
        if (overflow == 0) [[likely]] {
            if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
                [[likely]] {
                return held_for(self,
                                [&](FirstEnvObject* env) { return step_held(env, static_cast<std::int32_t>(value)); });
            }
            return out_of_range(value);
        }
    }
    return step_in_general(self, args, nargs, kwnames);
}

} // namespace tevrin::envs
