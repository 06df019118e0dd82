// MessageText: an error message assembled in place, for the error paths that
// Python code meets in loops (a wrong keyword, an argument that is no integer).
//
// Such a message is a few dozen bytes. Built in a buffer on the stack it
// costs a copy of each part; a chain of std::string concatenations costs a
// heap block for every intermediate string, more instructions than the rest
// of the failed call. Longer texts move to the heap.
#pragma once

#include "binding/python.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace tevrin {

class MessageText {
public:
    MessageText() noexcept = default;
    MessageText(const MessageText&) = delete;
    MessageText& operator=(const MessageText&) = delete;

    // In line, so that each literal part is copied by a few moves.
    [[gnu::always_inline]] MessageText& operator<<(std::string_view part)
    {
        if (!on_heap_ && part.size() <= buffer_.size() - size_) [[likely]] {
            std::memcpy(buffer_.data() + size_, part.data(), part.size());
            size_ += part.size();
            return *this;
        }
        return spill(part);
    }

    [[nodiscard]] std::string_view view() const noexcept
    {
        return on_heap_ ? std::string_view(heap_) : std::string_view(buffer_.data(), size_);
    }

private:
    [[gnu::noinline]] MessageText& spill(std::string_view part)
    {
        if (!on_heap_) {
            heap_.assign(buffer_.data(), size_);
            on_heap_ = true;
        }
        heap_.append(part);
        return *this;
    }

    // Only the first size_ bytes are ever read, so the rest stays unset.
    std::array<char, 192> buffer_;
    std::size_t size_ = 0;
    bool on_heap_ = false;
    std::string heap_;
};

} // namespace tevrin
