// Thin helpers over POSIX calls: errno texts, whole writes, an owned descriptor. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kcd::common {

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);

// Writes all of bytes to fd, retrying short writes and EINTR. 0 on success, else the errno of
// the failed write; written (when given) is set to the bytes that went out either way.
[[nodiscard]] int WriteAll(int fd, std::string_view bytes, std::size_t* written = nullptr);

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
