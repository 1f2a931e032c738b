// The built service under the drawer emulator with drawers behind ESC/POS receipt printers
// beside a direct drawer: each reached by its own route with its own bytes, the printer status
// byte read through HTTP, the events stream and wait=closed on a printer, a printer held by
// another program, and config.yaml's printer fields through a start. Everything is judged from
// the outside: the HTTP answers, the emulator's output, config.yaml, standard error and the
// exit status.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "service_support.h"

namespace {

using namespace kcd::service_testing;
using kcd::web::testing::EventsClient;
using kcd::web::testing::RawConnection;
using kcd::web::testing::Reply;

constexpr const char* kApiKey = "e2e-key-5c1d";

// The allowed drawers, in the order the service keeps them: a printer on pin 2 that reads open
// high, a direct drawer, a printer on pin 5 that reads open low, and a printer with only its
// protocol given (pin 2, high).
std::vector<AllowedDrawer> Allowed() {
  return {{"04b8:0202",
           "Receipt printer",
           {{"protocol", "escpos"}, {"drawer_pin", "2"}, {"open_level", "high"}}},
          {"06e5:0001", "Test Drawer"},
          {"0519:0001",
           "Star printer",
           {{"protocol", "escpos"}, {"drawer_pin", "5"}, {"open_level", "low"}}},
          {"0519:0002", "Printer without IN", {{"protocol", "escpos"}}}};
}

// The emulated devices: the printers' switches start at the level that reads closed, and each
// kick moves them to the level the service reads as open.
const std::vector<std::string> kDirect = {"--drawer", "06e5:0001"};
const std::vector<std::string> kPin2High = {"--printer", "04b8:0202"};
const std::vector<std::string> kPin5Low = {"--printer", "0519:0001,status=0x16,open=low"};
const std::vector<std::string> kNoIn = {"--printer", "0519:0002,no-in"};

const std::string kOpened = R"({"status": "OK", "message": "Cash drawer opened"})";
std::string StatusBody(const std::string& state) {
  return R"({"status": ")" + state + R"(", "message": "Cash drawer status"})";
}
std::string StatusError(const std::string& message) {
  return R"({"error": ")" + message + R"(", "message": "Error getting cash drawer status"})";
}
std::string Received(const std::string& vidpid, const std::string& bytes) {
  return "drawer " + vidpid + " received: " + bytes;
}

class ServicePrinterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    service_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the service under these devices and waits until it listens and has registered them.
  void Start(const std::vector<std::vector<std::string>>& devices) {
    ServiceOptions options;
    for (const auto& d : devices)
      options.EmulatorArgs.insert(options.EmulatorArgs.end(), d.begin(), d.end());
    dir_ = ServiceFolder(0, Allowed(), kApiKey);
    service_ = std::make_unique<EmulatedService>(dir_, options);
    port_ = WaitListeningPort(service_->Pid());
    ASSERT_NE(port_, 0) << "the service never listened\n" << ReadFile(dir_ / "stderr.txt");
    const std::string registered = "\"drawers\": " + std::to_string(devices.size()) + "}";
    ASSERT_TRUE(Until([&] { return Get("/healthz").body.ends_with(registered); }))
        << Get("/healthz").body << "\n"
        << service_->Output();
  }

  Reply Send(const std::string& request) {
    RawConnection c(port_);
    std::optional<Reply> r;
    if (c.Send(request)) r = c.Read();
    return r.value_or(Reply{});
  }
  Reply Get(const std::string& path) { return Send(kcd::web::testing::GetRequest(path)); }
  std::string OpenRequest(const std::string& vidpid) {
    return "PUT /till/" + vidpid + "/open HTTP/1.1\r\nHost: h\r\nx-api-key: " + kApiKey +
           "\r\nContent-Length: 0\r\n\r\n";
  }
  Reply Open(const std::string& vidpid) { return Send(OpenRequest(vidpid)); }

  // Polls the drawer's status until it answers this (a read under way may still give the one
  // before; bounded by 5 s, so that a table of wrong answers fails in time); the last answer.
  std::pair<int, std::string> StatusUntil(const std::string& vidpid, int status,
                                          const std::string& body) {
    Reply r;
    Until(
        [&] {
          r = Get("/till/" + vidpid + "/status");
          return r.status == status && r.body == body;
        },
        5s);
    return {r.status, r.body};
  }

  // An emulator command and its confirmation.
  void Command(const std::string& line, const std::string& confirmation) {
    const size_t seen = CountLines(service_->Output(), confirmation);
    service_->Command(line);
    ASSERT_TRUE(service_->WaitOutput(confirmation, seen + 1)) << service_->Output();
  }

