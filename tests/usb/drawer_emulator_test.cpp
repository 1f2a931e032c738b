// drawer-emulator end to end: the real program (which puts itself under umockdev-wrapper) runs a
// probe child that drives the emulated drawer through the real libusb.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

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

struct EmulatorCase {
  const char* what;
  std::string options;
  std::string probeExpects;
  int childExit;
  std::vector<std::string> lines;
};

class DrawerEmulatorTest : public ::testing::TestWithParam<EmulatorCase> {};

TEST_P(DrawerEmulatorTest, PlaysTheDrawerForItsChildAndExitsWithItsStatus) {
  const EmulatorCase& c = GetParam();
  EmulatorRun r = RunEmulator(
      c.options + " -- " DRAWER_PROBE " " + c.probeExpects + " " + std::to_string(c.childExit), "");
  EXPECT_EQ(r.exitCode, c.childExit) << r.output;
  for (const auto& line : c.lines)
    EXPECT_NE(r.output.find(line + "\n"), std::string::npos) << line << "\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrawerEmulatorTest,
    ::testing::Values(EmulatorCase{"AutoOpen",
                                   "",
                                   "open",
                                   0,
                                   {"drawer 06e5:0001 plugged", "probe: before closed",
                                    "probe: open OK", "drawer 06e5:0001 received: 5e 48 48",
                                    "probe: after open"}},
                      EmulatorCase{"NoAutoOpen",
                                   "--no-auto-open --drawer 06e5:0001,status=0x80",
                                   "closed",
                                   3,
                                   {"probe: before open", "probe: open OK",
                                    "drawer 06e5:0001 received: 5e 48 48", "probe: after open"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(DrawerEmulator, RejectsBadOptionsAndStopsTheChildOnQuit) {
  EmulatorRun bad = RunEmulator("--drawer 6e5:1 -- true", "");
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.output.find("bad drawer ids \"6e5:1\""), std::string::npos) << bad.output;

  // "quit" ends a child that would otherwise run for a minute: SIGTERM, 128 + 15.
  EmulatorRun quit = RunEmulator("-- sleep 60", "status open\\nbogus\\nquit\\n");
  EXPECT_EQ(quit.exitCode, 143) << quit.output;
  EXPECT_NE(quit.output.find("drawer 06e5:0001 status 0x80\n"), std::string::npos) << quit.output;
  EXPECT_NE(quit.output.find("unknown command \"bogus\""), std::string::npos) << quit.output;
}

}  // namespace
