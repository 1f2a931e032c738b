// The program's command line: which folder it works in, or a question it answers and exits.
// Owns: the options, the usage text, finding the per-user data folder and making the work
// folder. May call: internal/common and POSIX. Threads: main's, before any other exists.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace kcd::cmd_main {

struct CommandLine {
  enum class Action { Run, Help, Version, UdevRules };
  Action Do = Action::Run;
  // Where to work; nullopt: the current folder, as without options.
  std::optional<std::string> Dir;
};

// The environment the options read, passed in so tests can set it.
struct CommandLineEnv {
  std::optional<std::string> Home;         // $HOME
  std::optional<std::string> XdgDataHome;  // $XDG_DATA_HOME
};
CommandLineEnv ProcessEnv();

// Reads the arguments after the program name. An error says what is wrong in a line, such as
// "unknown option --verbose"; the caller then prints it and the usage on standard error and
// exits 2.
[[nodiscard]] common::Result<CommandLine> ParseCommandLine(std::span<const char* const> args,
                                                           const CommandLineEnv& env);

// The usage text, line feed included.
std::string Usage(const std::string& program);

// Makes the folder (with its missing parents, each readable only by its owner, 0700) unless it
// exists, and makes it the current folder. An error names the folder and the reason.
[[nodiscard]] common::Status EnterWorkDir(const std::string& dir);

// Refuses the current folder when it belongs to neither the user running the service nor root,
// or when a user other than its owner may write it: the others' write bit, or the group's where
// the folder's group has members besides the owner (a private user group, as with umask 002, is
// fine). Whoever can write there can set the API key. The error names the folder (and its
// owner, when that is the fault) and says how to mend it.
[[nodiscard]] common::Status CheckWorkDirPrivate();

}  // namespace kcd::cmd_main
