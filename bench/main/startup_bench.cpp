// Time from process start to the first answered GET / and to the start line in cashdrawer.log,
// and from SIGTERM to exit, over several runs of the built program, each in a fresh temporary
// folder (HTTP on a free loopback port, offscreen platform).
//
//   build/bench/main/main_startup_bench [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the log afresh on each call. A log that does not exist yet gives empty text and so false,
// which lets the caller poll before the program has created it.
bool HasStartLine(const fs::path& log) {
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find("Starting Kestrovane CashDrawer Version:") != std::string::npos;
}

using kcd::bench::FreePort;

// Whether GET / on the port is answered 200 now.
bool Answers(int port) {
  int fd = kcd::bench::Connect(port);
  bool ok = fd >= 0;
  static constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A short send counts as no answer. MSG_NOSIGNAL turns a closed connection into an error here
  // instead of a SIGPIPE that would end the benchmark.
  ok = ok && ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1;
  char buf[16] = {};
  // "HTTP/1.1 200" is 12 bytes. MSG_WAITALL gathers them even if they arrive in pieces, and a
  // connection closed earlier gives fewer and so false.
  ok = ok && ::recv(fd, buf, 12, MSG_WAITALL) == 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
  if (fd >= 0) ::close(fd);
  return ok;
}

// Takes its own copy to sort. With 10 runs the median is element 5, the upper of the middle two.
void Print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: min %.1f ms, median %.1f ms, max %.1f ms (%zu runs)\n", what, ms.front(),
              ms[ms.size() / 2], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char* argv[]) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<double> answerMs, startMs, stopMs;
  for (int r = 0; r < runs; ++r) {
    fs::path dir = fs::temp_directory_path() /
                   ("kcd-startup-bench-" + std::to_string(::getpid()) + "-" + std::to_string(r));
    fs::create_directories(dir);
    const int port = FreePort();
    // The temporary stream closes at the end of this statement, so the settings are written out
    // before the child starts.
    std::ofstream(dir / "config.yaml") << "server:\n    port: " << port
                                       << "\n    host: 127.0.0.1\nsettings:\n"
                                          "    timer_interval_ms: 1000\n";
    // Taken before fork, so process creation and exec count as start-up time.
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) _exit(120);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::execl(KCD_BINARY, KCD_BINARY, static_cast<char*>(nullptr));
      // _exit leaves the output buffers copied from the parent unflushed.
      _exit(122);
    }
    // One 30 s bound for both waits. A run that reaches it is still recorded, with the time
    // waited.
    auto deadline = t0 + std::chrono::seconds(30);
    while (!Answers(port) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    answerMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Looked for only after the first answer, so this figure is never below the answer's: a line
    // written at 60 ms with an answer at 80 ms counts as at least 80.
    while (!HasStartLine(dir / "cashdrawer.log") && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    auto t1 = Clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto t2 = Clock::now();
    startMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    stopMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    // The raw wait status is printed: exit code 122 from a failed exec shows as 31232 (122 * 256).
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::printf("run %d: bad exit status %d\n", r, status);
    fs::remove_all(dir);
  }
  Print("start to first answered GET /", answerMs);
  Print("start to start line", startMs);
  Print("SIGTERM to exit", stopMs);
  return 0;
}
