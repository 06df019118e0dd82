// The declared spaces and infos as Python values, and the make keywords that
// are not numbers.
#include "engine/declared_spaces.hpp"

#include "binding/errors.hpp"
#include "binding/text.hpp"
#include "binding/thread_exit.hpp"

namespace tevrin::engine {
namespace {

// Translates declared spaces, info fields and keyword defaults into plain Python tuples, and reads
// text and number keywords back from Python into C++ storage. declared_layout() gathers the space
// and info tuples into one dict; space_object() does the recursive part, walking a flat list of
// nodes with a shared position. read_numbers_keyword() and declared_keyword_entry() use the same
// arrangement of numbers followed by integer marks, so a change to one needs the other. Helpers
// returning a Ref signal failure by a null one with the Python error set, while the readers return
// a Status.
Ref text_of_view(std::string_view value)
{
    return Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// Gives the names numpy uses for these types. All enumerators return inside the switch; the last
// line only answers a value outside the enumeration, so the result is never null.
const char* dtype_name(envs::Dtype dtype) noexcept
{
    switch (dtype) {
    case envs::Dtype::boolean:
        return "bool";
    case envs::Dtype::int8:
        return "int8";
    case envs::Dtype::uint8:
        return "uint8";
    case envs::Dtype::int32:
        return "int32";
    case envs::Dtype::int64:
        return "int64";
    case envs::Dtype::float32:
        return "float32";
    case envs::Dtype::float64:
        return "float64";
    }
    return "float64";
}

const char* info_kind_name(envs::InfoKind kind) noexcept
{
    switch (kind) {
    case envs::InfoKind::python_int:
        return "int";
    case envs::InfoKind::python_float:
        return "float";
    case envs::InfoKind::array:
        return "array";
    case envs::InfoKind::reward_type:
        return "reward_type";
    }
    return "float";
}

Ref integer_tuple(const std::vector<std::int64_t>& values)
{
    // A failed PyTuple_New skips the loop through its condition, and the null Ref is returned with
    // the error still set.
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t k = 0; tuple && k < values.size(); ++k) {
        PyObject* item = PyLong_FromLongLong(values[k]);
        if (item == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), item);
    }
    return tuple;
}

Ref double_tuple(const std::vector<double>& values)
{
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t k = 0; tuple && k < values.size(); ++k) {
        PyObject* item = PyFloat_FromDouble(values[k]);
        if (item == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), item);
    }
    return tuple;
}

// The node at `at` and its children as nested tuples; `at` moves past them.
// Made only of calls that run no Python code; a null Ref has the error set.
Ref space_object(const envs::Space& space, std::size_t& at)
{
    // A composite that announces more children than there are nodes ends up here. With a root of n
    // = 2 and one child after it, the second child is asked for at position 2 of a list of 2,
    // which raises instead of reading past the end.
    if (at >= space.size()) {
        PyErr_SetString(PyExc_RuntimeError, "a declared space ends inside a composite");
        return Ref();
    }
    // The position moves on before the kind is examined, so for a composite it already points at
    // the first child.
    const envs::SpaceNode& node = space[at++];
    switch (node.kind) {
    case envs::SpaceKind::discrete:
        return Ref::steal(
            Py_BuildValue("(sLL)", "Discrete", static_cast<long long>(node.n), static_cast<long long>(node.start)));
    case envs::SpaceKind::multi_binary:
        return Ref::steal(Py_BuildValue("(sL)", "MultiBinary", static_cast<long long>(node.n)));
    case envs::SpaceKind::multi_discrete: {
        // The counts of a MultiDiscrete are held in the node's high values, as doubles; copying
        // them into 64-bit integers makes Python see ints.
        std::vector<std::int64_t> nvec(node.high.begin(), node.high.end());
        Ref values = integer_tuple(nvec);
        Ref shape = integer_tuple(node.shape);
        if (!values || !shape) {
            return Ref();
        }
        // The "O" format takes a new reference, so values and shape still release their own on
        // return.
        return Ref::steal(Py_BuildValue("(sOsO)", "MultiDiscrete", values.get(), dtype_name(node.dtype), shape.get()));
    }
    case envs::SpaceKind::box: {
        Ref shape = integer_tuple(node.shape);
        Ref low = double_tuple(node.low);
        Ref high = double_tuple(node.high);
        if (!shape || !low || !high) {
            return Ref();
        }
        return Ref::steal(Py_BuildValue("(sOsOO)", "Box", shape.get(), dtype_name(node.dtype), low.get(), high.get()));
    }
    case envs::SpaceKind::tuple:
    case envs::SpaceKind::dict:
        break;
    }
    // Only composites get this far. Take a dict with n = 2 followed by a Box keyed "a" and a
    // Discrete keyed "b": the position goes from 1 to 2 to 3, and the result is ("Dict", (("a",
    // ("Box", ...)), ("b", ("Discrete", n, start)))).
    const bool dict = node.kind == envs::SpaceKind::dict;
    Ref children = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(node.n)));
    if (!children) {
        return children;
    }
    for (std::int64_t k = 0; k < node.n; ++k) {
        // The key belongs to the child's node and has to be read before the recursive call, which
        // moves the position past the child and all its descendants. The bounds test lets a list
        // that is too short reach the error at the top of that call.
        const std::string_view key = at < space.size() ? space[at].key : std::string_view{};
        Ref child = space_object(space, at);
        if (!child) {
            return child;
        }
        if (dict) {
            Ref name = text_of_view(key);
            if (!name) {
                return name;
            }
            // Only a dict's children are wrapped as (key, space) pairs; a tuple's keys are
            // dropped.
            child = Ref::steal(Py_BuildValue("(OO)", name.get(), child.get()));
            if (!child) {
                return child;
            }
        }
        PyTuple_SET_ITEM(children.get(), static_cast<Py_ssize_t>(k), child.release());
    }
    return Ref::steal(Py_BuildValue("(sO)", dict ? "Dict" : "Tuple", children.get()));
}

