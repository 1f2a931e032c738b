// drawer-emulator: runs a program under emulated USB cash drawers, for end-to-end tests and
// for trying the service without a drawer at hand.
//
// Usage:
//   drawer-emulator [--drawer VIDPID[,status=open|closed|BYTE][,class=N][,unopenable]]...
//                   [--printer VIDPID[,status=BYTE][,open=high|low][,no-in][,no-driver]]...
//                   [--no-auto-open]
//                   -- COMMAND [ARGS...]
//
//   --drawer VIDPID   plug a drawer with these ids (e.g. 06e5:0001) before COMMAND starts;
//                     repeatable; without any drawer or printer, one 06e5:0001 drawer is plugged.
//     status=...      its first status byte: open (0x80), closed (0x00, the default) or a number
//                     (decimal, or hex with 0x).
//     class=N         its device class (default 0; anything else is not a drawer to the service).
//     unopenable      listed and described, but opening it fails (an I/O error).
//   --printer VIDPID  plug an ESC/POS receipt printer with a drawer on its drawer port (e.g.
//                     04b8:0202) before COMMAND starts; repeatable. It answers each status request
//                     (DLE EOT 1, 10 04 01) with its reply byte.
//     status=BYTE     its first reply byte (decimal, or hex with 0x; default 0x12: online, drawer
//                     switch low).
//     open=high|low   the level the drawer switch goes to when the printer is kicked (default
//                     high): the reply byte's 0x04 bit is then set (high) or cleared (low).
//     no-in           a printer without IN endpoint (it takes the kick but cannot answer).
//     no-driver       the kernel's printer driver does not hold it (no /dev/usb/lpN): reached
//                     over libusb. By default usblp holds it and makes its node.
//   --no-auto-open    drawers and printers keep their status when they receive the open command.
//
// COMMAND runs as a child that sees the drawers through the real libusb (the emulator runs itself
// under umockdev-wrapper, re-executing itself when needed, and the child inherits the
// preload). Commands on standard input, one per line:
//   plug [VIDPID]                     plug in another device (default 06e5:0001): of the kind and
//                                     options the command line gave for those ids, else a drawer
//   unplug [VIDPID]                   pull the most recently plugged device with those ids
//                                     (default: the most recently plugged one)
//   status open|closed|BYTE [VIDPID]  set the status byte (default: every plugged device); on a
//                                     printer open and closed move only the 0x04 bit, to its
//                                     open level or to the other level, and BYTE sets its reply
//   hold VIDPID                       another program (a print job, say) holds interface 0 of
//                                     the devices with those ids: claims fail busy, and so
//                                     does opening a printer's node (/dev/usb/lpN)
//   release VIDPID                    and gives it back
//   quit                              stop the child (SIGTERM) and exit with its status
// Each command is confirmed on standard output ("drawer 06e5:0001 plugged", "... unplugged",
// "... status 0x80", "... held", "... released"); every open command a device gets is shown as
//   drawer 06e5:0001 received: 5e 48 48
//   drawer 04b8:0202 received: 1b 70 00 19 fa
// (a printer's status requests are not shown) and, unless --no-auto-open, the drawer then
// reports open (0x80), or the printer's switch goes to its open level, until "status closed".
// A kernel driver taken from a device (a printer's usblp) is shown as
//   drawer 04b8:0202 kernel driver detached
// SIGINT and SIGTERM are passed on to the child; the emulator exits with the child's status
// (128 + signal number when the child was killed by a signal). End of input is not "quit": the
// emulator then simply waits for the child.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    "\n                       [--printer "
    "VIDPID[,status=BYTE][,open=high|low][,no-in][,no-driver]]...\n"
    "                       [--no-auto-open]\n"
    "                       -- COMMAND [ARGS...]\n"
    "Runs COMMAND under emulated USB cash drawers and ESC/POS receipt printers with a drawer on\n"
    "their drawer port (default: one 06e5:0001 drawer).\n"
    "Commands on standard input: plug [VIDPID] | unplug [VIDPID] | status open|closed|BYTE "
    "[VIDPID] |\n"
    "hold VIDPID | release VIDPID | quit\n"
    "Prints \"drawer VIDPID received: 5e 48 48\" for every write a drawer gets, and a printer's "
    "kick\n"
    "(\"1b 70 00 19 fa\") but not its status requests; with auto-open (the default, "
    "--no-auto-open\n"
    "turns it off) a drawer then reports open, a printer's drawer switch goes to its open "
    "level,\n"
    "until \"status closed\".\n"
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

// A number from 0 to 255, decimal or hex with 0x.
std::optional<uint8_t> ParseByte(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || *end != '\0' || n > 255) return std::nullopt;
  return static_cast<uint8_t>(n);
}

