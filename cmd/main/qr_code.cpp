#include "qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace kcd::cmd_main {
namespace {

constexpr int kMaxPixelsPerModule = 64;
// The most bytes any QR code holds (version 40, level L); the level M codes hold fewer.
constexpr std::size_t kMaxQrBytes = 2953;

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrCodePtr = std::unique_ptr<QRcode, QrCodeFree>;

}  // namespace

common::Result<QImage> QrCodeImage(std::string_view text, int pixelsPerModule) {
  if (pixelsPerModule < 1 || pixelsPerModule > kMaxPixelsPerModule)
    return common::Fail(std::to_string(pixelsPerModule) + " pixels per module is outside 1.." +
                        std::to_string(kMaxPixelsPerModule));
  // libqrencode refuses an empty input with EINVAL; saying so plainly reads better.
  if (text.empty()) return common::Fail("an empty text makes no QR code");
  const auto tooLong = [&] {
    return common::Fail(std::to_string(text.size()) + " bytes are too many for a QR code");
  };
  if (text.size() > kMaxQrBytes) return tooLong();

  errno = 0;
  const QrCodePtr code(QRcode_encodeData(static_cast<int>(text.size()),
                                         reinterpret_cast<const unsigned char*>(text.data()), 0,
                                         QR_ECLEVEL_M));
  if (!code) {
    const int err = errno;
    if (err == ERANGE) return tooLong();
    return common::Fail(std::string("libqrencode: ") + std::strerror(err));
  }

  const int modules = code->width;
  const int side = (modules + 2 * kQrQuietZoneModules) * pixelsPerModule;
  QImage image(side, side, QImage::Format_Grayscale8);
  if (image.isNull()) return common::Fail("no memory for the QR code's image");
  image.fill(255);
  const int margin = kQrQuietZoneModules * pixelsPerModule;
  for (int y = 0; y < modules; ++y) {
    // Each module's lowest bit says black; the other bits are libqrencode's own bookkeeping.
    const unsigned char* row = code->data + static_cast<std::size_t>(y) * modules;
    for (int py = 0; py < pixelsPerModule; ++py) {
      uchar* line = image.scanLine(margin + y * pixelsPerModule + py) + margin;
      for (int x = 0; x < modules; ++x)
        if (row[x] & 1) std::memset(line + x * pixelsPerModule, 0, pixelsPerModule);
    }
  }
  return image;
}

}  // namespace kcd::cmd_main
