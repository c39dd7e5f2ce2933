#pragma once
// A value or a ready-to-show failure text. Desktop operations report failures as texts, never
// as numeric codes, so this is the one result shape the core hands to its callers.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace larkhome {

struct Error {
    std::string message;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error.message)) {}

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    // Success, not the value: left out for Result<bool>, where it would read as the value.
    explicit operator bool() const
        requires(!std::is_same_v<T, bool>)
    {
        return ok();
    }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    [[nodiscard]] const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The failure text; empty on success.
    [[nodiscard]] const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(v_);
    }

private:
    std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : failed_(true), error_(std::move(error.message)) {}

    [[nodiscard]] bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    bool failed_ = false;
    std::string error_;
};

}  // namespace larkhome