// A status command's value: open or closed (their meaning depends on the device), or a byte.
struct StatusValue {
  std::optional<bool> Open;  // unset: Byte
  uint8_t Byte = 0;
};

std::optional<StatusValue> ParseStatus(const std::string& text) {
  if (text == "open" || text == "closed") return StatusValue{text == "open", 0};
  auto b = ParseByte(text);
  if (!b) return std::nullopt;
  return StatusValue{std::nullopt, *b};
}

// A device to plug: a drawer, or a printer (Spec.EscPos) with the level its drawer switch goes
// to when kicked.
struct Device {
  kcd::usbemu::DrawerSpec Spec;
  bool OpenHigh = true;
};

constexpr uint8_t kSwitchHigh = 0x04;  // a printer's reply bit: the drawer switch's level

// The reply byte of a printer whose switch is moved to the open level (open) or the other one.
uint8_t WithSwitch(uint8_t reply, bool openHigh, bool open) {
  return open == openHigh ? reply | kSwitchHigh : reply & ~kSwitchHigh;
}

bool IsKick(const std::vector<uint8_t>& bytes) {
  return bytes.size() == 5 && bytes[0] == 0x1b && bytes[1] == 0x70;
}

// Only status requests (DLE EOT 1, 10 04 01), which a printer is polled with.
bool OnlyStatusRequests(const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() % 3 != 0) return false;
  for (size_t i = 0; i < bytes.size(); i += 3)
    if (bytes[i] != 0x10 || bytes[i + 1] != 0x04 || bytes[i + 2] != 0x01) return false;
  return true;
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

// "VIDPID[,option]...": a drawer (--drawer, plug) or a printer (--printer).
std::optional<Device> ParseDeviceOption(const std::string& text, bool printer, std::string& error) {
  std::stringstream parts(text);
  std::string part;
  std::getline(parts, part, ',');
  auto ids = ParseVidpid(part);
  if (!ids) {
    error = "bad drawer ids \"" + part + "\" (want e.g. 06e5:0001)";
    return std::nullopt;
  }
  std::optional<uint8_t> status;
  std::optional<uint8_t> deviceClass;
  bool openable = true, withIn = true, openHigh = true, driver = true;
  while (std::getline(parts, part, ',')) {
    auto eq = part.find('=');
    std::string key = part.substr(0, eq),
                value = eq == std::string::npos ? "" : part.substr(eq + 1);
    if (key == "status") {
      auto s = ParseStatus(value);
      if (!s || (printer && s->Open)) {
        error = "bad status \"" + value + "\"";
        return std::nullopt;
      }
      status = s->Open ? (*s->Open ? 0x80 : 0x00) : s->Byte;
    } else if (!printer && key == "class") {
      deviceClass = ParseByte(value);
      if (!deviceClass) {
        error = "bad class \"" + value + "\"";
        return std::nullopt;
      }
    } else if (!printer && part == "unopenable") {
      openable = false;
    } else if (printer && key == "open") {
      if (value != "high" && value != "low") {
        error = "bad open level \"" + value + "\" (high or low)";
        return std::nullopt;
      }
      openHigh = value == "high";
    } else if (printer && part == "no-in") {
      withIn = false;
    } else if (printer && part == "no-driver") {
      driver = false;
    } else {
      error =
          std::string("unknown ") + (printer ? "printer" : "drawer") + " option \"" + part + "\"";
      return std::nullopt;
    }
  }
  Device d{printer ? kcd::usbemu::EscPosPrinter(withIn) : kcd::usbemu::StandardDrawer(), openHigh};
  d.Spec.Vendor = ids->Vendor;
  d.Spec.Product = ids->Product;
  if (status) d.Spec.Status = *status;
  if (deviceClass) d.Spec.Class = *deviceClass;
  d.Spec.Openable = openable;
  if (!driver) d.Spec.KernelDriver.clear();
  return d;
}

// The plugged devices and what they have received; shared by the command reader (main thread)
// and the watcher thread.
class Drawers {
 public:
  Drawers(kcd::usbemu::Testbed& bed, bool autoOpen) : bed_(bed), autoOpen_(autoOpen) {}

  void Plug(const Device& device) {
    kcd::usbemu::Drawer& d = bed_.Plug(device.Spec);
    {
      kcd::common::MutexLock lock(mu_);
      plugged_.push_back(Entry{&d, device.OpenHigh, device.Spec.Status, 0, 0});
    }
    Say("drawer " + VidpidOf(device.Spec) + " plugged");
  }

  // The most recently plugged device with these ids (any device when vidpid is empty).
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

