#include "netprinter/netprinter.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <thread>
#include <utility>

#include "common/os.h"
#include "netprinter/address.h"

namespace kcd::netprinter {

namespace {

using cashdrawer::model::PrinterLink;
using Clock = PrinterLink::Clock;
using common::Error;
using common::ErrorCode;
using common::Fail;
using common::Result;
using common::UniqueFd;

// More than any status reply and the status frames before it: a peer that sends this much
// without the reply being whole is no printer answering.
constexpr size_t kMostReplyBytes = 4096;
// Unread input taken before the close, so that the close ends the connection in order (a
// socket closed with unread input is reset, and its unsent bytes are dropped).
constexpr size_t kMostDrainedBytes = 64 * 1024;
// How long a connection waits, once the operation is done, for the printer to close its side.
constexpr std::chrono::milliseconds kCloseWait{250};

// poll's time-out until deadline: whole milliseconds rounded up, 0 once it has passed.
int MsUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Waits until fd has one of events (or an error or hang-up) or deadline passes: poll's revents,
// 0 on time-out, -1 with errno when poll fails.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, MsUntil(deadline));
    if (r > 0) return p.revents;
    if (r == 0 && Clock::now() >= deadline) return 0;
    if (r < 0 && errno != EINTR) return -1;
  }
}

Error SystemError(std::string_view doing, int err) {
  return Error(std::string(doing) + ": " + common::ErrnoText(err), common::CodeOfErrno(err));
}

Error ConnectError(int err) {
  switch (err) {
    case ECONNREFUSED:
      return Error("connection refused", ErrorCode::Busy);
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return Error("no route to host", ErrorCode::Disconnected);
    case ETIMEDOUT:
      return Error("timed out connecting", ErrorCode::TimedOut);
    default:
      return SystemError("cannot connect", err);
  }
}

// A peer's failure while the connection is up; doing names the step for any other error.
Error ConnectionError(std::string_view doing, int err) {
  if (err == ECONNRESET) return Error("the connection was reset", ErrorCode::Disconnected);
  if (err == EPIPE) return Error("the printer closed the connection", ErrorCode::Disconnected);
  return SystemError(doing, err);
}

// One connection attempt to one address: the connected socket, or the errno of the failure
// (ETIMEDOUT when deadline passed first).
Result<UniqueFd> ConnectTo(const addrinfo& to, Clock::time_point deadline, int& err) {
  UniqueFd fd(socket(to.ai_family, to.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, to.ai_protocol));
  if (!fd.Valid()) {
    err = errno;
    return std::unexpected(ConnectError(err));
  }
  if (connect(fd.Get(), to.ai_addr, to.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      err = errno;
      return std::unexpected(ConnectError(err));
    }
    int ready = WaitFor(fd.Get(), POLLOUT, deadline);
    err = ready == 0 ? ETIMEDOUT : ready < 0 ? errno : 0;
    socklen_t size = sizeof err;
    if (err == 0 && getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    if (err != 0) return std::unexpected(ConnectError(err));
  }
  err = 0;
  int on = 1;
  (void)setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A connection to one of where's addresses, in the resolver's order. While one of them refuses
// (the printer serves another client) and none connects, all are tried again every
// kRetryEvery until deadline.
Result<UniqueFd> Connect(const HostPort& where, Clock::time_point deadline) {
  auto addresses = Resolve(where, deadline);
  if (!addresses) return std::unexpected(addresses.error());
  for (;;) {
    const auto round = Clock::now();
    std::optional<Error> first;
    bool refused = false;
    for (const addrinfo* to = addresses->get(); to; to = to->ai_next) {
      int err = 0;
      auto fd = ConnectTo(*to, deadline, err);
      if (fd) return fd;
      if (err == ETIMEDOUT) return fd;  // the deadline has passed: nothing else can be tried
      if (err == ECONNREFUSED) refused = true;
      if (!first) first = fd.error();
    }
    if (!refused) return std::unexpected(*first);
    const auto next = round + PrinterLink::kRetryEvery;
    if (next >= deadline) return std::unexpected(ConnectError(ECONNREFUSED));
    std::this_thread::sleep_until(next);
  }
}

common::Status SendAll(int fd, std::span<const uint8_t> out, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ConnectionError("cannot send", errno);
    int ready = WaitFor(fd, POLLOUT, deadline);
    if (ready == 0) return Error("timed out sending", ErrorCode::TimedOut);
    if (ready < 0) return SystemError("cannot send", errno);
  }
  return common::OkStatus();
}

// Waits until the printer has acknowledged every byte written (the socket's send queue is
// empty), so that the close cannot drop any of them. The kernel gives no event for it: the
// queue is looked at in steps that grow from 1 to 16 ms.
common::Status WaitAcknowledged(int fd, Clock::time_point deadline) {
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0) return common::OkStatus();
    if (Clock::now() >= deadline) return Error("timed out sending", ErrorCode::TimedOut);
    std::this_thread::sleep_until(std::min(Clock::now() + step, deadline));
    step = std::min(step * 2, std::chrono::milliseconds(16));
  }
}

