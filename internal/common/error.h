// One error type for the whole service: a message and an optional cause.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kcd::common {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix: inner message", with the inner error kept as the cause.
  static Error Wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& Message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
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
