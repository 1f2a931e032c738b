// Thin helpers over POSIX calls: errno texts, whole writes, whole files read and replaced, an
// owned descriptor. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kcd::common {

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);
// What kind of failure an errno value is: ENOENT NotFound, EACCES and EPERM Denied, anything
// else Io.
ErrorCode CodeOfErrno(int err);

// Writes all of bytes to fd, retrying short writes and EINTR. 0 on success, else the errno of
// the failed write; written (when given) is set to the bytes that went out either way.
[[nodiscard]] int WriteAll(int fd, std::string_view bytes, std::size_t* written = nullptr);

// The bytes of the file at path, at most maxBytes of them. An error's message is the reason,
// without the path: the system's text (code NotFound when the file or a folder on its path is
// missing, Denied without the permission, Io otherwise), or "larger than 16 MiB" (Invalid) for
// a file that goes on past maxBytes (/dev/zero, say).
[[nodiscard]] Result<std::string> ReadFileAtMost(const std::filesystem::path& path,
                                                 std::size_t maxBytes);

// Replaces the file at path with bytes, atomically: a temporary file in the same folder is
// written, given mode whatever the umask, flushed to disk and renamed over the target, and the
// folder is flushed after. A failed or interrupted write leaves the previous file whole and no
// temporary file behind. A symbolic link at path is kept; the file it points to is replaced.
// An error's message says which step failed and why ("flushing: No space left on device"),
// without the path.
[[nodiscard]] Status WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                         mode_t mode);

// Raises the soft limit on open files to the hard one (a server holds a descriptor per
// connection). Returns the soft limit in force afterwards.
long long RaiseOpenFileLimit();

// Owns one file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // close()'s result; 0 when nothing was open.
  [[nodiscard]] int Close();

 private:
  int fd_ = -1;
};

}  // namespace kcd::common
