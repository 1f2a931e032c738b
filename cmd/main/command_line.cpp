/*
 * Turns the program's arguments into a CommandLine, then makes, enters and vets the folder to work
 * in. ParseCommandLine touches neither the disk nor the environment: what it needs comes in
 * through CommandLineEnv. EnterWorkDir changes the current folder of the whole process, and
 * CheckWorkDirPrivate judges ".", so it has to run after that move to say anything about the
 * folder named by an option. Failures are returned as values and nothing is printed here.
 */
#include "command_line.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/os.h"
#include "udev_rules.h"

namespace kcd::cmd_main {
namespace {

constexpr std::string_view kDataFolderName = "kestrovane-cashdrawer";

// Unset gives nullopt and set but empty gives an empty string; UserDir passes over both, since
// neither starts with a slash.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// $XDG_DATA_HOME/kestrovane-cashdrawer, or ~/.local/share/kestrovane-cashdrawer. A relative or
// empty $XDG_DATA_HOME is ignored, as the XDG base directory rules say.
common::Result<std::string> UserDir(const CommandLineEnv& env) {
  if (env.XdgDataHome && env.XdgDataHome->starts_with('/'))
    return *env.XdgDataHome + "/" + std::string(kDataFolderName);
  if (!env.Home || !env.Home->starts_with('/'))
    return common::Fail("--user-dir needs $HOME or $XDG_DATA_HOME to name an absolute folder");
  return *env.Home + "/.local/share/" + std::string(kDataFolderName);
}

// Both folder options end here, so a second one is refused even when it repeats the same folder.
common::Status SetDir(CommandLine& line, std::string dir) {
  if (line.Dir) return common::Error("give --dir or --user-dir once");
  if (dir.empty()) return common::Error("--dir needs a folder");
  line.Dir = std::move(dir);
  return {};
}

}  // namespace

CommandLineEnv ProcessEnv() {
  return {.Home = GetEnv("HOME"), .XdgDataHome = GetEnv("XDG_DATA_HOME")};
}

// Of several actions the last wins: --version --udev-rules gives UdevRules. Help returns at once,
// so arguments after it are not checked, while a mistake before it is still reported.
common::Result<CommandLine> ParseCommandLine(std::span<const char* const> args,
                                             const CommandLineEnv& env) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Stays Ok for options that set no folder, so the one check at the end of the loop serves
    // every branch.
    common::Status problem;
    if (arg == "-h" || arg == "--help") {
      line.Do = CommandLine::Action::Help;
      return line;
    } else if (arg == "--version") {
      line.Do = CommandLine::Action::Version;
    } else if (arg == "--udev-rules") {
      line.Do = CommandLine::Action::UdevRules;
    } else if (arg == "--dir") {
      if (i + 1 == args.size()) return common::Fail("--dir needs a folder");
      // The next argument is taken whatever it looks like: --dir --version names a folder called
      // --version. The increment keeps the loop from reading it again as an option.
      problem = SetDir(line, args[++i]);
    } else if (arg.starts_with("--dir=")) {
      // Six is the length of "--dir="; with nothing after it the text is empty and SetDir refuses
      // it.
      problem = SetDir(line, std::string(arg.substr(6)));
    } else if (arg == "--user-dir") {
      auto dir = UserDir(env);
      if (!dir) return std::unexpected(dir.error());
      problem = SetDir(line, std::move(*dir));
    } else if (arg.starts_with("-")) {
      return common::Fail("unknown option " + std::string(arg));
    } else {
      return common::Fail("unexpected argument " + std::string(arg));
    }
    if (!problem.Ok()) return std::unexpected(problem.Err());
  }
  return line;
}

