/*
 * Wraps POSIX file, descriptor and limit calls, turning errno into the error types or plain values
 * callers handle. Replacing a file fills a temporary file beside the resolved target through
 * WriteAll, syncs it and renames it into place, while UniqueFd closes descriptors on early
 * returns. No state is shared between calls.
 */
#include "common/os.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace kcd::common {

ErrorCode CodeOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorCode::NotFound;
    case EACCES:
    case EPERM:
      return ErrorCode::Denied;
    default:
      return ErrorCode::Io;
  }
}

namespace {

// "16 MiB", "4 KiB" or "100 bytes".
std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * 1024;
  // Only exact multiples get a larger unit, so nothing is rounded: 16777216 gives "16 MiB", 1536
  // gives "1536 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Where the bytes really go: a symbolic link at path is followed (through chains of links,
// relative ones resolved against the link's folder) so that the link itself is kept.
std::filesystem::path ResolveTarget(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A path that does not exist is no link either, so a new file, or the missing end of a
    // dangling link, is returned as the target to create.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec)) || ec) return p;
    std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    // With /etc/a/conf linking to ../b/conf, the next hop is /etc/a/../b/conf.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;  // A loop: the write fails with ELOOP-like errors of its own.
}

}  // namespace

std::string ErrnoText(int err) { return std::generic_category().message(err); }

Result<std::string> ReadFileAtMost(const std::filesystem::path& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(ErrnoText(errno), CodeOfErrno(errno));
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno), CodeOfErrno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so text may pass maxBytes by up to one buffer before the call
    // fails; a file of exactly maxBytes is accepted.
    if (text.size() > maxBytes)
      return Fail("larger than " + SizeText(maxBytes), ErrorCode::Invalid);
  }
  return text;
}

Status WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto fail = [](std::string what, int err) {
    return Error(what + ": " + ErrnoText(err), CodeOfErrno(err));
  };
  // Resolved first, so that the temporary file shares the real file's folder: rename cannot cross
  // file systems, and renaming onto path itself would replace the link.
  std::filesystem::path target = ResolveTarget(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // mkostemp fills in the X's in place, so tmpl holds the real name only after that call; Unlinker
  // copies it then.
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.Get() < 0) return fail("creating a temporary file in " + dir.string(), errno);
  // From here on the temporary file is removed on every way out but the rename.
  struct Unlinker {
    std::string name;
    bool armed = true;
    ~Unlinker() {
      if (armed) ::unlink(name.c_str());
    }
  } unlinker{tmpl};

  if (::fchmod(fd.Get(), mode) != 0) return fail("setting the permissions", errno);
  if (int err = WriteAll(fd.Get(), bytes)) return fail("writing", err);
  // Must precede the rename, or a crash could leave the target's name on incomplete contents.
  if (::fsync(fd.Get()) != 0) return fail("flushing", errno);
  // Closed by hand because the destructor would discard the error.
  if (fd.Close() != 0) return fail("closing", errno);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail("replacing the file", errno);
  unlinker.armed = false;
  // The rename is only durable once the folder's entry is on disk.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() < 0) return fail("opening the folder", errno);
  // EINVAL is let through: some file systems cannot sync a folder.
  if (::fsync(dirFd.Get()) != 0 && errno != EINVAL) return fail("flushing the folder", errno);
  return {};
}

int WriteAll(int fd, std::string_view bytes, std::size_t* written) {
  const std::size_t all = bytes.size();
  int err = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      // A write that makes no progress counts as an error, as retrying it could loop forever.
      err = EIO;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // If 4 of 10 bytes went out before the failure, 6 remain and written becomes 4.
  if (written != nullptr) *written = all - bytes.size();
  return err;
}

long long RaiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return -1;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    // When raising fails, files keeps the old limits, so the result is still the one in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  // -1 stands for both an unlimited soft limit and one that could not be read.
  return files.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(files.rlim_cur);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Cleared even if close failed: a second close could hit a descriptor another thread has since
  // been given the same number for.
  fd_ = -1;
  return rc;
}

}  // namespace kcd::common
