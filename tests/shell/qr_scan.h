// Reads a QR code back as a scanner would: zbarimg (zbar-tools) on a PNG of the image.
#pragma once

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <string>

#include "common/error.h"

namespace kcd::cmd_main::qr_testing {

inline bool HaveZbarimg() { return !QStandardPaths::findExecutable("zbarimg").isEmpty(); }

// The text of the code(s) in image, as zbarimg prints it (one line per code found, the last
// line feed dropped), or why there is none. The PNG goes into a temporary folder.
inline common::Result<std::string> ScanQrCode(const QImage& image) {
  QTemporaryDir dir;
  if (!dir.isValid()) return common::Fail("no temporary folder");
  const QString file = dir.filePath("code.png");
  if (!image.save(file, "PNG")) return common::Fail("cannot write " + file.toStdString());
  QProcess zbar;
  // --raw: the bytes as they are, no charset guess; --nodbus keeps D-Bus noise off stdout.
  zbar.start("zbarimg", {"--raw", "-q", "--nodbus", file});
  if (!zbar.waitForFinished(30000)) return common::Fail("zbarimg did not finish");
  const QByteArray out = zbar.readAllStandardOutput();
  if (zbar.exitStatus() != QProcess::NormalExit || zbar.exitCode() != 0)
    return common::Fail("zbarimg found no code (exit " + std::to_string(zbar.exitCode()) +
                        "): " + zbar.readAllStandardError().toStdString());
  std::string text = out.toStdString();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace kcd::cmd_main::qr_testing
