// The serial link against a pseudo-terminal: the link opens the slave's path as it would open
// /dev/ttyUSB0, and a printer played on the master reads what comes and answers status
// requests. Files and folders are real ones in a temporary folder.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/os.h"
#include "config/config.h"
#include "serialprinter/serialprinter.h"

namespace kcd::serialprinter {
namespace {

namespace fs = std::filesystem;
using cashdrawer::model::PrinterLink;
using common::ErrorCode;
using common::UniqueFd;
using config::SerialFlow;
using Clock = PrinterLink::Clock;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const Bytes kStatusRequest = {0x10, 0x04, 0x01};
const Bytes kKick = {0x1B, 0x70, 0x00, 0x19, 0xFA};
// How long a test waits for something that should come at once; only a broken link uses it up.
constexpr auto kBound = 10s;

// A status reply, as a reader that skips automatic status frames and flow-control bytes
// recognises it.
bool EndsWithStatus(std::span<const uint8_t> soFar) {
  return !soFar.empty() && (soFar.back() & 0x93) == 0x12;
}
bool AnyByte(std::span<const uint8_t> soFar) { return !soFar.empty(); }

// A receipt printer at the far end of a pseudo-terminal. It keeps an end of the line open
// itself (as a line with a printer plugged in stays up), records every byte it is sent and
// answers each DLE EOT 1 as asked.
class PtyPrinter {
 public:
  enum class Answer {
    Status,            // one status byte
    FramesThenStatus,  // an automatic status frame and an XON first
    Silent,            // reads, never answers
    Deaf,              // does not even read: what is written piles up
  };

  explicit PtyPrinter(Answer answer, uint8_t status = 0x16) : answer_(answer), status_(status) {
    master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(master_.Valid());
    EXPECT_EQ(::grantpt(master_.Get()), 0);
    EXPECT_EQ(::unlockpt(master_.Get()), 0);
    path_ = ::ptsname(master_.Get());
    own_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(own_.Valid());
    int wake[2];
    EXPECT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    wakeRead_ = UniqueFd(wake[0]);
    wakeWrite_ = UniqueFd(wake[1]);
    if (answer_ != Answer::Deaf) thread_ = std::thread([this] { Serve(); });
  }
  ~PtyPrinter() {
    (void)::write(wakeWrite_.Get(), "x", 1);
    if (thread_.joinable()) thread_.join();
  }

  const std::string& Path() const { return path_; }
  // The printer's own end of the line: its settings are the line's.
  int Own() const { return own_.Get(); }

  // Bytes on the line towards the link, as a printer sends them.
  void Send(const Bytes& bytes) {
    ASSERT_EQ(::write(master_.Get(), bytes.data(), bytes.size()), std::ssize(bytes));
  }

