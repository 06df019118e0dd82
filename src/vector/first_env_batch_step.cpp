// FirstEnvBatch's episode operations: reset() and step(actions).
//
// step() checks everything first (the arguments, every buffer, every action)
// and only then touches a lane, so that a call that fails changes nothing.
// Actions come in, and results go out, through the buffer protocol: no
// Python object is made per environment.
#include "binding/argument_binder.hpp"
#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/held_buffer.hpp"
#include "binding/internal_failure.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"
#include "vector/first_env_batch_type.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace tevrin::vector {
namespace {

constexpr std::string_view step_positional[] = {"actions"};
constexpr KeywordOnlyParameter step_keyword_only[] = {
    {.name = "observations", .required = false},
    {.name = "rewards", .required = false},
    {.name = "terminations", .required = false},
    {.name = "truncations", .required = false},
};
constinit PyObject* step_interned[std::size(step_positional) + std::size(step_keyword_only)] = {};

constexpr ArgumentSpec step_spec{
    .class_name = "FirstEnvBatch",
    .function_name = "step",
    .positional = step_positional,
    .keyword_only = step_keyword_only,
    .positional_only_count = 0,
    .required_positional_count = 1,
    .interned_names = step_interned,
};

enum StepSlot : std::size_t { actions_slot, observations_slot, rewards_slot, terminations_slot, truncations_slot };

[[gnu::cold, gnu::noinline]] PyError already_borrowed() { return make_error(PyExc_RuntimeError, "Already borrowed"); }

[[gnu::cold, gnu::noinline]] PyError not_a_batch(PyObject* self)
{
    return make_error(PyExc_TypeError, "'" + type_name_of(self) + "' object cannot be converted to 'FirstEnvBatch'");
}

// The item code of a struct-module format of one native item ("q", "<q",
// "@f"), or 0 for anything else: several items, a structure, another byte
// order.
[[nodiscard]] char native_item_code(const char* format) noexcept
{
    const ItemCode item = item_code(format);
    return item.swapped ? '\0' : item.code;
}

[[gnu::cold, gnu::noinline]] std::string described_format(const char* format)
{
    const std::string text = format_text(format);
    const char code = native_item_code(format);
    std::string kind;
    if (code == '?') {
        kind = "bool";
    } else if (code == 'e' || code == 'f' || code == 'd') {
        kind = "floating-point";
    } else if (code == 'O') {
        kind = "Python objects";
    } else if (code == 0) {
        kind = "an unsupported layout";
    } else if (std::string_view("bBhHiIlLqQnN").find(code) != std::string_view::npos) {
        kind = "integers";
    } else {
        kind = "another type";
    }
    return kind + " (buffer format '" + text + "')";
}

[[gnu::cold, gnu::noinline]] PyError wrong_actions_shape(const Py_buffer& view, Py_ssize_t num_envs)
{
    return make_error(PyExc_ValueError, "actions must be one-dimensional with " + std::to_string(num_envs) +
                                            " values (one per environment), got shape " + shape_text(view));
}

[[gnu::cold, gnu::noinline]] PyError not_contiguous(std::string_view name)
{
    return make_error(PyExc_ValueError, std::string(name) + " must be C-contiguous");
}

[[gnu::cold, gnu::noinline]] PyError not_integers(const Py_buffer& view)
{
    return make_error(PyExc_TypeError, "actions must be integers, not " + described_format(view.format));
}

[[gnu::cold, gnu::noinline]] std::string action_text(ActionValue value)
{
    return (value.negative ? "-" : "") + std::to_string(value.magnitude);
}

[[gnu::cold, gnu::noinline]] PyError action_outside(OutsideAction outside, ActionBounds bounds, bool space_is_int32)
{
    const ActionValue value = outside.value;
    const std::string where = "actions[" + std::to_string(outside.index) + "] = " + action_text(value);
    const bool beyond_int32 =
        value.negative ? value.magnitude > (std::uint64_t{1} << 31) : value.magnitude > (std::uint64_t{1} << 31) - 1;
    if (beyond_int32 || space_is_int32) {
        return make_error(PyExc_ValueError,
                          where + " is outside the int32 range [-2147483648, 2147483647] of FirstEnv's actions");
    }
    return make_error(PyExc_ValueError, where + " is outside the action space [" + std::to_string(bounds.low) + ", " +
                                            std::to_string(bounds.high) + "]");
}

// The action buffer as the kernels read it, or why it cannot be read.
Result<ActionBatch> actions_of(const Py_buffer& view, Py_ssize_t num_envs)
{
    const char code = native_item_code(view.format);
    ActionType type{};
    bool is_signed = false;
    switch (code) {
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n':
        is_signed = true;
        break;
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N':
        break;
    default:
        return not_integers(view);
    }
    switch (view.itemsize) {
    case 1:
        type = is_signed ? ActionType::i8 : ActionType::u8;
        break;
    case 2:
        type = is_signed ? ActionType::i16 : ActionType::u16;
        break;
    case 4:
        type = is_signed ? ActionType::i32 : ActionType::u32;
        break;
    case 8:
        type = is_signed ? ActionType::i64 : ActionType::u64;
        break;
    default:
        return not_integers(view);
    }
    if (view.ndim != 1 || view.shape[0] != num_envs) {
        return wrong_actions_shape(view, num_envs);
    }
    if (PyBuffer_IsContiguous(&view, 'C') == 0) {
        return not_contiguous("actions");
    }
    return ActionBatch{.data = view.buf, .type = type, .size = num_envs};
}

// What one output buffer must be.
struct OutputRule {
    std::string_view name;
    // Item codes accepted, and the item size of each.
    std::string_view codes;
    std::string_view wanted;
};

constexpr OutputRule observations_rule{"observations", "f", "float32 (buffer format 'f')"};
constexpr OutputRule rewards_rule{"rewards", "fd", "float32 or float64 (buffer format 'f' or 'd')"};
constexpr OutputRule terminations_rule{"terminations", "?", "bool (buffer format '?')"};
constexpr OutputRule truncations_rule{"truncations", "?", "bool (buffer format '?')"};

[[nodiscard]] constexpr Py_ssize_t item_size_of(char code) noexcept { return code == 'd' ? 8 : code == 'f' ? 4 : 1; }

[[gnu::cold, gnu::noinline]] PyError output_failure(PyObject* type, const OutputRule& rule, const std::string& problem)
{
    return make_error(type, std::string(rule.name) + " " + problem);
}

// A caller's output buffer, checked: writable, C-contiguous, of an accepted
// item type, num_envs items in any shape. Answers the item code.
Result<char> check_output(const Py_buffer& view, const OutputRule& rule, Py_ssize_t num_envs)
{
    const char code = native_item_code(view.format);
    if (code == 0 || rule.codes.find(code) == std::string_view::npos || view.itemsize != item_size_of(code)) {
        return output_failure(PyExc_TypeError, rule,
                              "must be " + std::string(rule.wanted) + ", not " + described_format(view.format));
    }
    if (view.readonly != 0) {
        return output_failure(PyExc_ValueError, rule, "is read-only: an output must be writable");
    }
    if (PyBuffer_IsContiguous(&view, 'C') == 0) {
        return not_contiguous(rule.name);
    }
    if (view.len / view.itemsize != num_envs) {
        return output_failure(PyExc_ValueError, rule,
                              "must hold " + std::to_string(num_envs) + " items (one per environment), got " +
                                  std::to_string(view.len / view.itemsize) + " (shape " + shape_text(view) + ")");
    }
    return code;
}

// Takes and checks the caller's output for one slot, if given (not None).
Result<char> take_output(PyObject* object, HeldBuffer& held, const OutputRule& rule, Py_ssize_t num_envs)
{
    if (Status acquired = held.acquire(object, rule.name); !acquired) {
        return std::move(acquired).error();
    }
    return check_output(held.view(), rule, num_envs);
}

[[nodiscard]] bool given(PyObject* slot) noexcept { return slot != nullptr && slot != Py_None; }

// The memory of one of a step's buffers (all C-contiguous by now); empty
// when the buffer was not given.
struct Region {
    std::string_view name;
    const char* begin;
    const char* end;
};

[[nodiscard]] Region region_of(std::string_view name, const HeldBuffer& held) noexcept
{
    const auto* begin = static_cast<const char*>(held.view().buf);
    return {name, begin, begin == nullptr ? nullptr : begin + held.view().len};
}

[[gnu::cold, gnu::noinline]] PyError sharing_memory(std::string_view first, std::string_view second)
{
    return make_error(PyExc_ValueError, std::string(first) + " and " + std::string(second) +
                                            " share memory: each output needs memory of its own, apart from the "
                                            "actions and the other outputs");
}

// Outputs written over each other, or over the actions, would leave a step's
// results to the order of the loops that write them (one flags array as both
// terminations and truncations reads all False): refused, the first pair in
// the order of the parameters named.
[[gnu::cold, gnu::noinline]] Status apart_from_each_other(const HeldBuffer& actions, const HeldBuffer (&outputs)[4])
{
    const Region regions[] = {
        region_of("actions", actions),         region_of("observations", outputs[0]), region_of("rewards", outputs[1]),
        region_of("terminations", outputs[2]), region_of("truncations", outputs[3]),
    };
    for (std::size_t i = 0; i < std::size(regions); ++i) {
        for (std::size_t j = i + 1; j < std::size(regions); ++j) {
            const Region& a = regions[i];
            const Region& b = regions[j];
            if (a.begin != nullptr && b.begin != nullptr && a.begin < b.end && b.begin < a.end) {
                return sharing_memory(a.name, b.name);
            }
        }
    }
    return ok;
}

// For a batch that take_actions found to hold an action outside the bounds:
// the error for the first lane that steps with one, or none (every such
// action belongs to a lane that resets instead, and the lanes that step are
// taken again).
[[gnu::cold, gnu::noinline]] Status stepping_lanes_within_bounds(const BatchState& state, ActionBatch actions)
{
    // A lane that resets in this step takes no action: only the others are held to the bounds.
    const bool resets_before_stepping =
        state.settings.max_episode_steps > 0 && state.settings.autoreset == Autoreset::next_step;
    const OutsideAction outside =
        first_outside_taking(actions, state.bounds, state.settings.offset, state.taken.get(), state.lanes().elapsed,
                             resets_before_stepping ? state.settings.max_episode_steps : 0);
    if (outside.index < 0) {
        return ok;
    }
    const bool space_is_int32 = state.bounds.low == std::numeric_limits<std::int32_t>::min() &&
                                state.bounds.high == std::numeric_limits<std::int32_t>::max();
    return action_outside(outside, state.bounds, space_is_int32);
}

// The frame of both operations: accept self, take exclusive use, run the
// operation, and give exclusive use back on every way out.
template <class Operation>
[[gnu::always_inline]] inline Result<Ref> exclusively(PyObject* self, Operation&& operation)
{
    // A plain pointer, not a Result: a Result alive across the operation
    // would have its empty error tested again after every call it makes.
    PyTypeObject* type = first_env_batch_type_or_abort();
    if (Py_TYPE(self) != type && !PyType_IsSubtype(Py_TYPE(self), type)) [[unlikely]] {
        return not_a_batch(self);
    }
    auto* batch = reinterpret_cast<FirstEnvBatchObject*>(self);
    if (!acquire_exclusive(batch)) [[unlikely]] {
        return already_borrowed();
    }
    // Given back by the return, or by the destructor when an internal
    // failure unwinds; on a thread that the interpreter is ending the batch
    // stays in use, as the thread left it.
    struct Release {
        FirstEnvBatchObject* batch;
        ~Release()
        {
            if (batch != nullptr && !thread_is_exiting()) {
                release_exclusive(batch);
            }
        }
    } held{batch};
    Result<Ref> result = std::forward<Operation>(operation)(*batch->state);
    release_exclusive(std::exchange(held.batch, nullptr));
    return result;
}

Result<Ref> step_batch(BatchState& state, const Slots<step_spec>& slots)
{
    const Py_ssize_t n = state.num_envs;
    PyObject* actions_object = slots[actions_slot];
    HeldBuffer actions_buffer;
    if (Status acquired = actions_buffer.acquire(actions_object, "actions"); !acquired) {
        return std::move(acquired).error();
    }
    Result<ActionBatch> actions = actions_of(actions_buffer.view(), n);
    if (!actions) {
        return std::move(actions).error();
    }

    // The engine's own arrays, replaced by the caller's where given.
    Outputs outputs = state.own;
    outputs.constants = !state.constants_written;
    HeldBuffer held[4];
    bool outputs_given = false;
    if (given(slots[observations_slot])) {
        outputs_given = true;
        Result<char> code = take_output(slots[observations_slot], held[0], observations_rule, n);
        if (!code) {
            return std::move(code).error();
        }
        outputs.observations = static_cast<float*>(held[0].view().buf);
    }
    if (given(slots[rewards_slot])) {
        outputs_given = true;
        Result<char> code = take_output(slots[rewards_slot], held[1], rewards_rule, n);
        if (!code) {
            return std::move(code).error();
        }
        outputs.rewards = held[1].view().buf;
        outputs.rewards_double = code.value() == 'd';
        outputs.constants = true;
    }
    if (given(slots[terminations_slot])) {
        outputs_given = true;
        Result<char> code = take_output(slots[terminations_slot], held[2], terminations_rule, n);
        if (!code) {
            return std::move(code).error();
        }
        outputs.terminations = static_cast<bool*>(held[2].view().buf);
        outputs.constants = true;
    }
    if (given(slots[truncations_slot])) {
        outputs_given = true;
        Result<char> code = take_output(slots[truncations_slot], held[3], truncations_rule, n);
        if (!code) {
            return std::move(code).error();
        }
        outputs.truncations = static_cast<bool*>(held[3].view().buf);
        outputs.constants = true;
    }

    if (outputs_given) [[unlikely]] {
        if (Status apart = apart_from_each_other(actions_buffer, held); !apart) {
            return std::move(apart).error();
        }
    }

    // Each lane's action is read once, checked and kept: the lanes step from
    // the copy, so that another thread's writes to the caller's array cannot
    // make a lane apply what the check did not see.
    std::int32_t* taken = state.taken.get();
    if (!take_actions(actions.value(), state.bounds, state.settings.offset, taken)) [[unlikely]] {
        if (Status within = stepping_lanes_within_bounds(state, actions.value()); !within) {
            return std::move(within).error();
        }
    }

    // From here every lane steps. A large batch lets other threads run
    // meanwhile: the lanes and every buffer are held, and the exclusive-use
    // word keeps this batch's other callers out until the lock is back.
    std::ptrdiff_t truncated = 0;
    if (state.release_gil_at > 0 && n >= state.release_gil_at) {
        PyThreadState* saved = PyEval_SaveThread();
        truncated = step_lanes(taken, state.settings, state.lanes(), outputs);
        // Where the interpreter ends a daemon thread at exit.
        python_call(PyEval_RestoreThread, saved);
    } else {
        truncated = step_lanes(taken, state.settings, state.lanes(), outputs);
    }
    // The own constants hold a step's values once a step has written them,
    // which a step into the caller's arrays does not.
    if (outputs.rewards == state.own.rewards && outputs.terminations == state.own.terminations &&
        outputs.truncations == state.own.truncations) {
        state.constants_written = true;
    }
    return Ref::steal(must_succeed(PyLong_FromSsize_t(truncated)));
}

} // namespace

// reset(): every lane as just made; the own results read 0.0, 0.0, False, False.
PyObject* first_env_batch_reset(PyObject* self, PyObject* /*unused*/)
{
    return guarded_call([&]() {
        return exclusively(self, [](BatchState& state) -> Result<Ref> {
            reset_lanes(state.lanes(), state.own);
            state.constants_written = false;
            return Ref::borrow(Py_None);
        });
    });
}

// step(actions, *, observations=None, rewards=None, terminations=None,
// truncations=None) -> int: one step of every lane; results into the
// engine's own arrays, or into the caller's where given. Answers the number
// of lanes the step truncated.
PyObject* first_env_batch_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return guarded_call([&]() {
        return exclusively(self, [&](BatchState& state) -> Result<Ref> {
            Slots<step_spec> slots{};
            // The common call, step(actions), binds here: the general binder
            // would fill the same slots.
            if (kwnames == nullptr && nargs == 1) [[likely]] {
                slots[actions_slot] = args[0];
            } else if (Status bound = bind_vector<step_spec>(args, nargs, kwnames, slots); !bound) {
                return std::move(bound).error();
            }
            return step_batch(state, slots);
        });
    });
}

} // namespace tevrin::vector