std::string Usage(const std::string& program) {
  return "Usage: " + program + " [--dir DIR | --user-dir] [--udev-rules]\n" +
         "\n"
         "Kestrovane CashDrawer opens and reads USB cash drawers for point-of-sale programs\n"
         "through a local HTTP API, from the system tray. It keeps config.yaml (the port and\n"
         "the API key) and cashdrawer.log in the folder it works in: the current folder\n"
         "unless an option names another.\n"
         "\n"
         "Options:\n"
         "  --dir DIR     work in DIR, made (readable only by you) if missing\n"
         "  --user-dir    work in $XDG_DATA_HOME/kestrovane-cashdrawer, by default\n"
         "                ~/.local/share/kestrovane-cashdrawer\n"
         "  --udev-rules  print udev rules that give the desktop user the drawers allowed in\n"
         "                config.yaml, and exit; install them with\n"
         "                " +
         program + " --udev-rules | sudo tee " + std::string(kUdevRulesPath) +
         "\n"
         "  --version     print the version and exit\n"
         "  -h, --help    print this help and exit\n";
}

common::Status EnterWorkDir(const std::string& dir) {
  // Each missing folder on the way is made in turn, so the parents get 0700 as well.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    // For /a/b the parts are /a and then /a/b. The search starts at 1 so that a leading slash does
    // not yield an empty first part.
    const std::string part = dir.substr(0, end);
    // A folder that already exists keeps its mode. EEXIST also comes back when a plain file has
    // that name; the next mkdir or the chdir then fails and reports it.
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return common::Error("cannot make the folder " + part + ": " + common::ErrnoText(errno));
    if (end == std::string::npos) break;
  }
  if (::chdir(dir.c_str()) != 0)
    return common::Error("cannot work in the folder " + dir + ": " + common::ErrnoText(errno));
  return {};
}

namespace {

// Whether gid has a member other than owner: named in the group, or a user whose own group it
// is. A group that cannot be looked up counts as shared.
bool GroupHasOthers(gid_t gid, uid_t owner) {
  // The name is copied because getpwent below may overwrite the entry. An owner without an entry
  // gets an empty name, so any listed member counts as another user.
  const passwd* ownerEntry = ::getpwuid(owner);
  const std::string ownerName = ownerEntry != nullptr ? ownerEntry->pw_name : "";
  const group* g = ::getgrgid(gid);
  if (g == nullptr) return true;
  for (char** member = g->gr_mem; *member != nullptr; ++member)
    if (ownerName != *member) return true;
  bool others = false;
  ::setpwent();
  // The group's member list usually leaves out users who have it as their primary group, so the
  // user database is walked as well.
  while (const passwd* user = ::getpwent()) {
    if (user->pw_gid == gid && user->pw_uid != owner) {
      others = true;
      break;
    }
  }
  ::endpwent();
  return others;
}

// The user's name, or its number when it has no entry.
std::string UserName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

}  // namespace

common::Status CheckWorkDirPrivate() {
  // With ec, current_path does not throw; on failure the name is empty, which affects only the
  // messages, as the checks use ".".
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  struct stat st {};
  if (::stat(".", &st) != 0)
    return common::Error("cannot look at the folder " + folder + ": " + common::ErrnoText(errno));
  // Its owner may change its mode, and with that its files, whatever the bits say now.
  if (const uid_t self = ::geteuid(); st.st_uid != self && st.st_uid != 0) {
    // When root runs the service, self is 0 and the message leaves out "nor to root", which would
    // repeat the same user.
    const std::string user = UserName(self);
    return common::Error("the folder " + folder + " belongs to " + UserName(st.st_uid) +
                         ", not to " + user + ", who runs the service" +
                         (self != 0 ? ", nor to root" : "") +
                         ", and its owner can set the API key: the service does not work there; "
                         "hand it over with sudo chown " +
                         user + " " + folder);
  }
  const bool everyone = (st.st_mode & S_IWOTH) != 0;
  // The user and group databases are read only when the group may write and others may not. Mode
  // 0775 passes with a private group and is refused with a shared one; 0777 is refused at once.
  if (!everyone && ((st.st_mode & S_IWGRP) == 0 || !GroupHasOthers(st.st_gid, st.st_uid)))
    return {};
  char mode[8];
  // The mask drops the file type bits, so st_mode 040775 prints as 0775.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return common::Error("the folder " + folder + " can be written by " +
                       (everyone ? "every user" : "other members of its group") + " (mode " + mode +
                       "), and whoever can write there can set the API key: the service does "
                       "not work there; take that right away with chmod " +
                       (everyone ? "o-w" : "g-w") + " " + folder);
}

}  // namespace kcd::cmd_main
