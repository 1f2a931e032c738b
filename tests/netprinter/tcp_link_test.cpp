// The link to a printer on the network, against the printer double on loopback: what arrives,
// what comes back, and how each failure is answered, within the deadline; one connection an
// exchange, closed after it, and no descriptor left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/os.h"
#include "gtest/gtest.h"
#include "netprinter/address.h"
#include "netprinter/netprinter.h"
#include "printer_double.h"

namespace kcd::netprinter {
namespace {

using namespace std::chrono_literals;
using cashdrawer::model::PrinterLink;
using common::ErrorCode;
using printer_double::Connection;
using printer_double::TcpPrinterDouble;
using Clock = PrinterLink::Clock;
using Bytes = std::vector<uint8_t>;

const Bytes kStatusRequest = {0x10, 0x04, 0x01};
const Bytes kKick = {0x1b, 0x70, 0x00, 0x19, 0xfa};
// What every wait on the double may take at the most, and what an exchange may take beyond its
// deadline: far above what either takes, even on a loaded machine.
constexpr auto kBound = 5s;
// The deadline of exchanges that are meant to run into it.
constexpr auto kShortDeadline = 1s;

// The reply is whole at the first byte that is a status reply (status frames and XON before it
// are passed over).
bool StatusArrived(std::span<const uint8_t> soFar) {
  return std::ranges::any_of(soFar, [](uint8_t b) { return (b & 0x93) == 0x12; });
}

struct Outcome {
  common::Result<Bytes> Got;
  Clock::duration Took;
};

Outcome Exchanged(const PrinterLink& link, const Bytes& out,
                  const PrinterLink::ReplyEnds& replyEnds, Clock::duration deadlineIn) {
  const auto start = Clock::now();
  auto got = link.Exchange(out, replyEnds, start + deadlineIn);
  return {std::move(got), Clock::now() - start};
}

std::string Text(const common::Result<Bytes>& got) {
  if (!got) return got.error().Message();
  std::ostringstream text;
  text << "bytes:";
  for (uint8_t b : *got) text << ' ' << std::hex << int(b);
  return text.str();
}

size_t OpenFds() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// A port of 127.0.0.1 held by a socket that does not listen: connections to it are refused,
// and no one else can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (bind(fd_.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&at), &size) == 0)
      port_ = ntohs(at.sin_port);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }

 protected:
  common::UniqueFd fd_;
  uint16_t port_ = 0;
};

// A listener whose queue of connections not yet accepted is full: the system drops further
// connection requests, as an unreachable printer never answers them.
class FullListener : public ClosedPort {
 public:
  FullListener() {
    if (listen(fd_.Get(), 0) != 0) return;
    for (int i = 0; i < 3; ++i) {
      common::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port_);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)connect(client.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
      fillers_.push_back(std::move(client));
    }
  }

 private:
  std::vector<common::UniqueFd> fillers_;
};

TEST(TcpLinkTest, NamesItselfByTheAddressAsGiven) {
  auto link = NewTcpLink("printer.local:9100");
  EXPECT_EQ(link->Where(), "printer.local:9100");
  EXPECT_EQ(link->ListKey(), "Address");
}

TEST(TcpLinkTest, StatusRequestIsAnsweredWithWhatThePrinterSent) {
  struct Case {
    const char* name;
    bool switchHigh;
    Bytes before;  // what the printer sends ahead of its reply
    Bytes want;
  } cases[] = {
      {"switch low", false, {}, {0x12}},
      {"switch high", true, {}, {0x16}},
      {"status frame and XON first",
       true,
       {0x10, 0x00, 0x00, 0x00, 0x11},
       {0x10, 0, 0, 0, 0x11, 0x16}},
  };
  for (const auto& c : cases) {
    TcpPrinterDouble printer;
    printer.SetSwitchHigh(c.switchHigh);
    printer.Answer(c.before);
    auto link = NewTcpLink(printer.Address());
    Outcome o = Exchanged(*link, kStatusRequest, StatusArrived, kBound);
    EXPECT_EQ(Text(o.Got), Text(c.want)) << c.name;
    ASSERT_TRUE(printer.WaitForClosed(1, kBound)) << c.name;
    auto connections = printer.Connections();
    ASSERT_EQ(connections.size(), 1u) << c.name;
    EXPECT_EQ(connections[0].Received, kStatusRequest) << c.name << ": only the bytes given";
  }
}

