// The files built into the program, read back by name.
#include "embedded_files.h"

#include <gtest/gtest.h>

namespace kcd::cmd_main {
namespace {

TEST(EmbeddedFiles, VersionIsTheProjectVersionWithLineFeed) {
  auto version = ReadEmbeddedFile("version");
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(version->toStdString(), std::string(KCD_TEST_VERSION_TEXT) + "\n");
}

TEST(EmbeddedFiles, IconIsOne256PixelPngInAnIcoContainer) {
  auto ico = ReadEmbeddedFile("kestrovane-cashdrawer.ico");
  ASSERT_TRUE(ico.has_value()) << ico.error().Message();
  const auto* b = reinterpret_cast<const unsigned char*>(ico->constData());
  ASSERT_GT(ico->size(), 22 + 24);
  auto u16 = [&](int at) { return b[at] | (b[at + 1] << 8); };
  auto u32 = [&](int at) {
    return static_cast<uint32_t>(u16(at)) | (static_cast<uint32_t>(u16(at + 2)) << 16);
  };
  EXPECT_EQ(u16(0), 0);    // reserved
  EXPECT_EQ(u16(2), 1);    // icon
  EXPECT_EQ(u16(4), 1);    // one image
  EXPECT_EQ(b[6], 0);      // width 256
  EXPECT_EQ(b[7], 0);      // height 256
  EXPECT_EQ(u16(12), 32);  // bits per pixel
  EXPECT_EQ(u32(14), static_cast<uint32_t>(ico->size() - 22));
  EXPECT_EQ(u32(18), 22u);  // image right after the directory
  EXPECT_EQ(ico->mid(22, 8), QByteArray("\x89PNG\r\n\x1a\n", 8));
  // The PNG header: 256 x 256, 8 bits per channel, colour type 6 (RGBA).
  auto be32 = [&](int at) {
    return (static_cast<uint32_t>(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
  };
  EXPECT_EQ(be32(22 + 16), 256u);
  EXPECT_EQ(be32(22 + 20), 256u);
  EXPECT_EQ(b[22 + 24], 8);
  EXPECT_EQ(b[22 + 25], 6);
}

TEST(EmbeddedFiles, UnknownNameIsAnError) {
  EXPECT_FALSE(ReadEmbeddedFile("no-such-file").has_value());
}

}  // namespace
}  // namespace kcd::cmd_main