Ref space_object(const envs::Space& space)
{
    std::size_t at = 0;
    Ref made = space_object(space, at);
    // A well-formed space is used up exactly by its root. Leftover nodes mean that some child
    // count is too small, and would otherwise be lost silently.
    if (made && at != space.size()) {
        PyErr_SetString(PyExc_RuntimeError, "a declared space has nodes past its root");
        return Ref();
    }
    return made;
}

// Each field becomes (name, kind, width, dtype), in the order of the span.
Ref info_tuple(std::span<const envs::InfoField> fields)
{
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    for (std::size_t k = 0; tuple && k < fields.size(); ++k) {
        const envs::InfoField& field = fields[k];
        PyObject* entry = Py_BuildValue("(s#sis)", field.name.data(), static_cast<Py_ssize_t>(field.name.size()),
                                        info_kind_name(field.kind), field.width, dtype_name(field.dtype));
        if (entry == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), entry);
    }
    return tuple;
}

// Names the type of the object passed in, which may be a row or a single cell rather than the
// whole keyword value. Being cold and out of line keeps the message building away from the
// readers' normal path.
[[gnu::cold, gnu::noinline]] PyError not_rows(const envs::Keyword& keyword, PyObject* value)
{
    return make_error(PyExc_TypeError, std::string(keyword.name) +
                                           " must be None, a str or a sequence of rows (each a str), got " +
                                           type_name_of(value));
}

// One row of a text keyword: a str, bytes, or a sequence of one-character
// str (a row of np.asarray(desc, dtype="c") as a list).
Status append_row(const envs::Keyword& keyword, PyObject* row, std::string& text)
{
    // Appends to text without clearing it or adding a separator; both are left to
    // read_text_keyword().
    if (PyUnicode_Check(row)) {
        const std::optional<std::string> utf8 = utf8_of(row);
        if (!utf8) {
            return not_rows(keyword, row);
        }
        text += *utf8;
        return ok;
    }
    if (PyBytes_Check(row)) {
        // Bytes are appended as they are, with no check that they form valid UTF-8.
        text.append(PyBytes_AS_STRING(row), static_cast<std::size_t>(PyBytes_GET_SIZE(row)));
        return ok;
    }
    Ref cells = Ref::steal(python_call(PySequence_Fast, row, "a row must be a str or a sequence of characters"));
    if (!cells) {
        return reported_error();
    }
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(cells.get()); ++k) {
        PyObject* cell = PySequence_Fast_GET_ITEM(cells.get(), k);
        // Besides enforcing the cell format, this bounds the recursion: a cell that passes is a
        // str or bytes, which the branches above finish. The row ["S", "F", "F"] thus adds "SFF".
        // One character may still add several bytes, as "é" does in UTF-8.
        const bool one_character = (PyUnicode_Check(cell) && PyUnicode_GET_LENGTH(cell) == 1) ||
                                   (PyBytes_Check(cell) && PyBytes_GET_SIZE(cell) == 1);
        if (!one_character) {
            return not_rows(keyword, cell);
        }
        if (Status appended = append_row(keyword, cell, text); !appended) {
            return appended;
        }
    }
    return ok;
}

} // namespace

// The caller must provide room for twice keyword.count doubles: first the numbers, then a mark for
// each telling whether it came as an int. For a count of 2, the value (1, 2.5) fills the slots
// with 1.0, 2.5, 1.0, 0.0.
Status read_numbers_keyword(const envs::Keyword& keyword, PyObject* value, double* slots)
{
    // Any iterable is accepted, and working from a tuple fixes its length before items are
    // converted, which may run Python code.
    Ref numbers = Ref::steal(python_call(PySequence_Tuple, value));
    if (!numbers) {
        return reported_error();
    }
    if (PyTuple_GET_SIZE(numbers.get()) != keyword.count) {
        return make_error(PyExc_ValueError, std::string(keyword.name) + " must hold " + std::to_string(keyword.count) +
                                                " numbers, got " + text_of(value));
    }
    for (Py_ssize_t k = 0; k < keyword.count; ++k) {
        PyObject* item = PyTuple_GET_ITEM(numbers.get(), k);
        const double number = python_call(PyFloat_AsDouble, item);
        // -1.0 is also a valid number, so only a pending error tells failure apart. Slots of the
        // items before the failing one have been written by then.
        if (number == -1.0 && PyErr_Occurred()) {
            return reported_error();
        }
        slots[k] = number;
        // The exact check leaves out subclasses of int, so True is stored as 1.0 with a mark of
        // 0.0.
        slots[keyword.count + k] = PyLong_CheckExact(item) ? 1.0 : 0.0;
    }
    return ok;
}

