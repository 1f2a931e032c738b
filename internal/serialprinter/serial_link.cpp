#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "common/os.h"
#include "config/config.h"
#include "serialprinter/serialprinter.h"

namespace kcd::serialprinter {

using cashdrawer::model::PrinterLink;
using common::Error;
using common::ErrorCode;
using common::Fail;
using common::Result;
using common::Status;
using common::UniqueFd;
using Clock = PrinterLink::Clock;
using namespace std::chrono_literals;

namespace {

constexpr char kHeld[] = "the device is held by another program";
constexpr char kGone[] = "the device went away";

std::optional<speed_t> SpeedOf(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return std::nullopt;
  }
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Waits for events on fd until the deadline: the events that came (hang-ups and errors too),
// 0 when none did.
short WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, MillisecondsUntil(deadline));
    if (r > 0) return p.revents;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && Clock::now() < deadline) continue;  // poll's wait is capped at a minute
    return 0;
  }
}

// The name of group gid, or its number when the system has no name for it.
std::string GroupName(gid_t gid) {
  std::array<char, 4096> buffer;
  group entry;
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->gr_name;
  return std::to_string(gid);
}

// What to do about a device this user may not open, in plain words. Debian gives serial
// devices to group dialout with mode 0660: joining the group is the fix (it takes effect at
// the next login). A device its group may not use either needs a udev rule first.
std::string PermissionText(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "permission denied";
  const std::string group = GroupName(st.st_gid);
  constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
  if ((st.st_mode & kGroupReadWrite) == kGroupReadWrite)
    return "permission denied: add this user to group " + group +
           " (the group of the device), then log in again";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string("permission denied: the device (mode ") + mode + ") is closed to its group " +
         group + " too: let the group read and write it (a udev rule's MODE=\"0660\"), add this " +
         "user to group " + group + ", then log in again";
}

Error OpenError(const std::string& path, int err) {
  switch (err) {
    case EBUSY:
      return Error(kHeld, ErrorCode::Busy);
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return Error("no such device", ErrorCode::NotFound);
    case EACCES:
    case EPERM:
      return Error(PermissionText(path), ErrorCode::Denied);
    default:
      return Error("cannot open the device: " + common::ErrnoText(err), ErrorCode::Io);
  }
}

// A failed call on an open line: ENOTTY says the path is no terminal device; a USB serial
// adapter pulled mid-way answers EIO or ENODEV.
Error LineError(const std::string& what, int err) {
  if (err == ENOTTY) return Error("not a serial line", ErrorCode::Invalid);
  if (err == EIO || err == ENODEV || err == ENXIO) return Error(kGone, ErrorCode::Disconnected);
  return Error(what + ": " + common::ErrnoText(err), ErrorCode::Io);
}

// One open of the device, taken exclusively: from TIOCEXCL on, every other open of the line
// fails with EBUSY, until it is given back (TIOCNXCL) as the line closes. The kernel keeps the
// exclusive mark on the terminal while any other program still has it open, so it must be
// given back, or the line stays closed to everyone after us.
class Line {
 public:
  // One try: Busy when another program holds the line.
  [[nodiscard]] static Result<Line> Open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return std::unexpected(OpenError(path, errno));
    // A process allowed past another's exclusive hold (one with CAP_SYS_ADMIN, as root has)
    // opens the line all the same: it sees the hold here and leaves the line alone.
    int heldByOther = 0;
    if (::ioctl(fd.Get(), TIOCGEXCL, &heldByOther) == 0 && heldByOther)
      return Fail(kHeld, ErrorCode::Busy);
    if (::ioctl(fd.Get(), TIOCEXCL) != 0)
      return std::unexpected(LineError("taking the line", errno));
    return Line(std::move(fd));
  }

  Line(Line&&) = default;
  Line& operator=(Line&&) = delete;
  ~Line() {
    if (!fd_.Valid()) return;
    (void)::ioctl(fd_.Get(), TIOCNXCL);
    // Closing a serial line waits for its output queue to empty, for half a minute at most
    // while flow control holds it: output that did not go out by the deadline is dropped, so
    // that close returns at once.
    if (dropOutput_) (void)::tcflush(fd_.Get(), TCOFLUSH);
    (void)fd_.Close();
  }

  int Fd() const { return fd_.Get(); }
  void DropOutputAtClose() { dropOutput_ = true; }

 private:
  explicit Line(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  bool dropOutput_ = false;
};

