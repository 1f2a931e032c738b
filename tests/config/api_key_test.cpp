#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "config/config_internal.h"

namespace kcd::config {
namespace {

using ::testing::MatchesRegex;

TEST(GenerateApiKey, OsRandomGivesFreshHexKeys) {
  std::string a = GenerateApiKey(), b = GenerateApiKey();
  EXPECT_THAT(a, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(b, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(a, b);
}

TEST(GenerateApiKey, BytesBecomeHexHighNibbleFirst) {
  auto ramp = [](std::span<uint8_t> buf) {
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 8 + 7);
    return true;
  };
  EXPECT_EQ(GenerateApiKey(ramp, [] { return int64_t{0}; }),
            "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

// Without the OS source the key is the SHA-256 digest of the decimal nanosecond time.
TEST(GenerateApiKey, FailingSourceFallsBackToDigestOfTime) {
  auto broken = [](std::span<uint8_t> buf) {
    std::fill(buf.begin(), buf.end(), uint8_t{0xAA});  // garbage that must not leak through
    return false;
  };
  struct {
    int64_t ns;
    const char* digest;
  } cases[] = {
      {1700000000123456789, "150068b7aa68056a98a94c2c58e72b9c6c49c8f31f8d9fc749a8fe44953f2e9d"},
      {-5, "37aa1ccf80e481832b2db282d4d4f895ee1e31219b7d0f6aee8dc8968828341b"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(GenerateApiKey(broken, [&] { return tc.ns; }), tc.digest) << tc.ns;

  // With the real clock: still a full key.
  EXPECT_THAT(GenerateApiKey(broken,
                             [] {
                               return std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                   .count();
                             }),
              MatchesRegex("[0-9a-f]{64}"));
}

}  // namespace
}  // namespace kcd::config
