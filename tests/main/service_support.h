// The built service run as the child of the drawer emulator, in a folder of the test's own,
// and what tests read from the outside: its activity log, its HTTP answers, the emulator's
// output and the exit status.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/text.h"
#include "web_test_support.h"

namespace kcd::service_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kBound = 20s;

// The TCP ports the processes of the group listen on, read from /proc, in increasing order: the
// service is started on port 0 and the system picks its port, which the service does not report.
inline std::vector<int> ListeningPortsOfGroup(pid_t group) {
  // inode -> port of every listening TCP socket (state 0A), IPv4 and IPv6.
  std::map<std::string, int> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      size_t colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos)
        listening[inode] = std::stoi(local.substr(colon + 1), nullptr, 16);
    }
  }
  // A child not yet past its exec is still this test program, holding its sockets (those of a
  // printer double listening here, say): not the service's.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::vector<int> ports;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string name = proc.path().filename();
    if (!std::all_of(name.begin(), name.end(), kcd::common::IsAsciiDigit)) continue;
    std::ifstream statFile(proc.path() / "stat");
    std::string stat;
    std::getline(statFile, stat);
    // pid (comm) state ppid pgrp ...: the name may hold blanks, so read after its ')'.
    std::istringstream after(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t parent = 0, pgrp = 0;
    if (!(after >> state >> parent >> pgrp) || pgrp != group) continue;
    std::error_code exeError;
    if (fs::read_symlink(proc.path() / "exe", exeError) == self) continue;
    // A process may end while it is read: every step takes an error code rather than throwing.
    std::error_code ec;
    for (fs::directory_iterator fd(proc.path() / "fd", ec), end; !ec && fd != end;
         fd.increment(ec)) {
      std::error_code linkError;
      std::string target = fs::read_symlink(fd->path(), linkError).string();
      if (linkError || !target.starts_with("socket:[")) continue;
      auto it = listening.find(target.substr(8, target.size() - 9));
      if (it != listening.end()) ports.push_back(it->second);
    }
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// Waits (bounded) until the processes of the group listen on count ports; the ports then, or
// those of the last look after the bound.
inline std::vector<int> WaitListeningPorts(pid_t group, size_t count) {
  for (auto until = std::chrono::steady_clock::now() + kBound;; std::this_thread::sleep_for(20ms)) {
    std::vector<int> ports = ListeningPortsOfGroup(group);
    if (ports.size() >= count || std::chrono::steady_clock::now() > until) return ports;
  }
}

// Waits (bounded) until a process of the group listens; its port (the lowest, should there be
// more), or 0 after the bound.
inline int WaitListeningPort(pid_t group) {
  std::vector<int> ports = WaitListeningPorts(group, 1);
  return ports.empty() ? 0 : ports.front();
}

// Polls cond (bounded); whether it came true.
inline bool Until(const std::function<bool()>& cond, std::chrono::milliseconds bound = kBound) {
  for (auto until = std::chrono::steady_clock::now() + bound; !cond();
       std::this_thread::sleep_for(10ms))
    if (std::chrono::steady_clock::now() > until) return false;
  return true;
}

// The value of a metric without labels in the Prometheus text; nullopt when it is not there.
inline std::optional<double> Metric(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  return std::nullopt;
}

// A loopback address for the i-th of many connections that stand for many hosts: 64 to each
// address (as many as the service lets one address hold), from 127.0.1.1 on.
inline std::string SpreadAddress(int i) {
  const int n = 257 + i / 64;
  return "127.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether text holds an RFC 3339 time stamp with whole seconds at pos ("2006-01-02T15:04:05"
// and "Z" or "+07:00"); its length when it does, else 0.
inline size_t StampLength(const std::string& text, size_t pos) {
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
inline std::vector<std::string> ReadLogEntries(const fs::path& file) {
  std::vector<std::string> entries;
  // A line the pump is still writing is not an entry yet.
  std::string text = ReadFile(file);
  text.resize(text.find_last_of('\n') + 1);  // npos + 1 is 0
  std::istringstream in(text);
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
inline bool InOrder(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  auto at = have.begin();
  for (const auto& w : want) {
    at = std::find(at, have.end(), w);
    if (at == have.end()) return false;
    ++at;
  }
  return true;
}

// How many whole lines of text equal line.
inline size_t CountLines(const std::string& text, const std::string& line) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// An entry of allowed_cash_drawers: the drawer's vidpid and name, then the fields after them in
// this order (e.g. {{"protocol", "escpos"}, {"drawer_pin", "5"}}).
struct AllowedDrawer {
  std::string Vidpid;
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Fields = {};
};

// A fresh folder, named after the running test, for one service run, with its config.yaml:
// loopback on port (0: one the system picks), the server fields after host in this order (e.g.
// {{"tls_port", "0"}}), the monitor every 50 ms, the drawers allowed, the key. The file is as
// the service writes it (it is left as it is) when the drawers come in the order the service
// keeps them (by vidpid, runs of digits by their value) and the server fields in its order.
// sections: more of config.yaml, as written, between allowed_cash_drawers and security (e.g. a
// printer_drawers section).
inline fs::path ServiceFolder(
    int port, const std::vector<AllowedDrawer>& drawers, const std::string& apiKey,
    const std::vector<std::pair<std::string, std::string>>& serverFields = {},
    const std::string& sections = "") {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::temp_directory_path() / ("kcd-" + std::string(test->test_suite_name()) + "-" +
                                              test->name() + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream config(dir / "config.yaml");
  config << "info:\n";
  for (const char* field : {"name", "description", "author", "license", "version"})
    config << "    " << field << ": \"\"\n";
  config << "server:\n    port: " << port << "\n    host: 127.0.0.1\n";
  for (const auto& [field, value] : serverFields)
    config << "    " << field << ": " << value << "\n";
  config << "settings:\n    timer_interval_ms: 50\nallowed_cash_drawers:\n";
  for (const auto& d : drawers) {
    config << "    " << d.Vidpid << ":\n        vidpid: " << d.Vidpid
           << "\n        name: " << d.Name << "\n";
    for (const auto& [field, value] : d.Fields)
      config << "        " << field << ": " << value << "\n";
  }
  config << sections << "security:\n    api_key: " << apiKey << "\n";
  return dir;
}

// How the service is started.
struct ServiceOptions {
  // The emulator's own options (before "--"); none plugs one 06e5:0001 drawer.
  std::vector<std::string> EmulatorArgs;
  // The open-file limit (soft and hard) the emulator and the service start under.
  std::optional<rlim_t> FileLimit;
  // The file mode creation mask they start under; none keeps the test's.
  std::optional<mode_t> Umask;
  // The service alone, without the emulator and its preload (which takes over the ioctls of
  // devices, a serial line's among them): no USB device at all.
  bool WithoutEmulator = false;
};

// drawer-emulator running the service in a folder of the test's own, in a process group of its
// own, so that nothing it started outlives the test.
class EmulatedService {
 public:
  explicit EmulatedService(const fs::path& dir, const ServiceOptions& options = {}) {
    std::vector<std::string> args;
    if (!options.WithoutEmulator) {
      args.push_back(DRAWER_EMULATOR);
      args.insert(args.end(), options.EmulatorArgs.begin(), options.EmulatorArgs.end());
      args.push_back("--");
    }
    args.push_back(KCD_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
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
      if (options.FileLimit) {
        rlimit limit{*options.FileLimit, *options.FileLimit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(123);
      }
      if (options.Umask) ::umask(*options.Umask);
      ::execv(argv[0], argv.data());
      _exit(122);
    }
    ::setpgid(pid_, pid_);  // also here, so the group exists whichever side runs first
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::jthread([this](std::stop_token stop) { ReadOutput(stop); });
  }
  pid_t Pid() const { return pid_; }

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

}  // namespace kcd::service_testing