TEST(TcpLinkTest, KickArrivesExactly) {
  TcpPrinterDouble printer;
  auto link = NewTcpLink(printer.Address());
  Outcome o = Exchanged(*link, kKick, nullptr, kBound);
  EXPECT_EQ(Text(o.Got), "bytes:");
  ASSERT_TRUE(printer.WaitForClosed(1, kBound));
  auto connections = printer.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].Received, kKick);
  EXPECT_EQ(printer.Kicks(2), 1u);
  EXPECT_EQ(printer.Kicks(5), 0u);
}

TEST(TcpLinkTest, ConnectionEndsInOrderWhenThePrinterSentMoreThanTheReply) {
  // Status frames right behind the reply, in the same write: they are in the link's queue,
  // unread, when the reply is whole. A socket closed with unread input ends the connection with
  // a reset, which may make a printer drop what it holds of ours.
  TcpPrinterDouble printer;
  Bytes frames;
  for (int i = 0; i < 300; ++i)
    frames.insert(frames.end(), printer_double::kStatusFrame.begin(),
                  printer_double::kStatusFrame.end());
  printer.Answer({}, frames);
  auto link = NewTcpLink(printer.Address());
  Outcome o = Exchanged(*link, kStatusRequest, StatusArrived, kBound);
  ASSERT_TRUE(o.Got) << Text(o.Got);
  ASSERT_FALSE(o.Got->empty());
  EXPECT_EQ(o.Got->front(), 0x12);
  ASSERT_TRUE(printer.WaitForClosed(1, kBound));
  EXPECT_FALSE(printer.Connections().at(0).ResetByClient);
}

TEST(TcpLinkTest, EveryFailureHasItsWordsAndCode) {
  struct Case {
    const char* name;
    std::function<void(TcpPrinterDouble&)> behave;
    std::string message;
    ErrorCode code;
    // The answer comes only once the deadline has passed (not before it, less this).
    std::optional<Clock::duration> notBeforeDeadlineLess;
  } cases[] = {
      {"silent", [](TcpPrinterDouble& p) { p.Silent(); }, "no reply", ErrorCode::TimedOut, 0ms},
      {"never a status reply",
       [](TcpPrinterDouble& p) {
         p.NeverStatus({0x10, 0, 0, 0, 0x00});
       },
       "no reply", ErrorCode::TimedOut, 0ms},
      {"hangs up", [](TcpPrinterDouble& p) { p.Hangup(); },
       "the printer closed the connection before replying", ErrorCode::Disconnected, std::nullopt},
      {"resets", [](TcpPrinterDouble& p) { p.Reset(); }, "the connection was reset",
       ErrorCode::Disconnected, std::nullopt},
      // Tried again every kRetryEvery: the last try is less than that before the deadline.
      {"refuses throughout", [](TcpPrinterDouble& p) { p.Refuse(); }, "connection refused",
       ErrorCode::Busy, PrinterLink::kRetryEvery},
  };
  for (const auto& c : cases) {
    TcpPrinterDouble printer;
    c.behave(printer);
    auto link = NewTcpLink(printer.Address());
    Outcome o = Exchanged(*link, kStatusRequest, StatusArrived, kShortDeadline);
    ASSERT_FALSE(o.Got) << c.name << ": " << Text(o.Got);
    EXPECT_EQ(o.Got.error().Message(), c.message) << c.name;
    EXPECT_EQ(o.Got.error().Code(), c.code) << c.name;
    if (c.notBeforeDeadlineLess) {
      EXPECT_GE(o.Took, kShortDeadline - *c.notBeforeDeadlineLess) << c.name;
    }
    EXPECT_LE(o.Took, kShortDeadline + kBound) << c.name;
  }
}

TEST(TcpLinkTest, PrinterThatRefusesForAWhileIsReachedOnceItAccepts) {
  TcpPrinterDouble printer;
  printer.SetSwitchHigh(true);
  const auto refusedFrom = Clock::now();
  printer.RefuseFor(600ms);
  auto link = NewTcpLink(printer.Address());
  Outcome o = Exchanged(*link, kStatusRequest, StatusArrived, kBound);
  EXPECT_EQ(Text(o.Got), Text(Bytes{0x16}));
  EXPECT_GE(Clock::now() - refusedFrom, 600ms) << "reached while the printer refused";
  ASSERT_TRUE(printer.WaitForClosed(1, kBound));
  EXPECT_EQ(printer.Connections().size(), 1u);
}

