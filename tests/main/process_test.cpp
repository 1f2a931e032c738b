// The built program as a whole: started in a temporary folder, ended by signals, and its
// fatal start-up failures. The HTTP server listens on a port the system picks, on loopback.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNotice = "Received shutdown signal, cleaning up...";
constexpr const char* kQuietConfig =
    "server:\n    port: 0\n    host: 127.0.0.1\nsettings:\n    timer_interval_ms: 1000\n";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Polls cond until it holds or bound passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kcd-process-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts the program with its working directory in dir_ and stderr into a file. With
  // termBlocked the program starts with SIGTERM blocked, as a signal sent during start-up
  // would find it, so the signal can be sent before the program's own watcher runs. With
  // stderrClosed its standard error is a pipe nobody reads (the reading end closed).
  void Start(bool termBlocked = false, bool stderrClosed = false) {
    // Blocked here across the fork, so the child holds the mask from its first instruction.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (termBlocked) pthread_sigmask(SIG_BLOCK, &term, &old);
    pid_ = ::fork();
    if (termBlocked && pid_ != 0) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      sigset_t set;
      sigemptyset(&set);
      if (termBlocked) sigaddset(&set, SIGTERM);
      sigprocmask(SIG_SETMASK, &set, nullptr);
      if (::chdir(dir_.c_str()) != 0) _exit(120);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || out < 0) _exit(121);
      if (stderrClosed) {
        int ends[2];
        if (::pipe(ends) != 0) _exit(123);
        ::close(ends[0]);
        ::close(err);
        err = ends[1];
      }
      ::dup2(err, STDERR_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      for (const auto& [name, value] : env_) {
        if (value)
          ::setenv(name.c_str(), value->c_str(), 1);
        else
          ::unsetenv(name.c_str());
      }
      std::vector<char*> argv{const_cast<char*>(KCD_BINARY)};
      for (std::string& arg : args_) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(KCD_BINARY, argv.data());
      _exit(122);
    }
  }

  // The wait status, or nullopt if the program did not end within bound.
  std::optional<int> WaitExit(std::chrono::milliseconds bound = 20s) {
    int status = 0;
    bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
    if (!ended) return std::nullopt;
    pid_ = -1;
    return status;
  }

  std::string Stderr() { return ReadFile(dir_ / "stderr.txt"); }
  std::string Stdout() { return ReadFile(dir_ / "stdout.txt"); }

  std::string LastStderrLine() {
    std::string text = Stderr();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
  }

  fs::path dir_;
  pid_t pid_ = -1;
  // The program's arguments, and the environment variables Start sets (nullopt: unsets).
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

const std::regex kStartLine(
    R"(\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d): Starting Kestrovane CashDrawer Version: v1\.2\.0\n\n)");

TEST_F(ProcessTest, StartsThenEndsWithStatusZeroOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    SetUp();
    WriteFile(dir_ / "config.yaml", kQuietConfig);
    WriteFile(dir_ / "cashdrawer.log", "old line\n");
    Start();

    const fs::path log = dir_ / "cashdrawer.log";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Version") != std::string::npos; }, 20s))
        << Stderr();
    std::string text = ReadFile(log);
    // The old text stays; this run's lines follow it, the start line first.
    ASSERT_TRUE(text.starts_with("old line\n[INFO] ")) << text;
    std::smatch m;
    std::string fromStart = text.substr(std::string("old line\n").size());
    EXPECT_TRUE(std::regex_search(fromStart, m, kStartLine, std::regex_constants::match_continuous))
        << text;
    // The configuration was loaded and written back with a generated key.
    EXPECT_NE(ReadFile(dir_ / "config.yaml").find("security:"), std::string::npos);

    ASSERT_EQ(::kill(pid_, sig), 0);
    auto status = WaitExit();
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << Stderr();
    EXPECT_NE(Stderr().find(kNotice), std::string::npos) << Stderr();
    // The components' closing texts are written before the log closes.
    text = ReadFile(log);
    for (const char* closing :
         {"USB listener shutting down", "shutting down web server", "web server shutdown complete"})
      EXPECT_NE(text.find(closing), std::string::npos) << closing << " in\n" << text;
    TearDown();
  }
}

