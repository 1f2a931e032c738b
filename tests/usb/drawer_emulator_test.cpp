// drawer-emulator end to end: the real program (which puts itself under umockdev-wrapper) runs a
// probe child that drives the emulated drawer (or the drawer behind an emulated receipt printer)
// through the real libusb.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct EmulatorRun {
  std::string output;
  int exitCode = -1;
};

EmulatorRun RunEmulator(const std::string& args, const std::string& input) {
  std::string cmd = "printf '" + input + "' | " DRAWER_EMULATOR " " + args + " 2>&1";
  EmulatorRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

// Whether every line of want is a whole line of text, in this order.
bool LinesInOrder(const std::string& text, const std::vector<std::string>& want) {
  std::istringstream in(text);
  auto next = want.begin();
  for (std::string line; next != want.end() && std::getline(in, line);)
    if (line == *next) ++next;
  return next == want.end();
}

struct EmulatorCase {
  const char* what;
  std::string options;
  std::string probeExpects;
  int childExit;
  std::vector<std::string> lines;        // whole lines, each somewhere
  std::string probeDrawer = "";          // "VIDPID PIN LEVEL": a drawer behind that printer
  std::vector<std::string> absent = {};  // texts the output must not hold
};

class DrawerEmulatorTest : public ::testing::TestWithParam<EmulatorCase> {};

TEST_P(DrawerEmulatorTest, PlaysTheDrawerForItsChildAndExitsWithItsStatus) {
  const EmulatorCase& c = GetParam();
  EmulatorRun r = RunEmulator(c.options + " -- " DRAWER_PROBE " " + c.probeExpects + " " +
                                  std::to_string(c.childExit) + " " + c.probeDrawer,
                              "");
  EXPECT_EQ(r.exitCode, c.childExit) << r.output;
  for (const auto& line : c.lines)
    EXPECT_TRUE(LinesInOrder(r.output, {line})) << line << "\n" << r.output;
  // A printer's status requests are polled all the time: they are not shown.
  EXPECT_EQ(r.output.find("10 04 01"), std::string::npos) << r.output;
  for (const auto& text : c.absent)
    EXPECT_EQ(r.output.find(text), std::string::npos) << text << "\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrawerEmulatorTest,
    ::testing::Values(
        EmulatorCase{"AutoOpen",
                     "",
                     "open",
                     0,
                     {"drawer 06e5:0001 plugged", "probe: before closed", "probe: open OK",
                      "drawer 06e5:0001 received: 5e 48 48", "probe: after open"}},
        EmulatorCase{"NoAutoOpen",
                     "--no-auto-open --drawer 06e5:0001,status=0x80",
                     "closed",
                     3,
                     {"probe: before open", "probe: open OK", "drawer 06e5:0001 received: 5e 48 48",
                      "probe: after open"}},
        // 0x12: online, switch low; the kick raises it (the default open level).
        EmulatorCase{"PrinterPin2",
                     "--printer 04b8:0202",
                     "open",
                     0,
                     {"drawer 04b8:0202 plugged", "probe: before closed", "probe: open OK",
                      "drawer 04b8:0202 received: 1b 70 00 19 fa", "probe: after open"},
                     "04b8:0202 2 high"},
        // 0x1e: offline, switch high; open=low lowers it. The drawer beside it
        // gets nothing.
        EmulatorCase{
            "PrinterPin5OpenLowBesideADrawer",
            "--drawer 06e5:0001 --printer 0519:0001,status=0x1e,open=low",
            "open",
            0,
            {"drawer 06e5:0001 plugged", "drawer 0519:0001 plugged", "probe: before closed",
             "probe: open OK", "drawer 0519:0001 received: 1b 70 01 19 fa", "probe: after open"},
            "0519:0001 5 low",
            {"drawer 06e5:0001 received"}},
        EmulatorCase{"PrinterNoAutoOpen",
                     "--no-auto-open --printer 04b8:0202,status=22",
                     "closed",
                     3,
                     {"probe: before open", "probe: open OK",
                      "drawer 04b8:0202 received: 1b 70 00 19 fa", "probe: after open"},
                     "04b8:0202 2 high"},
        EmulatorCase{
            "PrinterWithoutIn",
            "--printer 04b8:0202,no-in",
            "closed",
            0,
            {"probe: before No IN endpoint found", "probe: open OK",
             "drawer 04b8:0202 received: 1b 70 00 19 fa", "probe: after No IN endpoint found"},
            "04b8:0202 2 high"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(DrawerEmulator, RejectsBadOptionsAndStopsTheChildOnQuit) {
  const std::pair<std::string, std::string> badOptions[] = {
      {"--drawer 6e5:1", "bad drawer ids \"6e5:1\""},
      {"--printer 04b8:0202,open=sideways", "bad open level \"sideways\""},
      {"--printer 04b8:0202,status=open", "bad status \"open\""},
      {"--printer 04b8:0202,unopenable", "unknown printer option \"unopenable\""},
      {"--drawer 06e5:0001,no-in", "unknown drawer option \"no-in\""},
  };
  for (const auto& [options, error] : badOptions) {
    EmulatorRun bad = RunEmulator(options + " -- true", "");
    EXPECT_EQ(bad.exitCode, 2) << options;
    EXPECT_NE(bad.output.find(error), std::string::npos) << options << "\n" << bad.output;
  }

  // "quit" ends a child that would otherwise run for a minute: SIGTERM, 128 + 15.
  EmulatorRun quit = RunEmulator("-- sleep 60", "status open\\nbogus\\nquit\\n");
  EXPECT_EQ(quit.exitCode, 143) << quit.output;
  EXPECT_NE(quit.output.find("drawer 06e5:0001 status 0x80\n"), std::string::npos) << quit.output;
  EXPECT_NE(quit.output.find("unknown command \"bogus\""), std::string::npos) << quit.output;
}

// Commands on a printer beside a drawer: open and closed move only the switch bit, to the
// printer's open level (low here) or away from it; a byte replaces the reply; hold and release
// are confirmed; a plug of the printer's ids plugs the printer the command line described.
TEST(DrawerEmulator, PrinterCommands) {
  EmulatorRun r =
      RunEmulator("--printer 04b8:0202,open=low,status=0x16 --drawer 06e5:0001 -- sleep 60",
                  "status open 04b8:0202\\nstatus closed\\nhold 04b8:0202\\nrelease 04b8:0202\\n"
                  "hold 0519:0001\\nstatus 0x1a 04b8:0202\\nunplug 04b8:0202\\nplug 04b8:0202\\n"
                  "status open 04b8:0202\\nquit\\n");
  EXPECT_EQ(r.exitCode, 143) << r.output;
  EXPECT_TRUE(LinesInOrder(
      r.output,
      {"drawer 04b8:0202 plugged", "drawer 06e5:0001 plugged", "drawer 04b8:0202 status 0x12",
       "drawer 04b8:0202 status 0x16", "drawer 06e5:0001 status 0x00", "drawer 04b8:0202 held",
       "drawer 04b8:0202 released", "drawer 04b8:0202 status 0x1a", "drawer 04b8:0202 unplugged",
       "drawer 04b8:0202 plugged",
       // a plain drawer would say 0x80, a default printer 0x16
       "drawer 04b8:0202 status 0x12"}))
      << r.output;
  EXPECT_NE(r.output.find("no such drawer plugged"), std::string::npos) << r.output;
}

}  // namespace