  // Waits (bounded) until the activity log shows that the request reached the service (the log
  // line has the path without its query).
  bool Arrived(const std::string& method, const std::string& path, const RawConnection& c) {
    const std::string line = "[INFO] [" + method + "] " + path + " " + c.LocalAddress();
    return Until([&] { return InOrder(ReadLogEntries(dir_ / "cashdrawer.log"), {line}); });
  }

  fs::path dir_;
  std::unique_ptr<EmulatedService> service_;
  int port_ = 0;
};

// The next event of one drawer on the stream, others skipped; empty when none comes.
EventsClient::Event NextOf(EventsClient& events, const std::string& vidpid) {
  for (;;) {
    auto e = events.Next(kBound);
    if (!e) return {};
    if (e->Field("vidpid") == vidpid) return *e;
  }
}

TEST_F(ServicePrinterTest, EachDrawerGetsItsOwnKickBesideTheOthersAndAllAreListed) {
  ASSERT_NO_FATAL_FAILURE(Start({kDirect, kPin2High, kPin5Low}));

  Reply list = Get("/till/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(CountLines(list.body, "    \"Vidpid\": \"04b8:0202\",") +
                CountLines(list.body, "    \"Vidpid\": \"06e5:0001\",") +
                CountLines(list.body, "    \"Vidpid\": \"0519:0001\","),
            3u)
      << list.body;
  for (const char* name : {"Receipt printer", "Test Drawer", "Star printer"})
    EXPECT_NE(list.body.find(std::string("\"Name\": \"") + name + "\""), std::string::npos)
        << name << "\n"
        << list.body;

  const std::pair<std::string, std::string> kicks[] = {
      {"06e5:0001", "5e 48 48"}, {"04b8:0202", "1b 70 00 19 fa"}, {"0519:0001", "1b 70 01 19 fa"}};
  for (const auto& [vidpid, bytes] : kicks) {
    SCOPED_TRACE(vidpid);
    EXPECT_EQ(Get("/till/" + vidpid + "/status").body, StatusBody("closed"));
    Reply opened = Open(vidpid);
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(opened.body, kOpened);
    EXPECT_TRUE(service_->WaitOutput(Received(vidpid, bytes))) << service_->Output();
    EXPECT_EQ(StatusUntil(vidpid, 200, StatusBody("open")),
              std::make_pair(200, StatusBody("open")));
  }
  // One kick each, and nothing else written to any device.
  const std::string output = service_->Output();
  for (const auto& [vidpid, bytes] : kicks)
    EXPECT_EQ(CountLines(output, Received(vidpid, bytes)), 1u) << output;
  size_t writes = 0;
  for (size_t at = 0; (at = output.find(" received: ", at)) != std::string::npos; ++at) ++writes;
  EXPECT_EQ(writes, 3u) << output;
}

TEST_F(ServicePrinterTest, APrintersStatusByteReadsAsItsOpenLevelSays) {
  ASSERT_NO_FATAL_FAILURE(Start({kPin2High, kPin5Low, kNoIn}));
  // 0x12: online, switch low; 0x04 raises the switch; 0x08 is the offline bit.
  struct Case {
    std::string vidpid;
    std::string byte;
    int status;
    std::string body;
  } cases[] = {
      {"04b8:0202", "0x16", 200, StatusBody("open")},
      {"04b8:0202", "0x12", 200, StatusBody("closed")},
      {"04b8:0202", "0x1e", 200, StatusBody("open")},
      {"04b8:0202", "0x1a", 200, StatusBody("closed")},
      {"0519:0001", "0x12", 200, StatusBody("open")},
      {"0519:0001", "0x16", 200, StatusBody("closed")},
      {"0519:0001", "0x1a", 200, StatusBody("open")},
      {"0519:0001", "0x1e", 200, StatusBody("closed")},
      {"04b8:0202", "0x00", 404, StatusError("unknown status byte: 0 from cash drawer 04b8:0202")},
      {"0519:0001", "0x80", 404,
       StatusError("unknown status byte: 128 from cash drawer 0519:0001")},
      {"0519:0002", "0x16", 404, StatusError("No IN endpoint found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vidpid + " " + c.byte);
    ASSERT_NO_FATAL_FAILURE(
        Command("status " + c.byte + " " + c.vidpid, "drawer " + c.vidpid + " status " + c.byte));
    EXPECT_EQ(StatusUntil(c.vidpid, c.status, c.body), std::make_pair(c.status, c.body));
  }

  // Without IN endpoint the printer still takes its kick.
  Reply opened = Open("0519:0002");
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body, kOpened);
  EXPECT_TRUE(service_->WaitOutput(Received("0519:0002", "1b 70 00 19 fa"))) << service_->Output();
}

TEST_F(ServicePrinterTest, AKickedPrinterShowsOpenThenItsCloseReachesTheWaitAndTheStream) {
  ASSERT_NO_FATAL_FAILURE(Start({kDirect, kPin5Low}));
  const std::string printer = "0519:0001";
  EventsClient events(port_);
  ASSERT_TRUE(events.Head());
  EXPECT_EQ(events.Head()->status, 200);
  EXPECT_EQ(events.Head()->headers.at("content-type").substr(0, 17), "text/event-stream");

  // Registered, then read while the stream is followed: closed (switch high, open low).
  auto first = NextOf(events, printer);
  EXPECT_EQ(first.Field("name"), "Star printer");
  if (first.State() == "connected") first = NextOf(events, printer);
  EXPECT_EQ(first.State(), "closed") << first.data;

  Reply opened = Open(printer);
  EXPECT_EQ(opened.body, kOpened);
  EXPECT_TRUE(service_->WaitOutput(Received(printer, "1b 70 01 19 fa"))) << service_->Output();
  EXPECT_EQ(NextOf(events, printer).State(), "open");

  // A request waits for the printer's drawer to shut, and the stream hears it too.
  const std::string statusPath = "/till/" + printer + "/status";
  RawConnection waiting(port_);
  ASSERT_TRUE(waiting.Send(kcd::web::testing::GetRequest(statusPath + "?wait=closed&timeout=30")));
  ASSERT_TRUE(Arrived("GET", statusPath, waiting))
      << Joined(ReadLogEntries(dir_ / "cashdrawer.log"));
  ASSERT_NO_FATAL_FAILURE(
      Command("status closed " + printer, "drawer " + printer + " status 0x16"));
  auto answer = waiting.Read(false, kBound);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, StatusBody("closed"));
  auto closed = NextOf(events, printer);
  EXPECT_EQ(closed.State(), "closed") << closed.data;
  EXPECT_GT(closed.id, first.id);
}

