// The udev rules that give the desktop user the allowed drawers, and the command line that
// writes them where udev reads them. Pure functions of their arguments; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kcd::cmd_main {

// Where the rules go. Rules that tag a device "uaccess" must come before systemd's
// 73-seat-late.rules, which turns the tag into the desktop user's access.
inline constexpr std::string_view kUdevRulesPath =
    "/etc/udev/rules.d/71-kestrovane-cashdrawer-local.rules";

struct UdevRules {
  std::string Text;                  // the whole rules file
  std::vector<std::string> Skipped;  // keys that are not a vidpid, left out
};

// One rule per allowed drawer, in the order of config.yaml's keys, each after a comment line
// with its key and name (control characters in the name become blanks, so a name cannot start
// a rule of its own). A key that is not a vidpid (four lower-case hex digits, a colon, four
// more) can match no device and is left out rather than written into a rule.
UdevRules MakeUdevRules(const config::AllowedCashDrawers& allowed);

// The command that writes the rules for the service working in workDir:
// "kestrovane-cashdrawer --dir DIR --udev-rules | sudo tee PATH", DIR quoted for a POSIX shell
// when it holds anything but letters, digits and / . _ - + , : @ %.
std::string UdevRulesCommand(const std::string& workDir);

}  // namespace kcd::cmd_main
