// JSON text written piece by piece, for replies too large to build as a tree first. The text
// grows in pieces that are never copied while it grows and comes out as one string at the end,
// so a reply costs little more than its own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmat::shell {

class JsonText {
public:
    // Appended as it is: punctuation and keys the caller knows to be JSON already.
    void raw(std::string_view text);
    // A JSON string holding `text` (valid UTF-8), escaped byte for byte as the JSON library
    // writes it: quotes, backslashes and control characters only.
    void string(std::string_view text);
    void number(std::uint64_t value);

    std::size_t size() const { return size_; }

    // The whole text. Each piece is let go as soon as it has been copied, so the text is held
    // about once, not twice, while it comes together.
    std::string take();

private:
    // The last piece, with room for at least `bytes` more.
    std::string& room_for(std::size_t bytes);

    std::vector<std::string> pieces_;
    std::size_t size_ = 0;
};

}  // namespace quillmat::shell