  // Sends bytes and waits until they are in the line's input (the printer's own end of the
  // line can read them), where the link finds them at its next open. The line must be raw,
  // and its input empty before.
  void SendQueued(const Bytes& bytes) {
    int waiting = -1;
    ASSERT_EQ(::ioctl(own_.Get(), FIONREAD, &waiting), 0);
    ASSERT_EQ(waiting, 0) << "input waits on the line already";
    Send(bytes);
    pollfd p{own_.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
  }

  Bytes Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // What was received once at least n bytes came (or the bound ran out).
  Bytes ReceivedAtLeast(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kBound, [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  void Serve() {
    size_t answered = 0;
    for (;;) {
      pollfd p[2] = {{master_.Get(), POLLIN, 0}, {wakeRead_.Get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      uint8_t buffer[4096];
      const ssize_t n = ::read(master_.Get(), buffer, sizeof buffer);
      if (n <= 0) continue;
      size_t requests = 0;
      {
        std::lock_guard lock(mu_);
        received_.insert(received_.end(), buffer, buffer + n);
        requests = Count(received_, kStatusRequest);
      }
      cv_.notify_all();
      for (; answered < requests; ++answered) {
        Bytes reply;
        if (answer_ == Answer::FramesThenStatus) reply = {0x10, 0x02, 0x00, 0x0F, 0x11};
        if (answer_ != Answer::Silent) reply.push_back(status_);
        if (!reply.empty()) (void)::write(master_.Get(), reply.data(), reply.size());
      }
    }
  }

  static size_t Count(const Bytes& hay, const Bytes& needle) {
    size_t count = 0;
    for (auto at = hay.begin();; at += std::ssize(needle), ++count) {
      at = std::search(at, hay.end(), needle.begin(), needle.end());
      if (at == hay.end()) return count;
    }
  }

  const Answer answer_;
  const uint8_t status_;
  std::string path_;
  UniqueFd master_;
  UniqueFd own_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes received_;
  std::thread thread_;
};

// How many descriptors the process has open.
size_t OpenFds() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The line opens again, and no one holds it exclusively (root would open a held line all the
// same: the mark is read back).
void ExpectLineFree(const std::string& path) {
  UniqueFd again(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(again.Valid()) << "reopening " << path << ": " << common::ErrnoText(errno);
  int held = 1;
  ASSERT_EQ(::ioctl(again.Get(), TIOCGEXCL, &held), 0);
  EXPECT_EQ(held, 0) << "the line is still held exclusively";
}

auto Link(const std::string& path, int baud = 9600, SerialFlow flow = SerialFlow::None) {
  return NewSerialLink(path, baud, flow);
}

TEST(SerialLinkTest, NamesItsPlace) {
  auto link = Link("/dev/ttyUSB0");
  EXPECT_EQ(link->Where(), "/dev/ttyUSB0");
  EXPECT_EQ(link->ListKey(), "Serial");
}

// The line starts as the kernel makes a terminal (canonical, echoing): a status byte without a
// newline reaches the link only on a raw line.
TEST(SerialLinkTest, StatusRoundTrip) {
  struct Case {
    const char* what;
    PtyPrinter::Answer answer;
    uint8_t status;
    Bytes want;
  } cases[] = {
      {"pin high", PtyPrinter::Answer::Status, 0x16, {0x16}},
      {"pin low", PtyPrinter::Answer::Status, 0x12, {0x12}},
      {"after a status frame and XON",
       PtyPrinter::Answer::FramesThenStatus,
       0x16,
       {0x10, 0x02, 0x00, 0x0F, 0x11, 0x16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPrinter printer(c.answer, c.status);
    auto got = Link(printer.Path())->Exchange(kStatusRequest, EndsWithStatus, Clock::now() + 5s);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(printer.Received(), kStatusRequest);
  }
}

// Commands go out byte for byte: no output processing turns a newline into CR LF.
TEST(SerialLinkTest, CommandsArriveExactly) {
  const Bytes cases[] = {kKick, {'A', 'B', '\n', '\r', 0x13, 0x11, 0x7F, 0x03}};
  for (const auto& command : cases) {
    PtyPrinter printer(PtyPrinter::Answer::Status);
    auto link = Link(printer.Path());
    auto sent = link->Exchange(command, nullptr, Clock::now() + 5s);
    ASSERT_TRUE(sent) << sent.error().Message();
    EXPECT_TRUE(sent->empty());
    // A status request after it marks the end: nothing came between the two.
    auto asked = link->Exchange(kStatusRequest, AnyByte, Clock::now() + 5s);
    ASSERT_TRUE(asked) << asked.error().Message();
    Bytes want = command;
    want.insert(want.end(), kStatusRequest.begin(), kStatusRequest.end());
    EXPECT_EQ(printer.ReceivedAtLeast(want.size()), want);
  }
}

// A status byte that came late for an earlier request waits on the line: the reply read is the
// one to this request.
TEST(SerialLinkTest, StaleInputIsDroppedBeforeARequest) {
  PtyPrinter printer(PtyPrinter::Answer::Status, 0x16);
  auto link = Link(printer.Path());
  ASSERT_TRUE(link->Exchange(kKick, nullptr, Clock::now() + 5s));  // the line is raw from now
  printer.SendQueued({0x12, 0x12});
  auto got = link->Exchange(kStatusRequest, AnyByte, Clock::now() + 5s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Bytes{0x16});
}

// The line is left set as configured, whatever it was set to before: here a rate, parity, two
// stop bits, both flow controls and HUPCL that the link must take away.
TEST(SerialLinkTest, SetsTheLine) {
  struct Case {
    int baud;
    speed_t speed;
    SerialFlow flow;
  } cases[] = {
      {1200, B1200, SerialFlow::None},       {9600, B9600, SerialFlow::RtsCts},
      {19200, B19200, SerialFlow::XonXoff},  {38400, B38400, SerialFlow::None},
      {115200, B115200, SerialFlow::RtsCts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    PtyPrinter printer(PtyPrinter::Answer::Status);
    termios before{};
    ASSERT_EQ(::tcgetattr(printer.Own(), &before), 0);
    before.c_cflag |= PARENB | CSTOPB | CRTSCTS | HUPCL;
    before.c_iflag |= IXON | IXOFF;
    ASSERT_EQ(::cfsetspeed(&before, B2400), 0);
    ASSERT_EQ(::tcsetattr(printer.Own(), TCSANOW, &before), 0);

    auto sent = Link(printer.Path(), c.baud, c.flow)->Exchange(kKick, nullptr, Clock::now() + 5s);
    ASSERT_TRUE(sent) << sent.error().Message();

    UniqueFd line(::open(printer.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(line.Valid());
    termios t{};
    ASSERT_EQ(::tcgetattr(line.Get(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), c.speed);
    EXPECT_EQ(::cfgetispeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.flow == SerialFlow::RtsCts);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.flow == SerialFlow::XonXoff);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.flow == SerialFlow::XonXoff);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t{CS8});
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | HUPCL), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t{0});
    EXPECT_EQ(t.c_oflag & OPOST, tcflag_t{0});
  }
}

// Whatever became of the operation, the line is given back and the descriptor closed.
TEST(SerialLinkTest, NothingIsHeldBetweenOperations) {
  struct Case {
    const char* what;
    PtyPrinter::Answer answer;
    Bytes out;
    bool asks;
    std::optional<ErrorCode> fails;
  } cases[] = {
      {"a status read", PtyPrinter::Answer::Status, kStatusRequest, true, std::nullopt},
      {"a kick", PtyPrinter::Answer::Status, kKick, false, std::nullopt},
      {"no reply", PtyPrinter::Answer::Silent, kStatusRequest, true, ErrorCode::TimedOut},
      {"a line that takes nothing more", PtyPrinter::Answer::Deaf, Bytes(2 << 20, 'x'), false,
       ErrorCode::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPrinter printer(c.answer);
    const size_t fds = OpenFds();
    auto got = Link(printer.Path())
                   ->Exchange(c.out, c.asks ? PrinterLink::ReplyEnds(AnyByte) : nullptr,
                              Clock::now() + 1s);
    EXPECT_EQ(got.has_value(), !c.fails);
    if (!got && c.fails) {
      EXPECT_EQ(got.error().Code(), *c.fails) << got.error().Message();
    }
    EXPECT_EQ(OpenFds(), fds);
    ExpectLineFree(printer.Path());
  }
}

TEST(SerialLinkTest, TheDeadlineBoundsEachWait) {
  struct Case {
    const char* what;
    PtyPrinter::Answer answer;
    Bytes out;
    std::string message;
  } cases[] = {
      {"a silent printer", PtyPrinter::Answer::Silent, kStatusRequest, "no reply"},
      {"a line that takes nothing more", PtyPrinter::Answer::Deaf, Bytes(2 << 20, 'x'),
       "timed out writing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPrinter printer(c.answer);
    const auto start = Clock::now();
    auto got = Link(printer.Path())->Exchange(c.out, AnyByte, start + 1s);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_EQ(got.error().Code(), ErrorCode::TimedOut);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1s + 4s);
  }
}

// The printer stops the line with XOFF: the command waits for XON no longer than the deadline,
// and the line is given back. Once XON comes the line takes commands again.
TEST(SerialLinkTest, ALineStoppedByFlowControlTimesOutWriting) {
  PtyPrinter printer(PtyPrinter::Answer::Status, 0x12);
  auto link = Link(printer.Path(), 9600, SerialFlow::XonXoff);
  ASSERT_TRUE(link->Exchange(kKick, nullptr, Clock::now() + 5s));
  // XOFF, then a byte whose arrival shows that the XOFF before it was taken; the byte is taken
  // off the line again.
  printer.SendQueued({0x13, 0x16});
  ASSERT_EQ(::tcflush(printer.Own(), TCIFLUSH), 0);

  const auto start = Clock::now();
  auto got = link->Exchange(kKick, nullptr, start + 1s);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "timed out writing");
  EXPECT_EQ(got.error().Code(), ErrorCode::TimedOut);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1s + 4s);
  EXPECT_EQ(printer.Received(), kKick);
  ExpectLineFree(printer.Path());

  // XON, taken before the link's next open (which drops stale input, an XON not yet taken too).
  printer.SendQueued({0x11, 0x16});
  auto asked = link->Exchange(kStatusRequest, AnyByte, Clock::now() + 5s);
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_EQ(*asked, Bytes{0x12});
}

// Another program holds the line: open and TIOCEXCL from this process, as that program would.
class HeldLine {
 public:
  explicit HeldLine(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    EXPECT_TRUE(fd_.Valid());
    EXPECT_EQ(::ioctl(fd_.Get(), TIOCEXCL), 0);
  }
  ~HeldLine() { Release(); }
  void Release() {
    if (!fd_.Valid()) return;
    EXPECT_EQ(::ioctl(fd_.Get(), TIOCNXCL), 0);
    EXPECT_EQ(fd_.Close(), 0);
  }

 private:
  UniqueFd fd_;
};

TEST(SerialLinkTest, AHeldLineIsTriedUntilTheDeadline) {
  PtyPrinter printer(PtyPrinter::Answer::Status);
  HeldLine held(printer.Path());
  const auto start = Clock::now();
  auto got = Link(printer.Path())->Exchange(kStatusRequest, AnyByte, start + 1s);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the device is held by another program");
  EXPECT_EQ(got.error().Code(), ErrorCode::Busy);
  // Given up when a next try would fall after the deadline.
  EXPECT_GE(took, 1s - PrinterLink::kRetryEvery);
  EXPECT_LT(took, 1s + 4s);
  EXPECT_TRUE(printer.Received().empty());
}

TEST(SerialLinkTest, AHeldLineIsServedOnceReleased) {
  PtyPrinter printer(PtyPrinter::Answer::Status, 0x12);
  HeldLine held(printer.Path());
  std::promise<void> asking;
  auto reply = std::async(std::launch::async, [&] {
    asking.set_value();
    return Link(printer.Path())->Exchange(kStatusRequest, AnyByte, Clock::now() + 5s);
  });
  asking.get_future().wait();
  // The hold lasts past a few tries, well inside the operation's deadline.
  std::this_thread::sleep_for(3 * PrinterLink::kRetryEvery);
  EXPECT_TRUE(printer.Received().empty());
  held.Release();
  auto got = reply.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Bytes{0x12});
  EXPECT_EQ(printer.Received(), kStatusRequest);
}

// A temporary folder that every user may pass through.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kcd-serial-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  ~TempFolder() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

TEST(SerialLinkTest, AMissingDeviceOrAFileThatIsNoLine) {
  TempFolder folder;
  const auto file = folder / "not-a-tty";
  ASSERT_TRUE(common::WriteFileAtomically(file, "", 0600).Ok());
  struct Case {
    fs::path path;
    std::string message;
    ErrorCode code;
  } cases[] = {
      {folder / "ttyUSB0", "no such device", ErrorCode::NotFound},
      {file, "not a serial line", ErrorCode::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t fds = OpenFds();
    auto got = Link(c.path)->Exchange(kStatusRequest, AnyByte, Clock::now() + 1s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_EQ(got.error().Code(), c.code);
    EXPECT_EQ(OpenFds(), fds);
  }
}

// An Exchange run by a user who may not open path: a child process, which gives up root first
// when the tests run as root (root passes every permission check). Its error's code and text.
std::pair<std::string, std::string> ExchangeWithoutPermission(const std::string& path) {
  int pipe[2];
  EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  UniqueFd read(pipe[0]), write(pipe[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      const uid_t uid = nobody ? nobody->pw_uid : 65534;
      const gid_t gid = nobody ? nobody->pw_gid : 65534;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0)
        ::_exit(2);
    }
    auto got = Link(path)->Exchange(kKick, nullptr, Clock::now() + 1s);
    const std::string said =
        got ? "ok\n"
            : std::string(common::ErrorCodeName(got.error().Code())) + "\n" + got.error().Message();
    ::_exit(common::WriteAll(write.Get(), said) == 0 ? 0 : 3);
  }
  (void)write.Close();
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(read.Get(), buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  const auto newline = said.find('\n');
  if (newline == std::string::npos) return {said, ""};
  return {said.substr(0, newline), said.substr(newline + 1)};
}

// The words name the device's group and what to do; a device its group may not use either
// needs more than joining the group.
TEST(SerialLinkTest, PermissionDeniedSaysWhichGroupToJoin) {
  TempFolder folder;
  struct Case {
    mode_t mode;
    std::string want;  // $ is the group's name
  } cases[] = {
      {0060,
       "permission denied: add this user to group $ (the group of the device), then log in "
       "again"},
      {0000,
       "permission denied: the device (mode 0000) is closed to its group $ too: let the "
       "group read and write it (a udev rule's MODE=\"0660\"), add this user to group $, "
       "then log in again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto device = folder / "ttyUSB0";
    ASSERT_TRUE(common::WriteFileAtomically(device, "", c.mode).Ok());
    struct stat st {};
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    const group* g = ::getgrgid(st.st_gid);
    ASSERT_NE(g, nullptr);
    std::string want = c.want;
    for (auto at = want.find('$'); at != std::string::npos; at = want.find('$'))
      want.replace(at, 1, g->gr_name);
    EXPECT_EQ(ExchangeWithoutPermission(device), std::make_pair(std::string("denied"), want));
  }
}

}  // namespace
}  // namespace kcd::serialprinter
