// Names made at compile time from an environment's name stem: "CartPole"
// gives the class name "CartPoleBatch" and its qualified name
// "<module>.CartPoleBatch", in static storage as PyType_Spec needs them.
#pragma once

#include <cstddef>
#include <string_view>

namespace tevrin::engine {

template <std::size_t Size>
struct FixedText {
    char text[Size + 1]{};
    [[nodiscard]] constexpr std::string_view view() const noexcept { return {text, Size}; }
};

template <std::size_t Size>
constexpr FixedText<Size> joined(std::string_view first, std::string_view second, std::string_view third) noexcept
{
    FixedText<Size> out;
    std::size_t at = 0;
    for (std::string_view part : {first, second, third}) {
        for (char c : part) {
            out.text[at++] = c;
        }
    }
    return out;
}

} // namespace tevrin::engine
