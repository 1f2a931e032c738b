#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kcd::cmd_main {

namespace {
common::Error OsError(const std::string& op, const std::filesystem::path& path, int err) {
  return common::Error(op + " " + path.string() + ": " + common::ErrnoText(err));
}

// path opened write-only for appending, created with mode when missing; with fixMode an
// existing file is given mode as well.
common::Result<common::UniqueFd> OpenForAppending(const std::filesystem::path& path, unsigned mode,
                                                  bool fixMode) {
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd.Valid()) return std::unexpected(OsError("open", path, errno));
  if (fixMode && ::fchmod(fd.Get(), mode) != 0)
    return std::unexpected(OsError("chmod", path, errno));
  return fd;
}

}  // namespace

common::Result<LogFile> LogFile::Open(const std::filesystem::path& path) {
  auto fd = OpenForAppending(path, 0644, false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return LogFile(std::move(*fd));
}

common::Result<LogFile> LogFile::OpenPrivate(const std::filesystem::path& path) {
  auto fd = OpenForAppending(path, kPrivateLogMode, true);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return LogFile(std::move(*fd));
}

int RotateLogFile(const std::filesystem::path& path, int keep, int fd, unsigned mode) {
  const std::string base = path.string();
  auto numbered = [&](int i) { return base + "." + std::to_string(i); };
  const std::string made = base + ".new";
  const std::string full = base + ".full";
  common::UniqueFd fresh(
      ::open(made.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fresh.Valid()) return errno;
  // A path.new left behind by an earlier run keeps its own mode: the new file gets mode all the
  // same.
  if (::fchmod(fresh.Get(), mode) != 0) {
    const int err = errno;
    (void)::unlink(made.c_str());
    return err;
  }
  // The live file steps aside first: only once it has are the older ones shifted. When it is
  // gone (deleted, or moved away by hand) nothing is shifted, and the new file takes its place.
  int err = ::rename(base.c_str(), full.c_str()) == 0 ? 0 : errno;
  const bool gone = err == ENOENT;
  if (gone) {
    err = 0;
  } else if (err == 0) {
    // path.(keep-1) over path.keep drops the oldest; then each moves up one.
    for (int i = keep - 1; i >= 1; --i)
      (void)::rename(numbered(i).c_str(), numbered(i + 1).c_str());
    if (::rename(full.c_str(), numbered(1).c_str()) != 0) {
      err = errno;
      (void)::rename(full.c_str(), base.c_str());
    }
  }
  if (err == 0 &&
      (::rename(made.c_str(), base.c_str()) != 0 || ::dup3(fresh.Get(), fd, O_CLOEXEC) < 0)) {
    err = errno;
    // fd still writes the file now called path.1: it takes its name back.
    if (!gone) (void)::rename(numbered(1).c_str(), base.c_str());
  }
  if (err != 0) (void)::unlink(made.c_str());
  return err;
}

int ReopenLogFileIfGone(const std::filesystem::path& path, int fd, unsigned mode,
                        std::uintmax_t* size) {
  struct stat written {};
  if (::fstat(fd, &written) != 0) return errno;
  *size = static_cast<std::uintmax_t>(written.st_size);
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && named.st_dev == written.st_dev &&
      named.st_ino == written.st_ino)
    return 0;
  common::UniqueFd fresh(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fresh.Valid()) return errno;
  struct stat opened {};
  if (::fstat(fresh.Get(), &opened) != 0) return errno;
  // A file made here has mode; one that someone else put there keeps its own.
  if (opened.st_size == 0 && ::fchmod(fresh.Get(), mode) != 0) return errno;
  if (::dup3(fresh.Get(), fd, O_CLOEXEC) < 0) return errno;
  *size = static_cast<std::uintmax_t>(opened.st_size);
  return 0;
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
