// LoadConfig end to end on real files: what is written back, what is refused, what is logged.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "config/config_internal.h"
#include "config_test_util.h"

namespace kcd::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ReadFile;
using testing::StripStamps;
using testing::TempDir;
using testing::WriteFile;

// Writes small YAML files into temporary folders, runs LoadConfig or one of the narrower readers
// and checkers on them, and compares the bytes left on disk, the returned record and the captured
// stderr lines. Three parameterised tables carry most of the cases: accepted and refused inputs,
// the optional fields of an allowed drawer, and the log lines of each kind of start. Stderr
// capture has to open before a load and close after it, because the logger's lines are read from
// there. The head below is shared by several tests and stops right after "security:", so that each
// can append its own key line or cut the text at a section name.
constexpr char kDefaultFileHead[] =
    "info:\n"
    "    name: Kestrovane CashDrawer\n"
    "    description: Kestrovane CashDrawer\n"
    "    author: Kestrovane\n"
    "    license: MIT\n"
    "    version: 0.1.0\n"
    "server:\n"
    "    port: 12345\n"
    "    host: 0.0.0.0\n"
    "settings:\n"
    "    timer_interval_ms: 1000\n"
    "allowed_cash_drawers:\n"
    "    06e5:0001:\n"
    "        vidpid: 06e5:0001\n"
    "        name: M-S Cash Drawer M-S Cash Drawer USB Device\n"
    "    06e5:0002:\n"
    "        vidpid: 06e5:0002\n"
    "        name: M-S Cash Drawer M-S Cash Drawer USB Device\n"
    "    06e5:0003:\n"
    "        vidpid: 06e5:0003\n"
    "        name: M-S Cash Drawer M-S Cash Drawer USB Device\n"
    "    06e5:0004:\n"
    "        vidpid: 06e5:0004\n"
    "        name: M-S Cash Drawer M-S Cash Drawer USB Device\n"
    "    06e5:0005:\n"
    "        vidpid: 06e5:0005\n"
    "        name: M-S Cash Drawer M-S Cash Drawer USB Device\n"
    "security:\n";

// Runs the first start of a new installation: no file exists, so the whole record comes from the
// defaults plus a key made on the spot. The key differs on each run, which is why the written file
// is compared in two parts, a fixed head and a last line matched by pattern.
TEST(LoadConfig, MissingFileWritesTheDefaultsWithANewKey) {
  TempDir dir;
  auto path = dir / "config.yaml";
  ::testing::internal::CaptureStderr();
  auto c = LoadConfig(path);
  // The capture is closed before the first assertion. A failing ASSERT returns from the test at
  // once, and googletest aborts the program when a second capture is started while one is still
  // open, so one failure would take the later tests down with it.
  std::string log = ::testing::internal::GetCapturedStderr();
  // The message after << is evaluated when the assertion fails and not otherwise, so error() is
  // not called on a result that holds a value.
  ASSERT_TRUE(c) << c.error().Message();

  std::string file = ReadFile(path);
  std::string head = kDefaultFileHead;
  // This has to be an ASSERT. With a file shorter than the head, substr(0, n) just returns what
  // there is and the comparison fails here, while the next substr, starting at head.size(), would
  // throw out_of_range.
  ASSERT_EQ(file.substr(0, head.size()), head);
  std::string last = file.substr(head.size());
  // MatchesRegex must match the whole text, so this also shows that the key line ends the file:
  // one more line after it, or a key of 63 or 65 digits, would fail.
  EXPECT_THAT(last, MatchesRegex("    api_key: [0-9a-f]{64}\n"));
  ASSERT_TRUE(c->Security && c->Security->ApiKey);
  // The pattern alone would accept any key. Comparing with the returned record ties the two
  // together, so that the key the program runs with is the one the next start will read.
  EXPECT_EQ(last, "    api_key: " + *c->Security->ApiKey + "\n");
  EXPECT_EQ(c->Server.Port, 12345);
  EXPECT_EQ(c->AllowedCashDrawers.size(), 5u);
  // The defaults leave this optional field unset instead of filling in a number, which agrees with
  // the head: its settings section has no open_alarm_seconds line. The printer section is absent
  // in the same way.
  EXPECT_EQ(c->Settings.OpenAlarmSeconds, std::nullopt);
  EXPECT_FALSE(c->PrinterDrawers.has_value());

  // ElementsAre fixes both the order and the number of lines, so a third line, such as the
  // separate message about a new API key, would fail. A missing file is reported as one new
  // config, not as a config plus a key.
  EXPECT_THAT(StripStamps(log),
              ElementsAre("Generating new config", "Saving config to " + path.string()));
  // The empty braces zero the structure before stat fills it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask 07777 keeps the permission bits together with
  // set-uid, set-gid and sticky. 0600 means that the owner can read and write and nobody else can
  // do either, which matters because the file holds the API key in plain text.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Looks at the folder and not just the file: a temporary file left beside config.yaml by the
  // save would appear as a second name.
  EXPECT_THAT(dir.Names(), ElementsAre("config.yaml"));
}

// The first start turns a hand-edited file into the writer's own layout, and the second must find
// nothing left to alter. If writing were not stable, each start would change the file a little
// more. The key given by hand has to pass through both starts unchanged.
TEST(LoadConfig, TwoStartsGiveTheSameBytesAndKeepTheKey) {
  TempDir dir;
  auto path = dir / "config.yaml";
  // The input mixes what the writer would not produce: a comment, flow style, an unknown key
  // "extra", a missing timer_interval_ms and b10 before b9.
  WriteFile(path,
            "# hand edited\n"
            "server: {host: localhost, port: 8080, extra: 1}\n"
            "settings: {open_alarm_seconds: 45}\n"
            "allowed_cash_drawers:\n"
            "  b10: {name: ten}\n"
            "  b9: {name: nine}\n"
            "security:\n"
            "  api_key: my-own-key\n");
  ::testing::internal::CaptureStderr();
  auto first = LoadConfig(path);
  // Read between the two starts, since the second one could overwrite it. Comparing the final file
  // with the input instead would fail, because the first start rewrites the layout.
  std::string once = ReadFile(path);
  auto second = LoadConfig(path);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(ReadFile(path), once);
  EXPECT_EQ(*second->Security->ApiKey, "my-own-key");
  EXPECT_EQ(second->Settings.OpenAlarmSeconds, 45);
  // The absent timer comes back as 0, whereas open_alarm_seconds appears because the input gave
  // it. With the next section's name in the expected text, the alarm line is also shown to be the
  // last of its section.
  EXPECT_THAT(once, HasSubstr("settings:\n    timer_interval_ms: 0\n    open_alarm_seconds: 45\n"
                              "allowed_cash_drawers:\n"));
  // b9 stands before b10 although the input has them the other way round and a plain text sort
  // would put b10 first: runs of digits are compared as numbers, 9 before 10. The missing vidpid
  // is written as an empty quoted text.
  EXPECT_THAT(once, HasSubstr("    b9:\n        vidpid: \"\"\n        name: nine\n    b10:\n"));
}

// Loads a file that the program itself has just written. The second load must not touch it, and
// three signs are checked because each one catches a different way of saving.
TEST(LoadConfig, AStartWithNothingToChangeLeavesTheFileAlone) {
  TempDir dir;
  auto path = dir / "config.yaml";
  ::testing::internal::CaptureStderr();
  // The first load just prepares the file, so its log is thrown away further down and a new
  // capture is opened for the load under test.
  ASSERT_TRUE(LoadConfig(path));  // writes the defaults
  // Dated back, so a rewrite shows in the time as well as in the inode.
  const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  // The two entries are the access time and the modification time. AT_FDCWD has no effect for an
  // absolute path, and flags 0 means a symbolic link would be followed. Only after this call is
  // the "before" state taken.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ::testing::internal::GetCapturedStderr();

  ::testing::internal::CaptureStderr();
  auto again = LoadConfig(path);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again) << again.error().Message();
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Saving to a new file and renaming it over the old one would give another inode number, even
  // with identical bytes.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Writing the same bytes in place would keep the inode but move the modification time to now, so
  // it would show here.
  EXPECT_EQ(after.st_mtim.tv_sec, 1'000'000'000);
  // The log is the third sign: no save may be announced when none takes place.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Saving config")));
}

// The file an all-empty record is written as, with fields replaced per case. "KEY" stands
// for the generated key.
struct Out {
  // Each default is the YAML spelling of an empty text, two quote characters, and not an empty C++
  // string. A case therefore spells a value exactly as it must appear in the file, for example
  // "\"1.0\"" for a version that needs quotes.
  std::string name = "\"\"", description = "\"\"", author = "\"\"", license = "\"\"",
              version = "\"\"";
  // Numbers are held as text for the same reason. They have no optional form: port and
  // timer_interval_ms are written even when the input lacks them, and then as 0.
  std::string port = "0", host = "\"\"", timer = "0";
  // The value carries its own separator, because a scalar stays on the line and a list starts a
  // new one: " \"*\"" gives allowed_origins: "*", while "\n        - a" gives a block list. No
  // newline at the end, as the section that follows brings its own.
  std::optional<std::string> origins = std::nullopt;  // after "allowed_origins:"; absent: no line
  // the lines of tls_port, tls_cert, tls_key and key_over_tls_only, each "\n    key: value"
  std::string tls = "";
  // Plain decimal digits, because the test also turns this text into a number to compare it with
  // the record. "0" is a present value and differs from an absent one.
  std::optional<std::string> alarm = std::nullopt;     // open_alarm_seconds; absent: no line
  // Unlike the origins, this text has to end with a newline, since the next section's name is
  // appended straight after it.
  std::string drawers = " {}\n";                       // after "allowed_cash_drawers:"
  // Needs the closing newline too. An empty section that the input did give is " {}\n", which is
  // not the same as no section.
  std::optional<std::string> printers = std::nullopt;  // after "printer_drawers:"; absent: none
  // The default suits inputs that give no key. A case with its own key replaces the whole text, so
  // that no "KEY" remains to be filled in.
  std::string security = "\n    api_key: KEY\n";       // after "security:"

  // Lays out the sections in the writer's fixed order: info, server, settings,
  // allowed_cash_drawers, printer_drawers, security. Within server the origins come before the TLS
  // lines, and within settings the alarm comes after the timer. Optional parts add nothing at all
  // when absent, so an Out with no fields set gives the shortest file the writer makes. The
  // expected text is put together here by hand, independently of MarshalConfig, so a change in the
  // writer's layout shows up as a difference.
  std::string Render() const {
    return "info:\n    name: " + name + "\n    description: " + description +
           "\n    author: " + author + "\n    license: " + license + "\n    version: " + version +
           "\nserver:\n    port: " + port + "\n    host: " + host +
           (origins ? "\n    allowed_origins:" + *origins : "") + tls +
           "\nsettings:\n    timer_interval_ms: " + timer +
           (alarm ? "\n    open_alarm_seconds: " + *alarm : "") +
           "\nallowed_cash_drawers:" + drawers + (printers ? "printer_drawers:" + *printers : "") +
           "security:" + security;
  }
};

// One row of the table, filled in by position: name, input, expected file, expected error. A
// non-empty error selects the refusal checks, and "out" is then ignored, which is why refused rows
// pass {} for it.
struct LoadCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  // Written to disk byte for byte. Line and column numbers in an expected error count within this
  // text, starting at 1.
  std::string input;
  Out out;            // used when error is empty
  std::string error;  // a part of the expected error message
  // googletest finds this by argument-dependent lookup and uses it to show the parameter. Without
  // it, a failing case would be printed as a dump of the object's raw bytes.
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

