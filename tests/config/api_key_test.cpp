#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "config/config_internal.h"
#include "config_test_util.h"

namespace kcd::config {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(GenerateApiKey, OsRandomGivesFreshHexKeys) {
  auto a = GenerateApiKey(), b = GenerateApiKey();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(*b, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*a, *b);
}

TEST(GenerateApiKey, BytesBecomeHexHighNibbleFirst) {
  auto ramp = [](std::span<uint8_t> buf) {
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 8 + 7);
    return common::OkStatus();
  };
  EXPECT_EQ(GenerateApiKey(ramp).value_or(""),
            "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

// A failing random source: whatever it left in the buffer must not become a key.
common::Status Broken(std::span<uint8_t> buf) {
  std::fill(buf.begin(), buf.end(), uint8_t{0xAA});
  return common::Error("reading the system's random source: Function not implemented");
}

// Without the system's source there is no key at all, and a start that needs one fails with
// the reason and writes nothing; a start that has its key does not need the source.
TEST(GenerateApiKey, AFailingSourceIsAnErrorNeverAWeakKey) {
  auto key = GenerateApiKey(Broken);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(),
            "cannot make an API key: reading the system's random source: Function not "
            "implemented");

  struct Case {
    const char* Name;
    std::optional<std::string> File;  // nullopt: no file
    bool Starts;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"no security", "server: {port: 1}\n", false},
      {"no key", "security: {}\n", false},
      {"a key of its own", "security: {api_key: my-own-key}\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempDir dir;
    const auto path = dir / "config.yaml";
    if (c.File) testing::WriteFile(path, *c.File);
    ::testing::internal::CaptureStderr();
    auto loaded = LoadConfig(path, Broken);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<bool>(loaded), c.Starts);
    if (!c.Starts) {
      EXPECT_THAT(loaded.error().Message(), HasSubstr("cannot make an API key"));
      EXPECT_EQ(c.File ? testing::ReadFile(path) : "", c.File.value_or(""));
      EXPECT_EQ(std::filesystem::exists(path), c.File.has_value());
    }
  }
}

}  // namespace
}  // namespace kcd::config
