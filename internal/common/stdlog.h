// The standard logger: "YYYY/MM/DD HH:MM:SS message" in local time on standard error.
// Used only where the activity log does not run yet or is not involved.
#pragma once

#include <string>
#include <string_view>

namespace kcd::common {

// Writes one line; a line feed is added unless the message ends with one.
void LogStd(std::string_view message);

// Writes the line, then ends the process at once with status 1, running no clean-up.
[[noreturn]] void LogFatal(std::string_view message);

// The line LogStd writes, for a given time (seconds since the epoch, local time zone).
std::string FormatStdLine(long long unixSeconds, std::string_view message);

}  // namespace kcd::common
