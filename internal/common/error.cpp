/*
 * Gives each error code a fixed name, as a view of a string literal that stays valid for good.
 */
#include "common/error.h"

namespace kcd::common {

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotFound:
      return "not_found";
    case ErrorCode::TimedOut:
      return "timed_out";
    case ErrorCode::Busy:
      return "busy";
    case ErrorCode::Denied:
      return "denied";
    case ErrorCode::Disconnected:
      return "disconnected";
    case ErrorCode::Invalid:
      return "invalid";
    case ErrorCode::Io:
      return "io";
    case ErrorCode::Internal:
      return "internal";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "internal";
}

}  // namespace kcd::common
