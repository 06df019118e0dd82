// The argument binder's general path and its messages.
//
// Only calls that pass keywords or the wrong number of positional arguments
// come here; the common call is bound inline (argument_binder.hpp).
#include "binding/argument_binder.hpp"

#include "binding/errors.hpp"
#include "binding/internal_failure.hpp"
#include "binding/message_text.hpp"
#include "binding/text.hpp"

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace tevrin {
namespace {

constexpr std::size_t no_slot = static_cast<std::size_t>(-1);

std::string callable_name(const ArgumentSpec& spec)
{
    std::string name;
    if (!spec.class_name.empty()) {
        name.append(spec.class_name).append(".");
    }
    name.append(spec.function_name).append("()");
    return name;
}

std::string decimal(std::size_t value)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string_view>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        }
        text.append("'").append(names[i]).append("'");
    }
    return text;
}

PyError type_error(std::string_view message) { return make_error(PyExc_TypeError, message); }

[[gnu::cold, gnu::noinline]] PyError too_many_positional(const ArgumentSpec& spec, std::size_t given)
{
    const std::size_t n = spec.positional.size();
    const std::size_t r = spec.required_positional_count;
    std::string message = callable_name(spec) + " takes ";
    if (r == n) {
        message += decimal(n);
    } else {
        message += "from " + decimal(r) + " to " + decimal(n);
    }
    message += " positional arguments but " + decimal(given) + (given == 1 ? " was" : " were") + " given";
    return type_error(message);
}

[[gnu::cold, gnu::noinline]] PyError multiple_values(const ArgumentSpec& spec, std::string_view name)
{
    return type_error(callable_name(spec) + " got multiple values for argument '" + std::string(name) + "'");
}

// The one binding failure met in loops (a misspelt keyword), so its message
// is assembled in place, and the function is not marked cold: the compiler
// would then copy the parts byte by byte to save space. `utf8` is the
// keyword's text when the lookup could read it, which for an exact str is
// also what str() gives.
[[gnu::noinline]] PyError unexpected_keyword(const ArgumentSpec& spec, PyObject* keyword, const std::string_view* utf8)
{
    MessageText message;
    if (!spec.class_name.empty()) {
        message << spec.class_name << ".";
    }
    message << spec.function_name << "() got an unexpected keyword argument '";
    if (utf8 != nullptr && PyUnicode_CheckExact(keyword)) {
        message << *utf8;
    } else {
        message << text_of(keyword);
    }
    message << "'";
    return type_error(message.view());
}

[[gnu::cold, gnu::noinline]] PyError keyword_name_not_str(PyObject* keyword)
{
    return type_error("'" + type_name_of(keyword) + "' object cannot be converted to 'str'");
}

[[gnu::cold, gnu::noinline]] PyError positional_only_by_keyword(const ArgumentSpec& spec,
                                                                const std::vector<std::string_view>& names)
{
    return type_error(callable_name(spec) +
                      " got some positional-only arguments passed as keyword arguments: " + quoted_list(names));
}

[[gnu::cold, gnu::noinline]] PyError missing(const ArgumentSpec& spec, const char* kind,
                                             const std::vector<std::string_view>& names)
{
    return type_error(callable_name(spec) + " missing " + decimal(names.size()) + " required " + kind +
                      (names.size() == 1 ? " argument: " : " arguments: ") + quoted_list(names));
}

// Filled in order and never emptied: with the last one there, all are.
bool all_interned(const ArgumentSpec& spec) noexcept
{
    return spec.interned_names.empty() || spec.interned_names.back() != nullptr;
}

[[gnu::cold, gnu::noinline]] void intern_parameter_names(const ArgumentSpec& spec)
{
    for (std::size_t slot = 0; slot < spec.interned_names.size(); ++slot) {
        if (spec.interned_names[slot] != nullptr) {
            continue;
        }
        const std::string_view name = spec.parameter_name(slot);
        PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        if (text == nullptr) {
            // Only the identity shortcut is lost; the text comparison still decides.
            PyErr_Clear();
            return;
        }
        PyUnicode_InternInPlace(&text);
        spec.interned_names[slot] = text;
    }
}

// The state of one binding: the slots and what the keyword pass has noted.
class Binding {
public:
    Binding(const ArgumentSpec& spec, PyObject** slots, std::size_t given) noexcept
        : spec_(spec), slots_(slots), given_(given)
    {
    }

    Status fill_positional(PyObject* const* args)
    {
        if (given_ > spec_.positional.size()) {
            return too_many_positional(spec_, given_);
        }
        for (std::size_t i = 0; i < spec_.slot_count(); ++i) {
            slots_[i] = i < given_ ? args[i] : nullptr;
        }
        return ok;
    }