TEST_F(ProcessTest, StandardErrorOnAClosedPipeEndsNothing) {
  WriteFile(dir_ / "config.yaml", kQuietConfig);
  Start(/*termBlocked=*/false, /*stderrClosed=*/true);
  const fs::path log = dir_ / "cashdrawer.log";
  // Start-up writes "Saving config to ..." to standard error; the shutdown notice follows.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Version") != std::string::npos; }, 20s));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  auto status = WaitExit();
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(ReadFile(log).find("web server shutdown complete"), std::string::npos) << ReadFile(log);
}

TEST_F(ProcessTest, SignalSentDuringStartUpWaitsForTheWatcher) {
  WriteFile(dir_ / "config.yaml", kQuietConfig);
  Start(/*termBlocked=*/true);
  // Pending from the program's first instruction on; nothing has read config.yaml yet.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  auto status = WaitExit();
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << Stderr();
  EXPECT_NE(Stderr().find(kNotice), std::string::npos) << Stderr();
}

TEST_F(ProcessTest, FatalStartUpFailuresEndWithTheirLineAndStatusOne) {
  struct Case {
    const char* Name;
    std::function<void(const fs::path&)> Prepare;
    const char* Line;
    const char* Reason;  // the line before, after its stamp
  } cases[] = {
      {"log file is a directory",
       [](const fs::path& d) {
         WriteFile(d / "config.yaml", kQuietConfig);
         fs::create_directory(d / "cashdrawer.log");
       },
       "error opening log file", "open cashdrawer.log: Is a directory"},
      {"audit log is a directory",
       [](const fs::path& d) {
         WriteFile(d / "config.yaml", kQuietConfig);
         fs::create_directory(d / "audit.log");
       },
       "error opening audit log file", "open audit.log: Is a directory"},
      {"port given as a quoted number",
       [](const fs::path& d) { WriteFile(d / "config.yaml", "server:\n    port: \"1\"\n"); },
       "error loading config.yaml",
       "Error parsing config file config.yaml: line 2, column 11: server.port: expected an "
       "integer, found the quoted text \"1\""},
      {"port given as a word",
       [](const fs::path& d) { WriteFile(d / "config.yaml", "server:\n    port: twelve\n"); },
       "error loading config.yaml",
       "Error parsing config file config.yaml: line 2, column 11: server.port: expected an "
       "integer, found \"twelve\""},
      {"drawer pin neither 2 nor 5",
       [](const fs::path& d) {
         WriteFile(d / "config.yaml", std::string(kQuietConfig) +
                                          "allowed_cash_drawers:\n    06e5:0001:\n"
                                          "        protocol: escpos\n        drawer_pin: 3\n");
       },
       "error loading config.yaml",
       "Error parsing config file config.yaml: line 9, column 21: "
       "allowed_cash_drawers.06e5:0001.drawer_pin: expected 2 or 5, found \"3\""},
      {"printer drawer's port out of range",
       [](const fs::path& d) {
         WriteFile(d / "config.yaml", std::string(kQuietConfig) +
                                          "printer_drawers:\n    bar:\n"
                                          "        address: 192.168.1.60:70000\n");
       },
       "error loading config.yaml",
       "Error parsing config file config.yaml: line 8, column 18: "
       "printer_drawers.bar.address: \"192.168.1.60:70000\" has the port \"70000\", not one "
       "from 1 to 65535: give host:port, such as 192.168.1.60:9100, [fd00::5]:9100 or "
       "printer.local:9100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    c.Prepare(dir_);
    Start();
    auto status = WaitExit();
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    std::string last = LastStderrLine();
    EXPECT_TRUE(last.ends_with(std::string(" ") + c.Line)) << Stderr();
    EXPECT_NE(Stderr().find(std::string(" ") + c.Reason + "\n" + last), std::string::npos)
        << Stderr();
    // The standard logger's stamp comes first: "YYYY/MM/DD HH:MM:SS ".
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)"))) << last;
    TearDown();
  }
}