TEST(TcpLinkTest, UnreachableAddressesAreAnsweredWithinTheDeadline) {
  ClosedPort closed;
  FullListener full;
  ASSERT_NE(closed.Port(), 0);
  ASSERT_NE(full.Port(), 0);
  struct Case {
    const char* name;
    std::string address;
    std::string message;
    ErrorCode code;
  } cases[] = {
      {"closed port", closed.Address(), "connection refused", ErrorCode::Busy},
      {"no answer to the connection request", full.Address(), "timed out connecting",
       ErrorCode::TimedOut},
  };
  for (const auto& c : cases) {
    Outcome o = Exchanged(*NewTcpLink(c.address), kStatusRequest, StatusArrived, kShortDeadline);
    ASSERT_FALSE(o.Got) << c.name << ": " << Text(o.Got);
    EXPECT_EQ(o.Got.error().Message(), c.message) << c.name;
    EXPECT_EQ(o.Got.error().Code(), c.code) << c.name;
    EXPECT_GE(o.Took, kShortDeadline - PrinterLink::kRetryEvery) << c.name;
    EXPECT_LE(o.Took, kShortDeadline + kBound) << c.name;
  }
}

TEST(TcpLinkTest, MalformedAddressIsAnErrorOfEveryExchange) {
  for (const char* address :
       {"", "printer", "printer:", "printer:0", "printer:65536", "printer:91a0", "printer:+9100",
        ":9100", "fd00::5:9100", "[fd00::5]9100", "[fd00::5]", "[]:9100", "[printer]:9100",
        "pri nter:9100", "[127.0.0.1]:9100"}) {
    Outcome o = Exchanged(*NewTcpLink(address), kStatusRequest, StatusArrived, kShortDeadline);
    ASSERT_FALSE(o.Got) << address << ": " << Text(o.Got);
    EXPECT_EQ(o.Got.error().Message(), "not a host:port address") << address;
    EXPECT_EQ(o.Got.error().Code(), ErrorCode::Invalid) << address;
  }
  // A NUL inside would cut the name short for the resolver.
  Outcome o = Exchanged(*NewTcpLink(std::string("127.0.0.1\0x:9100", 16)), kStatusRequest,
                        StatusArrived, kShortDeadline);
  EXPECT_EQ(Text(o.Got), "not a host:port address");
}

TEST(TcpLinkTest, AddressIsTakenApartIntoHostAndPort) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  } cases[] = {
      {"192.168.1.60:9100", "192.168.1.60", "9100"},
      {"[fd00::5]:9100", "fd00::5", "9100"},
      {"[fe80::1%eth0]:9100", "fe80::1%eth0", "9100"},
      {"printer.local:09100", "printer.local", "9100"},
      {"p:65535", "p", "65535"},
  };
  for (const auto& c : cases) {
    auto split = SplitAddress(c.address);
    ASSERT_TRUE(split) << c.address;
    EXPECT_EQ(split->Host, c.host) << c.address;
    EXPECT_EQ(split->Port, c.port) << c.address;
  }
}

// Names are looked up on threads glibc starts by itself (getaddrinfo_a), which
// ThreadSanitizer does not see being made: its allocator then fails on them.
#if defined(__SANITIZE_THREAD__)
constexpr bool kLookups = false;
#else
constexpr bool kLookups = true;
#endif
constexpr const char* kNoLookups = "glibc's lookup threads crash under ThreadSanitizer";

// Whether the system's resolver answers a .invalid name without asking a DNS server on the
// network: when DNS is not among the hosts sources, or systemd-resolved's stub (which answers
// .invalid itself) is the only name server.
std::optional<std::string> InvalidNamesAskTheNetwork() {
  std::ifstream nsswitch("/etc/nsswitch.conf");
  bool dns = !nsswitch;  // without the file, glibc asks DNS
  for (std::string line; std::getline(nsswitch, line);) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    if (key != "hosts:") continue;
    while (words >> word)
      if (word == "dns") dns = true;
  }
  if (!dns) return std::nullopt;
  std::ifstream resolv("/etc/resolv.conf");
  std::string servers;
  for (std::string line; std::getline(resolv, line);) {
    std::istringstream words(line);
    std::string key, server;
    if (words >> key >> server && key == "nameserver" && server != "127.0.0.53")
      servers += " " + server;
  }
  if (servers.empty()) return std::nullopt;
  return servers;
}

