#include "platform/desktop/long_reply.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace quillmat::platform {

namespace {

// The token is the only thing that names a kept reply, so it comes from the system's random
// source, not from a generator meant for identifiers.
std::optional<std::string> random_token() {
    if (sodium_init() < 0) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::array<char, bytes.size() * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    return std::string(hex.data(), bytes.size() * 2);
}

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Piece ends no further than `piece_bytes` apart, never inside a character.
std::vector<std::size_t> piece_ends(std::string_view text, std::size_t piece_bytes) {
    std::vector<std::size_t> ends;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.size(), start + piece_bytes);
        if (end < text.size()) {
            std::size_t back = end;
            while (back > start && continues_character(text[back])) --back;
            // Only a piece shorter than one character could leave nothing; it then takes the character whole.
            if (back > start) end = back;
            else while (end < text.size() && continues_character(text[end])) ++end;
        }
        ends.push_back(end);
        start = end;
    }
    return ends;
}

}  // namespace

LongReplies::Expiry::Expiry(LongReplies& owner, std::string token) : owner_(owner), token_(std::move(token)) {
    restart();
}

LongReplies::Expiry::~Expiry() {
    if (source_) g_source_remove(source_);
}

void LongReplies::Expiry::restart() {
    if (source_) g_source_remove(source_);
    source_ = g_timeout_add_seconds(
        LONG_REPLY_IDLE_SECONDS,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<Expiry*>(data);
            self->source_ = 0;  // this source ends by its return value, not by the destructor
            self->owner_.kept_.erase(self->token_);
            return G_SOURCE_REMOVE;
        },
        this);
}

std::optional<LongReplies::Handle> LongReplies::keep(std::string&& text, std::string owner) {
    std::optional<std::string> token = random_token();
    if (!token) return std::nullopt;
    Kept& kept = kept_[*token];
    kept.ends = piece_ends(text, piece_bytes_);
    kept.text = std::move(text);
    kept.owner = std::move(owner);
    kept.expiry.emplace(*this, *token);
    return Handle{std::move(*token), kept.ends.size()};
}

std::optional<std::string> LongReplies::next(std::string_view token, std::string_view owner) {
    auto it = kept_.find(token);
    if (it == kept_.end() || it->second.owner != owner) return std::nullopt;
    Kept& kept = it->second;
    const std::size_t start = kept.taken == 0 ? 0 : kept.ends[kept.taken - 1];
    std::string piece = kept.text.substr(start, kept.ends[kept.taken] - start);
    if (++kept.taken == kept.ends.size()) kept_.erase(it);
    else kept.expiry->restart();
    return piece;
}

}  // namespace quillmat::platform
