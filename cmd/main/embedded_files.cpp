/*
 * Reads a Qt resource whole into memory; the ":/" prefix makes QFile look inside the program, not
 * on disk.
 */
#include "embedded_files.h"

#include <QFile>

namespace kcd::cmd_main {

common::Result<QByteArray> ReadEmbeddedFile(const std::string& name) {
  QFile file(QString::fromStdString(":/" + name));
  if (!file.open(QIODevice::ReadOnly)) {
    return common::Fail("open embedded " + name + ": " + file.errorString().toStdString());
  }
  return file.readAll();
}

}  // namespace kcd::cmd_main
