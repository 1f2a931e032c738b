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

ExistingLogs ReadExistingLogs(const std::filesystem::path& path, std::size_t tailBytes) {
  ExistingLogs out;
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    out.Error = OsError("open", path, errno);
    return out;
  }
  // Only the end: a huge log must not hold up the start. The cut line is dropped whole.
  bool cut = false;
  if (off_t size = ::lseek(fd.Get(), 0, SEEK_END); size > static_cast<off_t>(tailBytes)) {
    cut = ::lseek(fd.Get(), size - static_cast<off_t>(tailBytes), SEEK_SET) >= 0;
  } else {
    ::lseek(fd.Get(), 0, SEEK_SET);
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
  if (cut) {
    auto firstLineEnd = out.Text.find('\n');
    out.Text.erase(0, firstLineEnd == std::string::npos ? out.Text.size() : firstLineEnd + 1);
  }
  return out;
}

}  // namespace kcd::cmd_main