// Raw bytes, 8N1 at speed, with the flow control asked for.
Status SetLine(int fd, speed_t speed, config::SerialFlow flow) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return LineError("reading the line's settings", errno);
  ::cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  // Opening the line raises DTR and RTS; HUPCL would drop them again at close. Some serial
  // drawers draw their power from DTR, and a printer may take a dropped DTR for the host going
  // away (and throw away what it was given): the lines stay up between operations.
  t.c_cflag &= ~HUPCL;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (flow == config::SerialFlow::RtsCts) t.c_cflag |= CRTSCTS;
  if (flow == config::SerialFlow::XonXoff) t.c_iflag |= IXON | IXOFF;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0)
    return Error("the line does not take its rate", ErrorCode::Invalid);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return LineError("setting the line", errno);
  return {};
}

// Waits until the line has sent what it was given: the driver's queue empties at the line's
// rate, unless flow control holds it.
Status WaitSent(int fd, int baud, Clock::time_point deadline) {
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return {};
    const auto now = Clock::now();
    if (now >= deadline) return Error("timed out writing", ErrorCode::TimedOut);
    // Ten bits a byte on the wire (start, 8 data, stop).
    const auto sending = std::chrono::microseconds(int64_t{queued} * 10'000'000 / baud);
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::max<Clock::duration>(sending, 1ms), deadline - now));
  }
}

Status WriteAll(int fd, std::span<const uint8_t> bytes, int baud, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return LineError("writing", errno);
    const short got = WaitFor(fd, POLLOUT, deadline);
    if (got == 0) return Error("timed out writing", ErrorCode::TimedOut);
    if ((got & (POLLHUP | POLLERR)) && !(got & POLLOUT))
      return Error(kGone, ErrorCode::Disconnected);
  }
  return WaitSent(fd, baud, deadline);
}

Result<std::vector<uint8_t>> ReadReply(int fd, const PrinterLink::ReplyEnds& replyEnds,
                                       Clock::time_point deadline) {
  std::vector<uint8_t> reply;
  uint8_t buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      reply.insert(reply.end(), buffer, buffer + n);
      if (replyEnds(reply)) return reply;
      continue;
    }
    if (n == 0) return Fail(kGone, ErrorCode::Disconnected);  // a hang-up
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(LineError("reading", errno));
    const short got = WaitFor(fd, POLLIN, deadline);
    if (got == 0) return Fail("no reply", ErrorCode::TimedOut);
    if ((got & (POLLHUP | POLLERR)) && !(got & POLLIN)) return Fail(kGone, ErrorCode::Disconnected);
  }
}

class SerialLink final : public PrinterLink {
 public:
  SerialLink(std::string path, int baud, config::SerialFlow flow)
      : path_(std::move(path)), baud_(baud), flow_(flow) {}

  const std::string& Where() const override { return path_; }
  std::string_view ListKey() const override { return "Serial"; }

  Result<std::vector<uint8_t>> Exchange(std::span<const uint8_t> out, const ReplyEnds& replyEnds,
                                        Clock::time_point deadline) const override {
    const auto speed = SpeedOf(baud_);
    if (!speed) return Fail("unsupported rate " + std::to_string(baud_), ErrorCode::Invalid);
    auto line = OpenLine(deadline);
    if (!line) return std::unexpected(line.error());
    if (Status set = SetLine(line->Fd(), *speed, flow_); !set.Ok())
      return std::unexpected(set.Err());
    // A reply that came after its request's time-out, or status the printer sent on its own,
    // would otherwise be read as the answer to this request.
    if (replyEnds && ::tcflush(line->Fd(), TCIFLUSH) != 0)
      return std::unexpected(LineError("dropping stale input", errno));
    if (Status sent = WriteAll(line->Fd(), out, baud_, deadline); !sent.Ok()) {
      line->DropOutputAtClose();
      return std::unexpected(sent.Err());
    }
    if (!replyEnds) return std::vector<uint8_t>{};
    return ReadReply(line->Fd(), replyEnds, deadline);
  }

 private:
  // Opens the line; one held by another program is tried again every kRetryEvery while a
  // next try still falls before the deadline.
  Result<Line> OpenLine(Clock::time_point deadline) const {
    for (;;) {
      auto line = Line::Open(path_);
      if (line || line.error().Code() != ErrorCode::Busy || Clock::now() + kRetryEvery > deadline)
        return line;
      std::this_thread::sleep_for(kRetryEvery);
    }
  }

  const std::string path_;
  const int baud_;
  const config::SerialFlow flow_;
};

}  // namespace

std::shared_ptr<const PrinterLink> NewSerialLink(std::string path, int baud,
                                                 config::SerialFlow flow) {
  return std::make_shared<SerialLink>(std::move(path), baud, flow);
}

}  // namespace kcd::serialprinter
