// The log files on real files in a temporary folder: appending, modes, the old text, the error
// texts.
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kcd::cmd_main {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, named by process id and test name, so tests running at the
// same time in separate processes don't touch each other's files.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kcd-log-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and process ids come round again, so an old
    // folder of the same name is cleared before use.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that can't be opened reads as "", just like an empty one, so a test that cares about
  // the difference has to check for the file separately.
  static std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A short write counts as a failure too. ASSERT_EQ needs a function returning void, and when it
  // fails it leaves only this helper: the calling test goes on.
  static void WriteText(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  fs::path dir_;
};

TEST_F(LogFileTest, OpenCreatesThenAppendsAndCloseIsIdempotent) {
  const fs::path path = dir_ / "cashdrawer.log";
  // The umask belongs to the whole process and differs between machines. It is fixed at 022 so
  // that 0644 can be expected, and put back straight after the open, before an assertion can leave
  // the test.
  const mode_t mask = ::umask(022);
  auto created = LogFile::Open(path);
  ::umask(mask);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  WriteText(created->Fd(), "first\n");

  // A move leaves the descriptor to the new owner only.
  LogFile file = std::move(*created);
  EXPECT_LT(created->Fd(), 0);
  // Closing the moved-from object must not touch the descriptor that file now owns; otherwise the
  // write of "second" on the next line would fail.
  created->Close();
  WriteText(file.Fd(), "second\n");
  file.Close();
  EXPECT_LT(file.Fd(), 0);
  // The second Close must do nothing. Closing the old number again could hit an unrelated
  // descriptor that had been given the same number since.
  file.Close();

  auto reopened = LogFile::Open(path);
  ASSERT_TRUE(reopened.has_value());
  WriteText(reopened->Fd(), "third\n");
  // The reopened log is still open here. WriteText calls write directly, with no buffer in the
  // program, so the text can be read back without a close. "first" and "second" still being there
  // shows that reopening doesn't truncate.
  EXPECT_EQ(ReadAll(path), "first\nsecond\nthird\n");
}

// The activity log is made 0644 less the umask and a file already there keeps its mode; a
// private log (audit.log) is 0600 whatever the umask or whoever made the file before.
TEST_F(LogFileTest, EachLogFileGetsItsMode) {
  // Umask 000 shows the mode that is asked for: a request for 0666 would still give 0644 under
  // umask 022, as in the test above, but not here. The private files that were there before must
  // be tightened to 0600, while the activity log's 0640 must stay.
  struct Case {
    const char* Name;
    bool Private;
    std::optional<mode_t> Before;  // the mode of a file already there
    mode_t Umask;
    mode_t Want;
  } cases[] = {
      {"private, new, umask 000", true, std::nullopt, 0, 0600},
      {"private, new, umask 077", true, std::nullopt, 077, 0600},
      {"private, there before as 0644", true, 0644, 022, 0600},
      {"private, there before as 0666", true, 0666, 0, 0600},
      {"activity, new, umask 000", false, std::nullopt, 0, 0644},
      {"activity, there before as 0640", false, 0640, 022, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path path = dir_ / "some.log";
    // All cases use the same path, so the file of the case before has to go, or a "new" case would
    // find one already there.
    fs::remove(path);
    if (c.Before) {
      std::ofstream(path) << "old\n";
      // The mode of a file made by ofstream depends on the umask, so chmod sets the exact one the
      // case names.
      ASSERT_EQ(::chmod(path.c_str(), *c.Before), 0);
    }
    const mode_t mask = ::umask(c.Umask);
    auto opened = c.Private ? LogFile::OpenPrivate(path) : LogFile::Open(path);
    ::umask(mask);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    WriteText(opened->Fd(), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.Want);
    EXPECT_EQ(ReadAll(path), c.Before ? "old\nnew\n" : "new\n");
  }
}

TEST_F(LogFileTest, OpenFailureNamesTheCallThePathAndTheSystemText) {
  // The parent folder doesn't exist, so the open fails with ENOENT even though it may create the
  // file: Open makes no folders.
  const fs::path path = dir_ / "missing" / "cashdrawer.log";
  auto opened = LogFile::Open(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), "open " + path.string() + ": " + std::strerror(ENOENT));
}

// Lines "line 000001\n" on: twelve bytes each.
std::string NumberedLines(int from, int to) {
  std::string text;
  char line[32];
  for (int i = from; i <= to; ++i) {
    // Six digits keep every line at twelve bytes up to 999999. A longer number would upset the
    // tail arithmetic in the next test.
    std::snprintf(line, sizeof line, "line %06d\n", i);
    text += line;
  }
  return text;
}

TEST_F(LogFileTest, ExistingLogsTextOrTheFailure) {
  // 30000 lines are 360000 bytes: past the tail, whose 262144 bytes hold 21845 whole lines.
  const int lines = 30000;
  const int tailLines = static_cast<int>(kExistingLogsTail / 12);
  struct Case {
    const char* Name;
    std::function<fs::path(const fs::path&)> Prepare;  // makes the file, returns its path
    std::string WantText;
    std::string WantError;  // "" for none; "{path}" stands for the path
  } cases[] = {
      {"old lines",
       [](const fs::path& d) {
         std::ofstream(d / "cashdrawer.log") << "old line\nsecond old line\n";
         return d / "cashdrawer.log";
       },
       "old line\nsecond old line\n", ""},
      {"empty file",
       [](const fs::path& d) {
         std::ofstream(d / "cashdrawer.log").flush();
         return d / "cashdrawer.log";
       },
       "", ""},
      {"longer than one read",
       [](const fs::path& d) {
         // 204800 bytes are still within the tail, so the text must come back whole. It has no
         // line feed, so looking for a first whole line here would wrongly lose all of it.
         std::ofstream(d / "cashdrawer.log") << std::string(200 * 1024, 'x');
         return d / "cashdrawer.log";
       },
       std::string(200 * 1024, 'x'), ""},
      {"a huge log: only its end, from the first whole line",
       [&](const fs::path& d) {
         std::ofstream(d / "cashdrawer.log") << NumberedLines(1, lines);
         return d / "cashdrawer.log";
       },
       NumberedLines(lines - tailLines + 1, lines), ""},
      {"missing", [](const fs::path& d) { return d / "none.log"; }, "",
       std::string("open {path}: ") + std::strerror(ENOENT)},
      {"a folder",
       [](const fs::path& d) {
         // A folder can be opened for reading and only the read fails, with EISDIR, which is why
         // this error begins with "read" and the missing file's with "open".
         fs::create_directory(d / "folder.log");
         return d / "folder.log";
       },
       "", std::string("read {path}: ") + std::strerror(EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share dir_, but ofstream truncates what it opens, so no text of an earlier
    // cashdrawer.log is left over.
    const fs::path path = c.Prepare(dir_);
    ExistingLogs got = ReadExistingLogs(path);
    EXPECT_EQ(got.Text, c.WantText);
    std::string wantError = c.WantError;
    // The table is built without the test's folder in its error texts, so the real path is put in
    // here, over the 6 characters of "{path}".
    if (auto at = wantError.find("{path}"); at != std::string::npos)
      wantError.replace(at, 6, path.string());
    EXPECT_EQ(!got.Error.Ok() ? got.Error.Err().Message() : "", wantError);
  }
}

}  // namespace
}  // namespace kcd::cmd_main
