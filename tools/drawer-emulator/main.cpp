// drawer-emulator: runs a program under emulated USB cash drawers, for end-to-end tests and
// for trying the service without a drawer at hand.
//
// Usage:
//   drawer-emulator [--drawer VIDPID[,status=open|closed|BYTE][,class=N][,unopenable]]...
//                   [--no-auto-open]
//                   -- COMMAND [ARGS...]
//
//   --drawer VIDPID   plug a drawer with these ids (e.g. 06e5:0001) before COMMAND starts;
//                     repeatable; without any, one 06e5:0001 drawer is plugged.
//     status=...      its first status byte: open (0x80), closed (0x00, the default) or a number
//                     (decimal, or hex with 0x).
//     class=N         its device class (default 0; anything else is not a drawer to the service).
//     unopenable      listed and described, but opening it fails (an I/O error).
//   --no-auto-open    drawers keep their status when they receive the open command.
//
// COMMAND runs as a child that sees the drawers through the real libusb (the emulator runs itself
// under umockdev-wrapper, re-executing itself when needed, and the child inherits the
// preload). Commands on standard input, one per line:
//   plug [VIDPID]                     plug in another drawer (default 06e5:0001)
//   unplug [VIDPID]                   pull the most recently plugged drawer with those ids
//                                     (default: the most recently plugged one)
//   status open|closed|BYTE [VIDPID]  set the status byte (default: every plugged drawer)
//   quit                              stop the child (SIGTERM) and exit with its status
// Each command is confirmed on standard output ("drawer 06e5:0001 plugged", "... unplugged",
// "... status 0x80"); every open command a drawer gets is shown as
//   drawer 06e5:0001 received: 5e 48 48
// and, unless --no-auto-open, the drawer then reports open (0x80) until "status closed".
// SIGINT and SIGTERM are passed on to the child; the emulator exits with the child's status
// (128 + signal number when the child was killed by a signal). End of input is not "quit": the
// emulator then simply waits for the child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/os.h"
#include "common/text.h"
#include "usbemu.h"

extern char** environ;

namespace {

constexpr const char* kUsage =
    "usage: drawer-emulator [--drawer VIDPID[,status=open|closed|BYTE][,class=N][,unopenable]]..."
    "\n                       [--no-auto-open]\n"
    "                       -- COMMAND [ARGS...]\n"
    "Runs COMMAND under emulated USB cash drawers (default: one 06e5:0001 drawer).\n"
    "Commands on standard input: plug [VIDPID] | unplug [VIDPID] | status open|closed|BYTE "
    "[VIDPID] | quit\n"
    "Prints \"drawer VIDPID received: 5e 48 48\" for every write a drawer gets; with auto-open "
    "(the\n"
    "default, --no-auto-open turns it off) a drawer then reports open until \"status closed\".\n"
    "SIGINT/SIGTERM go to COMMAND; the exit status is COMMAND's.\n";

struct Ids {
  uint16_t Vendor = 0x06e5;
  uint16_t Product = 0x0001;
};

std::optional<Ids> ParseVidpid(const std::string& text) {
  unsigned v = 0, p = 0;
  char colon = 0;
  int used = 0;
  if (text.size() != 9 || std::sscanf(text.c_str(), "%4x%c%4x%n", &v, &colon, &p, &used) != 3 ||
      colon != ':' || used != 9)
    return std::nullopt;
  return Ids{static_cast<uint16_t>(v), static_cast<uint16_t>(p)};
}

std::optional<uint8_t> ParseStatus(const std::string& text) {
  if (text == "open") return 0x80;
  if (text == "closed") return 0x00;
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || *end != '\0' || n > 255) return std::nullopt;
  return static_cast<uint8_t>(n);
}

