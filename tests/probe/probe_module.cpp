// _tevrin_probe: a test-only extension that drives the binding layer through
// the forms the shipped module never uses: optional, positional-only and
// keyword-only parameters in both calling conventions, internal failures,
// their resumption, the unraisable frame, fatal stops and buffer exports. It is built from the
// same binding sources and never installed.
#include "binding/argument_binder.hpp"
#include "binding/buffer_export.hpp"
#include "binding/call_frame.hpp"
#include "binding/errors.hpp"
#include "binding/internal_failure.hpp"

#include <algorithm>
#include <string>

namespace tevrin::probe {
namespace {

// Each bound callable answers a tuple of its slots, None for an empty one.
Result<Ref> slots_tuple(PyObject* const* slots, std::size_t count)
{
    Ref tuple = Ref::steal(must_succeed(PyTuple_New(static_cast<Py_ssize_t>(count))));
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = slots[i] != nullptr ? slots[i] : Py_None;
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple;
}

// optional(a, b=None, c=None)
constexpr std::string_view optional_positional[] = {"a", "b", "c"};
constinit PyObject* optional_interned[3] = {};
constexpr ArgumentSpec optional_spec{
    .class_name = {},
    .function_name = "optional",
    .positional = optional_positional,
    .keyword_only = {},
    .positional_only_count = 0,
    .required_positional_count = 1,
    .interned_names = optional_interned,
};

// Probe.positional_only(a, b, /, c)
constexpr std::string_view positional_only_positional[] = {"a", "b", "c"};
constinit PyObject* positional_only_interned[3] = {};
constexpr ArgumentSpec positional_only_spec{
    .class_name = "Probe",
    .function_name = "positional_only",
    .positional = positional_only_positional,
    .keyword_only = {},
    .positional_only_count = 2,
    .required_positional_count = 3,
    .interned_names = positional_only_interned,
};

// keyword_only(a, *, key, other, flag=None)
constexpr std::string_view keyword_only_positional[] = {"a"};
constexpr KeywordOnlyParameter keyword_only_keywords[] = {{"key", true}, {"other", true}, {"flag", false}};
constinit PyObject* keyword_only_interned[4] = {};
constexpr ArgumentSpec keyword_only_spec{
    .class_name = {},
    .function_name = "keyword_only",
    .positional = keyword_only_positional,
    .keyword_only = keyword_only_keywords,
    .positional_only_count = 0,
    .required_positional_count = 1,
    .interned_names = keyword_only_interned,
};

template <const ArgumentSpec& Spec>
PyObject* bind_by_vector(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return guarded_call([&]() -> Result<Ref> {
        Slots<Spec> slots;
        if (Status bound = bind_vector<Spec>(args, nargs, kwnames, slots); !bound) {
            return std::move(bound).error();
        }
        return slots_tuple(slots.data(), slots.size());
    });
}

template <const ArgumentSpec& Spec>
PyObject* bind_by_dict(PyObject*, PyObject* args, PyObject* kwargs)
{
    return guarded_call([&]() -> Result<Ref> {
        Slots<Spec> slots;
        if (Status bound = bind_tuple_and_dict<Spec>(args, kwargs, slots); !bound) {
            return std::move(bound).error();
        }
        return slots_tuple(slots.data(), slots.size());
    });
}

std::string utf8_argument(PyObject* text)
{
    Py_ssize_t size = 0;
    const char* utf8 = must_succeed(PyUnicode_AsUTF8AndSize(text, &size));
    return std::string(utf8, static_cast<std::size_t>(size));
}

// fail(text): raises an internal failure with that text ("" for none).
PyObject* fail(PyObject*, PyObject* text)
{
    return guarded_call([&]() -> Result<Ref> { raise_internal_failure(utf8_argument(text)); });
}

// fetch_nothing(): takes "the reported exception" when none is pending.
PyObject* fetch_nothing(PyObject*, PyObject*)
{
    return guarded_call([&]() -> Result<Ref> { return reported_error(); });
}

// call(function): calls it; its exception is taken as the interpreter's
// report, so an internal-failure exception is resumed.
PyObject* call(PyObject*, PyObject* function)
{
    return guarded_call([&]() -> Result<Ref> {
        Ref result = Ref::steal(python_call(PyObject_CallNoArgs, function));
        if (!result) {
            return reported_error();
        }
        return result;
    });
}

// call_with(function, args, kwargs): PyObject_Call itself, which hands the
// dict on unchecked, so that a non-str keyword name reaches the binder.
PyObject* call_with(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    return guarded_call([&]() -> Result<Ref> {
        if (nargs != 3) {
            return make_error(PyExc_TypeError, "call_with(function, args, kwargs)");
        }
        Ref result = Ref::steal(python_call(PyObject_Call, args[0], args[1], args[2]));
        if (!result) {
            return reported_error();
        }
        return result;
    });
}

// fail_out_of_memory(text, set_nomemory, remove_mem_hooks): raises an internal
// failure with every allocation failing, as _testcapi's hooks make them fail,
// and lifts the hooks before the exception goes back to Python code, whose
// own handling of it would need memory.
PyObject* fail_out_of_memory(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "fail_out_of_memory(text, set_nomemory, remove_mem_hooks)");
        return nullptr;
    }
    std::string text;
    try {
        text = utf8_argument(args[0]);
    } catch (...) {
        return nullptr;
    }
    Ref start = Ref::steal(PyLong_FromLong(0));
    if (!start) {
        return nullptr;
    }
    Ref armed = Ref::steal(PyObject_CallOneArg(args[1], start.get()));
    if (!armed) {
        return nullptr;
    }
    PyObject* result = guarded_call([&]() -> Result<Ref> { raise_internal_failure(text); });
    PyError error = PyError::fetch();
    Ref lifted = Ref::steal(PyObject_CallNoArgs(args[2]));
    if (!lifted) {
        return nullptr;
    }
    std::move(error).restore();
    return result;
}

