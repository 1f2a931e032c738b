// One error type for the whole service: a message, built up with context as it travels.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kcd::common {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix: inner message".
  static Error Wrap(std::string_view prefix, const Error& inner) {
    return Error(std::string(prefix) + ": " + inner.message_);
  }

  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// An operation's result: a value or an error.
template <class T>
using Result = std::expected<T, Error>;

// An operation that gives only success or an error.
using Status = std::optional<Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace kcd::common