TEST(TcpLinkTest, NameThatDoesNotResolve) {
  if (!kLookups) GTEST_SKIP() << kNoLookups;
  if (auto servers = InvalidNamesAskTheNetwork())
    GTEST_SKIP() << "the resolver here would ask the DNS server(s)" << *servers
                 << " about a .invalid name: not answered on this machine alone";
  Outcome o = Exchanged(*NewTcpLink("printer.invalid:9100"), kStatusRequest, StatusArrived, kBound);
  ASSERT_FALSE(o.Got) << Text(o.Got);
  EXPECT_EQ(o.Got.error().Message(), "the name does not resolve");
  EXPECT_EQ(o.Got.error().Code(), ErrorCode::NotFound);
  EXPECT_LE(o.Took, kBound + kBound);
}

bool HostsFileNamesLocalhost() {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream words(line);
    std::string address, name;
    if (words >> address && address == "127.0.0.1")
      while (words >> name)
        if (name == "localhost") return true;
  }
  return false;
}

TEST(TcpLinkTest, NameIsLookedUpThroughTheSystemResolver) {
  // /etc/hosts answers before any name server is asked.
  if (!HostsFileNamesLocalhost()) GTEST_SKIP() << "/etc/hosts does not name localhost";
  if (!kLookups) GTEST_SKIP() << kNoLookups;
  TcpPrinterDouble printer;
  auto link = NewTcpLink("localhost:" + std::to_string(printer.Port()));
  Outcome o = Exchanged(*link, kStatusRequest, StatusArrived, kBound);
  EXPECT_EQ(Text(o.Got), Text(Bytes{0x12}));
}

TEST(TcpLinkTest, OneConnectionAnExchangeAndNothingLeftOpen) {
  TcpPrinterDouble printer;
  ClosedPort closed;
  auto link = NewTcpLink(printer.Address());
  auto byName = NewTcpLink("localhost:" + std::to_string(printer.Port()));
  auto nowhere = NewTcpLink(closed.Address());
  const size_t fdsBefore = OpenFds();
  // Answered, failed at each step, and refused: each way out closes what it opened.
  struct Step {
    const char* name;
    std::function<void()> behave;
    const PrinterLink& via;
    const Bytes& out;
    bool reply;
  } steps[] = {
      {"status", [&] { printer.Answer(); }, *link, kStatusRequest, true},
      {"kick", [&] { printer.Answer(); }, *link, kKick, false},
      {"silent", [&] { printer.Silent(); }, *link, kStatusRequest, true},
      {"hangs up", [&] { printer.Hangup(); }, *link, kStatusRequest, true},
      {"resets", [&] { printer.Reset(); }, *link, kStatusRequest, true},
      {"refuses", [&] { printer.Refuse(); }, *link, kStatusRequest, true},
      {"port closed", [] {}, *nowhere, kStatusRequest, true},
      {"by name", [&] { printer.Answer(); }, *byName, kStatusRequest, true},
  };
  const bool names = HostsFileNamesLocalhost() && kLookups;
  size_t accepted = 0;
  for (const auto& s : steps) {
    if (&s.via == byName.get() && !names) continue;
    s.behave();
    Outcome o = Exchanged(s.via, s.out, s.reply ? StatusArrived : nullptr, kShortDeadline);
    if (&s.via != nowhere.get() && printer.Now() != printer_double::Behaviour::Refuse) ++accepted;
    EXPECT_TRUE(printer.WaitForClosed(accepted, kBound)) << s.name << ": " << Text(o.Got);
  }
  EXPECT_EQ(printer.Connections().size(), accepted);
  EXPECT_EQ(printer.MostOpenAtOnce(), 1u);
  EXPECT_EQ(OpenFds(), fdsBefore);
}

}  // namespace
}  // namespace kcd::netprinter
