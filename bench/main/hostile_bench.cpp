// The built service under misbehaving clients, one attack at a time, each on a fresh service in
// a temporary folder (loopback, offscreen platform, no drawer). While an attack runs, a good
// client asks GET /till/status every 50 ms; printed per attack: the slowest and the median
// wait of the good client, its failures, and the service's resident memory (peak and at the
// end, from /proc). Where the attack is on the TLS port, the good client asks over TLS, a new
// connection and a full handshake each time. Then the time from SIGTERM to exit, and the
// start-up time with a large activity log left by an earlier run.
//
//   build-bench/bench/main/main_hostile_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using kcd::bench::Connect;
using kcd::bench::FreePort;
using kcd::bench::SpreadSource;

// Sends all of bytes; false when the peer stopped taking them.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether got holds a whole answer: its head and the body bytes the head names.
bool WholeAnswer(const std::string& got) {
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t at = got.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
  return got.size() >= end + 4 + length;
}

// One request on a new connection: the whole answer when it came within 5 s.
std::optional<std::string> Exchange(int port, const std::string& request) {
  int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  bool ok = SendAll(fd, request);
  std::string got;
  auto until = Clock::now() + 5s;
  while (ok && !WholeAnswer(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) ok = false;
    char buf[65536];
    auto n = ok ? ::recv(fd, buf, sizeof buf, 0) : 0;
    if (n <= 0) ok = false;
    if (ok) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return got;
}

bool Ask(int port, const std::string& request) { return Exchange(port, request).has_value(); }

// A TLS client that takes any certificate (the service makes its own) and keeps no session, so
// that each Ask makes a full handshake on a new connection.
class TlsClient {
 public:
  TlsClient() : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(context_.get(), SSL_SESS_CACHE_OFF);
  }

  // One request on a new connection; true when a whole answer came within 5 s.
  bool Ask(int port, const std::string& request) const {
    Socket socket{Connect(port)};
    if (socket.Fd < 0) return false;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), socket.Fd) != 1) return false;
    const auto until = Clock::now() + 5s;
    // Each blocking step waits at most until the bound.
    auto inTime = [&] {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      timeval tv{static_cast<time_t>(left.count() / 1'000'000),
                 static_cast<suseconds_t>(left.count() % 1'000'000)};
      return ::setsockopt(socket.Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
             ::setsockopt(socket.Fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    };
    if (!inTime() || SSL_connect(ssl.get()) != 1) return false;
    if (!inTime() || SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0)
      return false;
    std::string got;
    char buf[16384];
    while (!WholeAnswer(got)) {
      int n = inTime() ? SSL_read(ssl.get(), buf, sizeof buf) : 0;
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  struct Socket {
    int Fd;
    ~Socket() {
      if (Fd >= 0) ::close(Fd);
    }
  };
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "VmRSS" or "VmHWM" of a process, in MB.
double MemoryMb(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024;
  return 0;
}

// The CPU time (user and system) a process has used, in seconds.
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // After the command name in parentheses: state is field 3, utime 14 and stime 15.
  std::istringstream after(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && after >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The ports a service listens on: the plain one, and a TLS one (the system's pick) with
// WithTls.
enum class Ports { Plain, WithTls };

class Service {
 public:
  explicit Service(const std::string& name, std::optional<rlim_t> fileLimit = std::nullopt,
                   const std::function<void(const fs::path&)>& prepare = {},
                   Ports ports = Ports::Plain)
      : dir_(fs::temp_directory_path() /
             ("kcd-hostile-bench-" + std::to_string(::getpid()) + "-" + name)),
        port_(FreePort()) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.yaml")
        << "server:\n    port: " << port_ << "\n    host: 127.0.0.1\n"
        << (ports == Ports::WithTls ? "    tls_port: 0\n" : "")
        << "settings:\n    timer_interval_ms: 1000\n";
    if (prepare) prepare(dir_);
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) _exit(120);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      if (fileLimit) {
        rlimit limit{*fileLimit, *fileLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execl(KCD_BINARY, KCD_BINARY, static_cast<char*>(nullptr));
      _exit(122);
    }
    auto until = Clock::now() + 60s;
    while (!Ask(port_, GoodRequest()) && Clock::now() < until) std::this_thread::sleep_for(1ms);
    firstAnswer_ = Clock::now();
    if (ports == Ports::WithTls) tlsPort_ = TlsPortOf(port_);
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  static std::string GoodRequest() {
    return "GET /till/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  }
  int Port() const { return port_; }
  // The TLS port, 0 without one.
  int TlsPort() const { return tlsPort_; }
  pid_t Pid() const { return pid_; }
  // The good client's request: over TLS when the service has a TLS port.
  bool AskGood() const {
    return tlsPort_ > 0 ? tls_.Ask(tlsPort_, GoodRequest()) : Ask(port_, GoodRequest());
  }
  std::string GoodClient() const { return tlsPort_ > 0 ? "good client over TLS" : "good client"; }
  double StartMs() const {
    return std::chrono::duration<double, std::milli>(firstAnswer_ - started_).count();
  }
  // SIGTERM to exit, in ms.
  double Stop() {
    auto t0 = Clock::now();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

 private:
  // The port /healthz names as tls_port, 0 when it names none.
  static int TlsPortOf(int port) {
    auto answer =
        Exchange(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    size_t at = answer ? answer->find("\"tls_port\": ") : std::string::npos;
    return at == std::string::npos ? 0 : std::stoi(answer->substr(at + 12));
  }

  fs::path dir_;
  int port_;
  int tlsPort_ = 0;
  TlsClient tls_;
  pid_t pid_ = -1;
  Clock::time_point started_, firstAnswer_;
};

// Runs attack on its own thread while the good client asks every 50 ms; prints the figures.
void Measure(const std::string& name, Service& service,
             const std::function<void(int port, const std::atomic<bool>& stop)>& attack,
             std::chrono::milliseconds settle = 2s) {
  std::atomic<bool> stop{false}, done{false};
  std::thread attacker([&] {
    attack(service.Port(), stop);
    done = true;
  });
  std::vector<double> waits;
  int failures = 0;
  double peakRss = 0;
  // The attack runs, then settles with the good client still asking.
  std::optional<Clock::time_point> settleEnd;
  auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    if (!settleEnd && done) settleEnd = Clock::now() + settle;
    if (settleEnd && Clock::now() >= *settleEnd) break;
    auto t0 = Clock::now();
    if (service.AskGood())
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    else
      ++failures;
    peakRss = std::max(peakRss, MemoryMb(service.Pid(), "VmRSS"));
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  attacker.join();
  std::sort(waits.begin(), waits.end());
  std::printf(
      "%-44s %s: %3zu answers, median %6.1f ms, slowest %7.1f ms, %d failed; "
      "RSS peak %5.1f MB (VmHWM %5.1f MB), %5.1f MB after\n",
      name.c_str(), service.GoodClient().c_str(), waits.size(),
      waits.empty() ? 0.0 : waits[waits.size() / 2], waits.empty() ? 0.0 : waits.back(), failures,
      peakRss, MemoryMb(service.Pid(), "VmHWM"), MemoryMb(service.Pid(), "VmRSS"));
  std::fflush(stdout);
}

void HoldFor(std::chrono::milliseconds time, const std::atomic<bool>& stop) {
  for (auto until = Clock::now() + time; !stop && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
}

// Connections that each send start (the start of what they should send, or whole requests whose
// answers they never read), and hold it for a while; from many addresses, so the bound of all
// connections is reached rather than that of one address.
void HoldUnfinished(int port, const std::atomic<bool>& stop, int count, std::string_view start) {
  std::vector<int> fds;
  for (int i = 0; i < count && !stop; ++i) {
    int fd = Connect(port, SpreadSource(i));
    if (fd < 0) break;
    SendAll(fd, start);
    fds.push_back(fd);
  }
  HoldFor(3s, stop);
  for (int fd : fds) ::close(fd);
}

// Connections that each send half a header and hold it for a while.
void HalfHeaders(int port, const std::atomic<bool>& stop, int count) {
  HoldUnfinished(port, stop, count, "GET /till/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
}

// The first 43 bytes of a ClientHello: a handshake record that says 512 bytes follow, the
// message's type and length, the version and the client's random; the server waits for the
// rest of the record.
constexpr char kClientHelloStart[] =
    "\x16\x03\x01\x02\x00"  // record: handshake, TLS 1.0 on the record layer, 512 bytes
    "\x01\x00\x01\xfc"      // ClientHello, 508 bytes
    "\x03\x03"              // TLS 1.2, as a ClientHello of TLS 1.3 says too
    "0123456789abcdef0123456789abcdef";  // the random

}  // namespace

int main() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::signal(SIGPIPE, SIG_IGN);
  const int held = static_cast<int>(std::min<rlim_t>(files.rlim_cur - 200, 10'000));

  {
    Service s("idle");
    Measure("no attack", s, [](int, const std::atomic<bool>&) {});
  }
  {
    Service s("held");
    Measure("1,500 connections holding half a header", s,
            [](int port, const std::atomic<bool>& stop) { HalfHeaders(port, stop, 1500); });
  }
  {
    Service s("many-held");
    Measure(std::to_string(held) + " connections holding half a header", s,
            [held](int port, const std::atomic<bool>& stop) { HalfHeaders(port, stop, held); });
  }
  {
    Service s("big-heads");
    Measure("1,024 connections, 1 MiB of head each, never ended", s,
            [](int port, const std::atomic<bool>& stop) {
              const std::string head =
                  "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(1'047'000, 'p');
              std::vector<int> fds;
              for (int i = 0; i < 1024 && !stop; ++i) {
                int fd = Connect(port, SpreadSource(i));
                if (fd < 0) break;
                SendAll(fd, head);  // refused ones are read and dropped until closed
                fds.push_back(fd);
              }
              HoldFor(3s, stop);
              for (int fd : fds) ::close(fd);
            });
  }
  {
    Service s("big-hosts");
    Measure("60 connections, a 900 kB Host each, never reading", s,
            [](int port, const std::atomic<bool>& stop) {
              HoldUnfinished(port, stop, 60,
                             "GET / HTTP/1.1\r\nHost: " + std::string(900'000, 'h') + "\r\n\r\n");
            });
  }
  {
    Service s("trickle");
    Measure("20 slow headers, one byte per 100 ms for 12 s", s,
            [](int port, const std::atomic<bool>& stop) {
              std::vector<int> fds;
              for (int i = 0; i < 20; ++i) fds.push_back(Connect(port));
              const std::string header =
                  "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'p');
              for (size_t i = 0; i < 120 && !stop; ++i) {
                for (int fd : fds) SendAll(fd, header.substr(i % header.size(), 1));
                std::this_thread::sleep_for(100ms);
              }
              for (int fd : fds) ::close(fd);
            });
  }
  {
    Service s("chunked");
    Measure("endless chunk line, 256 MiB offered", s, [](int port, const std::atomic<bool>& stop) {
      int fd = Connect(port);
      SendAll(fd,
              "PUT /till/open HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;");
      const std::string block(1 << 20, 'e');
      for (int i = 0; i < 256 && !stop && SendAll(fd, block); ++i) {
      }
      ::close(fd);
    });
  }
  {
    Service s("chunked-body");
    Measure(
        "endless chunked body, 256 MiB offered", s, [](int port, const std::atomic<bool>& stop) {
          int fd = Connect(port);
          SendAll(
              fd,
              "PUT /till/open HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
          const std::string chunk = "100000\r\n" + std::string(1 << 20, 'b') + "\r\n";
          for (int i = 0; i < 256 && !stop && SendAll(fd, chunk); ++i) {
          }
          ::close(fd);
        });
  }
  double stopAfterPaths = 0;
  {
    Service s("paths");
    Measure("100 requests with a 1 MB path", s, [](int port, const std::atomic<bool>& stop) {
      const std::string request = "GET /" + std::string(1'000'000, 'a') +
                                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      for (int i = 0; i < 100 && !stop; ++i) Ask(port, request);
    });
    stopAfterPaths = s.Stop();
  }
  {
    Service s("control");
    Measure("1,000 requests with CR, LF and NUL in the path", s,
            [](int port, const std::atomic<bool>& stop) {
              for (int i = 0; i < 1000 && !stop; ++i) {
                Ask(port, "GET /x%0A[ERROR]%20forged%0D%00 HTTP/1.1\r\nHost: x\r\n\r\n");
                static constexpr char kRaw[] =
                    "GET /x\r\n[ERROR] forged\0 HTTP/1.1\r\nHost: x\r\n\r\n";
                Ask(port, std::string(kRaw, sizeof kRaw - 1));
              }
            });
  }
  {
    Service s("files", rlim_t{64});
    Measure("open-file limit 64, 100 idle connections", s,
            [](int port, const std::atomic<bool>& stop) {
              std::vector<int> fds;
              for (int i = 0; i < 100; ++i) fds.push_back(Connect(port, SpreadSource(i)));
              HoldFor(3s, stop);
              for (int fd : fds)
                if (fd >= 0) ::close(fd);
            });
  }
  {
    // The good client's wait over TLS with nobody else about: its handshake's part.
    Service s("tls-idle", std::nullopt, {}, Ports::WithTls);
    Measure("no attack", s, [](int, const std::atomic<bool>&) {});
  }
  {
    Service s("tls-hello", std::nullopt, {}, Ports::WithTls);
    Measure("1,000 unfinished TLS handshakes", s, [&s](int, const std::atomic<bool>& stop) {
      HoldUnfinished(s.TlsPort(), stop, 1000,
                     std::string_view(kClientHelloStart, sizeof kClientHelloStart - 1));
    });
  }
  {
    // One host holds every place it can with answers it never takes (an answer being written
    // is never closed to make room): 1,000 documentation pages each, more than loopback's
    // socket buffers take. The good client comes from another address.
    Service s("one-address");
    Measure("1,100 connections from one address, 1,000 pipelined requests each, never read", s,
            [](int port, const std::atomic<bool>& stop) {
              std::string pipelined;
              for (int i = 0; i < 1000; ++i) pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
              std::vector<int> fds;
              for (int i = 0; i < 1100 && !stop; ++i) {
                int fd = Connect(port, SpreadSource(64 * 1000));
                if (fd < 0) continue;
                SendAll(fd, pipelined);
                fds.push_back(fd);
              }
              HoldFor(3s, stop);
              for (int fd : fds) ::close(fd);
            });
  }
  {
    // Each sends part of its first record and ends its side: the record can never be whole.
    Service s("tls-half-record", std::nullopt, {}, Ports::WithTls);
    const double before = CpuSeconds(s.Pid());
    const auto start = Clock::now();
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(s.TlsPort(), SpreadSource(i));
      if (fd < 0) continue;
      SendAll(fd, std::string_view(kClientHelloStart, sizeof kClientHelloStart - 1));
      ::shutdown(fd, SHUT_WR);
      fds.push_back(fd);
    }
    // Until the service has closed them all, or well past the request bound of 10 s.
    int closed = 0;
    for (int fd : fds) {
      for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(start + 15s - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) {
          ++closed;
          break;
        }
      }
      ::close(fd);
    }
    const double closedAfter = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(s.Pid()) - before;
    std::printf("%-44s %d of %zu closed by the service within %.1f s; service CPU %.2f s\n",
                "200 TLS clients leaving in their first record", closed, fds.size(), closedAfter,
                cpu);
    std::fflush(stdout);
  }
  std::printf("SIGTERM to exit after the 1 MB paths: %.1f ms\n", stopAfterPaths);
  {
    Service s("big-log", std::nullopt, [](const fs::path& dir) {
      std::ofstream log(dir / "cashdrawer.log");
      const std::string line =
          "[INFO] 2026-01-01T00:00:00Z: [GET] /" + std::string(2000, 'a') + " 127.0.0.1:1\n";
      for (size_t written = 0; written < (size_t{250} << 20); written += line.size()) log << line;
    });
    std::printf("start to first answer with a 250 MB cashdrawer.log: %.1f ms\n", s.StartMs());
  }
  return 0;
}