// Options that answer and exit, and command lines that are refused, before anything is read
// or written: no config.yaml or log appears in the folder the program started in.
TEST_F(ProcessTest, CommandLineAnswersOrRefusesBeforeStarting) {
  const std::string usage =
      "Usage: kestrovane-cashdrawer [--dir DIR | --user-dir] [--udev-rules]\n";
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::pair<std::string, std::optional<std::string>>> Env;
    int Status;
    std::string Stdout;  // its start
    std::string Stderr;  // its start
  } cases[] = {
      {{"--help"}, {}, 0, usage, ""},
      {{"-h"}, {}, 0, usage, ""},
      {{"--dir", "x", "--help"}, {}, 0, usage, ""},
      {{"--version"}, {}, 0, "Kestrovane CashDrawer v1.2.0\n", ""},
      {{"--verbose"}, {}, 2, "", "kestrovane-cashdrawer: unknown option --verbose\n\n" + usage},
      {{"-platform", "offscreen"}, {}, 2, "", "kestrovane-cashdrawer: unknown option -platform\n"},
      {{"extra"}, {}, 2, "", "kestrovane-cashdrawer: unexpected argument extra\n"},
      {{"--dir"}, {}, 2, "", "kestrovane-cashdrawer: --dir needs a folder\n"},
      {{"--dir="}, {}, 2, "", "kestrovane-cashdrawer: --dir needs a folder\n"},
      {{"--dir", "a", "--user-dir"},
       {},
       2,
       "",
       "kestrovane-cashdrawer: give --dir or --user-dir once\n"},
      {{"--user-dir"},
       {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}},
       2,
       "",
       "kestrovane-cashdrawer: --user-dir needs $HOME or $XDG_DATA_HOME to name an absolute "
       "folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.front());
    SetUp();
    args_ = c.Args;
    env_ = c.Env;
    Start();
    auto status = WaitExit();
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.Status) << Stderr();
    EXPECT_TRUE(Stdout().starts_with(c.Stdout)) << Stdout();
    EXPECT_EQ(Stdout().empty(), c.Stdout.empty()) << Stdout();
    EXPECT_TRUE(Stderr().starts_with(c.Stderr)) << Stderr();
    EXPECT_EQ(Stderr().empty(), c.Stderr.empty()) << Stderr();
    EXPECT_FALSE(fs::exists(dir_ / "config.yaml"));
    EXPECT_FALSE(fs::exists(dir_ / "cashdrawer.log"));
    TearDown();
  }
}

// --dir and --user-dir: the program makes the folder it is told (and its missing parents),
// each readable only by its owner, and keeps its files there.
TEST_F(ProcessTest, WorksInTheFolderTheOptionsName) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::vector<std::pair<std::string, std::optional<std::string>>> Env;  // "@": the test folder
    std::vector<const char*> Made;  // the folders it makes, the last one its work folder
  } cases[] = {
      {"--dir, relative, two levels", {"--dir", "work/till"}, {}, {"work", "work/till"}},
      {"--dir=", {"--dir=till"}, {}, {"till"}},
      {"--user-dir from $XDG_DATA_HOME",
       {"--user-dir"},
       {{"XDG_DATA_HOME", "@/xdg"}},
       {"xdg", "xdg/kestrovane-cashdrawer"}},
      {"--user-dir from $HOME, a relative $XDG_DATA_HOME ignored",
       {"--user-dir"},
       {{"HOME", "@/home"}, {"XDG_DATA_HOME", "relative"}},
       {"home", "home/.local", "home/.local/share", "home/.local/share/kestrovane-cashdrawer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    args_ = c.Args;
    env_.clear();
    for (auto [name, value] : c.Env) {
      if (value && value->starts_with('@')) value = dir_.string() + value->substr(1);
      env_.emplace_back(name, value);
    }
    Start();
    const fs::path folder = dir_ / c.Made.back();
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile(folder / "cashdrawer.log").find("Version") != std::string::npos; },
        20s))
        << Stderr();
    EXPECT_TRUE(fs::exists(folder / "config.yaml"));
    EXPECT_FALSE(fs::exists(dir_ / "config.yaml"));
    for (const char* made : c.Made)
      EXPECT_EQ(fs::status(dir_ / made).permissions() & fs::perms::all, fs::perms::owner_all)
          << made;
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    auto status = WaitExit();
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << Stderr();
    TearDown();
  }
}

