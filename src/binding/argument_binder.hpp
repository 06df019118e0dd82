// The argument binder: places a call's argument objects into one slot per
// parameter, as an ArgumentSpec describes, or reports why it cannot.
//
// It converts nothing. Slots hold borrowed references, which the caller's
// argument vector or dict keeps alive until the callable returns; an empty
// slot is null. The checks run in a fixed order and the first failure ends
// binding with a TypeError worded as CPython words its own.
#pragma once

#include "binding/parameters.hpp"
#include "binding/result.hpp"

#include <array>

namespace tevrin {

template <const ArgumentSpec& Spec>
using Slots = std::array<PyObject*, Spec.slot_count()>;

// The general vector-convention entry (METH_FASTCALL | METH_KEYWORDS).
Status bind_vector_arguments(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             PyObject** slots);

// The tuple-and-dict entry (tp_new, METH_VARARGS | METH_KEYWORDS); kwargs may be null.
Status bind_tuple_and_dict_arguments(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots);

// The common keyword call, decided inline: every parameter gets exactly one
// argument, and each keyword is the very interned str of a parameter's name.
// Anything else (an error, a name that is equal but not identical, a spec
// with keyword-only or positional-only parameters) answers false, and the
// general path binds the call afresh; where this path succeeds the general
// one would bind the same slots, since it tests identity first too. The names
// are interned by the general path's first keyword call; until then no
// keyword is identical and every keyword call takes the general path.
template <const ArgumentSpec& Spec>
[[gnu::always_inline]] inline bool bind_interned_keywords(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                                          Slots<Spec>& slots)
{
    constexpr auto positional = static_cast<Py_ssize_t>(Spec.positional.size());
    if constexpr (!Spec.keyword_only.empty() || Spec.positional_only_count != 0) {
        return false;
    } else {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        if (nargs + count != positional) {
            return false;
        }
        for (Py_ssize_t i = 0; i < positional; ++i) {
            slots[static_cast<std::size_t>(i)] = i < nargs ? args[i] : nullptr;
        }
        for (Py_ssize_t k = 0; k < count; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            std::size_t slot = 0;
            while (slot < Spec.interned_names.size() && Spec.interned_names[slot] != name) {
                ++slot;
            }
            if (slot == Spec.interned_names.size() || slots[slot] != nullptr) {
                return false;
            }
            slots[slot] = args[nargs + k];
        }
        // positional slots, as many arguments, each into an empty slot: all filled.
        return true;
    }
}

// The common calls of the vector convention, decided in line and with no
// Status: every positional parameter by position and no keywords, or each by
// position or interned keyword. True when the slots are bound; false sends
// the call to the general path, which binds it afresh (and binds these
// calls to the very same slots).
template <const ArgumentSpec& Spec>
[[gnu::always_inline]] inline bool bind_common(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                               Slots<Spec>& slots)
{
    constexpr auto positional = static_cast<Py_ssize_t>(Spec.positional.size());
    if (kwnames == nullptr) [[likely]] {
        if (nargs != positional || !Spec.keyword_only.empty()) {
            return false;
        }
        for (Py_ssize_t i = 0; i < positional; ++i) {
            slots[static_cast<std::size_t>(i)] = args[i];
        }
        return true;
    }
    return bind_interned_keywords<Spec>(args, nargs, kwnames, slots);
}

// The vector entry: the common calls in line, without leaving the caller.
template <const ArgumentSpec& Spec>
[[gnu::always_inline]] inline Status bind_vector(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                                 Slots<Spec>& slots)
{
    if (bind_common<Spec>(args, nargs, kwnames, slots)) [[likely]] {
        return ok;
    }
    return bind_vector_arguments(Spec, args, nargs, kwnames, slots.data());
}

template <const ArgumentSpec& Spec>
[[gnu::always_inline]] inline Status bind_tuple_and_dict(PyObject* args, PyObject* kwargs, Slots<Spec>& slots)
{
    constexpr auto positional = static_cast<Py_ssize_t>(Spec.positional.size());
    if (kwargs == nullptr && PyTuple_GET_SIZE(args) == positional && Spec.keyword_only.empty()) [[likely]] {
        for (Py_ssize_t i = 0; i < positional; ++i) {
            slots[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
        }
        return ok;
    }
    return bind_tuple_and_dict_arguments(Spec, args, kwargs, slots.data());
}

} // namespace tevrin
