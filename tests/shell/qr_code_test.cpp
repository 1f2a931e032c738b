// The connection string's QR code: its shape, checked module by module, and what a scanner
// (zbarimg) reads back from it.
#include "qr_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qr_scan.h"

namespace kcd::cmd_main {
namespace {

using qr_testing::ScanQrCode;

struct Sample {
  std::string Name;
  std::string Text;
};

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = {
      {"64 hex digit key",
       "kestrovane_cashdrawer://"
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef@192.168.17.203:12345"},
      {"IPv6 address", "kestrovane_cashdrawer://KEY@[fe80::1]:12345"},
      {"empty key", "kestrovane_cashdrawer://@127.0.0.1:12345"},
  };
  return samples;
}

// The image as a square grid of modules (true = black), quiet zone included. Fails the test
// when the side is not a whole number of modules or a module is not one flat pure colour.
std::vector<std::vector<bool>> Modules(const QImage& image, int scale) {
  EXPECT_EQ(image.width(), image.height()) << "not square";
  EXPECT_EQ(image.width() % scale, 0) << "not a whole number of modules";
  const int n = image.width() / scale;
  std::vector<std::vector<bool>> grid(n, std::vector<bool>(n));
  for (int my = 0; my < n; ++my)
    for (int mx = 0; mx < n; ++mx) {
      const QRgb first = image.pixel(mx * scale, my * scale);
      EXPECT_TRUE(first == qRgb(0, 0, 0) || first == qRgb(255, 255, 255))
          << "module " << mx << "," << my << " is neither black nor white";
      for (int py = 0; py < scale; ++py)
        for (int px = 0; px < scale; ++px)
          if (image.pixel(mx * scale + px, my * scale + py) != first) {
            ADD_FAILURE() << "module " << mx << "," << my << " is not one flat colour";
            return grid;
          }
      grid[my][mx] = first == qRgb(0, 0, 0);
    }
  return grid;
}

// The error-correction level from the format bits beside the top-left finder pattern
// (x, y in modules of the symbol): "L", "M", "Q" or "H", or "?" when the bits are no valid
// format word.
std::string ErrorCorrectionLevel(const std::vector<std::vector<bool>>& grid, int quiet) {
  auto bit = [&](int x, int y) { return grid[quiet + y][quiet + x] ? 1 : 0; };
  int word = 0;
  auto take = [&](int x, int y) { word = (word << 1) | bit(x, y); };
  for (int x = 0; x <= 5; ++x) take(x, 8);
  take(7, 8);  // x = 6 is the timing pattern
  take(8, 8);
  take(8, 7);
  for (int y = 5; y >= 0; --y) take(8, y);
  word ^= 0x5412;  // the mask every format word carries
  // A format word is five data bits and a BCH(15,5) remainder: it divides by 0x537.
  int rest = word;
  for (int b = 14; b >= 10; --b)
    if (rest & (1 << b)) rest ^= 0x537 << (b - 10);
  if (rest != 0) return "?";
  static const char* const kLevels[] = {"M", "L", "H", "Q"};
  return kLevels[(word >> 13) & 3];
}

TEST(QrCodeImageTest, IsASquareOfWholeModulesInAFourModuleQuietZoneAtLevelM) {
  constexpr int kScale = 3;
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.Name);
    const common::Result<QImage> image = QrCodeImage(s.Text, kScale);
    ASSERT_TRUE(image.has_value()) << image.error().Message();
    const std::vector<std::vector<bool>> grid = Modules(*image, kScale);
    const int side = static_cast<int>(grid.size());
    const int symbol = side - 2 * kQrQuietZoneModules;
    ASSERT_TRUE(symbol >= 21 && symbol <= 177 && (symbol - 21) % 4 == 0)
        << symbol << " modules is no QR code size";
    int blackInQuietZone = 0;
    for (int i = 0; i < side; ++i)
      for (int j = 0; j < kQrQuietZoneModules; ++j)
        blackInQuietZone += grid[j][i] + grid[side - 1 - j][i] + grid[i][j] + grid[i][side - 1 - j];
    EXPECT_EQ(blackInQuietZone, 0);
    // The finder patterns' outer corners touch the quiet zone: it is four modules, no more.
    const int first = kQrQuietZoneModules, last = side - 1 - kQrQuietZoneModules;
    EXPECT_TRUE(grid[first][first] && grid[first][last] && grid[last][first]);
    EXPECT_EQ(ErrorCorrectionLevel(grid, kQrQuietZoneModules), "M");
  }
}

TEST(QrCodeImageTest, ScansBackToExactlyTheText) {
  if (!qr_testing::HaveZbarimg()) GTEST_SKIP() << "zbarimg missing (zbar-tools)";
  for (const Sample& s : Samples())
    for (int scale : {2, 5}) {
      SCOPED_TRACE(s.Name + ", " + std::to_string(scale) + " pixels per module");
      const common::Result<QImage> image = QrCodeImage(s.Text, scale);
      ASSERT_TRUE(image.has_value()) << image.error().Message();
      const common::Result<std::string> scanned = ScanQrCode(*image);
      ASSERT_TRUE(scanned.has_value()) << scanned.error().Message();
      EXPECT_EQ(*scanned, s.Text);
    }
}

TEST(QrCodeImageTest, TakesUpToTheLargestLevelMCodeAndRefusesTheRestWithoutQuotingIt) {
  // 2331 bytes is what a version 40 code holds at level M in 8-bit mode.
  const common::Result<QImage> largest = QrCodeImage(std::string(2331, 'k'), 1);
  ASSERT_TRUE(largest.has_value()) << largest.error().Message();
  EXPECT_EQ(largest->width(), 177 + 2 * kQrQuietZoneModules);

  struct Refused {
    std::string Name;
    std::string Text;
    int Scale;
  };
  const std::string secret = "s3cr3tK3y";
  std::string tooLong;
  while (tooLong.size() < 2332) tooLong += secret;
  const std::vector<Refused> refused = {
      {"one byte too many", "kestrovane_cashdrawer://" + tooLong.substr(0, 2332 - 24), 4},
      {"far too long", tooLong + tooLong, 4},
      {"empty", "", 4},
      {"no pixels per module", secret, 0},
      {"too many pixels per module", secret, 65},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.Name);
    const common::Result<QImage> image = QrCodeImage(r.Text, r.Scale);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().Message().find(secret.substr(0, 5)), std::string::npos)
        << image.error().Message();
  }
}

}  // namespace
}  // namespace kcd::cmd_main
