#include "log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kcd::cmd_main {

namespace {
common::Error OsError(const std::string& op, const std::filesystem::path& path, int err) {
  return common::Error(op + " " + path.string() + ": " + common::ErrnoText(err));
}
}  // namespace

common::Result<LogFile> LogFile::Open(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.Valid()) return std::unexpected(OsError("open", path, errno));
  return LogFile(std::move(fd));
}

ExistingLogs ReadExistingLogs(const std::filesystem::path& path) {
  ExistingLogs out;
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    out.Error = OsError("open", path, errno);
    return out;
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.Error = OsError("read", path, errno);
      break;
    }
    if (n == 0) break;
    out.Text.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kcd::cmd_main
