// SaveConfig replaces the file atomically: a failed write leaves the old file whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "config/config_internal.h"
#include "config_test_util.h"

namespace kcd::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The 20 drawers, keyed 06e5:1000 to 06e5:1019, make the written text long enough to exceed the
// file size limit in the first test. Each call builds an equal value, so a test can save one copy
// and compare the file with the marshalled text of another.
Config SampleConfig() {
  Config c;
  c.Info.Name = "sample";
  c.Server = Server{8080, "127.0.0.1"};
  c.Security = Security{std::string(64, 'a')};
  for (int i = 0; i < 20; ++i)
    c.AllowedCashDrawers.emplace("06e5:" + std::to_string(1000 + i), CashDrawer{"v", "drawer"});
  return c;
}

// stat follows symlinks, so for a link this gives the mode of the file at its end. The mask drops
// the file type bits and keeps the permission, setuid, setgid and sticky bits. A failed stat is
// recorded as a test failure, and the zeroed struct then yields 0.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SaveConfig, FileTooLargeLeavesTheOldFileWhole) {
  TempDir dir;
  auto path = dir / "config.yaml";
  const std::string old = "server:\n    port: 1\n";
  WriteFile(path, old);
  // Text of 256 bytes or less would fit under the limit, the save would succeed and the child
  // would exit with 1.
  ASSERT_GT(MarshalConfig(SampleConfig()).size(), 256u);

  // The child may write at most 256 bytes to any file, so the write fails part way with
  // EFBIG (SIGXFSZ ignored) after some bytes have already reached the temporary file.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Set after the fork, so the limit binds the child alone and the parent can still write its
    // own files.
    rlimit lim{256, 256};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    common::Status s = SaveConfig(SampleConfig(), path);
    // The child can't report through the parent's test macros, so its exit code carries the
    // result. _exit also skips the exit handlers and stdio buffers inherited from the parent.
    if (s.Ok()) ::_exit(1);
    ::_exit(s.Err().Message().find(std::strerror(EFBIG)) != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False when a signal killed the child; the exit code has a meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: not EFBIG, 3: setrlimit failed";
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_THAT(dir.Names(), ElementsAre("config.yaml")) << "no temporary file is left";
}

TEST(SaveConfig, ReplacesAnExistingFileWithModeOwnerOnly) {
  TempDir dir;
  auto path = dir / "config.yaml";
  // A long old file, so that any of its tail left behind the new text would break the content
  // comparison.
  WriteFile(path, std::string(10000, '#'));
  ::chmod(path.c_str(), 0644);
  ::testing::internal::CaptureStderr();
  common::Status s = SaveConfig(SampleConfig(), path);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  EXPECT_EQ(ReadFile(path), MarshalConfig(SampleConfig()));
  // The old file had 0644: its mode isn't carried over to the replacement.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_THAT(dir.Names(), ElementsAre("config.yaml"));
  EXPECT_THAT(log, HasSubstr("Saving config to " + path.string() + "\n"));
}

TEST(SaveConfig, ASymlinkedConfigKeepsItsLink) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  WriteFile(dir / "real" / "target.yaml", "old\n");
  // A chain of two links, the first one relative.
  std::filesystem::create_symlink("real/link2.yaml", dir / "config.yaml");
  // A relative link target is resolved from the folder that holds the link, so the first link
  // leads to this one inside "real".
  std::filesystem::create_symlink(dir / "real" / "target.yaml", dir / "real" / "link2.yaml");

  ::testing::internal::CaptureStderr();
  common::Status s = SaveConfig(SampleConfig(), dir / "config.yaml");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.yaml"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "real" / "link2.yaml"));
  EXPECT_EQ(ReadFile(dir / "real" / "target.yaml"), MarshalConfig(SampleConfig()));
  EXPECT_EQ(ModeOf(dir / "real" / "target.yaml"), 0600u);
  // Lists the top folder alone, so this shows that nothing was left beside the first link.
  EXPECT_THAT(dir.Names(), ElementsAre("config.yaml", "real"));
}

TEST(SaveConfig, MissingFolderIsAnErrorNamingThePath) {
  TempDir dir;
  // "gone" is never created, and SaveConfig must fail instead of making the folder.
  auto path = dir / "gone" / "config.yaml";
  ::testing::internal::CaptureStderr();
  common::Status s = SaveConfig(SampleConfig(), path);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s.Ok());
  EXPECT_THAT(s.Err().Message(), HasSubstr("Error writing config file " + path.string()));
}

}  // namespace
}  // namespace kcd::config
