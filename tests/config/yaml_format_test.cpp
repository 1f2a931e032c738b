// The writer's quoting and ordering, and that everything it writes reads back unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "config/config.h"
#include "config/config_internal.h"

namespace kcd::config {
namespace {

// One table serves two tests: the first compares the exact form, while the round trip uses the
// text alone and puts it in keys as well as values. A new row is therefore checked in both ways.
struct FormCase {
  std::string text;
  std::string form;  // how it is written after "key: " at indent 4
};

// Texts that a plain scalar would turn into something else, texts that a plain scalar
// cannot carry, and texts that look risky but are plain.
const FormCase kForms[] = {
    {"", "\"\""},
    {"~", "\"~\""},
    {"null", "\"null\""},
    {"Null", "\"Null\""},
    {"NULL", "\"NULL\""},
    {"true", "\"true\""},
    {"False", "\"False\""},
    {"TRUE", "\"TRUE\""},
    {"y", "\"y\""},
    {"N", "\"N\""},
    {"yes", "\"yes\""},
    {"No", "\"No\""},
    {"on", "\"on\""},
    {"OFF", "\"OFF\""},
    {"0", "\"0\""},
    {"-12", "\"-12\""},
    {"+7", "\"+7\""},
    {"017", "\"017\""},
    {"0o17", "\"0o17\""},
    {"0x1F", "\"0x1F\""},
    {"0b101", "\"0b101\""},
    {"1_000", "\"1_000\""},
    {"1e3", "\"1e3\""},
    {"1.5", "\"1.5\""},
    {".5", "\".5\""},
    {"1.", "\"1.\""},
    {"-1.5E-3", "\"-1.5E-3\""},
    {".inf", "\".inf\""},
    {"-.Inf", "\"-.Inf\""},
    {".NaN", "\".NaN\""},
    {"1:20", "\"1:20\""},
    {"190:20:30", "\"190:20:30\""},
    {"190:20:30.15", "\"190:20:30.15\""},
    {"2001-12-14", "\"2001-12-14\""},
    {"2001-12-14t21:59:43.10-05:00", "\"2001-12-14t21:59:43.10-05:00\""},
    {"2001-12-14 21:59:43.10 -5", "\"2001-12-14 21:59:43.10 -5\""},
    {"<<", "\"<<\""},
    {" lead", "\" lead\""},
    {"trail ", "\"trail \""},
    {"a: b", "\"a: b\""},
    {"a #b", "\"a #b\""},
    {"end:", "\"end:\""},
    {"-dash", "\"-dash\""},
    {"? q", "\"? q\""},
    {":c", "\":c\""},
    {",", "\",\""},
    {"[x]", "\"[x]\""},
    {"{x}", "\"{x}\""},
    {"#c", "\"#c\""},
    {"&a", "\"&a\""},
    {"*a", "\"*a\""},
    {"!t", "\"!t\""},
    {"|", "\"|\""},
    {">", "\">\""},
    {"'q", "\"'q\""},
    {"\"q", "\"\\\"q\""},
    {"%d", "\"%d\""},
    {"@x", "\"@x\""},
    {"`x", "\"`x\""},
    {"...", "\"...\""},
    {"back\\slash \"q\"", "back\\slash \"q\""},
    {"tab\there", "\"tab\\there\""},
    {"nul\x01", "\"nul\\x01\""},
    {"cr\r", "\"cr\\r\""},
    {"line\nfeed", "|-\n        line\n        feed"},
    {"a\n\nb  \n  c", "|-\n        a\n\n        b  \n          c"},
    {"ends\n", "\"ends\\n\""},
    {" first\nsecond", "\" first\\nsecond\""},
    {"cr\r\nlf", "\"cr\\r\\nlf\""},
    {"\nlead", "|-\n\n        lead"},
    {"ls\xE2\x80\xA8", "\"ls\\L\""},
    {"nel\xC2\x85", "\"nel\\x85\""},
    {"bom\xEF\xBB\xBF", "\"bom\\uFEFF\""},
    // Plain: they read back as the same text.
    {"06e5:0001", "06e5:0001"},
    {"0.0.0.0", "0.0.0.0"},
    {"0.1.0", "0.1.0"},
    {"MIT", "MIT"},
    {"a:b", "a:b"},
    {"a#b", "a#b"},
    {"x-y", "x-y"},
    {"100%", "100%"},
    {"yes!", "yes!"},
    {"1.2.3", "1.2.3"},
    {"12:345", "12:345"},
    {"0x", "0x"},
    {"1e", "1e"},
    {"ünïcödé", "ünïcödé"},
    {"M-S Cash Drawer M-S Cash Drawer USB Device", "M-S Cash Drawer M-S Cash Drawer USB Device"},
    // Past YAML's 1024-character limit on implicit keys: as keys they take the "? key" form.
    {std::string(3000, 'k'), std::string(3000, 'k')},
    {std::string(3000, 'k') + ": v", "\"" + std::string(3000, 'k') + ": v\""},
};

// With indent 4, the lines of a block scalar sit at 8 spaces: "line\nfeed" becomes "|-" and then
// two lines indented by 8. Empty lines get no indentation, and spaces that a later line starts
// with come on top of the 8, as the "  c" row shows with 10.
TEST(YamlWriter, TextForms) {
  for (const FormCase& f : kForms)
    EXPECT_EQ(FormatTextValue(f.text, 4), f.form) << "text: " << f.text;
}

// Every text in every place the writer puts one, map keys included, reads back the same.
TEST(YamlWriter, EveryTextRoundTripsInEveryPosition) {
  for (const FormCase& f : kForms) {
    Config c;
    c.Info.Name = f.text;
    c.Info.Version = f.text;
    c.Server.Host = f.text;
    c.AllowedCashDrawers.emplace(f.text, CashDrawer{f.text, f.text});
    // No row's text is just "k", so this never collides with the entry above and the map holds two
    // drawers. The fixed key keeps the value checks apart from trouble with the tested text as a
    // key.
    c.AllowedCashDrawers.emplace("k", CashDrawer{f.text, f.text});
    // For the empty row this is a key that is set but empty, which must not come back as an absent
    // one.
    c.Security = Security{f.text};
    // A printer drawer's name takes any text; its address and path only good ones.
    c.PrinterDrawers = PrinterDrawers{};
    c.PrinterDrawers->emplace(
        "p", PrinterDrawer{.Id = "p", .Name = f.text, .Address = "printer.local:9100"});
    std::string text = MarshalConfig(c);
    auto back = UnmarshalConfig(text);
    // Stops here on a read failure, because the lines below dereference the result; the message
    // and the whole text show which row broke.
    ASSERT_TRUE(back) << back.error().Message() << "\n" << text;
    ASSERT_TRUE(back->PrinterDrawers) << text;
    EXPECT_EQ(back->PrinterDrawers->at("p").Name, f.text) << text;
    EXPECT_EQ(back->Info.Name, f.text) << text;
    EXPECT_EQ(back->Info.Version, f.text);
    EXPECT_EQ(back->Server.Host, f.text);
    // Checked before at(), which would throw if the key had changed on the way.
    ASSERT_EQ(back->AllowedCashDrawers.count(f.text), 1u) << text;
    EXPECT_EQ(back->AllowedCashDrawers.at(f.text).Vidpid, f.text);
    EXPECT_EQ(back->AllowedCashDrawers.at("k").Name, f.text);
    ASSERT_TRUE(back->Security && back->Security->ApiKey);
    EXPECT_EQ(*back->Security->ApiKey, f.text);
    // Writing what was read must give the same bytes, which also covers the fields not compared
    // one by one, such as the vidpid and name of the other entries.
    EXPECT_EQ(MarshalConfig(*back), text);
  }
}

// Security is an optional that holds an optional key, so there are three states to keep apart: no
// section, a section without a key, and a key that is the empty string.
TEST(YamlWriter, AbsentAndEmptyStayDistinct) {
  struct Case {
    std::optional<Security> security;
    std::string tail;
  } cases[] = {
      {std::nullopt, "security: null\n"},
      {Security{}, "security:\n    api_key: null\n"},
      {Security{""}, "security:\n    api_key: \"\"\n"},
  };
  for (const Case& tc : cases) {
    Config c;
    c.Security = tc.security;
    std::string text = MarshalConfig(c);
    // Pins the end of the file: the section comes last, right after the empty drawer map, and
    // printer_drawers, unset here, adds no line between them.
    EXPECT_TRUE(text.ends_with("allowed_cash_drawers: {}\n" + tc.tail)) << text;
    auto back = UnmarshalConfig(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Security.has_value(), tc.security.has_value());
    if (tc.security) {
      // Compares the optionals themselves, so an absent key and an empty one count as different.
      EXPECT_EQ(back->Security->ApiKey, tc.security->ApiKey);
    }
  }
}

// Printer drawer ids that a plain key would turn into something else are quoted; every id
// reads back as itself, in natural order.
TEST(YamlWriter, PrinterDrawerIdsRoundTrip) {
  // The order of this list doesn't matter, since the expected order is sorted from it below; the
  // ids must be distinct, or the map would drop one and the lists would differ.
  const std::vector<std::string> ids = {
      "0",     "1",     "1_000",  "1e3",  "2",  "2001-12-14", "10",  "0x1f", "0b1",
      "0o7",   "017",   "a",      "n",    "no", "null",       "off", "on",   "till1",
      "till2", "till9", "till10", "true", "y",  "yes",        "z-_"};
  Config c;
  c.PrinterDrawers = PrinterDrawers{};
  for (const std::string& id : ids)
    c.PrinterDrawers->emplace(id, PrinterDrawer{.Id = id, .Serial = "/dev/ttyS0"});
  std::string text = MarshalConfig(c);
  auto back = UnmarshalConfig(text);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << text;
  ASSERT_TRUE(back->PrinterDrawers);
  std::vector<std::string> got;
  for (const auto& [id, d] : *back->PrinterDrawers) {
    // The reader has to fill Id from the map key, because the entry's own lines don't carry it.
    EXPECT_EQ(d.Id, id);
    got.push_back(id);
  }
  std::vector<std::string> want = ids;
  // Sorted with the comparator that has its own test below, so this checks that the map read back
  // iterates in that order.
  std::sort(want.begin(), want.end(), NaturalLess{});
  EXPECT_EQ(got, want);
  EXPECT_EQ(MarshalConfig(*back), text);
  // The till2 entry consists of its serial line alone, followed at once by till9: the id and the
  // unset fields are not written. Neither key is quoted.
  EXPECT_NE(text.find("    till2:\n        serial: /dev/ttyS0\n    till9:\n"), std::string::npos)
      << text;
  // Left plain, 1e3 could be read as a float and null as the null value, so neither would be sure
  // to stay a text key.
  EXPECT_NE(text.find("    \"1e3\":\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    \"null\":\n"), std::string::npos) << text;
}

// Unlike security, which is written as null when unset, an unset printer_drawers leaves out its
// key altogether. An empty map is written as {} and so reads back as present.
TEST(YamlWriter, PrinterDrawersAbsentAndEmptyStayDistinct) {
  Config c;
  c.Security = Security{"k"};
  std::string absent = MarshalConfig(c);
  EXPECT_EQ(absent.find("printer_drawers"), std::string::npos) << absent;
  c.PrinterDrawers = PrinterDrawers{};
  std::string empty = MarshalConfig(c);
  EXPECT_TRUE(
      empty.ends_with("allowed_cash_drawers: {}\nprinter_drawers: {}\nsecurity:\n"
                      "    api_key: k\n"))
      << empty;
  auto back = UnmarshalConfig(empty);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->PrinterDrawers);
  EXPECT_TRUE(back->PrinterDrawers->empty());
  // The text without the key must give an unset optional, not an empty map.
  auto none = UnmarshalConfig(absent);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->PrinterDrawers);
}

