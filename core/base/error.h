// Error values and the Result type that every fallible function returns.
//
// An Error is a message plus the chain of causes beneath it. message() is the plain form,
// chain() the alternate form: the message, then ": " and each cause in turn.
#pragma once

#include <cassert>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace quillmat {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause) : message_(std::move(message)) {
        causes_.reserve(cause.causes_.size() + 1);
        causes_.push_back(std::move(cause.message_));
        for (auto& c : cause.causes_) causes_.push_back(std::move(c));
    }
    Error(std::string message, std::string cause_text) : message_(std::move(message)) {
        causes_.push_back(std::move(cause_text));
    }

    // Wraps this error as the cause of a new one with the given message.
    [[nodiscard]] Error context(std::string message) const& { return Error(std::move(message), *this); }
    [[nodiscard]] Error context(std::string message) && {
        return Error(std::move(message), std::move(*this));
    }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    std::string chain() const {
        std::string out = message_;
        for (const auto& c : causes_) {
            out += ": ";
            out += c;
        }
        return out;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// A small expected type: either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { assert(failed_); return error_; }
    Error&& error() && { assert(failed_); return std::move(error_); }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

// The system's own wording for an errno value, the cause beneath most I/O errors.
inline std::string os_error(int err) { return std::system_category().message(err); }

// `what` failed, caused by the call that just set errno (take it before anything else can).
inline Error os_error(std::string what) { return Error(std::move(what), os_error(errno)); }

}  // namespace quillmat