Result<std::vector<uint8_t>> ReadReply(int fd, const PrinterLink::ReplyEnds& replyEnds,
                                       Clock::time_point deadline) {
  std::vector<uint8_t> got;
  uint8_t buf[256];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.insert(got.end(), buf, buf + n);
      if (replyEnds(got)) return got;
      if (got.size() > kMostReplyBytes)
        return Fail("more than " + std::to_string(kMostReplyBytes) + " bytes and no reply",
                    ErrorCode::Io);
      continue;
    }
    if (n == 0)
      return Fail("the printer closed the connection before replying", ErrorCode::Disconnected);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(ConnectionError("cannot read", errno));
    int ready = WaitFor(fd, POLLIN, deadline);
    if (ready == 0) return Fail("no reply", ErrorCode::TimedOut);
    if (ready < 0) return std::unexpected(SystemError("cannot read", errno));
  }
}

// Ends the connection in order before it is closed: our end of the stream goes after the last
// byte, and what the printer still sends (status it sends by itself) is read and dropped until
// it closes its side too, at most until deadline or kCloseWait from now. A printer that serves
// one client at a time has then seen this one go before the next connection comes, and no
// unread byte turns the close into a reset (which could make a printer drop a buffered kick).
void CloseInOrder(int fd, Clock::time_point deadline) {
  (void)shutdown(fd, SHUT_WR);
  const auto until = std::min(deadline, Clock::now() + kCloseWait);
  uint8_t buf[1024];
  for (size_t taken = 0; taken < kMostDrainedBytes;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;  // the printer closed its side
    if (n > 0) {
      taken += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || WaitFor(fd, POLLIN, until) <= 0) return;
  }
}

class TcpLink final : public PrinterLink {
 public:
  explicit TcpLink(std::string address)
      : address_(std::move(address)), where_(SplitAddress(address_)) {}

  const std::string& Where() const override { return address_; }
  std::string_view ListKey() const override { return "Address"; }

  Result<std::vector<uint8_t>> Exchange(std::span<const uint8_t> out, const ReplyEnds& replyEnds,
                                        Clock::time_point deadline) const override {
    if (!where_) return Fail(std::string(kNotAnAddress), ErrorCode::Invalid);
    auto fd = Connect(*where_, deadline);
    if (!fd) return std::unexpected(fd.error());
    if (auto sent = SendAll(fd->Get(), out, deadline); !sent.Ok())
      return std::unexpected(sent.Err());
    std::vector<uint8_t> reply;
    if (replyEnds) {
      auto got = ReadReply(fd->Get(), replyEnds, deadline);
      if (!got) return got;
      reply = std::move(*got);
    } else if (auto acknowledged = WaitAcknowledged(fd->Get(), deadline); !acknowledged.Ok()) {
      return std::unexpected(acknowledged.Err());
    }
    CloseInOrder(fd->Get(), deadline);
    return reply;
  }

 private:
  const std::string address_;
  const std::optional<HostPort> where_;
};

}  // namespace

std::shared_ptr<const PrinterLink> NewTcpLink(std::string address) {
  return std::make_shared<TcpLink>(std::move(address));
}

}  // namespace kcd::netprinter
