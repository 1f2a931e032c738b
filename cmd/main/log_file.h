// cashdrawer.log: opened once at start-up for appending, written only by the log pump,
// closed by main after every thread that could write it has ended.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace kcd::cmd_main {

class LogFile {
 public:
  // Opens path write-only for appending, creating it with mode 0644 when missing.
  static common::Result<LogFile> Open(const std::filesystem::path& path);

  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  int Fd() const { return fd_; }
  // Idempotent.
  void Close();

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The whole text of path. On a failure returns the error together with what was read so
// far, since start-up goes on with it.
struct ExistingLogs {
  std::string text;
  common::Status error;
};
ExistingLogs ReadExistingLogs(const std::filesystem::path& path);

}  // namespace kcd::cmd_main