// Holds no state of its own; the folder is created in the test body, so each case has a fresh one.
class LoadConfigCases : public ::testing::TestWithParam<LoadCase> {};

// Writes the input, loads it once and follows one of two paths. A refused input must give the
// expected message and leave no trace. An accepted one must leave exactly the rendered file, have
// the same fields present in the record, and read back to an equal record.
TEST_P(LoadConfigCases, WritesBackOrRefuses) {
  const LoadCase& tc = GetParam();
  TempDir dir;
  auto path = dir / "config.yaml";
  WriteFile(path, tc.input);
  ::testing::internal::CaptureStderr();
  auto c = LoadConfig(path);
  // Closed before the branch, as both paths contain assertions that return early.
  std::string log = ::testing::internal::GetCapturedStderr();
  if (!tc.error.empty()) {
    ASSERT_FALSE(c) << "expected an error containing: " << tc.error;
    EXPECT_THAT(c.error().Message(), HasSubstr(tc.error));
    // The message has to name the file too, since the user reads it without knowing which path was
    // in use.
    EXPECT_THAT(c.error().Message(), HasSubstr(path.string()));
    // A file with a mistake in it is the user's to correct. Writing back what could be understood
    // would throw away the rest.
    EXPECT_EQ(ReadFile(path), tc.input) << "a refused file is left untouched";
    // Nearly all refused inputs lack a key, and an accepted input without one logs that a key is
    // generated. An empty log therefore shows that the whole file is checked before a key is made
    // or a save begins.
    EXPECT_EQ(log, "") << "nothing is generated or saved";
    return;
  }
  ASSERT_TRUE(c) << c.error().Message();
  std::string want = tc.out.Render();
  // The first "KEY" is the placeholder, which relies on no row using these three capitals
  // elsewhere in its expected output. When a row spells out its own key nothing is found, and the
  // file is compared as rendered. The row with api_key: "" depends on this: an empty key that was
  // given must stay empty and not be replaced by a new one.
  if (auto k = want.find("KEY"); k != std::string::npos) {
    ASSERT_TRUE(c->Security && c->Security->ApiKey);
    // The format is checked before the key is copied into the expected text. Otherwise the
    // comparison would accept whatever key the record holds, since both sides would contain it.
    EXPECT_THAT(*c->Security->ApiKey, MatchesRegex("[0-9a-f]{64}"));
    want.replace(k, 3, *c->Security->ApiKey);
  }
  // Compares the complete file, so dropped keys, quoting, indentation and order are all covered by
  // one check.
  EXPECT_EQ(ReadFile(path), want);
  // Presence in the record is derived from the expected text: a tls_port line means the field is
  // set. With "tls_port: 0" it has to be set as well, so 0 must not be mistaken for absent. The
  // value itself is covered by the file comparison and the reading back below.
  EXPECT_EQ(c->Server.TlsPort.has_value(), tc.out.tls.find("tls_port:") != std::string::npos);
  EXPECT_EQ(c->Server.TlsCert.has_value(), tc.out.tls.find("tls_cert:") != std::string::npos);
  EXPECT_EQ(c->Server.TlsKey.has_value(), tc.out.tls.find("tls_key:") != std::string::npos);
  // The search text includes the colon, and "key_over_tls_only:" does not contain "tls_key:", so
  // the two checks cannot be satisfied by each other's line.
  EXPECT_EQ(c->Server.KeyOverTlsOnly.has_value(),
            tc.out.tls.find("key_over_tls_only:") != std::string::npos);
  // Separates a section that is absent or null from one that is given but empty: the first must be
  // nullopt, the second an empty set of drawers.
  EXPECT_EQ(c->PrinterDrawers.has_value(), tc.out.printers.has_value());
  // The digits are parsed back to a number, so an input of 0x1E with the expected text "30" also
  // checks that the record holds 30. Without an alarm text the field must be unset and not 0.
  if (tc.out.alarm)
    EXPECT_EQ(c->Settings.OpenAlarmSeconds, std::stoll(*tc.out.alarm));
  else
    EXPECT_EQ(c->Settings.OpenAlarmSeconds, std::nullopt);
  // What was written reads back as the record LoadConfig returned.
  auto again = ReadConfig(path);
  // ReadConfig reads without saving, so the file is judged as the load left it.
  ASSERT_TRUE(again) << again.error().Message();
  // Both records are compared through their written form, which covers the fields that the writer
  // puts out without a comparison operator for the record type.
  EXPECT_EQ(MarshalConfig(*again), MarshalConfig(*c));
}

// Gives each field of info, server and settings that is always written, and no key. The version is
// unquoted here but is expected back as "1.0" in quotes: the text is kept as written, and without
// quotes it would look like a number to other YAML readers.
const std::string kComplete =
    "info:\n  name: Name\n  description: D\n  author: A\n  license: L\n  version: 1.0\n"
    "server:\n  port: 1\n  host: h\nsettings:\n  timer_interval_ms: 2\n";

// Twelve levels of nine aliases each: 9^12 nodes when walked naively.
std::string AliasBomb() {
  // The lowest level is a real list of three texts, anchored as l0. The levels above refer to one
  // another and hold no texts of their own.
  std::string y = "l0: &l0 [x, x, x]\n";
  // For i = 1 this appends l1: &l1 [*l0, *l0, ...] with nine references. Each level multiplies the
  // one below by nine, so a walk that follows every alias afresh would visit 9^12, about 282
  // billion, lists at the bottom, from an input of only a few hundred characters. The check for
  // duplicate keys also covers unknown keys such as these, so it must remember which nodes it has
  // already seen.
  for (int i = 1; i <= 12; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    y += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // The separator goes before each item except the first, which leaves no trailing comma.
    for (int k = 0; k < 9; ++k) y += (k ? ", " : "") + prev;
    y += "]\n";
  }
  // The known key comes last, so port 7 in the result shows that the reader got through the whole
  // document and did not give up on the aliases.
  return y + "server: {port: 7}\n";
}