Status read_text_keyword(const envs::Keyword& keyword, PyObject* value, std::string& text, double* slot)
{
    text.clear();
    // The slot keeps None apart from an empty str: both leave text empty, but None sets the slot
    // to 0.0 and the str to 1.0.
    if (value == Py_None) {
        *slot = 0.0;
        return ok;
    }
    *slot = 1.0;
    // This must come before the sequence case, because a str is a sequence too: "SF" would
    // otherwise be read as two rows and become "S\nF".
    if (PyUnicode_Check(value) || PyBytes_Check(value)) {
        return append_row(keyword, value, text);
    }
    Ref rows = Ref::steal(python_call(PySequence_Fast, value, ""));
    if (!rows) {
        // The interpreter's own error is dropped in favour of one that names the keyword and the
        // forms it accepts.
        PyErr_Clear();
        return not_rows(keyword, value);
    }
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(rows.get()); ++k) {
        // Newlines go between rows, not after the last: ["SF", "HG"] gives "SF\nHG", the same text
        // as passing that string directly.
        if (k > 0) {
            text += '\n';
        }
        if (Status appended = append_row(keyword, PySequence_Fast_GET_ITEM(rows.get(), k), text); !appended) {
            return appended;
        }
    }
    return ok;
}

Ref declared_keyword_entry(const envs::Keyword& keyword)
{
    const auto name_size = static_cast<Py_ssize_t>(keyword.name.size());
    if (keyword.kind == envs::KeywordKind::text) {
        // Mirrors the slot of read_text_keyword(): 0.0 stands for a default of None, anything else
        // for default_text, even an empty one.
        if (keyword.default_value == 0.0) {
            return Ref::steal(Py_BuildValue("(s#sO)", keyword.name.data(), name_size, "text", Py_None));
        }
        return Ref::steal(Py_BuildValue("(s#ss#)", keyword.name.data(), name_size, "text", keyword.default_text.data(),
                                        static_cast<Py_ssize_t>(keyword.default_text.size())));
    }
    Ref defaults = Ref::steal(PyTuple_New(keyword.count));
    for (int k = 0; defaults && k < keyword.count; ++k) {
        const auto at = static_cast<std::size_t>(k);
        const double number = at < keyword.default_numbers.size() ? keyword.default_numbers[at] : 0.0;
        // The integer marks follow the numbers, keyword.count places further on, and may be left
        // out. With a count of 2, defaults of {1, 2.5, 1, 0} give (1, 2.5), while {1, 2.5} alone
        // gives (1.0, 2.5). Numbers that are missing become 0.0.
        const bool integer = at + static_cast<std::size_t>(keyword.count) < keyword.default_numbers.size() &&
                             keyword.default_numbers[at + static_cast<std::size_t>(keyword.count)] != 0.0;
        PyObject* item = integer ? PyLong_FromDouble(number) : PyFloat_FromDouble(number);
        if (item == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(defaults.get(), k, item);
    }
    if (!defaults) {
        return defaults;
    }
    return Ref::steal(Py_BuildValue("(s#sO)", keyword.name.data(), name_size, "numbers", defaults.get()));
}

Result<Ref> declared_layout(const envs::Spaces& spaces, std::span<const envs::InfoField> step_info,
                            std::span<const envs::InfoField> reset_info)
{
    Ref dict = Ref::steal(python_call(PyDict_New));
    if (!dict) {
        return reported_error();
    }
    // Each entry made and set before the next: no call runs with an error
    // pending.
    for (int entry = 0; entry < 5; ++entry) {
        const char* key = nullptr;
        Ref value;
        switch (entry) {
        case 0:
            key = "observation_space";
            value = space_object(spaces.observation);
            break;
        case 1:
            key = "action_space";
            value = space_object(spaces.action);
            break;
        case 2:
            key = "observation_width";
            value = Ref::steal(PyLong_FromLongLong(envs::row_width(spaces.observation)));
            break;
        case 3:
            key = "info";
            value = info_tuple(step_info);
            break;
        default:
            key = "reset_info";
            value = info_tuple(reset_info);
            break;
        }
        // A null value is caught first, with its error already set; otherwise the dict takes its
        // own reference and value releases the one it holds.
        if (!value || python_call(PyDict_SetItemString, dict.get(), key, value.get()) < 0) {
            return reported_error();
        }
    }
    return dict;
}

} // namespace tevrin::engine
