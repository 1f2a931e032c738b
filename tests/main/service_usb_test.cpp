// The built service as the child of the drawer emulator: a drawer plugged at start, pulled and
// plugged again, driven over loopback HTTP meanwhile, then a quit. Everything is judged from the
// outside: the activity log file, the HTTP answers, the emulator's output and the exit status.
#include <gtest/gtest.h>

#include "service_support.h"

namespace {

using namespace kcd::service_testing;
using kcd::web::testing::RawConnection;
using kcd::web::testing::Reply;

constexpr const char* kApiKey = "e2e-key-7f3a";

class ServiceUsbTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ServiceFolder(0, {{"06e5:0001", "Test Drawer"}}, kApiKey); }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> LogEntries() { return ReadLogEntries(dir_ / "cashdrawer.log"); }

  // Waits (bounded) until the log holds want, in this order.
  bool LogHolds(const std::vector<std::string>& want) {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (!InOrder(LogEntries(), want)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Adds lines to the run's expected log and waits until the log holds all of it. Each step of
  // the test adds only what it has caused, so the order is not a guess.
  bool LogShows(const std::vector<std::string>& lines) {
    expected_.insert(expected_.end(), lines.begin(), lines.end());
    return LogHolds(expected_);
  }

  // One request on a connection of its own; its request line joins the expected log.
  std::optional<Reply> Request(const std::string& method, const std::string& path,
                               const std::string& headers = "") {
    RawConnection c(port_);
    if (!c.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                "Content-Length: 0\r\n\r\n"))
      return std::nullopt;
    expected_.push_back("[INFO] [" + method + "] " + path + " " + c.LocalAddress());
    return c.Read();
  }
  std::string StatusBody() {
    auto r = Request("GET", "/till/status");
    return r ? r->body : "no answer";
  }

  fs::path dir_;
  int port_ = 0;                       // the one the system gave the service
  std::vector<std::string> expected_;  // the log lines of this run so far, in order
};

const std::string kClosed = R"({"status": "closed", "message": "Cash drawer status"})";
const std::string kOpen = R"({"status": "open", "message": "Cash drawer status"})";
const std::string kNoDrawer =
    R"({"error": "No cash drawers found", "message": "No cash drawers found"})";

TEST_F(ServiceUsbTest, PlugUnplugReplugAndRequestsThenQuit) {
  const std::vector<std::string> plugged = {
      "[INFO] cashdrawer added: 06e5:0001 - Test Drawer",
      "[INFO] cash drawer connected, checking for new connections every 30s, removals every 50ms"};
  const std::vector<std::string> unplugged = {
      "[INFO] cash drawer disconnected: 06e5:0001",
      "[INFO] cashdrawer removed: 06e5:0001 - Test Drawer",
      "[INFO] all cash drawers disconnected, switching back to normal polling (50ms)"};

  EmulatedService service(dir_);
  ASSERT_TRUE(service.WaitOutput("drawer 06e5:0001 plugged")) << service.Output();
  ASSERT_TRUE(LogShows({"[INFO] Starting Kestrovane CashDrawer Version: v1.2.0",
                        "[INFO] starting usb event listener"}))
      << Joined(LogEntries()) << ReadFile(dir_ / "stderr.txt");
  ASSERT_TRUE(LogShows(plugged)) << Joined(LogEntries());
  EXPECT_EQ(LogEntries().front(), expected_.front());
  // The server starts on a thread of its own: its line has no fixed place among the monitor's.
  EXPECT_TRUE(LogHolds({expected_.front(), "[INFO] starting web server on 127.0.0.1:0"}))
      << Joined(LogEntries());
  port_ = WaitListeningPort(service.Pid());
  ASSERT_NE(port_, 0) << "the service never listened";

  // Plugged: closed, opened once, then open.
  EXPECT_EQ(StatusBody(), kClosed);
  auto opened = Request("PUT", "/till/open", std::string("x-api-key: ") + kApiKey + "\r\n");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body, R"({"status": "OK", "message": "Cash drawer opened"})");
  EXPECT_TRUE(service.WaitOutput("drawer 06e5:0001 received: 5e 48 48")) << service.Output();
  // The emulator reports the bytes just before the drawer turns open.
  auto until = std::chrono::steady_clock::now() + kBound;
  std::string status;
  while ((status = StatusBody()) != kOpen && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status, kOpen);

  // Unplugged: dropped, and the API says so.
  service.Command("unplug");
  ASSERT_TRUE(service.WaitOutput("drawer 06e5:0001 unplugged"));
  ASSERT_TRUE(LogShows(unplugged)) << Joined(LogEntries());
  EXPECT_EQ(StatusBody(), kNoDrawer);

  // Plugged again: registered anew, closed.
  service.Command("plug");
  ASSERT_TRUE(service.WaitOutput("drawer 06e5:0001 plugged", 2));
  ASSERT_TRUE(LogShows(plugged)) << Joined(LogEntries());
  EXPECT_EQ(StatusBody(), kClosed);
  ASSERT_TRUE(LogShows({})) << Joined(LogEntries());

  // The one error of the run is the status request that found no drawer; it comes after the
  // removal, whichever queue the log pump served first.
  auto entries = LogEntries();
  std::vector<std::string> errors;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(errors),
               [](const std::string& e) { return !e.starts_with("[INFO] "); });
  EXPECT_EQ(errors, std::vector<std::string>{"[ERROR] No cash drawers found"}) << Joined(entries);
  EXPECT_TRUE(InOrder(entries, {unplugged.back(), "[ERROR] No cash drawers found"}))
      << Joined(entries);

  // Quit: SIGTERM to the service, whose status the emulator hands on.
  service.Command("quit");
  auto exit = service.WaitExit();
  ASSERT_TRUE(exit.has_value()) << "still running after quit";
  ASSERT_TRUE(WIFEXITED(*exit)) << "ended by signal " << WTERMSIG(*exit);
  EXPECT_EQ(WEXITSTATUS(*exit), 0) << ReadFile(dir_ / "stderr.txt");
  std::string stderrText = ReadFile(dir_ / "stderr.txt");
  EXPECT_NE(stderrText.find("Received shutdown signal, cleaning up..."), std::string::npos)
      << stderrText;
  // Nothing went wrong on the way: no libusb event-thread error, no server diagnostic.
  EXPECT_EQ(stderrText.find("error"), std::string::npos) << stderrText;
  EXPECT_EQ(CountLines(service.Output(), "drawer 06e5:0001 received: 5e 48 48"), 1u)
      << service.Output();
}

}  // namespace