// Rows set just the Out fields that differ from an empty record. Numbers may change form: 0x1F
// comes back as 31, 0x1BB as 443, and 12345.9 is cut to 12345. Limits are tried on both sides: the
// alarm accepts 31536000 seconds (365 * 86400) and refuses 31536001. Positions can be counted by
// hand: in the line "  port: \"12345\"" the value follows eight characters, hence column 9. The
// function at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadConfigCases,
    ::testing::Values(
        LoadCase{"EmptyFile", "", {}, ""},
        LoadCase{"OnlyComments", "# nothing here\n   \n# still nothing\n", {}, ""},
        LoadCase{"LoneTilde", "~\n", {}, ""}, LoadCase{"DocumentMarkersOnly", "---\n...\n", {}, ""},
        LoadCase{"SecurityNull", "security: null\n", {}, ""},
        LoadCase{"SecurityEmpty", "security:\n", {}, ""},
        LoadCase{"ApiKeyEmptyStaysEmpty",
                 "security:\n  api_key: \"\"\n",
                 {.security = "\n    api_key: \"\"\n"},
                 ""},
        LoadCase{
            "ApiKeyKept", "security: {api_key: abc}\n", {.security = "\n    api_key: abc\n"}, ""},
        LoadCase{"TextsKeptAsWritten",
                 kComplete,
                 {.name = "Name",
                  .description = "D",
                  .author = "A",
                  .license = "L",
                  .version = "\"1.0\"",
                  .port = "1",
                  .host = "h",
                  .timer = "2"},
                 ""},
        LoadCase{"FloatCutTowardZero",
                 "server: {port: 12345.9}\nsettings: {timer_interval_ms: -7.9e0}\n",
                 {.port = "12345", .timer = "-7"},
                 ""},
        LoadCase{"HexAndOctal",
                 "server: {port: 0x1F}\nsettings: {timer_interval_ms: 0o17}\n",
                 {.port = "31", .timer = "15"},
                 ""},
        LoadCase{"Int64Limits",
                 "server: {port: -9223372036854775808}\nsettings: {timer_interval_ms: "
                 "9223372036854775807}\n",
                 {.port = "-9223372036854775808", .timer = "9223372036854775807"},
                 ""},
        LoadCase{"NullValuesAreEmpty",
                 "info: {name: ~, version: null}\nserver: {port: , host: }\n"
                 "settings: ~\nallowed_cash_drawers: ~\n",
                 {},
                 ""},
        LoadCase{
            "UnknownKeysDropped",
            "extra: {deep: [1, 2]}\ninfo: {name: x, colour: red}\nServer: {port: 9}\n"
            "allowed_cash_drawers: {k: {vidpid: v, other: 1}}\nsecurity: {api_key: s, salt: 1}\n",
            {.name = "x",
             .drawers = "\n    k:\n        vidpid: v\n        name: \"\"\n",
             .security = "\n    api_key: s\n"},
            ""},
        LoadCase{"UpperCaseVidpidKeyKept",
                 "allowed_cash_drawers:\n  06E5:0001: {name: Big}\n",
                 {.drawers = "\n    06E5:0001:\n        vidpid: \"\"\n        name: Big\n"},
                 ""},
        LoadCase{"DrawersInNaturalOrder",
                 "allowed_cash_drawers:\n  a10: {}\n  a9: ~\n  06e5:0010: {}\n  06e5:0002: {}\n",
                 {.drawers = "\n    06e5:0002:\n        vidpid: \"\"\n        name: \"\"\n"
                             "    06e5:0010:\n        vidpid: \"\"\n        name: \"\"\n"
                             "    a9:\n        vidpid: \"\"\n        name: \"\"\n"
                             "    a10:\n        vidpid: \"\"\n        name: \"\"\n"},
                 ""},
        LoadCase{
            "TextsThatNeedQuotes",
            "info:\n  name: 'yes'\n  description: '1:20'\n  author: '2001-12-14'\n"
            "  license: '0x1F'\n  version: '1e3'\nserver:\n  host: 'true'\n"
            "allowed_cash_drawers:\n  '~': {vidpid: '', name: ' lead'}\n"
            "  'a: b': {vidpid: \"line\\nfeed\", name: 'x #y'}\n",
            {.name = "\"yes\"",
             .description = "\"1:20\"",
             .author = "\"2001-12-14\"",
             .license = "\"0x1F\"",
             .version = "\"1e3\"",
             .host = "\"true\"",
             .drawers = "\n    \"a: b\":\n        vidpid: |-\n            line\n            feed\n"
                        "        name: \"x #y\"\n"
                        "    \"~\":\n        vidpid: \"\"\n        name: \" lead\"\n"},
            ""},
        LoadCase{"AliasesCheckedOnce", AliasBomb(), {.port = "7"}, ""},
        LoadCase{"SelfAlias", "extra: &a [*a, {x: *a}]\nserver: {port: 7}\n", {.port = "7"}, ""},
        LoadCase{"DuplicateAfterNullValue", "a:\nb:\n  x: 1\n  x: 2\n", {}, "\"x\" is given twice"},
        LoadCase{"QuotedPort", "server:\n  port: \"12345\"\n", {}, "line 2, column 9: server.port"},
        LoadCase{"WordPort", "server: {port: twelve}\n", {}, "server.port"},
        LoadCase{"ListPort", "server: {port: [1]}\n", {}, "server.port"},
        LoadCase{"PortTooBig", "server: {port: 9223372036854775808}\n", {}, "server.port"},
        LoadCase{"FloatTooBig",
                 "settings: {timer_interval_ms: 1e19}\n",
                 {},
                 "settings.timer_interval_ms"},
        LoadCase{"InfinitePort", "server: {port: .inf}\n", {}, "server.port"},
        LoadCase{"OriginsAnyKept", "server: {allowed_origins: '*'}\n", {.origins = " \"*\""}, ""},
        LoadCase{"OriginsListKept",
                 "server:\n  allowed_origins:\n    - https://pos.example.com\n"
                 "    - http://192.168.1.20:8080\n    - \"*\"\n    - http://[::1]:3000\n",
                 {.origins = "\n        - https://pos.example.com\n        - "
                             "http://192.168.1.20:8080\n        - \"*\"\n        - "
                             "http://[::1]:3000"},
                 ""},
        LoadCase{"OriginsEmptyListKept", "server: {allowed_origins: []}\n", {.origins = " []"}, ""},
        LoadCase{"OriginsNullIsAbsent", "server: {allowed_origins: ~}\n", {}, ""},
        LoadCase{"OriginWithPath",
                 "server:\n  allowed_origins: [https://pos.example.com/]\n",
                 {},
                 "line 2, column 21: server.allowed_origins[0]: \"https://pos.example.com/\" is "
                 "not an origin: give scheme://host or scheme://host:port, with no path"},
        LoadCase{"OriginWithoutScheme",
                 "server: {allowed_origins: [pos.example.com]}\n",
                 {},
                 "server.allowed_origins[0]: \"pos.example.com\" is not an origin"},
        LoadCase{"OriginBadPort",
                 "server: {allowed_origins: ['http://a:80x']}\n",
                 {},
                 "server.allowed_origins[0]: \"http://a:80x\" is not an origin"},
        LoadCase{"OriginsOneText",
                 "server: {allowed_origins: https://pos.example.com}\n",
                 {},
                 "server.allowed_origins: expected \"*\" or a list of origins, found "
                 "\"https://pos.example.com\""},
        LoadCase{"OriginsMapping",
                 "server: {allowed_origins: {a: b}}\n",
                 {},
                 "server.allowed_origins: expected \"*\" or a list of origins, found a mapping"},
        LoadCase{"OriginNotText",
                 "server: {allowed_origins: [[x]]}\n",
                 {},
                 "server.allowed_origins[0]: expected an origin, found a list"},
        LoadCase{"TlsPortAlone",
                 "server: {port: 80, tls_port: 8443}\n",
                 {.port = "80", .tls = "\n    tls_port: 8443"},
                 ""},
        LoadCase{"TlsWithFilesAfterOriginsInOrder",
                 "server:\n  tls_key: /etc/shop/till.key\n  tls_cert: certs/till.pem\n"
                 "  allowed_origins: ['*']\n  tls_port: 0x1BB\n  host: h\n",
                 {.host = "h",
                  .origins = "\n        - \"*\"",
                  .tls = "\n    tls_port: 443\n    tls_cert: certs/till.pem\n"
                         "    tls_key: /etc/shop/till.key"},
                 ""},
        LoadCase{"TlsPathsThatNeedQuotes",
                 "server: {tls_port: 65535, tls_cert: '1e3', tls_key: ' my key.pem'}\n",
                 {.tls = "\n    tls_port: 65535\n    tls_cert: \"1e3\"\n"
                         "    tls_key: \" my key.pem\""},
                 ""},
        LoadCase{"TlsNullsAreAbsent", "server: {tls_port: ~, tls_cert: , tls_key: null}\n", {}, ""},
        // 0: a port the system picks, as for server.port; both may be 0.
        LoadCase{
            "TlsPortZero", "server:\n  port: 0\n  tls_port: 0\n", {.tls = "\n    tls_port: 0"}, ""},
        LoadCase{"TlsPortPastTheLast",
                 "server: {tls_port: 65536}\n",
                 {},
                 "server.tls_port: expected a port number from 0 to 65535, found \"65536\""},
        LoadCase{"TlsPortNegative",
                 "server: {tls_port: -443}\n",
                 {},
                 "server.tls_port: expected a port number from 0 to 65535, found \"-443\""},
        LoadCase{"TlsPortPastInt64",
                 "server: {tls_port: 99999999999999999999}\n",
                 {},
                 "server.tls_port: expected a port number from 0 to 65535, found "
                 "\"99999999999999999999\""},
        LoadCase{"TlsPortFraction",
                 "server: {tls_port: 443.5}\n",
                 {},
                 "server.tls_port: expected a port number from 0 to 65535, found \"443.5\""},
        LoadCase{"TlsPortQuoted",
                 "server: {tls_port: '443'}\n",
                 {},
                 "server.tls_port: expected a port number from 0 to 65535, found the quoted text "
                 "\"443\""},
        LoadCase{"TlsPortWord",
                 "server: {tls_port: https}\n",
                 {},
                 "server.tls_port: expected a port number from 0 to 65535, found \"https\""},
        LoadCase{"TlsPortIsThePlainPort",
                 "server:\n  port: 8443\n  tls_port: 8443\n",
                 {},
                 "line 3, column 13: server.tls_port: 8443 is server.port too; the TLS listener "
                 "needs a port of its own"},
        LoadCase{"TlsCertEmpty",
                 "server: {tls_port: 443, tls_cert: '', tls_key: k.pem}\n",
                 {},
                 "server.tls_cert: expected the path of a file, found the quoted text \"\""},
        LoadCase{"TlsKeyList",
                 "server: {tls_port: 443, tls_cert: c.pem, tls_key: [k.pem]}\n",
                 {},
                 "server.tls_key: expected the path of a file, found a list"},
        LoadCase{"TlsCertWithNul",
                 "server: {tls_port: 443, tls_cert: \"c.pem\\0x\", tls_key: k.pem}\n",
                 {},
                 "server.tls_cert: expected the path of a file"},
        LoadCase{"TlsCertWithoutKey",
                 "server:\n  tls_port: 443\n  tls_cert: c.pem\n",
                 {},
                 "line 3, column 13: server.tls_cert: given without server.tls_key; give both, or "
                 "neither for a self-signed certificate"},
        LoadCase{"TlsKeyWithoutCert",
                 "server: {tls_port: 443, tls_key: k.pem, tls_cert: ~}\n",
                 {},
                 "server.tls_key: given without server.tls_cert; give both, or neither for a "
                 "self-signed certificate"},
        LoadCase{"TlsFilesWithoutPort",
                 "server: {tls_cert: c.pem, tls_key: k.pem}\n",
                 {},
                 "server.tls_cert: given without server.tls_port, which turns TLS on"},
        // Written after the TLS fields, as given; only with a TLS port.
        LoadCase{"KeyOverTlsOnlyAfterTheTlsFields",
                 "server:\n  key_over_tls_only: true\n  tls_key: k.pem\n  tls_port: 443\n"
                 "  tls_cert: c.pem\n",
                 {.tls = "\n    tls_port: 443\n    tls_cert: c.pem\n    tls_key: k.pem\n"
                         "    key_over_tls_only: true"},
                 ""},
        LoadCase{"KeyOverTlsOnlyFalse",
                 "server: {tls_port: 0, key_over_tls_only: false}\n",
                 {.tls = "\n    tls_port: 0\n    key_over_tls_only: false"},
                 ""},
        LoadCase{"KeyOverTlsOnlyNullIsAbsent", "server: {key_over_tls_only: ~}\n", {}, ""},
        LoadCase{"KeyOverTlsOnlyWithoutTlsPort",
                 "server:\n  port: 80\n  key_over_tls_only: true\n",
                 {},
                 "line 3, column 22: server.key_over_tls_only: given without server.tls_port, "
                 "which turns TLS on"},
        LoadCase{"KeyOverTlsOnlyNotASwitch",
                 "server: {tls_port: 443, key_over_tls_only: yes}\n",
                 {},
                 "server.key_over_tls_only: expected true or false, found \"yes\""},
        LoadCase{"AlarmKept",
                 "settings:\n  timer_interval_ms: 2\n  open_alarm_seconds: 30\n",
                 {.timer = "2", .alarm = "30"},
                 ""},
        LoadCase{
            "AlarmZeroKeptAsWritten", "settings: {open_alarm_seconds: 0}\n", {.alarm = "0"}, ""},
        LoadCase{"AlarmNullIsAbsent", "settings: {open_alarm_seconds: ~}\n", {}, ""},
        LoadCase{"AlarmHex", "settings: {open_alarm_seconds: 0x1E}\n", {.alarm = "30"}, ""},
        LoadCase{"AlarmAtTheLimit",
                 "settings: {open_alarm_seconds: 31536000}\n",
                 {.alarm = "31536000"},
                 ""},
        LoadCase{"AlarmNegative",
                 "settings:\n  open_alarm_seconds: -5\n",
                 {},
                 "line 2, column 23: settings.open_alarm_seconds: -5 is out of range: give 0 (no "
                 "alarm) to 31536000 seconds"},
        LoadCase{"AlarmOverAYear",
                 "settings: {open_alarm_seconds: 31536001}\n",
                 {},
                 "settings.open_alarm_seconds: 31536001 is out of range"},
        LoadCase{"AlarmPastInt64",
                 "settings: {open_alarm_seconds: 99999999999999999999}\n",
                 {},
                 "settings.open_alarm_seconds: 99999999999999999999 is out of range"},
        LoadCase{"AlarmFraction",
                 "settings: {open_alarm_seconds: 30.5}\n",
                 {},
                 "settings.open_alarm_seconds: expected a whole number of seconds, found \"30.5\""},
        LoadCase{"AlarmExponent",
                 "settings: {open_alarm_seconds: 3e1}\n",
                 {},
                 "settings.open_alarm_seconds: expected a whole number of seconds"},
        LoadCase{"AlarmQuoted",
                 "settings: {open_alarm_seconds: '30'}\n",
                 {},
                 "settings.open_alarm_seconds: expected a whole number of seconds, found the "
                 "quoted text \"30\""},
        LoadCase{"AlarmWord",
                 "settings: {open_alarm_seconds: thirty}\n",
                 {},
                 "settings.open_alarm_seconds: expected a whole number"},
        LoadCase{"AlarmList",
                 "settings: {open_alarm_seconds: [30]}\n",
                 {},
                 "settings.open_alarm_seconds: expected a whole number of seconds, found a list"},
        LoadCase{"ProtocolUnknown",
                 "allowed_cash_drawers:\n  06e5:0001:\n    protocol: usb\n",
                 {},
                 "line 3, column 15: allowed_cash_drawers.06e5:0001.protocol: expected direct or "
                 "escpos, found \"usb\""},
        LoadCase{"ProtocolInOtherCase",
                 "allowed_cash_drawers: {k: {protocol: EscPos}}\n",
                 {},
                 "allowed_cash_drawers.k.protocol: expected direct or escpos, found \"EscPos\""},
        LoadCase{"ProtocolList",
                 "allowed_cash_drawers: {k: {protocol: [escpos]}}\n",
                 {},
                 "allowed_cash_drawers.k.protocol: expected direct or escpos, found a list"},
        LoadCase{"PinThree",
                 "allowed_cash_drawers:\n  06e5:0001:\n    protocol: escpos\n    drawer_pin: 3\n",
                 {},
                 "line 4, column 17: allowed_cash_drawers.06e5:0001.drawer_pin: expected 2 or 5, "
                 "found \"3\""},
        LoadCase{"PinWord",
                 "allowed_cash_drawers: {k: {protocol: escpos, drawer_pin: two}}\n",
                 {},
                 "allowed_cash_drawers.k.drawer_pin: expected 2 or 5, found \"two\""},
        LoadCase{"PinQuoted",
                 "allowed_cash_drawers: {k: {protocol: escpos, drawer_pin: '5'}}\n",
                 {},
                 "allowed_cash_drawers.k.drawer_pin: expected 2 or 5, found the quoted text \"5\""},
        LoadCase{"PinFraction",
                 "allowed_cash_drawers: {k: {protocol: escpos, drawer_pin: 5.0}}\n",
                 {},
                 "allowed_cash_drawers.k.drawer_pin: expected 2 or 5, found \"5.0\""},
        LoadCase{"LevelMid",
                 "allowed_cash_drawers: {k: {protocol: escpos, open_level: mid}}\n",
                 {},
                 "allowed_cash_drawers.k.open_level: expected high or low, found \"mid\""},
        LoadCase{"PinOnADirectDrawer",
                 "allowed_cash_drawers: {k: {drawer_pin: 5, protocol: direct}}\n",
                 {},
                 "allowed_cash_drawers.k.drawer_pin: 5 is for protocol escpos only, and this "
                 "drawer's protocol is direct"},
        LoadCase{"LevelOnADirectDrawer",
                 "allowed_cash_drawers: {k: {protocol: direct, open_level: low}}\n",
                 {},
                 "allowed_cash_drawers.k.open_level: low is for protocol escpos only, and this "
                 "drawer's protocol is direct"},
        LoadCase{"PinWithoutProtocol",
                 "allowed_cash_drawers:\n  06e5:0001:\n    name: Till\n    drawer_pin: 2\n",
                 {},
                 "line 4, column 17: allowed_cash_drawers.06e5:0001.drawer_pin: 2 is for protocol "
                 "escpos only, and this drawer's protocol is direct (no protocol given)"},
        LoadCase{"LevelWithoutProtocol",
                 "allowed_cash_drawers: {k: {open_level: high}}\n",
                 {},
                 "allowed_cash_drawers.k.open_level: high is for protocol escpos only, and this "
                 "drawer's protocol is direct (no protocol given)"},
        LoadCase{"PinWithNullProtocol",
                 "allowed_cash_drawers: {k: {protocol: ~, drawer_pin: 5}}\n",
                 {},
                 "allowed_cash_drawers.k.drawer_pin: 5 is for protocol escpos only, and this "
                 "drawer's protocol is direct (no protocol given)"},
        // printer_drawers: after allowed_cash_drawers, only when the file has it; each entry's
        // fields in a fixed order, each only when given.
        LoadCase{"PrintersNullIsAbsent", "printer_drawers: ~\n", {}, ""},
        LoadCase{"PrintersEmptyKept", "printer_drawers: {}\n", {.printers = " {}\n"}, ""},
        LoadCase{"PrintersAfterTheDrawersInIdOrder",
                 "printer_drawers:\n"
                 "  till10: {address: 10.0.0.10:9100}\n"
                 "  till2: {address: 10.0.0.2:9100}\n"
                 "  till1: {address: 10.0.0.1:9100}\n"
                 "  '10': {serial: /dev/ttyS10}\n"
                 "  '2': {serial: /dev/ttyS2}\n"
                 "allowed_cash_drawers: {k: {name: nm}}\n",
                 {.drawers = "\n    k:\n        vidpid: \"\"\n        name: nm\n",
                  .printers = "\n"
                              "    \"2\":\n        serial: /dev/ttyS2\n"
                              "    \"10\":\n        serial: /dev/ttyS10\n"
                              "    till1:\n        address: 10.0.0.1:9100\n"
                              "    till2:\n        address: 10.0.0.2:9100\n"
                              "    till10:\n        address: 10.0.0.10:9100\n"},
                 ""},
        LoadCase{"PrinterFieldsInTheirOrder",
                 "printer_drawers:\n"
                 "  back-office:\n"
                 "    open_level: low\n    flow: rtscts\n    baud: 19200\n"
                 "    serial: /dev/ttyUSB0\n    drawer_pin: 5\n    name: Back office\n",
                 {.printers = "\n    back-office:\n        name: Back office\n"
                              "        serial: /dev/ttyUSB0\n        baud: 19200\n"
                              "        flow: rtscts\n        drawer_pin: 5\n"
                              "        open_level: low\n"},
                 ""},
        LoadCase{"PrinterFieldsAtTheirDefaultsKept",
                 "printer_drawers:\n  s: {serial: /dev/ttyS0, baud: 9600, flow: none, "
                 "drawer_pin: 2, open_level: high}\n",
                 {.printers = "\n    s:\n        serial: /dev/ttyS0\n        baud: 9600\n"
                              "        flow: none\n        drawer_pin: 2\n"
                              "        open_level: high\n"},
                 ""},
        LoadCase{"PrinterNullFieldsAreAbsent",
                 "printer_drawers:\n  nul: {name: ~, address: printer.local:9100, serial: null, "
                 "drawer_pin: , open_level: ~}\n",
                 {.printers = "\n    nul:\n        address: printer.local:9100\n"},
                 ""},
        LoadCase{"PrinterAddressForms",
                 "printer_drawers:\n"
                 "  a: {address: '[fd00::5]:9100'}\n"
                 "  b: {address: \"[::ffff:192.168.1.60]:1\"}\n"
                 "  c: {address: PRINTER-1.Shop.local:65535}\n"
                 "  d: {address: 0.0.0.0:9100}\n"
                 "  e: {address: 3com:9100}\n",
                 {.printers = "\n    a:\n        address: \"[fd00::5]:9100\"\n"
                              "    b:\n        address: \"[::ffff:192.168.1.60]:1\"\n"
                              "    c:\n        address: PRINTER-1.Shop.local:65535\n"
                              "    d:\n        address: 0.0.0.0:9100\n"
                              "    e:\n        address: 3com:9100\n"},
                 ""},
        LoadCase{"PrinterIdsWrittenQuotedWhereTheyMustBe",
                 "printer_drawers:\n"
                 "  '0x1f': {serial: /dev/a}\n  y: {serial: /dev/b}\n  'null': {serial: /dev/c}\n"
                 "  on: {serial: /dev/d}\n  1e3: {serial: /dev/e}\n  2001-12-14: {serial: /dev/f}\n"
                 "  a_-1: {serial: /dev/g}\n"
                 "  abcdefghijklmnopqrstuvwxyz012345: {serial: /dev/h}\n",
                 {.printers = "\n    \"0x1f\":\n        serial: /dev/a\n"
                              "    \"1e3\":\n        serial: /dev/e\n"
                              "    \"2001-12-14\":\n        serial: /dev/f\n"
                              "    a_-1:\n        serial: /dev/g\n"
                              "    abcdefghijklmnopqrstuvwxyz012345:\n        serial: /dev/h\n"
                              "    \"null\":\n        serial: /dev/c\n"
                              "    \"on\":\n        serial: /dev/d\n"
                              "    \"y\":\n        serial: /dev/b\n"},
                 ""},
        LoadCase{"PrinterNamesThatNeedQuotes",
                 "printer_drawers:\n  a: {name: 'yes', address: h:1}\n"
                 "  b: {name: \"two\\nlines\", address: h:2}\n  c: {name: '', address: h:3}\n",
                 {.printers = "\n    a:\n        name: \"yes\"\n        address: h:1\n"
                              "    b:\n        name: |-\n            two\n            lines\n"
                              "        address: h:2\n"
                              "    c:\n        name: \"\"\n        address: h:3\n"},
                 ""},
        // Refused: each names the entry, the field and the value.
        LoadCase{"PrintersAList",
                 "printer_drawers: [a]\n",
                 {},
                 "printer_drawers: expected a mapping, found a list"},
        LoadCase{"PrintersAWord",
                 "printer_drawers: none\n",
                 {},
                 "printer_drawers: expected a mapping, found \"none\""},
        LoadCase{"PrinterIdUpperCase",
                 "printer_drawers:\n  Bar:\n    address: 192.168.1.60:9100\n",
                 {},
                 "line 2, column 3: printer_drawers: expected a drawer id (1 to 32 of a-z, 0-9, - "
                 "and _, beginning with a letter or a digit), found \"Bar\""},
        LoadCase{"PrinterIdTooLong",
                 "printer_drawers: {abcdefghijklmnopqrstuvwxyz0123456: {address: h:1}}\n",
                 {},
                 "printer_drawers: expected a drawer id (1 to 32 of a-z, 0-9, - and _, beginning "
                 "with a letter or a digit), found \"abcdefghijklmnopqrstuvwxyz0123456\""},
        LoadCase{"PrinterIdEmpty",
                 "printer_drawers: {'': {address: h:1}}\n",
                 {},
                 "printer_drawers: expected a drawer id (1 to 32 of a-z, 0-9, - and _, beginning "
                 "with a letter or a digit), found the quoted text \"\""},
        LoadCase{"PrinterIdLeadingDash",
                 "printer_drawers: {'-bar': {address: h:1}}\n",
                 {},
                 "found the quoted text \"-bar\""},
        LoadCase{"PrinterIdLeadingUnderscore",
                 "printer_drawers: {_bar: {serial: /dev/a}}\n",
                 {},
                 "printer_drawers: expected a drawer id (1 to 32 of a-z, 0-9, - and _, beginning "
                 "with a letter or a digit), found \"_bar\""},
        LoadCase{"PrinterIdWithADot",
                 "printer_drawers: {bar.1: {address: h:1}}\n",
                 {},
                 "found \"bar.1\""},
        LoadCase{"PrinterIdAVidpid",
                 "printer_drawers: {'06e5:0001': {address: h:1}}\n",
                 {},
                 "found the quoted text \"06e5:0001\""},
        LoadCase{"PrinterIdNull",
                 "printer_drawers: {~: {address: h:1}}\n",
                 {},
                 "printer_drawers: expected a drawer id (1 to 32 of a-z, 0-9, - and _, beginning "
                 "with a letter or a digit), found null"},
        LoadCase{"PrinterIdAList",
                 "printer_drawers:\n  ? [a]\n  : {address: h:1}\n",
                 {},
                 "line 2, column 5: printer_drawers: expected a drawer id (1 to 32 of a-z, 0-9, - "
                 "and _, beginning with a letter or a digit), found a list"},
        LoadCase{"PrinterIdTwice",
                 "printer_drawers:\n  bar: {address: h:1}\n  bar: {address: h:2}\n",
                 {},
                 "line 3, column 3: printer_drawers: key \"bar\" is given twice"},
        LoadCase{"PrinterEntryNull",
                 "printer_drawers:\n  bar:\n",
                 {},
                 "line 2, column 3: printer_drawers.bar: has neither address nor serial: give "
                 "address (host:port of a network printer) or serial (the path of a serial "
                 "device)"},
        LoadCase{"PrinterEntryEmpty",
                 "printer_drawers: {bar: {}}\n",
                 {},
                 "printer_drawers.bar: has neither address nor serial"},
        LoadCase{"PrinterEntryOnlyAName",
                 "printer_drawers: {bar: {name: Bar}}\n",
                 {},
                 "printer_drawers.bar: has neither address nor serial"},
        LoadCase{"PrinterEntryAList",
                 "printer_drawers: {bar: [h:1]}\n",
                 {},
                 "printer_drawers.bar: expected a mapping, found a list"},
        LoadCase{"PrinterEntryAText",
                 "printer_drawers: {bar: 'h:1'}\n",
                 {},
                 "printer_drawers.bar: expected a mapping, found the quoted text \"h:1\""},
        LoadCase{"PrinterUnknownField",
                 "printer_drawers:\n  bar:\n    address: h:1\n    port: 9100\n",
                 {},
                 "line 4, column 5: printer_drawers.bar.port: unknown field; the fields are name, "
                 "address, serial, baud, flow, drawer_pin and open_level"},
        LoadCase{"PrinterFieldInOtherCase",
                 "printer_drawers: {bar: {Address: h:1}}\n",
                 {},
                 "printer_drawers.bar.Address: unknown field"},
        LoadCase{"PrinterFieldNameAList",
                 "printer_drawers: {bar: {[a]: b, address: h:1}}\n",
                 {},
                 "printer_drawers.bar: a field's name must be a text, found a list"},
        LoadCase{"PrinterAddressAndSerial",
                 "printer_drawers:\n  bar:\n    address: 192.168.1.60:9100\n"
                 "    serial: /dev/ttyS0\n",
                 {},
                 "line 4, column 13: printer_drawers.bar.serial: \"/dev/ttyS0\" is given with "
                 "address \"192.168.1.60:9100\": give address (a network printer) or serial (a "
                 "serial one), not both"},
        LoadCase{"PrinterAddressTwice",
                 "printer_drawers:\n  bar:\n    address: h:1\n    address: h:2\n",
                 {},
                 "line 4, column 5: printer_drawers.bar: key \"address\" is given twice"},
        LoadCase{"PrinterSerialTwice",
                 "printer_drawers: {bar: {serial: /dev/a, serial: /dev/b}}\n",
                 {},
                 "printer_drawers.bar: key \"serial\" is given twice"},
        LoadCase{"PrinterAddressWithoutPort",
                 "printer_drawers:\n  bar: {address: 192.168.1.60}\n",
                 {},
                 "line 2, column 18: printer_drawers.bar.address: \"192.168.1.60\" has no port: "
                 "give host:port, such as 192.168.1.60:9100, [fd00::5]:9100 or "
                 "printer.local:9100"},
        LoadCase{"PrinterAddressEmptyPort",
                 "printer_drawers: {bar: {address: 'h:'}}\n",
                 {},
                 "printer_drawers.bar.address: \"h:\" has no port"},
        LoadCase{"PrinterPortZero",
                 "printer_drawers: {bar: {address: 'h:0'}}\n",
                 {},
                 "printer_drawers.bar.address: \"h:0\" has the port \"0\", not one from 1 to "
                 "65535"},
        LoadCase{"PrinterPortPastTheLast",
                 "printer_drawers: {bar: {address: h:65536}}\n",
                 {},
                 "printer_drawers.bar.address: \"h:65536\" has the port \"65536\", not one from 1 "
                 "to 65535"},
        LoadCase{"PrinterPortHuge",
                 "printer_drawers: {bar: {address: h:99999999999999999999999}}\n",
                 {},
                 "has the port \"99999999999999999999999\", not one from 1 to 65535"},
        LoadCase{"PrinterPortLeadingZero",
                 "printer_drawers: {bar: {address: h:09100}}\n",
                 {},
                 "has the port \"09100\", not one from 1 to 65535"},
        LoadCase{"PrinterPortSigned",
                 "printer_drawers: {bar: {address: h:+9100}}\n",
                 {},
                 "has the port \"+9100\", not one from 1 to 65535"},
        LoadCase{"PrinterPortAWord",
                 "printer_drawers: {bar: {address: h:ipp}}\n",
                 {},
                 "has the port \"ipp\", not one from 1 to 65535"},
        LoadCase{"PrinterAddressNoHost",
                 "printer_drawers: {bar: {address: ':9100'}}\n",
                 {},
                 "printer_drawers.bar.address: \":9100\" has no host"},
        LoadCase{"PrinterAddressBadIpv4",
                 "printer_drawers: {bar: {address: 256.1.1.1:9100}}\n",
                 {},
                 "printer_drawers.bar.address: \"256.1.1.1:9100\" has a host of digits and dots "
                 "that is no IPv4 address"},
        LoadCase{"PrinterAddressThreePartIpv4",
                 "printer_drawers: {bar: {address: 192.168.1:9100}}\n",
                 {},
                 "\"192.168.1:9100\" has a host of digits and dots that is no IPv4 address"},
        LoadCase{"PrinterAddressHexNumber",
                 "printer_drawers: {bar: {address: 0x7f.1:9100}}\n",
                 {},
                 "\"0x7f.1:9100\" has a host that is neither an IPv4 address nor a host name"},
        LoadCase{"PrinterAddressUnderscore",
                 "printer_drawers: {bar: {address: my_printer:9100}}\n",
                 {},
                 "\"my_printer:9100\" has a host that is neither an IPv4 address nor a host name"},
        LoadCase{"PrinterAddressEmptyLabel",
                 "printer_drawers: {bar: {address: printer..local:9100}}\n",
                 {},
                 "\"printer..local:9100\" has a host that is neither"},
        LoadCase{"PrinterAddressLabelDash",
                 "printer_drawers: {bar: {address: printer-.local:9100}}\n",
                 {},
                 "\"printer-.local:9100\" has a host that is neither"},
        LoadCase{"PrinterAddressLabelTooLong",
                 "printer_drawers: {bar: {address: " + std::string(64, 'a') + ".local:9100}}\n",
                 {},
                 "\"" + std::string(64, 'a') + ".local:9100\" has a host that is neither"},
        LoadCase{"PrinterAddressSpace",
                 "printer_drawers: {bar: {address: 'my printer:9100'}}\n",
                 {},
                 "\"my printer:9100\" has a host that is neither"},
        LoadCase{"PrinterAddressIpv6WithoutBrackets",
                 "printer_drawers: {bar: {address: 'fd00::5:9100'}}\n",
                 {},
                 "\"fd00::5:9100\" is an IPv6 address without brackets, or has two ports"},
        LoadCase{"PrinterAddressIpv6Bad",
                 "printer_drawers: {bar: {address: '[fd00::zz]:9100'}}\n",
                 {},
                 "\"[fd00::zz]:9100\" has no IPv6 address in its brackets"},
        LoadCase{"PrinterAddressIpv4InBrackets",
                 "printer_drawers: {bar: {address: '[192.168.1.60]:9100'}}\n",
                 {},
                 "\"[192.168.1.60]:9100\" has no IPv6 address in its brackets"},
        LoadCase{"PrinterAddressIpv6Unclosed",
                 "printer_drawers: {bar: {address: '[fd00::5:9100'}}\n",
                 {},
                 "\"[fd00::5:9100\" has no ] to close its IPv6 address"},
        LoadCase{"PrinterAddressIpv6NoPort",
                 "printer_drawers: {bar: {address: '[fd00::5]'}}\n",
                 {},
                 "\"[fd00::5]\" has no port"},
        LoadCase{"PrinterAddressIpv6NoColon",
                 "printer_drawers: {bar: {address: '[fd00::5]9100'}}\n",
                 {},
                 "\"[fd00::5]9100\" has more than a port after its IPv6 address"},
        LoadCase{"PrinterAddressAList",
                 "printer_drawers: {bar: {address: [h, 1]}}\n",
                 {},
                 "printer_drawers.bar.address: expected host:port, found a list"},
        LoadCase{"PrinterAddressAMapping",
                 "printer_drawers: {bar: {address: {h: 1}}}\n",
                 {},
                 "printer_drawers.bar.address: expected host:port, found a mapping"},
        LoadCase{"PrinterSerialRelative",
                 "printer_drawers:\n  bar:\n    serial: ttyUSB0\n",
                 {},
                 "line 3, column 13: printer_drawers.bar.serial: \"ttyUSB0\" is not an absolute "
                 "path: give the device's absolute path, such as /dev/ttyUSB0"},
        LoadCase{"PrinterSerialDotRelative",
                 "printer_drawers: {bar: {serial: ./dev/ttyS0}}\n",
                 {},
                 "printer_drawers.bar.serial: \"./dev/ttyS0\" is not an absolute path"},
        LoadCase{"PrinterSerialEmpty",
                 "printer_drawers: {bar: {serial: ''}}\n",
                 {},
                 "printer_drawers.bar.serial: \"\" is not an absolute path"},
        LoadCase{"PrinterSerialAFolder",
                 "printer_drawers: {bar: {serial: /dev/}}\n",
                 {},
                 "printer_drawers.bar.serial: \"/dev/\" is a folder, not a device"},
        LoadCase{"PrinterSerialControl",
                 "printer_drawers: {bar: {serial: \"/dev/tty\\nS0\"}}\n",
                 {},
                 "printer_drawers.bar.serial: \"/dev/tty\nS0\" holds a control character"},
        LoadCase{"PrinterSerialAList",
                 "printer_drawers: {bar: {serial: [/dev/ttyS0]}}\n",
                 {},
                 "printer_drawers.bar.serial: expected the absolute path of a serial device, "
                 "found a list"},
        LoadCase{"PrinterBaudNotARate",
                 "printer_drawers:\n  bar:\n    serial: /dev/ttyS0\n    baud: 9601\n",
                 {},
                 "line 4, column 11: printer_drawers.bar.baud: expected 1200, 2400, 4800, 9600, "
                 "19200, 38400, 57600 or 115200, found \"9601\""},
        LoadCase{"PrinterBaudTooFast",
                 "printer_drawers: {bar: {serial: /dev/ttyS0, baud: 230400}}\n",
                 {},
                 "printer_drawers.bar.baud: expected 1200, 2400, 4800, 9600, 19200, 38400, 57600 "
                 "or 115200, found \"230400\""},
        LoadCase{"PrinterBaudQuoted",
                 "printer_drawers: {bar: {serial: /dev/ttyS0, baud: '9600'}}\n",
                 {},
                 "printer_drawers.bar.baud: expected 1200, 2400, 4800, 9600, 19200, 38400, 57600 "
                 "or 115200, found the quoted text \"9600\""},
        LoadCase{"PrinterBaudFraction",
                 "printer_drawers: {bar: {serial: /dev/ttyS0, baud: 9600.0}}\n",
                 {},
                 "printer_drawers.bar.baud: expected 1200, 2400, 4800, 9600, 19200, 38400, 57600 "
                 "or 115200, found \"9600.0\""},
        LoadCase{"PrinterBaudAList",
                 "printer_drawers: {bar: {serial: /dev/ttyS0, baud: [9600]}}\n",
                 {},
                 "printer_drawers.bar.baud: expected 1200, 2400, 4800, 9600, 19200, 38400, 57600 "
                 "or 115200, found a list"},
        LoadCase{"PrinterBaudWithAnAddress",
                 "printer_drawers:\n  bar:\n    baud: 9600\n    address: 192.168.1.60:9100\n",
                 {},
                 "line 3, column 11: printer_drawers.bar.baud: 9600 is for a serial printer only, "
                 "and this drawer's printer is at address \"192.168.1.60:9100\""},
        LoadCase{"PrinterFlowWithAnAddress",
                 "printer_drawers: {bar: {address: h:1, flow: none}}\n",
                 {},
                 "printer_drawers.bar.flow: none is for a serial printer only, and this drawer's "
                 "printer is at address \"h:1\""},
        LoadCase{"PrinterFlowUnknown",
                 "printer_drawers: {bar: {serial: /dev/ttyS0, flow: RTS/CTS}}\n",
                 {},
                 "printer_drawers.bar.flow: expected none, rtscts or xonxoff, found \"RTS/CTS\""},
        LoadCase{"PrinterFlowNo",
                 "printer_drawers: {bar: {serial: /dev/ttyS0, flow: no}}\n",
                 {},
                 "printer_drawers.bar.flow: expected none, rtscts or xonxoff, found \"no\""},
        LoadCase{"PrinterPinThree",
                 "printer_drawers: {bar: {address: h:1, drawer_pin: 3}}\n",
                 {},
                 "printer_drawers.bar.drawer_pin: expected 2 or 5, found \"3\""},
        LoadCase{"PrinterPinQuoted",
                 "printer_drawers: {bar: {address: h:1, drawer_pin: '5'}}\n",
                 {},
                 "printer_drawers.bar.drawer_pin: expected 2 or 5, found the quoted text \"5\""},
        LoadCase{"PrinterLevelMid",
                 "printer_drawers: {bar: {address: h:1, open_level: mid}}\n",
                 {},
                 "printer_drawers.bar.open_level: expected high or low, found \"mid\""},
        LoadCase{"PrinterNameAList",
                 "printer_drawers: {bar: {address: h:1, name: [a]}}\n",
                 {},
                 "printer_drawers.bar.name: expected a text, found a list"},
        LoadCase{"DuplicateTopLevel",
                 "server: {port: 1}\nserver: {port: 2}\n",
                 {},
                 "\"server\" is given twice"},
        LoadCase{"DuplicateNested",
                 "allowed_cash_drawers:\n  k:\n    name: a\n    name: b\n",
                 {},
                 "line 4, column 5: allowed_cash_drawers.k: key \"name\" is given twice"},
        LoadCase{
            "DuplicateInsideUnknownKey", "extra:\n  x: 1\n  x: 2\n", {}, "\"x\" is given twice"},
        LoadCase{"TopLevelList", "- a\n- b\n", {}, "top level must be a mapping"},
        LoadCase{"TopLevelWord", "hello\n", {}, "top level must be a mapping"},
        LoadCase{
            "TwoDocuments", "server: {port: 1}\n---\nserver: {port: 2}\n", {}, "2 YAML documents"},
        LoadCase{"NotYaml", "server: {port: 1\n", {}, "line"},
        // yaml-cpp on its own reports empty documents at the comma forever.
        LoadCase{"TagBeforeComma",
                 "!ul, l\n",
                 {},
                 "line 1, column 4: the text cannot be read past this point"},
        LoadCase{"InfoIsAList", "info: [a]\n", {}, "info: expected a mapping"},
        LoadCase{"NameIsAMapping", "info: {name: {a: b}}\n", {}, "info.name: expected a text"}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// The printer fields of an allowed drawer: each read, kept when present (at its default too)
// and written after name in a fixed order, and absent ones left out.
struct DrawerFieldCase {
  // Used as the last part of the test's name, with the same limits as in the table above.
  const char* name;
  // Whole lines, each indented by eight spaces and ended by a newline, because they are pasted
  // directly into the entry. Empty when the drawer must be written with vidpid and name alone.
  std::string fields;                      // the entry's lines after name, as written back
  // Replaces the complete entry, vidpid and name included, so that these can be moved about as
  // well. When it is nullopt the input is already in the writer's form, and even the first start
  // must leave the bytes as they are.
  std::optional<std::string> handWritten;  // the entry as a hand-edited file gives it, if other
  // This field and the next two are what the record stores: a value when the file gives one, even
  // if it equals the default, and nullopt otherwise. Keeping the two apart is what lets a line at
  // its default survive a rewrite.
  std::optional<DrawerProtocol> protocol;
  std::optional<int> pin;
  std::optional<OpenLevel> level;
  // The values in effect.
  DrawerProtocol effectiveProtocol;
  // What the rest of the program would act on, with the gaps filled in: direct, pin 2 and level
  // high for fields that are absent.
  int effectivePin;
  OpenLevel effectiveLevel;
  // Shows the row's name in failure messages instead of raw bytes.
  friend void PrintTo(const DrawerFieldCase& c, std::ostream* os) { *os << c.name; }
};

// An empty fixture; everything a case needs is built in the test body.
class DrawerFieldCases : public ::testing::TestWithParam<DrawerFieldCase> {};

// Puts one entry with the row's fields and one plain entry into an otherwise complete file, then
// starts twice. After either start the file must equal the writer's form, and the record must hold
// the same stored and effective values.
TEST_P(DrawerFieldCases, ReadAndWrittenBackByteForByte) {
  const DrawerFieldCase& tc = GetParam();
  // The second drawer has none of the fields and keeps none.
  const std::string defaults = kDefaultFileHead;
  // Keeps the info, server and settings sections of the default head and cuts before the drawers,
  // so the test can supply its own two. The newline in the search text makes sure that the section
  // line itself is found.
  const std::string top = defaults.substr(0, defaults.find("allowed_cash_drawers:\n"));
  // Builds a complete file around one entry, for the input and the expected output alike, so the
  // two can differ in nothing but that entry. A key is included, since otherwise a random one
  // would be added and the bytes could not be known in advance.
  auto file = [&](const std::string& entry) {
    return top + "allowed_cash_drawers:\n    06e5:0001:\n" + entry +
           "    06e5:0002:\n        vidpid: 06e5:0002\n        name: Plain\n"
           "security:\n    api_key: k\n";
  };
  // The writer's form: vidpid, name, then the optional fields. For the row named PinFive the last
  // two lines are protocol: escpos and drawer_pin: 5.
  const std::string written = file("        vidpid: 06e5:0001\n        name: Till\n" + tc.fields);
  TempDir dir;
  auto path = dir / "config.yaml";
  WriteFile(path, tc.handWritten ? file(*tc.handWritten) : written);
  // A hand-written entry is put in order by the first start; the second then reads the program's
  // own output. Running the same checks both times shows that no value is lost or altered on the
  // way through the file.
  for (int start = 1; start <= 2; ++start) {
    // Adds the number of the start to failure messages, which would otherwise point at the same
    // line for both rounds.
    SCOPED_TRACE("start " + std::to_string(start));
    ::testing::internal::CaptureStderr();
    auto c = LoadConfig(path);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(ReadFile(path), written);
    // at() throws when the id is missing, which googletest reports as a failure, whereas
    // operator[] would quietly add an empty drawer.
    const CashDrawer& d = c->AllowedCashDrawers.at("06e5:0001");
    EXPECT_EQ(d.Name, "Till");
    // Stored values come first, compared as optionals: a row with protocol: direct expects Direct
    // here and not nullopt, although the effective value is the same in both cases.
    EXPECT_EQ(d.Protocol, tc.protocol);
    EXPECT_EQ(d.DrawerPin, tc.pin);
    EXPECT_EQ(d.OpenLevel, tc.level);
    // The effective values turn absence into a default. In the row that gives only protocol:
    // escpos, the stored pin is nullopt while this set of checks expects 2.
    EXPECT_EQ(d.EffectiveProtocol(), tc.effectiveProtocol);
    EXPECT_EQ(d.EffectiveDrawerPin(), tc.effectivePin);
    EXPECT_EQ(d.EffectiveOpenLevel(), tc.effectiveLevel);
    // The neighbouring drawer must stay plain, so values read for one entry must not carry over to
    // the next.
    const CashDrawer& plain = c->AllowedCashDrawers.at("06e5:0002");
    EXPECT_EQ(plain.Protocol, std::nullopt);
    EXPECT_EQ(plain.DrawerPin, std::nullopt);
    EXPECT_EQ(plain.OpenLevel, std::nullopt);
    EXPECT_EQ(plain.EffectiveProtocol(), DrawerProtocol::Direct);
  }
}

// Short names that keep the rows of the table below readable, where each has up to two protocols
// and two levels.
constexpr auto kDirect = DrawerProtocol::Direct;
constexpr auto kEscPos = DrawerProtocol::EscPos;
constexpr auto kHigh = OpenLevel::High;
constexpr auto kLow = OpenLevel::Low;

// The columns after the name are: lines written back, hand-written entry, three stored values,
// three effective values. Pin and level are given just in rows with protocol escpos, as the loader
// refuses them on a direct drawer. One row gives the protocol in quotes and expects it back
// without them, so quoting is accepted for this word, while a quoted pin is refused in the table
// further up. In the last row all three fields are null and must disappear from the file.
INSTANTIATE_TEST_SUITE_P(
    Table, DrawerFieldCases,
    ::testing::Values(
        DrawerFieldCase{"None", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, kDirect,
                        2, kHigh},
        DrawerFieldCase{"ProtocolDirectAtItsDefault", "        protocol: direct\n", std::nullopt,
                        kDirect, std::nullopt, std::nullopt, kDirect, 2, kHigh},
        DrawerFieldCase{"ProtocolEscPos", "        protocol: escpos\n", std::nullopt, kEscPos,
                        std::nullopt, std::nullopt, kEscPos, 2, kHigh},
        DrawerFieldCase{"PinTwoAtItsDefault", "        protocol: escpos\n        drawer_pin: 2\n",
                        std::nullopt, kEscPos, 2, std::nullopt, kEscPos, 2, kHigh},
        DrawerFieldCase{"PinFive", "        protocol: escpos\n        drawer_pin: 5\n",
                        std::nullopt, kEscPos, 5, std::nullopt, kEscPos, 5, kHigh},
        DrawerFieldCase{"LevelHighAtItsDefault",
                        "        protocol: escpos\n        open_level: high\n", std::nullopt,
                        kEscPos, std::nullopt, kHigh, kEscPos, 2, kHigh},
        DrawerFieldCase{"LevelLow", "        protocol: escpos\n        open_level: low\n",
                        std::nullopt, kEscPos, std::nullopt, kLow, kEscPos, 2, kLow},
        DrawerFieldCase{"AllThree",
                        "        protocol: escpos\n        drawer_pin: 5\n"
                        "        open_level: low\n",
                        std::nullopt, kEscPos, 5, kLow, kEscPos, 5, kLow},
        DrawerFieldCase{"AllThreeAtTheirDefaults",
                        "        protocol: escpos\n        drawer_pin: 2\n"
                        "        open_level: high\n",
                        std::nullopt, kEscPos, 2, kHigh, kEscPos, 2, kHigh},
        DrawerFieldCase{"HandWrittenInAnyOrder",
                        "        protocol: escpos\n        drawer_pin: 5\n"
                        "        open_level: low\n",
                        "        open_level: low\n        drawer_pin: 5\n        name: Till\n"
                        "        protocol: \"escpos\"\n        vidpid: 06e5:0001\n",
                        kEscPos, 5, kLow, kEscPos, 5, kLow},
        DrawerFieldCase{"NullsAreAbsent", "",
                        "        vidpid: 06e5:0001\n        name: Till\n        protocol: ~\n"
                        "        drawer_pin:\n        open_level: null\n",
                        std::nullopt, std::nullopt, std::nullopt, kDirect, 2, kHigh}),
    [](const ::testing::TestParamInfo<DrawerFieldCase>& i) { return std::string(i.param.name); });

// Every field of a printer drawer, absent ones as "-", for comparing records.
std::string Dump(const PrinterDrawer& d) {
  // Handles every optional field type of the record with one piece of code. A text is put in
  // quotes, so that a name consisting of a dash is shown as "-" with quotes and cannot be confused
  // with an absent field.
  auto opt = [](const auto& v) {
    // Spelled as std::string because the return type is deduced: all the returns must have the
    // same type, and a bare "-" would be a const char*.
    if (!v) return std::string("-");
    // The choice has to be made at compile time, as a std::string cannot be cast to int and the
    // other branch would not compile for it. Enumerations are shown by their number, so the
    // expected texts below depend on the order of the enumerators: rtscts appears as flow=1 and
    // low as level=1.
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>)
      return "\"" + *v + "\"";
    else
      return std::to_string(static_cast<int>(*v));
  };
  // Prints the stored values, not the effective ones, so a field filled in with its default by
  // mistake would show as a difference.
  return d.Id + " name=" + opt(d.Name) + " address=" + opt(d.Address) + " serial=" + opt(d.Serial) +
         " baud=" + opt(d.Baud) + " flow=" + opt(d.Flow) + " pin=" + opt(d.DrawerPin) +
         " level=" + opt(d.OpenLevel);
}

