// The built service as the child of the drawer emulator: a drawer plugged at start, pulled and
// plugged again, driven over loopback HTTP meanwhile, then a quit. Everything is judged from the
// outside: the activity log file, the HTTP answers, the emulator's output and the exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/mutex.h"
#include "common/text.h"
#include "web_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kcd::web::testing::RawConnection;
using kcd::web::testing::Reply;

constexpr const char* kApiKey = "e2e-key-7f3a";
constexpr std::chrono::milliseconds kBound = 20s;

// A loopback port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether text holds an RFC 3339 time stamp with whole seconds at pos ("2006-01-02T15:04:05"
// and "Z" or "+07:00"); its length when it does, else 0.
size_t StampLength(const std::string& text, size_t pos) {
  const std::string_view dateTime = "dddd-dd-ddTdd:dd:dd";
  auto fits = [&](std::string_view form, size_t at) {
    if (text.size() < at + form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
      char c = text[at + i];
      if (form[i] == 'd' ? !kcd::common::IsAsciiDigit(c) : c != form[i]) return false;
    }
    return true;
  };
  if (!fits(dateTime, pos)) return 0;
  size_t zone = pos + dateTime.size();
  if (fits("Z", zone)) return dateTime.size() + 1;
  if (fits("+dd:dd", zone) || fits("-dd:dd", zone)) return dateTime.size() + 6;
  return 0;
}

// The activity log's lines as "[LEVEL] text", each line's time stamp checked and taken off;
// the empty rows left by texts that end in a line feed are dropped. A line of another form
// is kept whole behind a "?".
std::vector<std::string> ReadLogEntries(const fs::path& file) {
  std::vector<std::string> entries;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::string level = line.starts_with("[INFO] ")    ? "[INFO] "
                        : line.starts_with("[ERROR] ") ? "[ERROR] "
                                                       : "";
    size_t stamp = level.empty() ? 0 : StampLength(line, level.size());
    size_t text = level.size() + stamp;
    bool ok = stamp > 0 && line.compare(text, 2, ": ") == 0;
    entries.push_back(ok ? level + line.substr(text + 2) : "?" + line);
  }
  return entries;
}

// Whether want occurs in have in this order, other entries in between.
bool InOrder(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  auto at = have.begin();
  for (const auto& w : want) {
    at = std::find(at, have.end(), w);
    if (at == have.end()) return false;
    ++at;
  }
  return true;
}

// How many whole lines of text equal line.
size_t CountLines(const std::string& text, const std::string& line) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// drawer-emulator running the service in a folder of the test's own, in a process group of its
// own, so that nothing it started outlives the test.
class EmulatedService {
 public:
  explicit EmulatedService(const fs::path& dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int err = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (::chdir(dir.c_str()) != 0 || err < 0) _exit(120);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::execl(DRAWER_EMULATOR, DRAWER_EMULATOR, "--", KCD_BINARY, static_cast<char*>(nullptr));
      _exit(122);
    }
    ::setpgid(pid_, pid_);  // also here, so the group exists whichever side runs first
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::jthread([this](std::stop_token stop) { ReadOutput(stop); });
  }

  ~EmulatedService() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
    ::close(in_);
    ::close(out_);
  }
  EmulatedService(const EmulatedService&) = delete;
  EmulatedService& operator=(const EmulatedService&) = delete;

  void Command(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Waits (bounded) until the emulator has printed this whole line, times times in all.
  bool WaitOutput(const std::string& line, size_t times = 1) {
    kcd::common::MutexLock lock(mu_);
    return changed_.WaitUntil(std::stop_token(), std::chrono::steady_clock::now() + kBound, [&] {
      mu_.AssertHeld();
      return CountLines(output_, line) >= times;
    });
  }
  std::string Output() {
    kcd::common::MutexLock lock(mu_);
    return output_;
  }

  // The emulator's wait status, or nullopt when it is still running after the bound.
  std::optional<int> WaitExit() {
    auto until = std::chrono::steady_clock::now() + kBound;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return status;
  }

 private:
  void ReadOutput(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return;  // the emulator and the service are gone
      kcd::common::MutexLock lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
      changed_.SignalAll();
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  kcd::common::Mutex mu_;
  kcd::common::CondVar changed_{mu_};
  std::string output_ GUARDED_BY(mu_);
  std::jthread reader_;
};

class ServiceUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kcd-service-usb-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = FreePort();
    std::ofstream(dir_ / "config.yaml")
        << "server:\n    port: " << port_
        << "\n    host: 127.0.0.1\n"
           "settings:\n    timer_interval_ms: 50\n"
           "allowed_cash_drawers:\n"
           "    06e5:0001:\n        vidpid: 06e5:0001\n        name: Test Drawer\n"
           "security:\n    api_key: "
        << kApiKey << "\n";
  }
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
  int port_ = 0;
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
  EXPECT_TRUE(LogHolds(
      {expected_.front(), "[INFO] starting web server on 127.0.0.1:" + std::to_string(port_)}))
      << Joined(LogEntries());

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
