/*
 * Builds the udev rules text and the shell command that installs it. MakeUdevRules checks each key
 * before cutting the vendor and product digits out of it, so only hex digits reach the match
 * values. Names are free text and go into comment lines only, flattened by OneLine.
 */
#include "udev_rules.h"

#include <algorithm>

#include "common/text.h"

namespace kcd::cmd_main {
namespace {

bool IsLowerHex(char c) { return common::IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

bool IsVidpid(std::string_view key) {
  // The length is tested first, so key[4] and both halves are in range: "1a2b:0042" passes,
  // "1A2B:0042" does not.
  if (key.size() != 9 || key[4] != ':') return false;
  return std::all_of(key.begin(), key.begin() + 4, IsLowerHex) &&
         std::all_of(key.begin() + 5, key.end(), IsLowerHex);
}

// The name on one comment line: control characters (line feeds above all) become blanks.
std::string OneLine(std::string_view text) {
  std::string out(text);
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, pass as
  // below 0x20 and be blanked.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

std::string ShellWord(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return common::IsAsciiAlnum(c) || std::string_view("/._-+,:@%").find(c) != std::string::npos;
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes them, adds \' and reopens them:
  // it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

UdevRules MakeUdevRules(const config::AllowedCashDrawers& allowed) {
  UdevRules rules;
  rules.Text =
      "# Kestrovane CashDrawer: gives the desktop user the cash drawers allowed in config.yaml.\n"
      "# Written by \"kestrovane-cashdrawer --udev-rules\"; write it again after changing "
      "allowed_cash_drawers.\n";
  for (const auto& [key, entry] : allowed) {
    if (!IsVidpid(key)) {
      rules.Skipped.push_back(key);
      continue;
    }
    rules.Text += "\n# " + key + " " + OneLine(entry.Name) + "\n";
    rules.Text += "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" +
                  key.substr(0, 4) + "\", ATTR{idProduct}==\"" + key.substr(5) +
                  "\", TAG+=\"uaccess\"\n";
    // A printer is reached through the node of the kernel's printer driver while it holds the
    // printer (/dev/usb/lpN, the group lp's otherwise).
    if (entry.EffectiveProtocol() == config::DrawerProtocol::EscPos) {
      // ATTRS also searches parent devices: the ids belong to the USB device above the lp node,
      // where ATTR would not look.
      rules.Text += "SUBSYSTEM==\"usbmisc\", KERNEL==\"lp[0-9]*\", ATTRS{idVendor}==\"" +
                    key.substr(0, 4) + "\", ATTRS{idProduct}==\"" + key.substr(5) +
                    "\", TAG+=\"uaccess\"\n";
    }
  }
  return rules;
}

std::string UdevRulesCommand(const std::string& workDir) {
  return "kestrovane-cashdrawer --dir " + ShellWord(workDir) + " --udev-rules | sudo tee " +
         std::string(kUdevRulesPath);
}

}  // namespace kcd::cmd_main
