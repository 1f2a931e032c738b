// The built service with drawers behind receipt printers at an address: printers on the network
// played by TcpPrinterDouble on loopback, and a serial printer at the far end of a
// pseudo-terminal (the service then runs without the USB emulator, whose preload takes over
// the ioctls of devices). Open and status on each with its own pin and level, the status byte
// behind the printer's own frames, the failures (refused, silent, never a status) answered in plain
// words within the bound while another printer is served at once, the first-drawer routes and the
// list beside a USB drawer, events with disconnected and back, reads at most once a second while
// followed, wait=closed, and config.yaml kept as it is. Judged from the outside: HTTP answers, the
// doubles' records, the log and config.yaml.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>

#include "printer_double.h"
#include "service_support.h"

namespace {

using namespace kcd::service_testing;
using kcd::printer_double::TcpPrinterDouble;
using kcd::web::testing::EventsClient;
using kcd::web::testing::RawConnection;
using kcd::web::testing::Reply;
using namespace std::string_literals;

constexpr const char* kApiKey = "e2e-key-9a4f";

const std::string kOpened = R"({"status": "OK", "message": "Cash drawer opened"})";
std::string StatusBody(const std::string& state) {
  return R"({"status": ")" + state + R"(", "message": "Cash drawer status"})";
}
std::string ErrorText(const Reply& r) {
  const std::string key = "\"error\": \"";
  auto at = r.body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return r.body.substr(at, r.body.find('"', at) - at);
}

// A printer_drawers entry as the service writes it: the id, then the fields in the writer's
// order.
struct Entry {
  std::string Id;
  std::vector<std::pair<std::string, std::string>> Fields;
};
std::string Section(const std::vector<Entry>& entries) {
  std::string text = "printer_drawers:\n";
  for (const auto& e : entries) {
    text += "    " + e.Id + ":\n";
    for (const auto& [field, value] : e.Fields) text += "        " + field + ": " + value + "\n";
  }
  return text;
}

// The pseudo-terminal's far end plays a serial receipt printer: it records what comes down
// the line and answers each DLE EOT 1 with its status byte. It keeps the line's near end open
// itself (as a plugged-in printer keeps the line up), so the settings the service makes stay
// readable between operations.
class PtyPrinter {
 public:
  PtyPrinter() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    path_ = ::ptsname(master_);
    near_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (near_ < 0) throw std::runtime_error("cannot open " + path_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { Serve(); });
  }
  ~PtyPrinter() {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {master_, near_, wake_[0], wake_[1]}) ::close(fd);
  }
  PtyPrinter(const PtyPrinter&) = delete;
  PtyPrinter& operator=(const PtyPrinter&) = delete;

  const std::string& Path() const { return path_; }
  void SetStatus(uint8_t status) { status_.store(status); }
  std::string Received() {
    kcd::common::MutexLock lock(mu_);
    return received_;
  }
  bool WaitReceived(const std::string& bytes) {
    return Until([&] { return Received().find(bytes) != std::string::npos; });
  }
  // The line's settings as the service left them.
  termios Settings() const {
    termios t{};
    ::tcgetattr(near_, &t);
    return t;
  }

 private:
  void Serve() {
    size_t answered = 0;
    for (;;) {
      pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      size_t requests = 0;
      {
        kcd::common::MutexLock lock(mu_);
        received_.append(buffer, static_cast<size_t>(n));
        for (size_t at = 0; (at = received_.find("\x10\x04\x01", at)) != std::string::npos; at += 3)
          ++requests;
      }
      for (; answered < requests; ++answered) {
        const char reply = static_cast<char>(status_.load());
        (void)::write(master_, &reply, 1);
      }
    }
  }

  std::string path_;
  int master_ = -1;
  int near_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<uint8_t> status_{0x12};
  kcd::common::Mutex mu_;
  std::string received_ GUARDED_BY(mu_);
  std::thread thread_;
};

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, out.empty() ? "%02x" : " %02x", c);
    out += b;
  }
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  return Hex(std::string(bytes.begin(), bytes.end()));
}

class ServiceAddressPrinterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    service_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the service with these printer drawers, under the drawer emulator with emulatorArgs
  // (none: one allowed USB drawer, 06e5:0001), and waits until it has registered `drawers`.
  void Start(const std::vector<Entry>& printers, int drawers,
             std::vector<std::string> emulatorArgs = {}, bool withoutEmulator = false) {
    ServiceOptions options;
    options.EmulatorArgs = std::move(emulatorArgs);
    options.WithoutEmulator = withoutEmulator;
    dir_ = ServiceFolder(0, {{"06e5:0001", "Test Drawer"}}, kApiKey, {}, Section(printers));
    written_ = ReadFile(dir_ / "config.yaml");
    service_ = std::make_unique<EmulatedService>(dir_, options);
    port_ = WaitListeningPort(service_->Pid());
    ASSERT_NE(port_, 0) << "the service never listened\n" << ReadFile(dir_ / "stderr.txt");
    const std::string registered = "\"drawers\": " + std::to_string(drawers) + "}";
    ASSERT_TRUE(Until([&] { return Get("/healthz").body.ends_with(registered); }))
        << Get("/healthz").body << "\n"
        << ReadFile(dir_ / "stderr.txt");
  }

  Reply Send(const std::string& request) {
    RawConnection c(port_);
    std::optional<Reply> r;
    if (c.Send(request)) r = c.Read(false, 30s);
    return r.value_or(Reply{});
  }
  Reply Get(const std::string& path) { return Send(kcd::web::testing::GetRequest(path)); }
  std::string OpenRequest(const std::string& id) {
    return "PUT /till/" + id + "/open HTTP/1.1\r\nHost: h\r\nx-api-key: " + kApiKey +
           "\r\nContent-Length: 0\r\n\r\n";
  }
  Reply Open(const std::string& id) { return Send(OpenRequest(id)); }
  std::vector<std::string> Log() { return ReadLogEntries(dir_ / "cashdrawer.log"); }

  fs::path dir_;
  std::string written_;
  std::unique_ptr<EmulatedService> service_;
  int port_ = 0;
};

std::vector<std::pair<std::string, std::string>> At(
    const TcpPrinterDouble& p, std::vector<std::pair<std::string, std::string>> more = {}) {
  more.insert(more.begin(), {"address", p.Address()});
  return more;
}

TEST_F(ServiceAddressPrinterTest, TwoNetworkPrintersEachGetTheirOwnKickAndReadTheirOwnLevel) {
  TcpPrinterDouble bar, kitchen;
  ASSERT_NO_FATAL_FAILURE(
      Start({{"bar", At(bar, {{"drawer_pin", "2"}})},
             {"kitchen", At(kitchen, {{"drawer_pin", "5"}, {"open_level", "low"}})}},
            3));
  // The file was already in the writer's layout: the start leaves its bytes.
  EXPECT_EQ(ReadFile(dir_ / "config.yaml"), written_);

  Reply r = Open("bar");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kOpened);
  r = Open("kitchen");
  EXPECT_EQ(r.status, 200) << r.body;
  // One connection an operation, closed after it, holding the kick's bytes and nothing else.
  ASSERT_TRUE(bar.WaitForClosed(1, kBound));
  ASSERT_TRUE(kitchen.WaitForClosed(1, kBound));
  auto barSaw = bar.Connections();
  auto kitchenSaw = kitchen.Connections();
  ASSERT_GE(barSaw.size(), 1u);
  EXPECT_EQ(Hex(barSaw.front().Received), "1b 70 00 19 fa");
  ASSERT_GE(kitchenSaw.size(), 1u);
  EXPECT_EQ(Hex(kitchenSaw.front().Received), "1b 70 01 19 fa");

  // The status table: the switch level, whether the printer sends a frame and XON of its own
  // before the reply, and what each drawer's open level makes of it.
  const std::vector<uint8_t> frames = {0x10, 0x00, 0x00, 0x00, 0x11};
  struct Case {
    TcpPrinterDouble* printer;
    std::string id;
    bool high;
    bool framesFirst;
    std::string state;
  } cases[] = {
      {&bar, "bar", true, false, "open"},          {&bar, "bar", false, false, "closed"},
      {&bar, "bar", true, true, "open"},           {&bar, "bar", false, true, "closed"},
      {&kitchen, "kitchen", false, false, "open"}, {&kitchen, "kitchen", true, false, "closed"},
      {&kitchen, "kitchen", false, true, "open"},  {&kitchen, "kitchen", true, true, "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.high ? " high" : " low") + (c.framesFirst ? " after frames" : ""));
    c.printer->SetSwitchHigh(c.high);
    c.printer->Answer(c.framesFirst ? frames : std::vector<uint8_t>{});
    r = Get("/till/" + c.id + "/status");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, StatusBody(c.state));
  }
  // Never two connections to one printer at once, and every one closed.
  EXPECT_EQ(bar.MostOpenAtOnce(), 1u);
  EXPECT_EQ(kitchen.MostOpenAtOnce(), 1u);
  EXPECT_TRUE(bar.WaitForClosed(bar.Connections().size(), kBound));
  // Only the operations' bytes went to the printer: kicks and status requests.
  for (const auto& conn : bar.Connections()) {
    const std::string hex = Hex(conn.Received);
    EXPECT_TRUE(hex == "1b 70 00 19 fa" || hex == "10 04 01") << hex;
  }
}