TEST_F(ProcessTest, AFolderThatCannotBeMadeEndsItWithTheReason) {
  WriteFile(dir_ / "blocker", "a file where a folder should be\n");
  args_ = {"--dir", "blocker/till"};
  Start();
  auto status = WaitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_TRUE(LastStderrLine().ends_with(" cannot make the folder blocker/till: Not a directory"))
      << Stderr();
  EXPECT_FALSE(fs::exists(dir_ / "config.yaml"));
}

// A work folder that belongs to another user than the one running the service (and not to
// root), or that users other than its owner may write, is refused before anything is read or
// written there; the folder of a private user group (umask 002) is fine.
TEST_F(ProcessTest, AFolderOthersMayWriteIsRefusedBeforeAnythingIsWritten) {
  // A group with a member besides this user: nobody's own group, when this user may hand the
  // folder to it (root may). The same for the folder itself, handed to nobody.
  const passwd* nobody = ::getpwnam("nobody");
  const passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  const std::string selfName = self->pw_name;
  struct Case {
    const char* Name;
    mode_t Mode;
    std::optional<gid_t> Group;          // nullopt: this user's own group
    std::optional<uid_t> Owner;          // nullopt: this user
    std::optional<std::string> Refusal;  // nullopt: it starts
  } cases[] = {
      {"every user may write", 0777, std::nullopt, std::nullopt,
       "can be written by every user (mode 0777)"},
      {"every user, sticky as /tmp", 01777, std::nullopt, std::nullopt,
       "can be written by every user (mode 1777)"},
      {"a shared group may write", 0775, nobody ? std::optional(nobody->pw_gid) : std::nullopt,
       std::nullopt, "can be written by other members of its group (mode 0775)"},
      {"another user owns it, only it may write", 0755, std::nullopt,
       nobody ? std::optional(nobody->pw_uid) : std::nullopt,
       "belongs to nobody, not to " + selfName + ", who runs the service"},
      {"the owner's private group may write", 0775, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    const fs::path work = dir_ / "work";
    ASSERT_TRUE(fs::create_directory(work));
    // A config of its own in the folder handed over, to show it is not read or written back.
    if (c.Owner) WriteFile(work / "config.yaml", kQuietConfig);
    ASSERT_EQ(::chmod(work.c_str(), c.Mode), 0);
    if ((c.Group && ::chown(work.c_str(), static_cast<uid_t>(-1), *c.Group) != 0) ||
        (c.Owner && ::chown(work.c_str(), *c.Owner, static_cast<gid_t>(-1)) != 0)) {
      TearDown();
      continue;  // this user cannot hand a folder to another group or user
    }
    args_ = {"--dir", "work"};
    Start();
    if (!c.Refusal) {
      ASSERT_TRUE(WaitFor(
          [&] { return ReadFile(work / "cashdrawer.log").find("Version") != std::string::npos; },
          20s))
          << Stderr();
      ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    }
    auto status = WaitExit();
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*status));
    if (c.Refusal) {
      EXPECT_EQ(WEXITSTATUS(*status), 1);
      EXPECT_NE(LastStderrLine().find("the folder " + work.string() + " " + *c.Refusal),
                std::string::npos)
          << Stderr();
      if (c.Owner) {
        EXPECT_EQ(ReadFile(work / "config.yaml"), kQuietConfig);
      } else {
        EXPECT_FALSE(fs::exists(work / "config.yaml"));
      }
      EXPECT_FALSE(fs::exists(work / "cashdrawer.log"));
      EXPECT_FALSE(fs::exists(work / "audit.log"));
    } else {
      EXPECT_EQ(WEXITSTATUS(*status), 0) << Stderr();
    }
    TearDown();
  }
}

}  // namespace