std::vector<std::string> Dump(const std::optional<PrinterDrawers>& drawers) {
  // One line per drawer, in the order in which the container is walked, so that comparing two
  // dumps also compares the order.
  std::vector<std::string> out;
  // A missing section gives the single line "absent", whereas a present but empty one gives no
  // lines at all. Without this the two would look alike.
  if (!drawers) return {"absent"};
  // The key of the container and the Id stored in the drawer are both printed, so a drawer filed
  // under one id but carrying another would be noticed.
  for (const auto& [id, d] : *drawers) out.push_back(id + ": " + Dump(d));
  return out;
}

// The file as the writer lays it out: the defaults' head, the section, then the key.
std::string FileWithPrinters(const std::string& printers) {
  // Expects either an empty text or a complete section that begins with "printer_drawers:" and
  // ends with a newline. It goes between the default drawers and security, which is where the
  // writer puts it, and the fixed key keeps a load from adding a random one.
  const std::string defaults = kDefaultFileHead;
  return defaults.substr(0, defaults.find("security:\n")) + printers +
         "security:\n    api_key: k\n";
}

// Already in the writer's form: ids in order, fields in their fixed order, and nothing quoted that
// need not be. One drawer is reached over a serial device and the other over the network, and each
// leaves out some optional fields. Any change to this text must keep that form, since tests
// compare files with it byte for byte.
const char kExamplePrinters[] =
    "printer_drawers:\n"
    "    back-office:\n"
    "        serial: /dev/ttyUSB0\n"
    "        baud: 19200\n"
    "        flow: rtscts\n"
    "        open_level: low\n"
    "    bar:\n"
    "        name: Bar printer\n"
    "        address: 192.168.1.60:9100\n"
    "        drawer_pin: 2\n";

