// Command replies too long to travel as one script string, kept in the shell until the page that
// asked has taken them piece by piece through the message channel. Each piece becomes a script
// string only when the page asks for it and is let go once sent, so the process never holds more
// than the reply and one piece in flight. Main thread only (the expiry runs on the default main
// context).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

namespace quillmat::platform {

// A reply at least this long goes in pieces of at most this many bytes. Below it, the cost of one
// script string (about three times the text) is small; above it, a piece is large enough that
// copying it, not the round trip that fetches it, sets the pace.
inline constexpr std::size_t LONG_REPLY_PIECE_BYTES = 1024 * 1024;
// A reply whose page stops asking for pieces (it went away) is dropped after this long unasked.
inline constexpr guint LONG_REPLY_IDLE_SECONDS = 120;

class LongReplies {
public:
    struct Handle {
        std::string token;   // unguessable; the page names the reply by it
        std::size_t pieces;  // how many times the page asks
    };

    explicit LongReplies(std::size_t piece_bytes = LONG_REPLY_PIECE_BYTES) : piece_bytes_(piece_bytes) {}
    LongReplies(const LongReplies&) = delete;
    LongReplies& operator=(const LongReplies&) = delete;

    std::size_t piece_bytes() const { return piece_bytes_; }

    // Keeps `text` (valid UTF-8) for the window `owner`; pieces end on character boundaries.
    // nullopt, with `text` left as it was, when no unguessable token can be made.
    std::optional<Handle> keep(std::string&& text, std::string owner);

    // The next piece of the reply kept under `token` for `owner`, in order; the reply is forgotten
    // as its last piece goes out. nullopt when there is no such reply for that window.
    std::optional<std::string> next(std::string_view token, std::string_view owner);

    bool holds(std::string_view token) const { return kept_.find(token) != kept_.end(); }

private:
    // Drops its reply when the page has not asked for a while.
    class Expiry {
    public:
        Expiry(LongReplies& owner, std::string token);
        ~Expiry();
        Expiry(const Expiry&) = delete;
        Expiry& operator=(const Expiry&) = delete;
        void restart();

    private:
        LongReplies& owner_;
        std::string token_;
        guint source_ = 0;
    };

    struct Kept {
        std::string text;
        std::vector<std::size_t> ends;  // where each piece ends, in order
        std::size_t taken = 0;
        std::string owner;
        std::optional<Expiry> expiry;
    };

    std::size_t piece_bytes_;
    std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace quillmat::platform
