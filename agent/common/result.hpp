#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace common {

// An operation's failure, or none. Operations return it instead of throwing across module
// boundaries; a default-constructed Error means success.
class Error {
public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

  // The same failure with context in front, as "context: cause".
  Error wrap(const std::string& context) const {
    return failed_ ? Error(context + ": " + text_) : Error();
  }

  friend std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << (e.failed_ ? e.text_ : std::string("<nil>"));
  }

private:
  std::string text_;
  bool failed_ = false;
};

// A value or the Error that prevented it.
template <typename T>
class Result {
public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure, or a no-error value when there is a result.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

private:
  std::variant<T, Error> v_;
};

}  // namespace common