TEST_F(ServiceAddressPrinterTest,
       FailuresAreAnsweredInPlainWordsWithinTheBoundWhileAnotherIsServed) {
  TcpPrinterDouble refusing, silent, chatty, good;
  refusing.Refuse();
  silent.Silent();
  chatty.NeverStatus({0x10, 0x00, 0x00, 0x00});
  ASSERT_NO_FATAL_FAILURE(Start({{"chatty", At(chatty)},
                                 {"good", At(good)},
                                 {"refusing", At(refusing)},
                                 {"silent", At(silent)}},
                                5));
  // The three failing printers are asked at once; the good one is asked after them and must be
  // answered while they are still being tried.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<Reply>> failing;
  for (std::string id : {"refusing", "silent", "chatty"})
    failing.push_back(
        std::async(std::launch::async, [this, id] { return Get("/till/" + id + "/status"); }));
  ASSERT_TRUE(Until([&] { return silent.StatusRequests() >= 1; }));
  Reply served = Get("/till/good/status");
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(failing[1].wait_for(0s), std::future_status::timeout)
      << "the good printer waited for the silent one";

  struct Want {
    std::string id;
    std::string where;
    std::string words;
  } wants[] = {{"refusing", refusing.Address(), "connection refused"},
               {"silent", silent.Address(), "no status reply"},
               {"chatty", chatty.Address(), "no status reply"}};
  for (size_t i = 0; i < failing.size(); ++i) {
    SCOPED_TRACE(wants[i].id);
    Reply r = failing[i].get();
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(ErrorText(r),
              "cash drawer " + wants[i].id + " (" + wants[i].where + "): " + wants[i].words);
    EXPECT_NE(r.body.find("Error getting cash drawer status"), std::string::npos) << r.body;
  }
  // Each ended with its own bound (5 s), far from the client's patience.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  // An id nobody configured is not found; an open of a refusing printer says refused.
  Reply unknown = Get("/till/cellar/status");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ErrorText(unknown), "cash drawer cellar not found");
  Reply kick = Open("refusing");
  EXPECT_EQ(kick.status, 404);
  EXPECT_EQ(ErrorText(kick),
            "cash drawer refusing (" + refusing.Address() + "): connection refused");
}

TEST_F(ServiceAddressPrinterTest, ARefusingPrinterIsTriedAgainUntilItTakesTheKick) {
  TcpPrinterDouble busy;
  ASSERT_NO_FATAL_FAILURE(Start({{"bar", At(busy)}}, 2));
  // The printer serves another client for a while: it refuses, then takes the connection.
  busy.RefuseFor(700ms);
  Reply r = Open("bar");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(busy.Kicks(2), 1u);
}

TEST_F(ServiceAddressPrinterTest, FirstDrawerRoutesTakeTheUsbDrawerElseTheFirstPrinterById) {
  TcpPrinterDouble till2, till10;
  till2.SetSwitchHigh(true);
  const std::vector<Entry> printers = {{"till2", At(till2, {{"name", "Till two"}})},
                                       {"till10", At(till10)}};
  // Beside the allowed USB drawer: it is the first drawer, and the list starts with it.
  {
    ASSERT_NO_FATAL_FAILURE(Start(printers, 3));
    Reply r = Send("PUT /till/open HTTP/1.1\r\nHost: h\r\nx-api-key: " + std::string(kApiKey) +
                   "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(service_->WaitOutput("drawer 06e5:0001 received: 5e 48 48")) << service_->Output();
    EXPECT_EQ(till2.Kicks(2) + till10.Kicks(2), 0u);
    Reply list = Get("/till/");
    EXPECT_EQ(list.status, 200);
    const auto usb = list.body.find("\"Vidpid\": \"06e5:0001\"");
    const auto two =
        list.body.find("\"Id\": \"till2\",\n    \"Name\": \"Till two\",\n    \"Address\": \"" +
                       till2.Address() + "\"");
    const auto ten =
        list.body.find("\"Id\": \"till10\",\n    \"Name\": \"till10\",\n    \"Address\": \"" +
                       till10.Address() + "\"");
    ASSERT_NE(usb, std::string::npos) << list.body;
    ASSERT_NE(two, std::string::npos) << list.body;
    ASSERT_NE(ten, std::string::npos) << list.body;
    EXPECT_LT(usb, two);
    EXPECT_LT(two, ten);  // runs of digits by value
    service_.reset();
    fs::remove_all(dir_);
  }
  // With no USB drawer (the emulated one is not allowed), the first printer by id.
  ASSERT_NO_FATAL_FAILURE(Start(printers, 2, {"--drawer", "1234:5678"}));
  Reply r = Get("/till/status");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, StatusBody("open"));
  EXPECT_EQ(till2.StatusRequests(), 1u);
  EXPECT_EQ(till10.StatusRequests(), 0u);
}

