// The udev rules file and the command that installs it: exact text from allowed drawers, and
// what cannot be written into a rule (a key that is no vidpid, a name with a line feed, a
// folder a shell would split).
#include "udev_rules.h"

#include <gtest/gtest.h>

namespace kcd::cmd_main {
namespace {

const std::string kHead =
    "# Kestrovane CashDrawer: gives the desktop user the cash drawers allowed in config.yaml.\n"
    "# Written by \"kestrovane-cashdrawer --udev-rules\"; write it again after changing "
    "allowed_cash_drawers.\n";

std::string Rule(const std::string& vendor, const std::string& product) {
  return "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" + vendor +
         "\", ATTR{idProduct}==\"" + product + "\", TAG+=\"uaccess\"\n";
}

// A printer's node, made by the kernel's printer driver.
std::string NodeRule(const std::string& vendor, const std::string& product) {
  return "SUBSYSTEM==\"usbmisc\", KERNEL==\"lp[0-9]*\", ATTRS{idVendor}==\"" + vendor +
         "\", ATTRS{idProduct}==\"" + product + "\", TAG+=\"uaccess\"\n";
}

TEST(UdevRulesTest, OneRulePerAllowedVidpidAndOneForEachPrintersNode) {
  config::AllowedCashDrawers allowed;
  allowed["06e5:0001"] = {"06e5:0001", "Front till"};
  allowed["04b8:0202"] = {.Vidpid = "04b8:0202",
                          .Name = "Receipt printer",
                          .Protocol = config::DrawerProtocol::EscPos,
                          .DrawerPin = 5};
  // A name cannot add a rule of its own; keys that match no device are left out.
  allowed["0519:0001"] = {"0519:0001", "Back\nRUN+=\"/bin/sh -c reboot\""};
  allowed["04B8:0E15"] = {"04B8:0E15", "upper case"};
  allowed["06e5:0001\nRUN"] = {"x", "forged key"};
  allowed["printer"] = {"", "no ids"};

  const UdevRules rules = MakeUdevRules(allowed);
  // In config.yaml's order: runs of digits compare by their value, so 06e5 before 0519.
  EXPECT_EQ(rules.Text,
            kHead + "\n# 04b8:0202 Receipt printer\n" + Rule("04b8", "0202") +
                NodeRule("04b8", "0202") + "\n# 06e5:0001 Front till\n" + Rule("06e5", "0001") +
                "\n# 0519:0001 Back RUN+=\"/bin/sh -c reboot\"\n" + Rule("0519", "0001"));
  EXPECT_EQ(rules.Skipped, (std::vector<std::string>{"04B8:0E15", "06e5:0001\nRUN", "printer"}));
}

TEST(UdevRulesTest, NoDrawersGiveOnlyTheHead) { EXPECT_EQ(MakeUdevRules({}).Text, kHead); }

TEST(UdevRulesTest, TheCommandNamesTheWorkFolderAsOneShellWord) {
  struct Case {
    std::string dir;
    std::string word;
  } cases[] = {
      {"/home/till/.local/share/kestrovane-cashdrawer",
       "/home/till/.local/share/kestrovane-cashdrawer"},
      {"/srv/pos 1", "'/srv/pos 1'"},
      {"/srv/it's; rm -rf ~", "'/srv/it'\\''s; rm -rf ~'"},
      {"/srv/$(id)", "'/srv/$(id)'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UdevRulesCommand(c.dir),
              "kestrovane-cashdrawer --dir " + c.word +
                  " --udev-rules | sudo tee /etc/udev/rules.d/71-kestrovane-cashdrawer-local.rules")
        << c.dir;
  }
}

}  // namespace
}  // namespace kcd::cmd_main