    Status keyword(PyObject* name, PyObject* value)
    {
        if (!PyUnicode_Check(name)) {
            return keyword_name_not_str(name);
        }
        std::string_view text;
        bool text_read = false;
        const std::size_t slot = find_slot(name, text, text_read);
        if (slot == no_slot) {
            return unexpected_keyword(spec_, name, text_read ? &text : nullptr);
        }
        if (slot < spec_.positional_only_count) {
            positional_only_.push_back(spec_.positional[slot]);
            return ok;
        }
        if (slots_[slot] != nullptr) {
            return multiple_values(spec_, spec_.parameter_name(slot));
        }
        slots_[slot] = value;
        return ok;
    }

    Status finish()
    {
        if (!positional_only_.empty()) {
            return positional_only_by_keyword(spec_, positional_only_);
        }
        if (given_ < spec_.required_positional_count) {
            std::vector<std::string_view> absent;
            for (std::size_t i = 0; i < spec_.required_positional_count; ++i) {
                if (slots_[i] == nullptr) {
                    absent.push_back(spec_.positional[i]);
                }
            }
            if (!absent.empty()) {
                return missing(spec_, "positional", absent);
            }
        }
        std::vector<std::string_view> absent;
        for (std::size_t i = 0; i < spec_.keyword_only.size(); ++i) {
            if (spec_.keyword_only[i].required && slots_[spec_.positional.size() + i] == nullptr) {
                absent.push_back(spec_.keyword_only[i].name);
            }
        }
        if (!absent.empty()) {
            return missing(spec_, "keyword", absent);
        }
        return ok;
    }

private:
    // Keyword-only names are tried before positional ones. Names come
    // interned almost always, so pointer identity settles most lookups before
    // any text is compared; the outcome is the same either way.
    // The name's UTF-8 text, once read, is left in `text` (and `text_read` set).
    std::size_t find_slot(PyObject* name, std::string_view& text, bool& text_read) const
    {
        for (std::size_t slot = 0; slot < spec_.interned_names.size(); ++slot) {
            if (spec_.interned_names[slot] == name) {
                return slot;
            }
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
        if (utf8 == nullptr) {
            // A lone surrogate: it cannot spell any parameter's name.
            PyErr_Clear();
            return no_slot;
        }
        text = std::string_view(utf8, static_cast<std::size_t>(size));
        text_read = true;
        for (std::size_t i = 0; i < spec_.keyword_only.size(); ++i) {
            if (spec_.keyword_only[i].name == text) {
                return spec_.positional.size() + i;
            }
        }
        for (std::size_t i = 0; i < spec_.positional.size(); ++i) {
            if (spec_.positional[i] == text) {
                return i;
            }
        }
        return no_slot;
    }

    const ArgumentSpec& spec_;
    PyObject** slots_;
    std::size_t given_;
    std::vector<std::string_view> positional_only_;
};

} // namespace

Status bind_vector_arguments(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             PyObject** slots)
{
    Binding binding(spec, slots, static_cast<std::size_t>(nargs));
    if (Status filled = binding.fill_positional(args); !filled) {
        return filled;
    }
    if (kwnames != nullptr) {
        if (!all_interned(spec)) [[unlikely]] {
            intern_parameter_names(spec);
        }
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (Status bound = binding.keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]); !bound) {
                return bound;
            }
        }
    }
    return binding.finish();
}

Status bind_tuple_and_dict_arguments(const ArgumentSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots)
{
    Binding binding(spec, slots, static_cast<std::size_t>(PyTuple_GET_SIZE(args)));
    if (Status filled = binding.fill_positional(&PyTuple_GET_ITEM(args, 0)); !filled) {
        return filled;
    }
    if (kwargs != nullptr) {
        if (!all_interned(spec)) [[unlikely]] {
            intern_parameter_names(spec);
        }
        // Walking a dict is undefined while it changes; nothing the binder
        // does for a keyword runs Python code, but the walk checks all the same.
        const Py_ssize_t recorded = PyDict_GET_SIZE(kwargs);
        Py_ssize_t position = 0;
        Py_ssize_t seen = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            if (++seen > recorded) {
                raise_internal_failure("dictionary keys changed during iteration");
            }
            Status bound = binding.keyword(name, value);
            if (PyDict_GET_SIZE(kwargs) != recorded) {
                raise_internal_failure("dictionary changed size during iteration");
            }
            if (!bound) {
                return bound;
            }
        }
    }
    return binding.finish();
}

} // namespace tevrin