// Takes a file that the writer would produce unchanged through a load, a dump and a second read.
// The load must not touch the file, and the record has to be the same both times.
TEST(PrinterDrawers, ReadWrittenAndReadAgainToTheSameRecordsAndBytes) {
  const std::string file = FileWithPrinters(kExamplePrinters);
  TempDir dir;
  auto path = dir / "config.yaml";
  WriteFile(path, file);
  const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  // The file is dated back before the load, so that rewriting the same bytes would be visible in
  // the modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ::testing::internal::CaptureStderr();
  auto c = LoadConfig(path);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c) << c.error().Message();
  // Stronger than looking for a save message: a complete file in the right form must cause no line
  // at all.
  EXPECT_EQ(log, "") << "a file the writer would write as it is is left alone";
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The inode would change if the file were replaced, the time if it were rewritten in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(ReadFile(path), file);
  // The previous check shows that the file was left alone, which would also hold if the section
  // had been ignored. Writing the record out again shows that nothing of the file was lost in
  // reading.
  EXPECT_EQ(MarshalConfig(*c), file);

  // The drawers appear with absent fields as "-": back-office has no name or pin, and bar has a
  // pin of 2 that was given in the file and is therefore stored even though it is the default.
  EXPECT_THAT(Dump(c->PrinterDrawers),
              ElementsAre("back-office: back-office name=- address=- serial=\"/dev/ttyUSB0\" "
                          "baud=19200 flow=1 pin=- level=1",
                          "bar: bar name=\"Bar printer\" address=\"192.168.1.60:9100\" serial=- "
                          "baud=- flow=- pin=2 level=-"));
  // The printer section must not take the place of the allowed drawers or be mixed with them; the
  // five of the default head are still there.
  EXPECT_EQ(c->AllowedCashDrawers.size(), 5u);

  // A second read through ReadConfig, which does not save, has to give the same record and the
  // same text.
  auto again = ReadConfig(path);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Dump(again->PrinterDrawers), Dump(c->PrinterDrawers));
  EXPECT_EQ(MarshalConfig(*again), file);
}