// Digit runs compare as whole numbers: 06e5:0010 comes before 9 because 6 is less than 9, and a9
// before a10. Equal values such as 001, 01 and 1 are ordered by their bytes, and a text that is
// the start of another comes first, as a10 before a10b. The two longest numbers don't fit in 64
// bits, so a comparator that converts runs to integers would overflow on them.
TEST(NaturalLess, SortsDigitRunsByValue) {
  // "06e5:..." starts with the number 6; texts equal by value fall back to byte order.
  const std::vector<std::string> sorted = {
      "",
      "001",
      "01",
      "1",
      "2",
      "06e5:0001",
      "06e5:0002",
      "06e5:0010",
      "9",
      "10",
      "99999999999999999999999",
      "100000000000000000000000",
      "a",
      "a01",
      "a1",
      "a9",
      "a10",
      "a10b",
      "aa",
      "b",
      "~",
  };
  std::vector<std::string> shuffled = sorted;
  // The fixed seed gives the same shuffle on each run of a build, so a failure can be repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));
  std::sort(shuffled.begin(), shuffled.end(), NaturalLess{});
  EXPECT_EQ(shuffled, sorted);
  // A strict order: no two distinct texts compare equal, so no map key swallows another.
  NaturalLess less;
  // The pairs include each text with itself, where neither call may return true; std::sort and
  // std::map both rely on that.
  for (const auto& a : sorted)
    for (const auto& b : sorted) EXPECT_EQ(less(a, b) || less(b, a), a != b) << a << " / " << b;
}

}  // namespace
}  // namespace kcd::config