TEST_F(ServicePrinterTest, AnOpenWhileAnotherProgramHoldsThePrinterIsServedOnceItLetsGo) {
  ASSERT_NO_FATAL_FAILURE(Start({kPin2High}));
  const std::string printer = "04b8:0202";
  const std::string kick = Received(printer, "1b 70 00 19 fa");
  ASSERT_NO_FATAL_FAILURE(Command("hold " + printer, "drawer " + printer + " held"));

  RawConnection c(port_);
  ASSERT_TRUE(c.Send(OpenRequest(printer)));
  ASSERT_TRUE(Arrived("PUT", "/till/" + printer + "/open", c))
      << Joined(ReadLogEntries(dir_ / "cashdrawer.log"));
  EXPECT_EQ(CountLines(service_->Output(), kick), 0u) << service_->Output();
  ASSERT_NO_FATAL_FAILURE(Command("release " + printer, "drawer " + printer + " released"));

  auto opened = c.Read(false, kBound);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body, kOpened);
  ASSERT_TRUE(service_->WaitOutput(kick)) << service_->Output();
  const std::string output = service_->Output();
  EXPECT_EQ(CountLines(output, kick), 1u) << output;
  EXPECT_LT(output.find("drawer " + printer + " released"), output.find(kick)) << output;
}

// Followed on the events stream, a printer is read four times a second, and kicked: always
// through the node of the kernel's printer driver, which a program printing to it keeps. The
// driver is never detached (before: once for every read).
TEST_F(ServicePrinterTest, AFollowedPrinterIsNeverTakenFromItsKernelDriver) {
  ASSERT_NO_FATAL_FAILURE(Start({kPin2High}));
  const std::string printer = "04b8:0202";
  EventsClient events(port_);
  ASSERT_TRUE(events.Head());
  auto first = NextOf(events, printer);
  if (first.State() == "connected") first = NextOf(events, printer);
  EXPECT_EQ(first.State(), "closed") << first.data;
  for (const char* byte : {"0x16", "0x12", "0x16", "0x12"}) {
    ASSERT_NO_FATAL_FAILURE(Command(std::string("status ") + byte + " " + printer,
                                    "drawer " + printer + " status " + byte));
    EXPECT_EQ(NextOf(events, printer).State(), byte == std::string("0x16") ? "open" : "closed");
  }
  EXPECT_EQ(Open(printer).body, kOpened);
  ASSERT_TRUE(service_->WaitOutput(Received(printer, "1b 70 00 19 fa"))) << service_->Output();
  EXPECT_EQ(CountLines(service_->Output(), "drawer " + printer + " kernel driver detached"), 0u)
      << service_->Output();
}