// Starts from a valid file in an untidy form. The first start must put it in order, the second
// must change nothing, and a single save for both has to appear in the log.
TEST(PrinterDrawers, AHandWrittenSectionIsWrittenOnceInOrderThenKept) {
  TempDir dir;
  auto path = dir / "config.yaml";
  // Flow style, the fields and entries in another order, quotes, and before the drawers.
  WriteFile(path,
            "security: {api_key: k}\n"
            "printer_drawers:\n"
            "  till10: {drawer_pin: 5, address: \"10.0.0.10:9100\"}\n"
            "  bar: {drawer_pin: 2, address: 192.168.1.60:9100, name: 'Bar printer'}\n"
            "  till2: {serial: /dev/ttyS2}\n"
            "  back-office: {open_level: low, flow: rtscts, baud: 19200, serial: /dev/ttyUSB0}\n"
            "allowed_cash_drawers: {}\n");
  ::testing::internal::CaptureStderr();
  auto first = LoadConfig(path);
  // Taken after the first start, as the reference for what the second must leave in place.
  const std::string once = ReadFile(path);
  auto second = LoadConfig(path);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(ReadFile(path), once);
  EXPECT_EQ(Dump(second->PrinterDrawers), Dump(first->PrinterDrawers));
  // One line for two starts: the second found the file already in its final form. There is no
  // message about a key either, as the input has one.
  EXPECT_THAT(StripStamps(log), ElementsAre("Saving config to " + path.string()));
  // The four entries come out as back-office, bar, till2, till10: letters first, then the digits
  // by value, so that 2 stands before 10. The expected text joins the example section to the two
  // tills and includes the neighbours on both sides, so an extra entry or a section in the wrong
  // place would break the match.
  EXPECT_THAT(once, HasSubstr("allowed_cash_drawers: {}\n" + std::string(kExamplePrinters) +
                              "    till2:\n        serial: /dev/ttyS2\n"
                              "    till10:\n        address: 10.0.0.10:9100\n"
                              "        drawer_pin: 5\n"
                              "security:\n    api_key: k\n"));
  // The input had security at the top. Here it must have moved to the end, with nothing after the
  // key line.
  EXPECT_TRUE(once.ends_with("security:\n    api_key: k\n")) << once;
}

