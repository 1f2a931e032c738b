// printer-double: a receipt printer on the network, played on loopback, for trying the service
// and its benchmarks with a printer at an address (tools/printer_double).
//
// Usage: printer-double [--port N] [--switch high|low] [--kick-sets high|low]
//   --port N          listen on 127.0.0.1:N (default 0: a free port)
//   --switch LEVEL    the drawer switch's first level (default low)
//   --kick-sets LEVEL a kick puts the switch at that level (default: a kick changes nothing)
//
// The first line of output is the port alone. Commands on standard input, one per line:
//   high | low                 the drawer switch's level (the status byte's 0x04 bit)
//   answer [BYTE...]           answer status requests, after these bytes (e.g. a status frame
//                              and XON: answer 0x10 0 0 0 0x11)
//   refuse [MS]                refuse new connections (for MS milliseconds, then go back)
//   silent                     accept and read, never answer
//   never-status [BYTE...]     answer status requests with these bytes (default 0x00)
//   hangup | reset             close or reset the connection at a status request
//   quit                       exit
// Each command is confirmed on standard output ("switch high", "answering", "refusing", ...);
// connections are shown as they come and go ("connection 1 opened", "connection 1 closed"), and
// the bytes they bring unless they are only status requests (10 04 01), which are polled all the
// time: "connection 1 received: 1b 70 00 19 fa". End of input is not "quit": the double then
// serves until SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <syncstream>
#include <thread>
#include <vector>

#include "common/os.h"
#include "printer_double.h"