TEST_F(ServiceAddressPrinterTest,
       EventsShowDisconnectedOnceAndTheStateAgainReadingAtMostOnceASecond) {
  TcpPrinterDouble bar;
  ASSERT_NO_FATAL_FAILURE(Start({{"bar", At(bar, {{"name", "Bar printer"}})}}, 2));
  EventsClient events(port_);
  ASSERT_TRUE(events.Head() && events.Head()->status == 200);
  auto next = [&] {
    for (;;) {
      auto e = events.Next(kBound);
      if (!e) return EventsClient::Event{};
      if (e->Field("id") == "bar") return *e;
    }
  };
  auto first = next();
  EXPECT_EQ(first.State(), "closed");
  EXPECT_EQ(first.Field("name"), "Bar printer");
  EXPECT_EQ(first.data.find("vidpid"), std::string::npos) << first.data;

  // While followed, the printer is read at most once a second: each read is a connection.
  const auto from = std::chrono::steady_clock::now();
  const size_t before = bar.Connections().size();
  ASSERT_TRUE(bar.WaitForConnections(before + 3, kBound));
  const auto took = std::chrono::steady_clock::now() - from;
  const size_t reads = bar.Connections().size() - before;
  EXPECT_LE(static_cast<double>(reads),
            std::chrono::duration<double>(took).count() + 1.0)  // a read a second, and one more
      << reads << " reads in " << std::chrono::duration<double>(took).count() << " s";

  // It hangs up at every request: disconnected, told once and logged once however many reads
  // fail.
  bar.Hangup();
  EXPECT_EQ(next().State(), "disconnected");
  const size_t failedFrom = bar.Connections().size();
  ASSERT_TRUE(bar.WaitForConnections(failedFrom + 3, kBound));
  auto log = Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.starts_with("[ERROR] cannot reach: cash drawer bar (");
                          }),
            1)
      << Joined(log);
  // It answers again: its state again.
  bar.Answer();
  EXPECT_EQ(next().State(), "closed");
}

TEST_F(ServiceAddressPrinterTest, AWaitForTheDrawerToShutIsAnsweredWhenItReadsClosed) {
  TcpPrinterDouble bar;
  bar.SetSwitchOnKick(true);  // the drawer springs open at a kick
  ASSERT_NO_FATAL_FAILURE(Start({{"bar", At(bar)}}, 2));
  ASSERT_EQ(Open("bar").status, 200);
  RawConnection waiting(port_);
  ASSERT_TRUE(
      waiting.Send(kcd::web::testing::GetRequest("/till/bar/status?wait=closed&timeout=20")));
  // Still open: the wait goes on while the printer is read.
  const size_t seen = bar.StatusRequests();
  ASSERT_TRUE(Until([&] { return bar.StatusRequests() >= seen + 2; }));
  bar.SetSwitchHigh(false);  // shut by hand
  auto r = waiting.Read(false, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, StatusBody("closed"));
}

TEST_F(ServiceAddressPrinterTest, ASerialPrinterGetsItsRateAndFlowAndIsNotHeldBetweenOperations) {
  PtyPrinter printer;
  printer.SetStatus(0x12 | 0x04);
  ASSERT_NO_FATAL_FAILURE(Start({{"back-office",
                                  {{"serial", printer.Path()},
                                   {"baud", "19200"},
                                   {"flow", "rtscts"},
                                   {"open_level", "low"}}}},
                                1, {}, true));
  EXPECT_EQ(ReadFile(dir_ / "config.yaml"), written_);
  Reply r = Get("/till/back-office/status");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, StatusBody("closed"));  // high, and it opens low
  printer.SetStatus(0x12);
  EXPECT_EQ(Get("/till/back-office/status").body, StatusBody("open"));
  r = Open("back-office");
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(printer.WaitReceived("\x1b\x70\x00\x19\xfa"s)) << Hex(printer.Received());

  const termios t = printer.Settings();
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  // Not held: another program opens the line, and no one holds it exclusively.
  int other = ::open(printer.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0) << std::strerror(errno);
  int held = 1;
  EXPECT_EQ(::ioctl(other, TIOCGEXCL, &held), 0);
  EXPECT_EQ(held, 0);
  ::close(other);

  Reply list = Get("/till/");
  EXPECT_NE(list.body.find("\"Serial\": \"" + printer.Path() + "\""), std::string::npos)
      << list.body;
}

}  // namespace
