// ArgumentSpec: the static description of one callable's parameters, which
// drives the argument binder.
#pragma once

#include "binding/python.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace tevrin {

struct KeywordOnlyParameter {
    std::string_view name;
    bool required;
};

struct ArgumentSpec {
    // Empty for a module-level function.
    std::string_view class_name;
    std::string_view function_name;
    // In declaration order.
    std::span<const std::string_view> positional;
    std::span<const KeywordOnlyParameter> keyword_only;
    // How many leading positional parameters may not be passed by keyword.
    std::size_t positional_only_count;
    // How many leading positional parameters must receive a value.
    std::size_t required_positional_count;
    // Process-wide cell beside each spec: the interned str of every parameter
    // name, positional ones first, filled on the first call that passes
    // keywords and never released. An entry left null (interning ran out of
    // memory) only costs the fast identity test.
    std::span<PyObject*> interned_names;

    [[nodiscard]] constexpr std::size_t slot_count() const noexcept { return positional.size() + keyword_only.size(); }
    [[nodiscard]] constexpr std::string_view parameter_name(std::size_t slot) const noexcept
    {
        return slot < positional.size() ? positional[slot] : keyword_only[slot - positional.size()].name;
    }
};

} // namespace tevrin
