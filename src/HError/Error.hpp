#pragma once

#include <string>
#include <utility>
#include <variant>

namespace HError {

// An error is a value carrying its message; it travels back to the caller instead of being thrown.
class TError {
public:
    TError() = default;
    explicit TError(std::string msg) : msg_(std::move(msg)) {}
    const std::string& Error() const noexcept { return msg_; }

private:
    std::string msg_;
};

// Either a value or an error. TResult<void> is "nothing or an error".
template <class T>
class [[nodiscard]] TResult {
public:
    TResult(T value) : v_(std::move(value)) {}
    TResult(TError err) : v_(std::move(err)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    const TError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, TError> v_;
};

template <>
class [[nodiscard]] TResult<void> {
public:
    TResult() = default;
    TResult(TError err) : err_(std::move(err)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const TError& error() const { return err_; }

private:
    TError err_;
    bool failed_ = false;
};

using TStatus = TResult<void>;

}  // namespace HError