namespace {

using kcd::printer_double::Connection;
using kcd::printer_double::TcpPrinterDouble;

constexpr const char* kUsage =
    "usage: printer-double [--port N] [--switch high|low] [--kick-sets high|low]\n"
    "A receipt printer on 127.0.0.1 (port N, default any: the first line printed is the port).\n"
    "Commands on standard input: high | low | answer [BYTE...] | refuse [MS] | silent |\n"
    "never-status [BYTE...] | hangup | reset | quit\n";

// One whole line on standard output, at once: the watcher and the command reader both write.
void Say(const std::string& line) { std::osyncstream(std::cout) << line << std::endl; }

// A number from 0 to max, decimal or hex with 0x.
std::optional<unsigned long> ParseNumber(const std::string& text, unsigned long max) {
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0' || n > max) return std::nullopt;
  return n;
}

std::optional<bool> ParseLevel(const std::string& text) {
  if (text == "high" || text == "low") return text == "high";
  return std::nullopt;
}

std::string HexBytes(const std::vector<uint8_t>& bytes, size_t from) {
  std::string out;
  char buf[4];
  for (size_t i = from; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i > from ? " %02x" : "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

bool OnlyStatusRequests(const std::vector<uint8_t>& bytes, size_t from) {
  if ((bytes.size() - from) % 3 != 0) return false;
  for (size_t i = from; i < bytes.size(); i += 3)
    if (bytes[i] != 0x10 || bytes[i + 1] != 0x04 || bytes[i + 2] != 0x01) return false;
  return true;
}

// Shows connections coming, going and what they bring, until stop is set.
class Watcher {
 public:
  explicit Watcher(const TcpPrinterDouble& printer) : printer_(printer) {}

  void Run(const std::atomic<bool>& stop) {
    while (!stop) {
      printer_.WaitUntil([&](const std::vector<Connection>& all) { return stop || Differs(all); },
                         std::chrono::milliseconds(200));
      Report(printer_.Connections());
    }
  }

 private:
  struct Seen {
    size_t Bytes = 0;
    bool Open = true;
  };

  bool Differs(const std::vector<Connection>& all) const {
    if (all.size() != seen_.size()) return true;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].Received.size() != seen_[i].Bytes || all[i].Open != seen_[i].Open) return true;
    return false;
  }

  void Report(const std::vector<Connection>& all) {
    for (size_t i = 0; i < all.size(); ++i) {
      const std::string name = "connection " + std::to_string(i + 1);
      if (i >= seen_.size()) {
        seen_.emplace_back();
        Say(name + " opened");
      }
      const auto& bytes = all[i].Received;
      if (bytes.size() > seen_[i].Bytes) {
        if (!OnlyStatusRequests(bytes, seen_[i].Bytes))
          Say(name + " received: " + HexBytes(bytes, seen_[i].Bytes));
        seen_[i].Bytes = bytes.size();
      }
      if (seen_[i].Open && !all[i].Open) {
        seen_[i].Open = false;
        Say(name + " closed");
      }
    }
  }

  const TcpPrinterDouble& printer_;
  std::vector<Seen> seen_;
};

// One command line; false when it asks to quit.
bool HandleCommand(const std::string& line, TcpPrinterDouble& printer) {
  std::stringstream in(line);
  std::string verb, word;
  in >> verb;
  std::vector<std::string> args;
  while (in >> word) args.push_back(word);
  if (verb.empty()) return true;
  std::vector<uint8_t> bytes;
  for (const auto& a : args) {
    auto b = ParseNumber(a, 255);
    if (!b) bytes.clear();
    if (!b) break;
    bytes.push_back(static_cast<uint8_t>(*b));
  }
  const bool allBytes = bytes.size() == args.size();
  if (verb == "quit") return false;
  if ((verb == "high" || verb == "low") && args.empty()) {
    printer.SetSwitchHigh(verb == "high");
    Say("switch " + verb);
  } else if (verb == "answer" && allBytes) {
    printer.Answer(bytes);
    Say("answering");
  } else if (verb == "never-status" && allBytes) {
    printer.NeverStatus(bytes.empty() ? std::vector<uint8_t>{0x00} : bytes);
    Say("answering never with a status");
  } else if (verb == "refuse" && args.size() <= 1) {
    if (args.empty()) {
      printer.Refuse();
      Say("refusing");
      return true;
    }
    auto ms = ParseNumber(args[0], 24UL * 3600 * 1000);
    if (!ms) {
      std::cerr << "printer-double: usage: refuse [MS]\n";
      return true;
    }
    printer.RefuseFor(std::chrono::milliseconds(*ms));
    Say("refusing for " + args[0] + " ms");
  } else if ((verb == "silent" || verb == "hangup" || verb == "reset") && args.empty()) {
    if (verb == "silent") printer.Silent();
    if (verb == "hangup") printer.Hangup();
    if (verb == "reset") printer.Reset();
    Say(verb == "silent" ? "silent" : verb == "hangup" ? "hanging up" : "resetting");
  } else {
    std::cerr << "printer-double: cannot do \"" << line
              << "\" (high, low, answer [BYTE...], refuse [MS], silent, never-status [BYTE...], "
                 "hangup, reset, quit)\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  bool high = false;
  std::optional<bool> kickSets;
  // Options and their values, in pairs.
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    std::optional<unsigned long> n;
    std::optional<bool> level;
    if (a == "--port" && (n = ParseNumber(value, 65535))) {
      port = *n;
    } else if (a == "--switch" && (level = ParseLevel(value))) {
      high = *level;
    } else if (a == "--kick-sets" && (level = ParseLevel(value))) {
      kickSets = level;
    } else {
      std::fprintf(stderr, "printer-double: bad argument \"%s\"\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  // SIGINT and SIGTERM end the double through the loop below (every thread inherits the mask).
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  kcd::common::UniqueFd signals(signalfd(-1, &ending, SFD_CLOEXEC));
  if (!signals.Valid()) {
    std::perror("printer-double: signalfd");
    return 1;
  }

  try {
    TcpPrinterDouble printer(static_cast<uint16_t>(port));
    printer.SetSwitchHigh(high);
    printer.SetSwitchOnKick(kickSets);
    Say(std::to_string(printer.Port()));
    std::atomic<bool> stop = false;
    Watcher watcher(printer);
    std::thread watching([&] { watcher.Run(stop); });

    bool inputOpen = true, quit = false;
    std::string pending;
    while (!quit) {
      pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;  // EINTR
      if (fds[0].revents & POLLIN) break;
      if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0) {
        inputOpen = false;
        quit = !pending.empty() && !HandleCommand(pending, printer);
        continue;
      }
      pending.append(buf, static_cast<size_t>(got));
      for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        quit = !HandleCommand(line, printer);
      }
    }
    stop = true;
    watching.join();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "printer-double: %s\n", e.what());
    return 1;
  }
}