  bool SetStatus(const StatusValue& value, const std::string& vidpid) EXCLUDES(mu_) {
    kcd::common::MutexLock lock(mu_);
    bool any = false;
    for (auto& e : plugged_) {
      if (!vidpid.empty() && VidpidOf(e.Drawer->Spec()) != vidpid) continue;
      any = true;
      uint8_t status = value.Byte;
      if (value.Open)
        status = e.Drawer->Spec().EscPos ? WithSwitch(e.Status, e.OpenHigh, *value.Open)
                                         : (*value.Open ? 0x80 : 0x00);
      SetStatusLocked(e, status);
      Say("drawer " + VidpidOf(e.Drawer->Spec()) + " status " + kcd::common::HexByte(status));
    }
    return any;
  }

  // Another program holds (or gives back) interface 0 of every device with these ids.
  bool Hold(const std::string& vidpid, bool held) EXCLUDES(mu_) {
    kcd::common::MutexLock lock(mu_);
    bool any = false;
    for (auto& e : plugged_) {
      if (VidpidOf(e.Drawer->Spec()) != vidpid) continue;
      any = true;
      e.Drawer->HoldInterface(0, held);
      Say("drawer " + vidpid + (held ? " held" : " released"));
    }
    return any;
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
    bool OpenHigh;    // a printer's open level
    uint8_t Status;   // the status byte (a printer's reply byte) now
    size_t Seen;      // OUT transfers already reported
    size_t Detached;  // kernel driver detaches already reported
  };

  void SetStatusLocked(Entry& e, uint8_t status) REQUIRES(mu_) {
    e.Status = status;
    e.Drawer->SetStatus(status);
  }

  bool HasNewWrites() EXCLUDES(mu_) {
    kcd::common::MutexLock lock(mu_);
    for (const auto& e : plugged_)
      if (e.Drawer->OutTransferCount() > e.Seen || e.Drawer->DriverDetaches() > e.Detached)
        return true;
    return false;
  }

  void ReportNewWrites() EXCLUDES(mu_) {
    kcd::common::MutexLock lock(mu_);
    for (auto& e : plugged_) {
      const bool printer = e.Drawer->Spec().EscPos;
      for (const auto& transfer : e.Drawer->OutTransfersFrom(e.Seen)) {
        ++e.Seen;
        const auto& bytes = transfer.Bytes;
        if (printer && OnlyStatusRequests(bytes)) continue;  // polled all the time
        // Open first, then say so: whoever reacts to the line reads the new status.
        if (autoOpen_ && !printer && bytes == std::vector<uint8_t>{0x5e, 0x48, 0x48})
          SetStatusLocked(e, 0x80);
        if (autoOpen_ && printer && IsKick(bytes))
          SetStatusLocked(e, WithSwitch(e.Status, e.OpenHigh, true));
        Say("drawer " + VidpidOf(e.Drawer->Spec()) + " received: " + HexBytes(bytes));
      }
      for (; e.Detached < e.Drawer->DriverDetaches(); ++e.Detached)
        Say("drawer " + VidpidOf(e.Drawer->Spec()) + " kernel driver detached");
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

// known: the devices the command line named, which "plug VIDPID" plugs again.
void HandleCommand(const std::string& line, Drawers& drawers, const std::vector<Device>& known,
                   bool& quit) {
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
    const std::string what = arg1.empty() ? "06e5:0001" : arg1;
    auto same = std::find_if(known.begin(), known.end(),
                             [&](const Device& d) { return VidpidOf(d.Spec) == what; });
    if (same != known.end()) {
      drawers.Plug(*same);
      return;
    }
    std::string error;
    auto device = ParseDeviceOption(what, false, error);
    if (!device) {
      std::cerr << "drawer-emulator: " << error << "\n";
      return;
    }
    drawers.Plug(*device);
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
  } else if (verb == "hold" || verb == "release") {
    if (!arg2.empty() || !ParseVidpid(arg1)) {
      std::cerr << "drawer-emulator: usage: " << verb << " VIDPID\n";
      return;
    }
    if (!drawers.Hold(arg1, verb == "hold"))
      std::cerr << "drawer-emulator: no such drawer plugged\n";
  } else {
    std::cerr << "drawer-emulator: unknown command \"" << verb
              << "\" (plug, unplug, status, hold, release, quit)\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Device> specs;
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
    } else if ((a == "--drawer" || a == "--printer") && i + 1 < argc) {
      std::string error;
      auto spec = ParseDeviceOption(argv[++i], a == "--printer", error);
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
  if (specs.empty()) specs.push_back(Device{kcd::usbemu::StandardDrawer()});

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
    // The command runs without CAP_SYS_ADMIN, as a desktop user would: a printer node another
    // program holds (hold) then refuses it as usblp does, where root would be let in.
    prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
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
          if (!pending.empty()) HandleCommand(pending, drawers, specs, quit);
          pending.clear();
          continue;
        }
        pending.append(buf, static_cast<size_t>(got));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          HandleCommand(line, drawers, specs, quit);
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