// Compares drawers that leave fields out with one that sets them, first for the effective values
// and then for each baud rate that is allowed.
TEST(PrinterDrawers, EffectiveValuesAreTheDefaultsOfAbsentFields) {
  TempDir dir;
  auto path = dir / "config.yaml";
  // till2 has nothing but its device, till3 has a name and an address, and till4 sets each of the
  // serial and drawer fields to a value other than its default. With values at their defaults, a
  // getter that ignored the stored field would go unnoticed.
  WriteFile(path, FileWithPrinters("printer_drawers:\n    till2:\n        serial: /dev/ttyS0\n"
                                   "    till3:\n        name: Front\n"
                                   "        address: printer.local:9100\n"
                                   "    till4:\n        serial: /dev/ttyS1\n"
                                   "        baud: 115200\n        flow: xonxoff\n"
                                   "        drawer_pin: 5\n        open_level: low\n"));
  ::testing::internal::CaptureStderr();
  auto c = LoadConfig(path);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c) << c.error().Message();
  // The section is optional, so its presence is asserted before it is dereferenced below.
  ASSERT_TRUE(c->PrinterDrawers);
  const PrinterDrawer& plain = c->PrinterDrawers->at("till2");
  EXPECT_EQ(plain.Id, "till2");
  // The stored name stays unset while the effective name falls back to the drawer's id. The
  // fallback must not find its way into the record, or the next save would write a name the user
  // never gave.
  EXPECT_EQ(plain.Name, std::nullopt);
  EXPECT_EQ(plain.EffectiveName(), "till2");
  EXPECT_EQ(plain.EffectiveBaud(), 9600);
  EXPECT_EQ(plain.EffectiveFlow(), SerialFlow::None);
  EXPECT_EQ(plain.EffectiveDrawerPin(), 2);
  EXPECT_EQ(plain.EffectiveOpenLevel(), OpenLevel::High);
  const PrinterDrawer& named = c->PrinterDrawers->at("till3");
  // A name that was given takes precedence over the id till3.
  EXPECT_EQ(named.EffectiveName(), "Front");
  EXPECT_EQ(named.Address, "printer.local:9100");
  EXPECT_EQ(named.Serial, std::nullopt);
  const PrinterDrawer& set = c->PrinterDrawers->at("till4");
  // till4 sets four other fields but no name, so here too the id is used.
  EXPECT_EQ(set.EffectiveName(), "till4");
  EXPECT_EQ(set.EffectiveBaud(), 115200);
  EXPECT_EQ(set.EffectiveFlow(), SerialFlow::XonXoff);
  EXPECT_EQ(set.EffectiveDrawerPin(), 5);
  EXPECT_EQ(set.EffectiveOpenLevel(), OpenLevel::Low);
  // Every rate of the list is taken, and written back as given.
  for (int rate : kSerialRates) {
    // Names the rate in failure messages, as the assertions are the same for each round.
    SCOPED_TRACE(rate);
    // Built in the writer's form, so that the same text serves as input and as expected output. No
    // file is needed, because UnmarshalConfig and MarshalConfig work on text.
    const std::string text = FileWithPrinters(
        "printer_drawers:\n    s:\n        serial: /dev/ttyS0\n"
        "        baud: " +
        std::to_string(rate) + "\n");
    auto parsed = UnmarshalConfig(text);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // For a rate equal to the default of 9600 this check would pass even if the field had been
    // dropped. The comparison of the text after it settles that case, because a dropped field
    // would leave out the baud line.
    EXPECT_EQ(parsed->PrinterDrawers->at("s").EffectiveBaud(), rate);
    EXPECT_EQ(MarshalConfig(*parsed), text);
  }
}

// Files from before the section was used must not gain an empty "printer_drawers: {}" when
// written: absent has to stay absent.
TEST(PrinterDrawers, AFileWithoutTheSectionKeepsItsBytes) {
  const std::string file = FileWithPrinters("");
  auto c = UnmarshalConfig(file);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->PrinterDrawers.has_value());
  EXPECT_EQ(MarshalConfig(*c), file);
  // Looks at the test's own input. Since the writer's output has just been found equal to it, the
  // output holds no such section either.
  EXPECT_EQ(file.find("printer_drawers"), std::string::npos);
}

// The same check as at start-up, through the file's other reader (the udev rules').
TEST(PrinterDrawers, ABadEntryFailsTheUdevRulesReaderToo) {
  // The reader that is used for the udev rules returns the allowed drawers, yet a mistake in the
  // printer section must make it fail as well. Otherwise the rules could be made from a file with
  // which the program itself refuses to start.
  TempDir dir;
  auto path = dir / "config.yaml";
  const std::string file = FileWithPrinters("printer_drawers:\n    bar:\n        serial: tty\n");
  WriteFile(path, file);
  auto allowed = ReadAllowedCashDrawers(path);
  ASSERT_FALSE(allowed);
  EXPECT_THAT(allowed.error().Message(),
              HasSubstr("Error parsing config file " + path.string() +
                        ": line 30, column 17: "
                        "printer_drawers.bar.serial: \"tty\" is not an absolute path"));
  // This reader has no business changing the file, whether it succeeds or not.
  EXPECT_EQ(ReadFile(path), file);
}

// Tries the id rule directly, without YAML around it, on both sides of its limits.
TEST(PrinterDrawers, Ids) {
  // The longest entry has 26 letters and 6 digits, exactly the 32 that are allowed. "0" and "1e3"
  // show that an id may begin with a digit and may look like a number; the writer then puts it in
  // quotes.
  for (const std::string& id :
       std::vector<std::string>{"a", "0", "till-2_b", "1e3", "abcdefghijklmnopqrstuvwxyz012345"})
    EXPECT_TRUE(IsPrinterDrawerId(id)) << id;
  // One digit more makes 33 and is refused. The bytes \xC3\xA4 are a letter outside a-z in UTF-8.
  // The last entry is built with an explicit length of 3: from the bare literal the string would
  // end at the zero byte and become "a", which is a valid id.
  for (const std::string& id :
       std::vector<std::string>{"", "abcdefghijklmnopqrstuvwxyz0123456", "-a", "_a", "A", "tillB",
                                "a.b", "a b", "a:b", "\xC3\xA4", std::string("a\0b", 3)})
    EXPECT_FALSE(IsPrinterDrawerId(id)) << id;
}

