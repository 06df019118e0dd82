// The FirstEnvBatch type object and its instances.
//
// As Python, the class is:
//
//     @final
//     class FirstEnvBatch:
//         def __new__(cls, num_envs, *, max_episode_steps=0, autoreset="next_step",
//                     low=-2**31, high=2**31 - 1, offset=0, release_gil_at=65536): ...
//         def reset(self) -> None: ...
//         def step(self, actions, *, observations=None, rewards=None,
//                  terminations=None, truncations=None) -> int: ...  # lanes truncated
//         num_envs, max_episode_steps, autoreset, low, high, offset, release_gil_at  # read-only
//         kernels                   # "avx2" or "baseline": the batch loops in use
//         observations, rewards, terminations, truncations, final_observations  # BatchArray
//
// Lane i behaves as a FirstEnv that is given action actions[i] + offset at
// each step; the step itself lives in first_env_batch_step.cpp.
#include "vector/first_env_batch_type.hpp"

#include "binding/argument_binder.hpp"
#include "binding/call_frame.hpp"
#include "binding/class_cache.hpp"
#include "binding/conversions.hpp"
#include "binding/errors.hpp"
#include "binding/internal_failure.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"
#include "envs/first_env_dynamics.hpp"
#include "vector/batch_array.hpp"

#include <pthread.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