std::string VidpidOf(const kcd::usbemu::DrawerSpec& s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x:%04x", s.Vendor, s.Product);
  return buf;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

void Say(const std::string& line) {
  static kcd::common::Mutex mu;
  kcd::common::MutexLock lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<kcd::usbemu::DrawerSpec> ParseDrawerOption(const std::string& text,
                                                         std::string& error) {
  std::stringstream parts(text);
  std::string part;
  std::getline(parts, part, ',');
  auto ids = ParseVidpid(part);
  if (!ids) {
    error = "bad drawer ids \"" + part + "\" (want e.g. 06e5:0001)";
    return std::nullopt;
  }
  kcd::usbemu::DrawerSpec spec = kcd::usbemu::StandardDrawer();
  spec.Vendor = ids->Vendor;
  spec.Product = ids->Product;
  while (std::getline(parts, part, ',')) {
    auto eq = part.find('=');
    std::string key = part.substr(0, eq),
                value = eq == std::string::npos ? "" : part.substr(eq + 1);
    if (key == "status") {
      auto s = ParseStatus(value);
      if (!s) {
        error = "bad status \"" + value + "\"";
        return std::nullopt;
      }
      spec.Status = *s;
    } else if (key == "class") {
      auto c = ParseStatus(value);  // the same number syntax
      if (!c || value == "open" || value == "closed") {
        error = "bad class \"" + value + "\"";
        return std::nullopt;
      }
      spec.Class = *c;
    } else if (part == "unopenable") {
      spec.Openable = false;
    } else {
      error = "unknown drawer option \"" + part + "\"";
      return std::nullopt;
    }
  }
  return spec;
}

// The plugged drawers and what they have received; shared by the command reader (main thread)
// and the watcher thread.
class Drawers {
 public:
  Drawers(kcd::usbemu::Testbed& bed, bool autoOpen) : bed_(bed), autoOpen_(autoOpen) {}

  void Plug(const kcd::usbemu::DrawerSpec& spec) {
    kcd::usbemu::Drawer& d = bed_.Plug(spec);
    {
      kcd::common::MutexLock lock(mu_);
      plugged_.push_back(Entry{&d, 0});
    }
    Say("drawer " + VidpidOf(spec) + " plugged");
  }

  // The most recently plugged drawer with these ids (any drawer when vidpid is empty).
  bool Unplug(const std::string& vidpid) {
    kcd::usbemu::Drawer* d = nullptr;
    {
      kcd::common::MutexLock lock(mu_);
      for (auto it = plugged_.rbegin(); it != plugged_.rend(); ++it) {
        if (vidpid.empty() || VidpidOf(it->Drawer->Spec()) == vidpid) {
          d = it->Drawer;
          plugged_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!d) return false;
    bed_.Unplug(*d);
    Say("drawer " + VidpidOf(d->Spec()) + " unplugged");
    return true;
  }

  bool SetStatus(uint8_t status, const std::string& vidpid) {
    std::vector<kcd::usbemu::Drawer*> targets;
    {
      kcd::common::MutexLock lock(mu_);
      for (const auto& e : plugged_)
        if (vidpid.empty() || VidpidOf(e.Drawer->Spec()) == vidpid) targets.push_back(e.Drawer);
    }
    const std::string hex = kcd::common::HexByte(status);
    for (auto* d : targets) {
      d->SetStatus(status);
      Say("drawer " + VidpidOf(d->Spec()) + " status " + hex);
    }
    return !targets.empty();
  }

  // Reports new writes until stop is set. Waits on the testbed's change signal, with a short
  // bound so that stop is noticed even when no drawer changes.
  void Watch(const std::atomic<bool>& stop) {
    while (!stop) {
      bed_.WaitUntil([&] { return stop || HasNewWrites(); }, std::chrono::milliseconds(200));
      ReportNewWrites();
    }
  }

 private:
  struct Entry {
    kcd::usbemu::Drawer* Drawer;
    size_t Seen;  // OUT transfers already reported
  };

  bool HasNewWrites() EXCLUDES(mu_) {
    kcd::common::MutexLock lock(mu_);
    for (const auto& e : plugged_)
      if (e.Drawer->OutTransferCount() > e.Seen) return true;
    return false;
  }

  void ReportNewWrites() EXCLUDES(mu_) {
    kcd::common::MutexLock lock(mu_);
    for (auto& e : plugged_) {
      for (const auto& transfer : e.Drawer->OutTransfersFrom(e.Seen)) {
        ++e.Seen;
        const auto& bytes = transfer.Bytes;
        // Open first, then say so: whoever reacts to the line reads the new status.
        if (autoOpen_ && bytes == std::vector<uint8_t>{0x5e, 0x48, 0x48}) e.Drawer->SetStatus(0x80);
        Say("drawer " + VidpidOf(e.Drawer->Spec()) + " received: " + HexBytes(bytes));
      }
    }
  }

  kcd::usbemu::Testbed& bed_;
  const bool autoOpen_;
  kcd::common::Mutex mu_;
  std::vector<Entry> plugged_ GUARDED_BY(mu_);
};

// Signal plumbing: INT and TERM go to the child; CHLD wakes the main loop through a pipe.
volatile sig_atomic_t childPid = 0;
int wakeFd[2] = {-1, -1};

void OnForwardedSignal(int sig) {
  if (childPid > 0) kill(childPid, sig);
}

void OnChild(int) {
  int saved = errno;
  char c = 'c';
  (void)!write(wakeFd[1], &c, 1);  // a pipe already full wakes the loop all the same
  errno = saved;
}

bool UnderUmockdev() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "umockdev") != nullptr;
}

int ExitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void HandleCommand(const std::string& line, Drawers& drawers, bool& quit) {
  std::stringstream in(line);
  std::string verb, arg1, arg2, extra;
  in >> verb >> arg1 >> arg2 >> extra;
  if (verb.empty()) return;
  if (!extra.empty()) {
    std::cerr << "drawer-emulator: too many words: " << line << "\n";
    return;
  }
  if (verb == "quit") {
    quit = true;
  } else if (verb == "plug") {
    if (!arg2.empty()) {
      std::cerr << "drawer-emulator: usage: plug [VIDPID]\n";
      return;
    }
    std::string error;
    auto spec = ParseDrawerOption(arg1.empty() ? "06e5:0001" : arg1, error);
    if (!spec) {
      std::cerr << "drawer-emulator: " << error << "\n";
      return;
    }
    drawers.Plug(*spec);
  } else if (verb == "unplug") {
    if (!arg2.empty() || (!arg1.empty() && !ParseVidpid(arg1))) {
      std::cerr << "drawer-emulator: usage: unplug [VIDPID]\n";
      return;
    }
    if (!drawers.Unplug(arg1)) std::cerr << "drawer-emulator: no such drawer plugged\n";
  } else if (verb == "status") {
    auto status = ParseStatus(arg1);
    if (!status || (!arg2.empty() && !ParseVidpid(arg2))) {
      std::cerr << "drawer-emulator: usage: status open|closed|BYTE [VIDPID]\n";
      return;
    }
    if (!drawers.SetStatus(*status, arg2)) std::cerr << "drawer-emulator: no such drawer plugged\n";
  } else {
    std::cerr << "drawer-emulator: unknown command \"" << verb
              << "\" (plug, unplug, status, quit)\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<kcd::usbemu::DrawerSpec> specs;
  bool autoOpen = true;
  int commandAt = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      commandAt = i + 1;
      break;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--no-auto-open") {
      autoOpen = false;
    } else if (a == "--drawer" && i + 1 < argc) {
      std::string error;
      auto spec = ParseDrawerOption(argv[++i], error);
      if (!spec) {
        std::fprintf(stderr, "drawer-emulator: %s\n", error.c_str());
        return 2;
      }
      specs.push_back(*spec);
    } else {
      std::fprintf(stderr, "drawer-emulator: unexpected argument \"%s\"\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (commandAt < 0 || commandAt >= argc) {
    std::fprintf(stderr, "drawer-emulator: no command given\n%s", kUsage);
    return 2;
  }

  if (!UnderUmockdev()) {
    // The testbed needs umockdev's preload in this process and in the child: start again
    // under the wrapper. The marker stops a loop when the wrapper does not preload.
    if (std::getenv("KCD_DRAWER_EMULATOR_WRAPPED")) {
      std::fprintf(stderr, "drawer-emulator: umockdev-wrapper did not preload umockdev\n");
      return 1;
    }
    setenv("KCD_DRAWER_EMULATOR_WRAPPED", "1", 1);
    std::vector<char*> args;
    std::string wrapper = "umockdev-wrapper";
    args.push_back(wrapper.data());
    std::string self = "/proc/self/exe";
    char exe[4096];
    ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = '\0';
      self = exe;
    }
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(wrapper.c_str(), args.data());
    std::fprintf(stderr, "drawer-emulator: cannot run umockdev-wrapper: %s\n",
                 kcd::common::ErrnoText(errno).c_str());
    return 1;
  }
  unsetenv("KCD_DRAWER_EMULATOR_WRAPPED");
  if (specs.empty()) specs.push_back(kcd::usbemu::StandardDrawer());

  try {
    kcd::usbemu::Testbed bed;
    Drawers drawers(bed, autoOpen);
    for (const auto& s : specs) drawers.Plug(s);

    if (pipe2(wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::perror("drawer-emulator: pipe");
      return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnChild;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = OnForwardedSignal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // A signal that arrives while the child is being started waits until its pid is known.
    sigset_t forwarded, previous;
    sigemptyset(&forwarded);
    sigaddset(&forwarded, SIGINT);
    sigaddset(&forwarded, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &forwarded, &previous);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &previous);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, argv[commandAt], nullptr, &attr, argv + commandAt, environ);
    posix_spawnattr_destroy(&attr);
    if (err == 0) childPid = pid;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (err != 0) {
      std::fprintf(stderr, "drawer-emulator: cannot start %s: %s\n", argv[commandAt],
                   kcd::common::ErrnoText(err).c_str());
      return 127;
    }

    std::atomic<bool> stopWatching = false;
    std::thread watcher([&] { drawers.Watch(stopWatching); });

    bool inputOpen = true, quit = false;
    std::string pending;
    int status = 0;
    for (;;) {
      int r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (quit) {
        kill(pid, SIGTERM);
        quit = false;
      }
      pollfd fds[2] = {{wakeFd[0], POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        char buf[64];
        while (read(wakeFd[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        char buf[4096];
        ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) {
          inputOpen = false;
          if (!pending.empty()) HandleCommand(pending, drawers, quit);
          pending.clear();
          continue;
        }
        pending.append(buf, static_cast<size_t>(got));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          HandleCommand(line, drawers, quit);
        }
      }
    }
    childPid = 0;
    stopWatching = true;
    watcher.join();
    return ExitStatusOf(status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drawer-emulator: %s\n", e.what());
    return 1;
  }
}