// PrinterAddressProblem returns a description of what is wrong, or nullopt when the address can be
// used. Just the presence of a problem is checked here; the wording is covered by the table of
// files.
TEST(PrinterDrawers, Addresses) {
  const std::string label63(63, 'a');
  // Three labels of 63 characters, three dots and a last label of 61 make 3 * 63 + 3 + 61 = 253,
  // the longest host name accepted, with each label within its own limit of 63.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Guards the sum above. If the name were shorter, the case that adds one character would no
  // longer pass the limit and would test nothing.
  ASSERT_EQ(name253.size(), 253u);
  // Covers both ends of the port range, IPv6 in brackets and names in mixed case. "3com" begins
  // with a digit and is still a host name, because it does not consist of digits and dots alone.
  for (const std::string& good : std::vector<std::string>{
           "192.168.1.60:9100", "0.0.0.0:1", "255.255.255.255:65535", "[fd00::5]:9100", "[::1]:1",
           "[::ffff:10.0.0.1]:9100", "[FD00::A]:9100", "printer.local:9100", "localhost:9100",
           "PRINTER-1.Shop.LOCAL:9100", "3com:9100", "xn--bcher-kva.example:9100", "a:1",
           label63 + ".local:9100", name253 + ":9100"})
    EXPECT_EQ(PrinterAddressProblem(good), std::nullopt) << good;
  for (const std::string& bad : std::vector<std::string>{"",
                                                         ":",
                                                         "192.168.1.60",
                                                         "192.168.1.60:",
                                                         "192.168.1.60:0",
                                                         "192.168.1.60:65536",
                                                         "192.168.1.60:09100",
                                                         "192.168.1.60:9100 ",
                                                         " 192.168.1.60:9100",
                                                         "192.168.1.60:-1",
                                                         "192.168.1.60:+1",
                                                         "192.168.1.60:1e3",
                                                         ":9100",
                                                         "1:9100",
                                                         "1.2.3:9100",
                                                         "1.2.3.4.5:9100",
                                                         "01.2.3.4:9100",
                                                         "256.0.0.1:9100",
                                                         "0x7f.1:9100",
                                                         "0x7f000001:9100",
                                                         "fd00::5:9100",
                                                         "fd00::5",
                                                         "[fd00::5]",
                                                         "[fd00::5]9100",
                                                         "[fd00::5]:",
                                                         "[fd00::5]:x",
                                                         "[fd00::5:9100",
                                                         "[]:9100",
                                                         "[fe80::1%eth0]:9100",
                                                         "[1.2.3.4]:9100",
                                                         "[printer]:9100",
                                                         std::string("[::1\0x]:9100", 12),
                                                         "printer..local:9100",
                                                         ".printer:9100",
                                                         "printer.:9100",
                                                         "-printer:9100",
                                                         "printer-:9100",
                                                         "my_printer:9100",
                                                         "my printer:9100",
                                                         "pr\xC3\xAFnter:9100",
                                                         "http://printer:9100",
                                                         "printer:9100/x",
                                                         label63 + "a.local:9100",
                                                         name253 + "b:9100"})
    EXPECT_NE(PrinterAddressProblem(bad), std::nullopt) << bad;
}

// The check works on the text alone: the devices named here need not exist on the machine that
// runs the tests.
TEST(PrinterDrawers, SerialPaths) {
  // A long path below /dev and one with spaces are both accepted, so a path is not limited to the
  // usual device names.
  for (const std::string& good :
       std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyS0",
                                "/dev/serial/by-id/usb-FTDI_x-if00-port0", "/dev/tty with space"})
    EXPECT_EQ(SerialPathProblem(good), std::nullopt) << good;
  // Refused are relative paths, "~/tty" because nothing expands the tilde, paths that end in a
  // slash, and control characters including 0x7f. The last one passes its length, 10, to keep the
  // zero byte and the x behind it; cut at the zero it would be the acceptable "/dev/tty".
  for (const std::string& bad :
       std::vector<std::string>{"", "/", "/dev/", "ttyUSB0", "dev/ttyUSB0", "./ttyUSB0", "~/tty",
                                "/dev/tty\x01", "/dev/tty\x7f", std::string("/dev/tty\0x", 10)})
    EXPECT_NE(SerialPathProblem(bad), std::nullopt) << bad;
}

// The standard logger's lines for each kind of start.
struct LogCase {
  // Forms the last part of the test's name.
  const char* name;
  // An empty text would be a file without content, which is a different start from having no file.
  std::optional<std::string> input;  // nullopt: no file
  // The two placeholders stand for lines that cannot be known in advance, as the folder name and
  // the printed address change with each run. Other entries are compared literally, without the
  // time stamp.
  std::vector<std::string> lines;    // "PATH" stands for the path; "CONFIG" for the %v line
  // Gives readable failure messages, as for the other tables.
  friend void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }
};

// Nothing is shared between the cases, so the fixture stays empty.
class LoadConfigLog : public ::testing::TestWithParam<LogCase> {};

// Compares the log of one start line by line with the expected list, then makes sure that the key
// is nowhere in it.
TEST_P(LoadConfigLog, LinesInOrder) {
  const LogCase& tc = GetParam();
  TempDir dir;
  auto path = dir / "config.yaml";
  // Without an input nothing is written, so LoadConfig meets a path that does not exist.
  if (tc.input) WriteFile(path, *tc.input);
  ::testing::internal::CaptureStderr();
  auto c = LoadConfig(path);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<std::string> got = StripStamps(log);
  // The lengths have to agree before the loop, which uses one index for both lists. The whole log
  // is shown on a mismatch, as the count alone would not tell which line is missing or extra.
  ASSERT_EQ(got.size(), tc.lines.size()) << log;
  for (size_t i = 0; i < got.size(); ++i) {
    // The line shows a hexadecimal address between the braces and none of the settings, so the
    // pattern also makes sure that no content of the record is printed there.
    if (tc.lines[i] == "CONFIG")
      EXPECT_THAT(got[i], MatchesRegex("Config: &\\{0x[0-9a-f]+\\}"));
    else if (tc.lines[i] == "PATH")
      EXPECT_EQ(got[i], "Saving config to " + path.string());
    else
      EXPECT_EQ(got[i], tc.lines[i]);
  }
  // Checks the raw log, stamps included. The rows must all lead to a non-empty key, because an
  // empty text is contained in any log and would make this fail.
  EXPECT_THAT(log, ::testing::Not(HasSubstr(*c->Security->ApiKey)));
}

// The "Config:" line appears when the security section is absent or null, and not when the section
// is there and merely lacks its key. A missing file has messages of its own. The row named
// Complete has a key, so nothing is generated, but its flow style and missing sections differ from
// the writer's form, and the file is therefore saved.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadConfigLog,
    ::testing::Values(
        LogCase{"FileMissing", std::nullopt, {"Generating new config", "PATH"}},
        LogCase{
            "SecurityAbsent", "server: {port: 1}\n", {"Generating new API key", "CONFIG", "PATH"}},
        LogCase{"SecurityNull", "security: ~\n", {"Generating new API key", "CONFIG", "PATH"}},
        LogCase{"ApiKeyAbsent", "security: {}\n", {"Generating new API key", "PATH"}},
        LogCase{"ApiKeyNull", "security: {api_key: }\n", {"Generating new API key", "PATH"}},
        LogCase{"Complete", "security: {api_key: a-key-of-our-own}\n", {"PATH"}}),
    [](const ::testing::TestParamInfo<LogCase>& i) { return std::string(i.param.name); });

// Reading treats a path in a missing folder like any missing file and returns the defaults.
// LoadConfig goes one step further and has to write them, which fails because the folder is not
// created on the way.
TEST(ReadConfig, MissingFolderGivesDefaultsButSavingFails) {
  TempDir dir;
  auto path = dir / "no-such-folder" / "config.yaml";
  ::testing::internal::CaptureStderr();
  auto r = ReadConfig(path);
  auto c = LoadConfig(path);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Message();
  // 12345 is the default port, which an empty record would not have: there it would be 0.
  EXPECT_EQ(r->Server.Port, 12345);
  ASSERT_FALSE(c);
  // The failure to save must reach the caller with the path in it, so that a start does not go on
  // with a key that was never stored.
  EXPECT_THAT(c.error().Message(), HasSubstr(path.string()));
  // The line is logged before the attempt, so it appears even though the save fails. It must not
  // be read as a sign of success.
  EXPECT_THAT(log, HasSubstr("Saving config to " + path.string() + "\n"));
}

// A file that is missing gives the defaults, but one that is there and cannot be read must be an
// error. Otherwise the defaults would be used, and saved, in place of settings the user has.
TEST(ReadConfig, UnreadableFilesAreErrors) {
  TempDir dir;
  // On Linux a folder can be opened for reading and the error comes with the first read, so
  // checking the opening alone would not be enough.
  std::filesystem::create_directory(dir / "folder.yaml");
  // Endless input is cut off rather than read until memory runs out.
  std::filesystem::create_symlink("/dev/zero", dir / "endless.yaml");
  for (std::string name : {"folder.yaml", "endless.yaml"}) {
    auto c = ReadConfig(dir / name);
    // Adds the name because the two cases share this line.
    ASSERT_FALSE(c) << name;
    EXPECT_THAT(c.error().Message(),
                HasSubstr("Error reading config file " + (dir / name).string()));
  }
}

// Sets up three kinds of permission, a list, the "any" flag and a star inside a list, and asks
// each about the same origins. The list is expected to agree with the table's second column; the
// other two must accept everything in it.
TEST(AllowedOrigins, MatchTheSchemeAndHostInAnyCaseAndNothingElse) {
  // The listed host is partly in capitals, so that ignoring case has to work on the configured
  // side as well as on the side of the request.
  const AllowedOrigins listed{.Any = false,
                              .Origins = {"https://POS.example.com", "http://127.0.0.1:8080"}};
  const AllowedOrigins any{.Any = true, .Origins = {}};
  // A "*" among the items has the same effect as the flag, although the flag itself is false here.
  const AllowedOrigins starInList{.Any = false, .Origins = {"*"}};
  // The refused rows are near misses. Another scheme differs, and ":443" is not treated as equal
  // to leaving the port out, even though it is the usual port of https. Text added behind the
  // host, in front of it or to the port (80800 for 8080) must not match, so comparing beginnings
  // or endings would not do.
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"https://pos.example.com", true},
      {"HTTPS://pos.EXAMPLE.com", true},
      {"http://pos.example.com", false},
      {"https://pos.example.com:443", false},
      {"https://pos.example.com.evil", false},
      {"https://evil.pos.example.com", false},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:80800", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed.Allows(c.origin), c.allowed) << c.origin;
    // "null" and the empty text are accepted here too: with the flag set, the origin is not looked
    // at.
    EXPECT_TRUE(any.Allows(c.origin)) << c.origin;
    EXPECT_TRUE(starInList.Allows(c.origin)) << c.origin;
  }
  // With neither the flag nor any item the answer is no, so an empty list in the file refuses the
  // origin and does not mean "no restriction".
  EXPECT_FALSE(AllowedOrigins{}.Allows("https://pos.example.com"));
}

}  // namespace
}  // namespace kcd::config