// A printer another program holds while a client follows the events stream: the stream's reads
// never keep the requests behind them waiting, and each request waits for the printer at most
// its own bound, counted from its arrival (before: an open 9 to 10 s, a status behind it 15 s).
TEST_F(ServicePrinterTest, UnderAHeldPrinterWithAFollowerEachRequestWaitsAtMostItsOwnBound) {
  ASSERT_NO_FATAL_FAILURE(Start({kPin2High}));
  const std::string printer = "04b8:0202";
  ASSERT_NO_FATAL_FAILURE(Command("hold " + printer, "drawer " + printer + " held"));
  EventsClient events(port_);
  ASSERT_TRUE(events.Head());
  EXPECT_EQ(events.Head()->status, 200);

  // An open and a status read, sent together right behind the stream's first read.
  RawConnection open(port_), status(port_);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(open.Send(OpenRequest(printer)));
  ASSERT_TRUE(status.Send(kcd::web::testing::GetRequest("/till/" + printer + "/status")));
  // The bound is 5 s; the slack is for a busy machine.
  constexpr auto kWithin = 7s;
  for (RawConnection* c : {&open, &status}) {
    auto answer = c->Read(false, kBound);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(answer) << (c == &open ? "open" : "status") << "\n"
                        << service_->Output() << ReadFile(dir_ / "stderr.txt")
                        << Joined(ReadLogEntries(dir_ / "cashdrawer.log"));
    EXPECT_EQ(answer->status, 404) << answer->body;
    EXPECT_NE(answer->body.find("Device or resource busy"), std::string::npos) << answer->body;
    EXPECT_LT(took, kWithin) << (c == &open ? "open " : "status ")
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
  }
  const std::string kick = Received(printer, "1b 70 00 19 fa");
  EXPECT_EQ(CountLines(service_->Output(), kick), 0u) << service_->Output();
}

// config.yaml with the printer fields comes back as it was; a bad value stops the start with
// the field and the value named, and the file is left alone.
TEST_F(ServicePrinterTest, ConfigPrinterFieldsThroughAStart) {
  struct Case {
    const char* what;
    std::string vidpid;  // the entry whose fields change; empty: the file as Allowed() has it
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field;  // the field the error names
    std::string value;
  } cases[] = {
      {"as written", "", {}, "", ""},
      {"protocol serial",
       "04b8:0202",
       {{"protocol", "serial"}, {"drawer_pin", "2"}, {"open_level", "high"}},
       "protocol",
       "serial"},
      {"drawer_pin 3",
       "0519:0001",
       {{"protocol", "escpos"}, {"drawer_pin", "3"}, {"open_level", "low"}},
       "drawer_pin",
       "3"},
      {"open_level up",
       "0519:0001",
       {{"protocol", "escpos"}, {"drawer_pin", "5"}, {"open_level", "up"}},
       "open_level",
       "up"},
      {"drawer_pin on a direct drawer", "06e5:0001", {{"drawer_pin", "5"}}, "drawer_pin", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto allowed = Allowed();
    for (auto& d : allowed)
      if (d.Vidpid == c.vidpid) d.Fields = c.fields;
    dir_ = ServiceFolder(0, allowed, kApiKey);
    const std::string written = ReadFile(dir_ / "config.yaml");
    EmulatedService service(dir_);
    if (c.field.empty()) {
      ASSERT_NE(WaitListeningPort(service.Pid()), 0) << ReadFile(dir_ / "stderr.txt");
      EXPECT_EQ(ReadFile(dir_ / "config.yaml"), written);
      service.Command("quit");
    }
    auto exit = service.WaitExit();
    ASSERT_TRUE(exit.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*exit)) << "ended by signal " << WTERMSIG(*exit);
    const std::string stderrText = ReadFile(dir_ / "stderr.txt");
    EXPECT_EQ(ReadFile(dir_ / "config.yaml"), written);
    if (c.field.empty()) {
      EXPECT_EQ(WEXITSTATUS(*exit), 0) << stderrText;
      EXPECT_EQ(stderrText.find("Saving config"), std::string::npos) << stderrText;
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(*exit), 1) << stderrText;
    // The reason names the field and its value, on the line before the last.
    std::vector<std::string> lines;
    std::istringstream in(stderrText);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u) << stderrText;
    EXPECT_TRUE(lines.back().ends_with("error loading config.yaml")) << stderrText;
    const std::string& reason = lines[lines.size() - 2];
    const std::string field = "allowed_cash_drawers." + c.vidpid + "." + c.field + ": ";
    EXPECT_NE(reason.find(field), std::string::npos) << stderrText;
    const auto afterField = reason.substr(reason.find(field) + field.size());
    EXPECT_TRUE(afterField.find("\"" + c.value + "\"") != std::string::npos ||
                afterField.starts_with(c.value + " "))
        << stderrText;
  }
}

}  // namespace
