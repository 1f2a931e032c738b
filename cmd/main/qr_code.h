// The QR code of a text, drawn as an image: how a tablet POS reads the connection string.
// Owns: the only use of libqrencode in the program (its types never leave qr_code.cpp).
// May call: libqrencode and Qt's image classes; nothing of the service.
// Threads: GUI thread (its caller is the connection-string window); it needs no QApplication.
#pragma once

#include <QImage>
#include <string_view>

#include "common/error.h"

namespace kcd::cmd_main {

// White modules all round the code, as scanners need.
constexpr int kQrQuietZoneModules = 4;

// The QR code of text, its bytes encoded as they are (8-bit mode, error-correction level M,
// the smallest version that holds them): black modules on white, each a square of
// pixelsPerModule pixels, inside a quiet zone of kQrQuietZoneModules. The image is square.
// An error for an empty text, a text too long for any QR code, pixelsPerModule outside
// 1..64, or no memory; its message never quotes the text.
[[nodiscard]] common::Result<QImage> QrCodeImage(std::string_view text, int pixelsPerModule);

}  // namespace kcd::cmd_main