namespace {

// --udev-rules reads the work folder's config.yaml and writes nothing there: the rules of its
// allowed drawers on standard output, keys that are no vidpid named on standard error; without
// a file, the built-in drawers'; a file that cannot be loaded ends the program as at start-up.
TEST_F(ProcessTest, UdevRulesComeFromTheConfigAndWriteNothing) {
  const std::string withPrinter = std::string(kQuietConfig) +
                                  "allowed_cash_drawers:\n"
                                  "    04b8:0202:\n"
                                  "        vidpid: 04b8:0202\n"
                                  "        name: Receipt printer\n"
                                  "        protocol: escpos\n"
                                  "        drawer_pin: 5\n"
                                  "    Printer:\n"
                                  "        name: no ids\n";
  const auto rule = [](const std::string& vendor, const std::string& product) {
    return "ATTR{idVendor}==\"" + vendor + "\", ATTR{idProduct}==\"" + product +
           "\", TAG+=\"uaccess\"\n";
  };
  struct Case {
    const char* what;
    std::optional<std::string> config;
    int status;
    std::vector<std::string> rules;  // the vidpids whose rules stdout holds, in order
    std::string stderrHas;
    // The printers whose device node (usblp's /dev/usb/lpN) gets a rule of its own too.
    std::vector<std::string> nodes = {};
  } cases[] = {
      {"a printer and a key that is no vidpid",
       withPrinter,
       0,
       {"04b8:0202"},
       "kestrovane-cashdrawer: left out Printer: not a vidpid such as 04b8:0202\n",
       {"04b8:0202"}},
      {"no config.yaml",
       std::nullopt,
       0,
       {"06e5:0001", "06e5:0002", "06e5:0003", "06e5:0004", "06e5:0005"},
       ""},
      {"a bad value",
       std::string(kQuietConfig) +
           "allowed_cash_drawers:\n    04b8:0202:\n        protocol: serial\n",
       1,
       {},
       "error loading config.yaml\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.config) WriteFile(dir_ / "config.yaml", *c.config);
    args_ = {"--udev-rules"};
    Start();
    auto status = WaitExit();
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << Stderr();
    const std::string out = Stdout();
    size_t at = 0;
    for (const std::string& vidpid : c.rules) {
      at = out.find(rule(vidpid.substr(0, 4), vidpid.substr(5)), at);
      EXPECT_NE(at, std::string::npos) << vidpid << "\n" << out;
    }
    for (const std::string& vidpid : c.nodes) {
      EXPECT_NE(out.find("SUBSYSTEM==\"usbmisc\", KERNEL==\"lp[0-9]*\", ATTRS{idVendor}==\"" +
                         vidpid.substr(0, 4) + "\", ATTRS{idProduct}==\"" + vidpid.substr(5) +
                         "\", TAG+=\"uaccess\"\n"),
                std::string::npos)
          << vidpid << "\n"
          << out;
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), '+'), std::ssize(c.rules) + std::ssize(c.nodes))
        << out;
    if (c.stderrHas.empty()) {
      EXPECT_EQ(Stderr(), "");
    } else {
      EXPECT_TRUE(Stderr().ends_with(c.stderrHas)) << Stderr();
    }
    // Nothing written: the file keeps its bytes (or stays missing), no log is made.
    if (c.config) {
      EXPECT_EQ(ReadFile(dir_ / "config.yaml"), *c.config);
    }
    EXPECT_EQ(fs::exists(dir_ / "config.yaml"), c.config.has_value());
    EXPECT_FALSE(fs::exists(dir_ / "cashdrawer.log"));
    EXPECT_FALSE(fs::exists(dir_ / "audit.log"));
    TearDown();
  }
}

}  // namespace
