// The log files (cashdrawer.log, audit.log): each opened once at start-up for appending,
// written only by its pump, closed by main after every thread that could write it has ended.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/os.h"

namespace kcd::cmd_main {

inline constexpr unsigned kPrivateLogMode = 0600;

// Movable, not copyable; the descriptor is closed by Close or at the latest on destruction.
class LogFile {
 public:
  // Opens path write-only for appending, creating it with mode 0644 when missing.
  [[nodiscard]] static common::Result<LogFile> Open(const std::filesystem::path& path);
  // The same for a log only its owner may read: created with kPrivateLogMode, and a file that
  // was already there is given that mode too, whoever made it and whatever the umask.
  [[nodiscard]] static common::Result<LogFile> OpenPrivate(const std::filesystem::path& path);

  int Fd() const { return fd_.Get(); }
  // Idempotent. A failing close is not reported: nothing is left to write.
  void Close() { (void)fd_.Close(); }

 private:
  explicit LogFile(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

// Rotates the log file at path, which fd has open for appending: path becomes path.1, older
// files shift up to path.keep and the oldest is dropped; the new empty file (mode) takes
// path's name and fd's number, so the caller's descriptor stays the one to write and close.
// The new file is made first (as path.new): when that fails nothing has moved. Then path steps
// aside (as path.full), and only once it has are the older files shifted. When path is gone
// (deleted or moved away) nothing is shifted: the new file takes its name, and fd writes it
// from then on. A failure after the shift puts path back, so path stays the file fd writes,
// and a later call can rotate again once the fault has cleared. 0 on success, else the errno
// of the failure.
[[nodiscard]] int RotateLogFile(const std::filesystem::path& path, int keep, int fd,
                                unsigned mode = 0644);

// When path no longer names the file fd writes (it was deleted, or moved away by hand), opens
// path again for appending (made with mode when missing) and puts it under fd's number; fd
// writes path from then on. Sets *size to the size of the file fd writes after the call. 0 when
// fd writes path (again), else the errno of the failure (fd is left as it was).
[[nodiscard]] int ReopenLogFileIfGone(const std::filesystem::path& path, int fd, unsigned mode,
                                      std::uintmax_t* size);

// The end of path's text for the log window: the whole text when it is at most tailBytes,
// else its last tailBytes from the first whole line on. On a failure returns the error
// together with what was read so far, since start-up goes on with it.
inline constexpr std::size_t kExistingLogsTail = 256 * 1024;
struct ExistingLogs {
  std::string Text;
  common::Status Error;
};
ExistingLogs ReadExistingLogs(const std::filesystem::path& path,
                              std::size_t tailBytes = kExistingLogsTail);

}  // namespace kcd::cmd_main