namespace tevrin::vector {
namespace {

constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t default_release_gil_at = 65536;

constexpr std::string_view new_positional[] = {"num_envs"};
constexpr KeywordOnlyParameter new_keyword_only[] = {
    {.name = "max_episode_steps", .required = false},
    {.name = "autoreset", .required = false},
    {.name = "low", .required = false},
    {.name = "high", .required = false},
    {.name = "offset", .required = false},
    {.name = "release_gil_at", .required = false},
};
constinit PyObject* new_interned[std::size(new_positional) + std::size(new_keyword_only)] = {};

constexpr ArgumentSpec new_spec{
    .class_name = "FirstEnvBatch",
    .function_name = "__new__",
    .positional = new_positional,
    .keyword_only = new_keyword_only,
    .positional_only_count = 0,
    .required_positional_count = 1,
    .interned_names = new_interned,
};

// Slots of new_spec, by name.
enum NewSlot : std::size_t { num_envs_slot, limit_slot, autoreset_slot, low_slot, high_slot, offset_slot, gil_slot };

[[gnu::cold, gnu::noinline]] PyError invalid(const std::string& message)
{
    return make_error(PyExc_ValueError, message);
}

// An optional int32 argument, its default when absent.
Result<std::int32_t> int32_or(PyObject* slot, std::string_view name, std::int32_t fallback)
{
    if (slot == nullptr) {
        return fallback;
    }
    return to_int32(slot, name);
}

Result<Autoreset> autoreset_of(PyObject* slot)
{
    if (slot == nullptr) {
        return Autoreset::next_step;
    }
    if (!PyUnicode_Check(slot)) {
        return make_error(PyExc_TypeError,
                          "argument 'autoreset' must be 'next_step' or 'same_step', not '" + type_name_of(slot) + "'");
    }
    const std::optional<std::string> text = utf8_of(slot);
    if (text && *text == "next_step") {
        return Autoreset::next_step;
    }
    if (text && *text == "same_step") {
        return Autoreset::same_step;
    }
    return invalid("argument 'autoreset' must be 'next_step' or 'same_step', not '" + text_of(slot) + "'");
}

// What a lane takes of a batch's memory: its sum (the observation), its final
// observation, its reward, its two flags, its elapsed count and the action a
// step took for it; and what the alignment of each of the seven arrays adds.
constexpr std::size_t bytes_per_lane = 2 * sizeof(float) + sizeof(double) + 2 * sizeof(bool) + 2 * sizeof(std::int32_t);
constexpr std::size_t bytes_per_batch = 7 * (64 + sizeof(void*)) + sizeof(BatchState);

// A batch's memory is taken as its lanes are first used, so an allocation of
// more than the machine can ever hold would succeed, and the kernel would end
// the process (not raise MemoryError) once the steps have touched enough of
// it. Such a batch is refused before anything is taken: beyond the machine's
// memory and swap, its first step could never complete.
[[gnu::cold]] std::string bytes_text(std::uint64_t bytes)
{
    char gibibytes[32];
    std::snprintf(gibibytes, sizeof gibibytes, "%.1f", static_cast<double>(bytes) / 1073741824.0);
    return std::to_string(bytes) + " bytes (" + gibibytes + " GiB)";
}

[[gnu::cold, gnu::noinline]] PyError beyond_the_machine(std::int32_t num_envs, std::uint64_t needed,
                                                        std::uint64_t machine)
{
    return make_error(PyExc_MemoryError, "a batch of " + std::to_string(num_envs) + " environments needs " +
                                             bytes_text(needed) + " of memory, more than the " + bytes_text(machine) +
                                             " of memory and swap of this machine");
}

Status fits_the_machine(std::int32_t num_envs)
{
    struct sysinfo machine {};
    if (sysinfo(&machine) != 0) {
        return ok;
    }
    const std::uint64_t needed = static_cast<std::uint64_t>(num_envs) * bytes_per_lane + bytes_per_batch;
    const std::uint64_t held =
        (static_cast<std::uint64_t>(machine.totalram) + machine.totalswap) * std::max(machine.mem_unit, 1U);
    if (needed > held) {
        return beyond_the_machine(num_envs, needed, held);
    }
    return ok;
}

// The settings of a new batch, checked before any memory is taken.
Result<BatchState*> settle_state(const Slots<new_spec>& slots)
{
    Result<std::int32_t> num_envs = to_int32(slots[num_envs_slot], "num_envs");
    if (!num_envs) {
        return std::move(num_envs).error();
    }
    if (num_envs.value() < 1) {
        return invalid("num_envs must be at least 1, got " + std::to_string(num_envs.value()));
    }
    Result<std::int32_t> limit = int32_or(slots[limit_slot], "max_episode_steps", 0);
    if (!limit) {
        return std::move(limit).error();
    }
    if (limit.value() < 0) {
        return invalid("max_episode_steps must be 0 (no limit) or more, got " + std::to_string(limit.value()));
    }
    Result<Autoreset> autoreset = autoreset_of(slots[autoreset_slot]);
    if (!autoreset) {
        return std::move(autoreset).error();
    }
    Result<std::int32_t> low = int32_or(slots[low_slot], "low", std::numeric_limits<std::int32_t>::min());
    if (!low) {
        return std::move(low).error();
    }
    Result<std::int32_t> high = int32_or(slots[high_slot], "high", std::numeric_limits<std::int32_t>::max());
    if (!high) {
        return std::move(high).error();
    }
    Result<std::int32_t> offset = int32_or(slots[offset_slot], "offset", 0);
    if (!offset) {
        return std::move(offset).error();
    }
    Result<std::int32_t> release_gil_at = int32_or(slots[gil_slot], "release_gil_at", default_release_gil_at);
    if (!release_gil_at) {
        return std::move(release_gil_at).error();
    }
    if (low.value() > high.value()) {
        return invalid("the action space is empty: low=" + std::to_string(low.value()) +
                       " is above high=" + std::to_string(high.value()));
    }
    const std::int64_t first = std::int64_t{low.value()} + offset.value();
    const std::int64_t last = std::int64_t{high.value()} + offset.value();
    if (first < int32_min || last > int32_max) {
        return invalid("actions " + std::to_string(low.value()) + " to " + std::to_string(high.value()) +
                       " with offset " + std::to_string(offset.value()) + " reach " + std::to_string(first) + " to " +
                       std::to_string(last) + ", beyond FirstEnv's int32 actions");
    }
    if (release_gil_at.value() < 0) {
        return invalid("release_gil_at must be 0 (never) or more, got " + std::to_string(release_gil_at.value()));
    }
    if (Status fits = fits_the_machine(num_envs.value()); !fits) {
        return std::move(fits).error();
    }

    auto* state = new (std::nothrow) BatchState{};
    if (state == nullptr) {
        return make_error(PyExc_MemoryError, "cannot allocate a FirstEnvBatch");
    }
    state->num_envs = num_envs.value();
    state->settings = {.offset = offset.value(), .max_episode_steps = limit.value(), .autoreset = autoreset.value()};
    state->bounds = {.low = low.value(), .high = high.value()};
    state->release_gil_at = release_gil_at.value();
    return state;
}

static_assert(std::bit_cast<std::uint32_t>(envs::first_env_reset_sum) == 0 && std::bit_cast<std::uint64_t>(0.0) == 0,
              "a reset lane is all zero bits: its sum, its reward, its flags and its count");

// The lane arrays and the result arrays of a settled state.
Status allocate_lanes(BatchState& state)
{
    const Py_ssize_t n = state.num_envs;
    const std::size_t counts = static_cast<std::size_t>(n) * sizeof(std::int32_t);
    state.elapsed.reset(static_cast<std::int32_t*>(allocate_lane_memory(counts)));
    state.taken.reset(static_cast<std::int32_t*>(allocate_lane_memory(counts)));
    if (!state.elapsed || !state.taken) {
        return make_error(PyExc_MemoryError, "cannot allocate the " + std::to_string(2 * counts) +
                                                 " bytes of the lanes of a FirstEnvBatch");
    }
    struct Made {
        Ref* into;
        const char* format;
        Py_ssize_t itemsize;
        Py_ssize_t columns;
    };
    const Made arrays[] = {
        {&state.observations, "f", 4, 1},       {&state.rewards, "d", 8, 0},
        {&state.terminations, "?", 1, 0},       {&state.truncations, "?", 1, 0},
        {&state.final_observations, "f", 4, 1},
    };
    for (const Made& made : arrays) {
        Result<Ref> array = make_batch_array(made.format, made.itemsize, n, made.columns);
        if (!array) {
            return std::move(array).error();
        }
        *made.into = std::move(array).value();
    }
    state.own = {
        .observations = static_cast<float*>(batch_array_data(state.observations.get())),
        .rewards = batch_array_data(state.rewards.get()),
        .rewards_double = true,
        .terminations = static_cast<bool*>(batch_array_data(state.terminations.get())),
        .truncations = static_cast<bool*>(batch_array_data(state.truncations.get())),
        .final_observations = static_cast<float*>(batch_array_data(state.final_observations.get())),
        .constants = true,
    };
    // Zero-filled memory is a reset batch as it stands, which is not written
    // here, so that its pages are taken only as the lanes are used.
    state.sums = state.own.observations;
    return ok;
}

// tp_new: a batch of num_envs lanes, each as a FirstEnv just reset.
PyObject* first_env_batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return guarded_call([&]() -> Result<Ref> {
        Slots<new_spec> slots;
        if (Status bound = bind_tuple_and_dict<new_spec>(args, kwargs, slots); !bound) {
            return std::move(bound).error();
        }
        Result<BatchState*> settled = settle_state(slots);
        if (!settled) {
            return std::move(settled).error();
        }
        std::unique_ptr<BatchState> state(settled.value());
        if (Status allocated = allocate_lanes(*state); !allocated) {
            return std::move(allocated).error();
        }
        allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
        Ref instance = Ref::steal(python_call(alloc, type, Py_ssize_t{0}));
        if (!instance) {
            return reported_error();
        }
        auto* batch = reinterpret_cast<FirstEnvBatchObject*>(instance.get());
        batch->in_use = 0;
        batch->state = state.release();
        return instance;
    });
}

// tp_dealloc: free the lanes and the references to the result arrays, then
// the instance, then drop the reference it held to its heap type.
void first_env_batch_dealloc(PyObject* self)
{
    guarded_call_unraisable([&]() -> Status {
        auto* batch = reinterpret_cast<FirstEnvBatchObject*>(self);
        std::unique_ptr<BatchState> state(batch->state);
        batch->state = nullptr;
        state.reset();
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Ref type_reference = Ref::steal(reinterpret_cast<PyObject*>(type));
        return ok;
    });
}

[[nodiscard]] const BatchState& state_of(PyObject* self) noexcept
{
    return *reinterpret_cast<FirstEnvBatchObject*>(self)->state;
}

// Getters: each answers a new reference, or null with an exception set.
PyObject* get_num_envs(PyObject* self, void* /*unused*/) noexcept
{
    return PyLong_FromSsize_t(state_of(self).num_envs);
}
PyObject* get_max_episode_steps(PyObject* self, void* /*unused*/) noexcept
{
    return PyLong_FromLong(state_of(self).settings.max_episode_steps);
}
PyObject* get_autoreset(PyObject* self, void* /*unused*/) noexcept
{
    return PyUnicode_FromString(state_of(self).settings.autoreset == Autoreset::next_step ? "next_step" : "same_step");
}
PyObject* get_low(PyObject* self, void* /*unused*/) noexcept { return PyLong_FromLongLong(state_of(self).bounds.low); }
PyObject* get_high(PyObject* self, void* /*unused*/) noexcept
{
    return PyLong_FromLongLong(state_of(self).bounds.high);
}
PyObject* get_offset(PyObject* self, void* /*unused*/) noexcept
{
    return PyLong_FromLong(state_of(self).settings.offset);
}
PyObject* get_release_gil_at(PyObject* self, void* /*unused*/) noexcept
{
    return PyLong_FromSsize_t(state_of(self).release_gil_at);
}
PyObject* get_kernels(PyObject* /*self*/, void* /*unused*/) noexcept { return PyUnicode_FromString(kernels_in_use()); }
PyObject* get_observations(PyObject* self, void* /*unused*/) noexcept
{
    return Py_NewRef(state_of(self).observations.get());
}
PyObject* get_rewards(PyObject* self, void* /*unused*/) noexcept { return Py_NewRef(state_of(self).rewards.get()); }
PyObject* get_terminations(PyObject* self, void* /*unused*/) noexcept
{
    return Py_NewRef(state_of(self).terminations.get());
}
PyObject* get_truncations(PyObject* self, void* /*unused*/) noexcept
{
    return Py_NewRef(state_of(self).truncations.get());
}
PyObject* get_final_observations(PyObject* self, void* /*unused*/) noexcept
{
    return Py_NewRef(state_of(self).final_observations.get());
}

PyGetSetDef first_env_batch_getset[] = {
    {"num_envs", get_num_envs, nullptr, nullptr, nullptr},
    {"max_episode_steps", get_max_episode_steps, nullptr, nullptr, nullptr},
    {"autoreset", get_autoreset, nullptr, nullptr, nullptr},
    {"low", get_low, nullptr, nullptr, nullptr},
    {"high", get_high, nullptr, nullptr, nullptr},
    {"offset", get_offset, nullptr, nullptr, nullptr},
    {"release_gil_at", get_release_gil_at, nullptr, nullptr, nullptr},
    {"kernels", get_kernels, nullptr, nullptr, nullptr},
    {"observations", get_observations, nullptr, nullptr, nullptr},
    {"rewards", get_rewards, nullptr, nullptr, nullptr},
    {"terminations", get_terminations, nullptr, nullptr, nullptr},
    {"truncations", get_truncations, nullptr, nullptr, nullptr},
    {"final_observations", get_final_observations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}, // terminator
};

PyMethodDef first_env_batch_methods[] = {
    {"reset", first_env_batch_reset, METH_NOARGS, "reset($self)\n--\n\n"},
    {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(first_env_batch_step)),
     METH_FASTCALL | METH_KEYWORDS,
     "step($self, actions, *, observations=None, rewards=None, terminations=None, truncations=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}, // terminator
};

// The text signature of the class, for inspect.signature and stubtest.
constexpr char first_env_batch_doc[] =
    "FirstEnvBatch(num_envs, *, max_episode_steps=0, autoreset='next_step', low=-2147483648, high=2147483647, "
    "offset=0, release_gil_at=65536)\n--\n\n"
    "num_envs FirstEnvs in contiguous arrays, stepped together.";

PyType_Slot first_env_batch_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_doc, const_cast<char*>(first_env_batch_doc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(first_env_batch_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(first_env_batch_new)},
    {Py_tp_methods, first_env_batch_methods},
    {Py_tp_getset, first_env_batch_getset},
    {0, nullptr}, // terminator
};

// Not subclassable; no HAVE_GC: it refers only to its BatchArrays, which
// refer to nothing.
PyType_Spec first_env_batch_spec = {
    .name = "tevrin_vector.FirstEnvBatch",
    .basicsize = static_cast<int>(sizeof(FirstEnvBatchObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_HAVE_VERSION_TAG,
    .slots = first_env_batch_slots,
};

constinit ClassCache class_cache{first_env_batch_spec};

// In a child made by fork(), the words that the parent's threads left in use
// are free: only the thread that forked goes on there (first_env_batch_type.hpp).
void take_a_new_in_use_mark() noexcept
{
    detail::in_use_mark = detail::in_use_mark + 1 != 0 ? detail::in_use_mark + 1 : 1;
}

[[maybe_unused]] const int in_use_mark_at_fork = pthread_atfork(nullptr, nullptr, take_a_new_in_use_mark);

} // namespace

Result<PyTypeObject*> first_env_batch_type() { return class_cache.get(); }

PyTypeObject* first_env_batch_type_or_abort()
{
    if (PyTypeObject* cached = class_cache.cached(); cached != nullptr) [[likely]] {
        return cached;
    }
    Result<PyTypeObject*> type = class_cache.get();
    if (!type) {
        std::move(type).error().restore();
        PyErr_PrintEx(0);
        raise_internal_failure("failed to create type object for FirstEnvBatch");
    }
    return type.value();
}

} // namespace tevrin::vector
