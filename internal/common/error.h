// One error type for the whole service: a message, built up with context as it travels, and a
// small code that says what kind of failure it is. The message is what users read; the code is
// for the code (which answer, which counter), and never changes a message.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kcd::common {

// What kind of failure an error is. Internal when the maker did not say.
enum class ErrorCode {
  NotFound,      // the thing asked for is not there (a drawer, an endpoint, a file)
  TimedOut,      // a bound ran out before the work was done
  Busy,          // someone else holds what was needed; trying again later may work
  Denied,        // this process may not use it (no permission); trying again does not help
  Disconnected,  // the device or peer went away (pulled, closed)
  Invalid,       // the input is wrong (a bad value, a malformed request)
  Io,            // the device or the system failed to move the data
  Internal,      // anything else
};

// The code's name, for figures and tests: "not_found", "timed_out", ...
std::string_view ErrorCodeName(ErrorCode code);

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::Internal)
      : message_(std::move(message)), code_(code) {}

  // "prefix: inner message", with the inner error's code.
  static Error Wrap(std::string_view prefix, const Error& inner) {
    return Error(std::string(prefix) + ": " + inner.message_, inner.code_);
  }

  const std::string& Message() const { return message_; }
  ErrorCode Code() const { return code_; }

 private:
  std::string message_;
  ErrorCode code_;
};

// An operation's result: a value or an error.
template <class T>
using Result = std::expected<T, Error>;

// An operation that gives only success or an error. A default-made Status is success; an
// Error converts to a failed one. It has no conversion to bool on purpose: "if (status)" would
// read both ways.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit, "return Error(...)"

  bool Ok() const { return !error_; }
  // The error of a failed status; only to be called when !Ok().
  const Error& Err() const { return *error_; }
  ErrorCode Code() const { return error_ ? error_->Code() : ErrorCode::Internal; }

 private:
  std::optional<Error> error_;
};

inline Status OkStatus() { return Status(); }

inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::Internal) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace kcd::common
