/*
 * Finds the kernel's printer node of a USB interface through sysfs and exchanges bytes with it by
 * non-blocking calls bounded by deadlines. PrinterNodeOf yields a path, Open turns a path into a
 * PrinterNode that owns the descriptor. Write and Read try the call first and go to WaitFor when
 * the node would block, while Drain waits first. Failed opens, writes and reads get their error
 * code from CodeOf.
 */
#include "usbaccess/printer_node.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace kcd::usbaccess {

using common::Error;
using common::ErrorCode;
using common::Fail;
using common::Result;

namespace {

// What a failed call on the node means for the caller: usblp answers EBUSY while another
// program has the node open, and ENODEV once the printer is gone.
ErrorCode CodeOf(int err) {
  if (err == EBUSY) return ErrorCode::Busy;
  if (err == ENODEV || err == ENXIO) return ErrorCode::Disconnected;
  return common::CodeOfErrno(err);
}

Error NodeError(const std::string& what, const std::string& path, int err) {
  return Error(what + " " + path + ": " + common::ErrnoText(err), CodeOf(err));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Rounds up, so 0.4 ms left gives 1 and poll does not return before the deadline. A deadline
// already past gives 0, one check without sleeping; a negative value would make poll wait without
// limit.
int MillisecondsUntil(PrinterNode::Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - PrinterNode::Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

}  // namespace

std::optional<std::string> PrinterNodeOf(const DeviceDescription& desc, int64_t config,
                                         int64_t interfaceNumber, const SystemRoots& roots) {
  if (!desc.Path || desc.Path->empty()) return std::nullopt;
  // The kernel's name of the interface: "1-3:1.0", "1-1.4:1.0".
  std::string name = std::to_string(desc.Bus) + "-";
  // Bus 1, path {1, 4}, configuration 1 and interface 0 give "1-1.4:1.0".
  for (size_t i = 0; i < desc.Path->size(); ++i)
    name += (i ? "." : "") + std::to_string((*desc.Path)[i]);
  name += ":" + std::to_string(config) + "." + std::to_string(interfaceNumber);
  const std::string misc = roots.Sys + "/bus/usb/devices/" + name + "/usbmisc";
  std::unique_ptr<DIR, DirCloser> dir(::opendir(misc.c_str()));
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string node = entry->d_name;
    // The prefix also skips "." and "..". The first match in directory order wins.
    if (node.starts_with("lp")) return roots.Dev + "/usb/" + node;
  }
  return std::nullopt;
}

Result<PrinterNode> PrinterNode::Open(const std::string& path) {
  // Opened in its folder: a busy printer is tried twenty times a second, and a preloaded
  // library that follows opens of /dev paths (umockdev's, under which the tests run) keeps a
  // record of every failed one.
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  common::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return std::unexpected(NodeError("cannot open", path, errno));
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name. O_NONBLOCK is what makes
  // Write and Read see EAGAIN; a blocking descriptor would ignore their deadlines.
  int fd = ::openat(dir.Get(), path.substr(slash + 1).c_str(),
                    O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(NodeError("cannot open", path, errno));
  return PrinterNode(path, common::UniqueFd(fd));
}

bool PrinterNode::WaitFor(short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_.Get(), events, 0};
    const int r = ::poll(&p, 1, MillisecondsUntil(deadline));
    if (r > 0) return true;  // errors and hang-ups show in the call that follows
    // The next round computes the time left afresh, so signals do not stretch the wait.
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// The driver may take part of the data: if 64 of 100 bytes go out, the next call starts at offset
// 64 with 36. The deadline counts only once the node would block, and on an error the bytes
// already written are not reported. Empty input succeeds without a call.
common::Status PrinterNode::Write(std::span<const uint8_t> bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.Get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return NodeError("writing", path_, errno);
    if (!WaitFor(POLLOUT, deadline))
      return Error("writing " + path_ + ": transfer timed out", ErrorCode::TimedOut);
  }
  return {};
}

Result<std::vector<uint8_t>> PrinterNode::Read(size_t maxBytes, Clock::time_point deadline) {
  std::vector<uint8_t> buffer(maxBytes);
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), buffer.data(), buffer.size());
    // A read of 0 bytes is a success too and returns an empty vector.
    if (n >= 0) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(NodeError("reading", path_, errno));
    if (!WaitFor(POLLIN, deadline))
      return Fail("reading " + path_ + ": transfer timed out", ErrorCode::TimedOut);
  }
}

size_t PrinterNode::Drain(std::chrono::milliseconds quiet, int maxRounds) {
  size_t dropped = 0;
  uint8_t buffer[64];
  // Each round allows a fresh quiet period and reads up to 64 bytes, so 3 rounds drop at most 192.
  // An interrupted or empty read uses up a round as well.
  for (int round = 0; round < maxRounds; ++round) {
    if (!WaitFor(POLLIN, Clock::now() + quiet)) break;
    const ssize_t n = ::read(fd_.Get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  return dropped;
}

}  // namespace kcd::usbaccess