// unraisable(text): the deallocator's form of the frame with a failing body.
PyObject* unraisable(PyObject*, PyObject* text)
{
    guarded_call_unraisable([&]() -> Status { raise_internal_failure(utf8_argument(text)); });
    Py_RETURN_NONE;
}

// unraisable_error(): the same frame with a body that returns a Python error.
PyObject* unraisable_error(PyObject*, PyObject*)
{
    guarded_call_unraisable([&]() -> Status { return make_error(PyExc_ValueError, "from a deallocator"); });
    Py_RETURN_NONE;
}

// fail_while_settling(): a failure whose message is not UTF-8, which the
// frame's own settling cannot turn into an exception: the second failure,
// raised there, is a fatal stop.
PyObject* fail_while_settling(PyObject*, PyObject*)
{
    return guarded_call([&]() -> Result<Ref> { raise_internal_failure("first failure \xff"); });
}

// exported(rows, columns): a read-only float64 array of rows x columns items
// (0.0, 1.0, ...; one dimension when columns is 0), whose buffer requests
// export_array answers: the arrays wider than one column that the shipped
// modules do not export yet.
struct ExportedObject {
    PyObject_HEAD
    int ndim;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
    double items[64];
};

int exported_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept
{
    auto* exported = reinterpret_cast<ExportedObject*>(self);
    const ExportedArray array{
        .data = exported->items,
        .itemsize = sizeof(double),
        .format = "d",
        .ndim = exported->ndim,
        .shape = exported->shape,
        .strides = exported->strides,
        .readonly = true,
    };
    return export_array(self, array, view, flags);
}

PyType_Slot exported_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(exported_getbuffer)}, {0, nullptr}, // terminator
};

PyType_Spec exported_spec = {
    .name = "_tevrin_probe.Exported",
    .basicsize = static_cast<int>(sizeof(ExportedObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = exported_slots,
};

PyObject* exported_type = nullptr;

PyObject* exported(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    return guarded_call([&]() -> Result<Ref> {
        const long rows = nargs == 2 ? PyLong_AsLong(args[0]) : -1;
        const long columns = nargs == 2 ? PyLong_AsLong(args[1]) : -1;
        if (rows < 0 || columns < 0 || rows * std::max(columns, 1L) > 64) {
            PyErr_Clear();
            return make_error(PyExc_ValueError, "exported(rows, columns), at most 64 items");
        }
        if (exported_type == nullptr) {
            exported_type = PyType_FromSpec(&exported_spec);
            if (exported_type == nullptr) {
                return reported_error();
            }
        }
        Ref made = Ref::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(exported_type), 0));
        if (!made) {
            return reported_error();
        }
        auto* object = reinterpret_cast<ExportedObject*>(made.get());
        const Py_ssize_t width = columns > 0 ? columns : 1;
        object->ndim = columns > 0 ? 2 : 1;
        object->shape[0] = rows;
        object->shape[1] = width;
        object->strides[0] = width * static_cast<Py_ssize_t>(sizeof(double));
        object->strides[1] = sizeof(double);
        for (Py_ssize_t i = 0; i < rows * width; ++i) {
            object->items[i] = static_cast<double>(i);
        }
        return made;
    });
}

PyMethodDef probe_methods[] = {
    {"optional", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_by_vector<optional_spec>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"optional_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_by_dict<optional_spec>)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"positional_only",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_by_vector<positional_only_spec>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"positional_only_dict",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_by_dict<positional_only_spec>)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"keyword_only", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_by_vector<keyword_only_spec>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"keyword_only_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_by_dict<keyword_only_spec>)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"fail", fail, METH_O, nullptr},
    {"fetch_nothing", fetch_nothing, METH_NOARGS, nullptr},
    {"call", call, METH_O, nullptr},
    {"fail_out_of_memory", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fail_out_of_memory)),
     METH_FASTCALL, nullptr},
    {"call_with", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_with)), METH_FASTCALL, nullptr},
    {"unraisable", unraisable, METH_O, nullptr},
    {"unraisable_error", unraisable_error, METH_NOARGS, nullptr},
    {"fail_while_settling", fail_while_settling, METH_NOARGS, nullptr},
    {"exported", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(exported)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}, // terminator
};

PyModuleDef probe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_tevrin_probe",
    .m_doc = "Test-only probe of the tevrin_envs binding layer.",
    .m_size = -1,
    .m_methods = probe_methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

} // namespace
} // namespace tevrin::probe

PyMODINIT_FUNC PyInit__tevrin_probe() { return PyModule_Create(&tevrin::probe::probe_module); }
