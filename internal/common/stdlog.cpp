#include "common/stdlog.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/os.h"

namespace kcd::common {

std::string FormatStdLine(long long unixSeconds, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void LogStd(std::string_view message) {
  std::string line = FormatStdLine(static_cast<long long>(std::time(nullptr)), message);
  // One write per line keeps lines from different threads whole.
  (void)WriteAll(STDERR_FILENO, line);  // nowhere left to report a failure
}

void LogFatal(std::string_view message) {
  LogStd(message);
  std::_Exit(1);
}

}  // namespace kcd::common
