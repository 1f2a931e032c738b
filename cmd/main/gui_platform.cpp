#include "gui_platform.h"

#include <QByteArray>
#include <QtGlobal>

namespace kcd::cmd_main {

void ChooseQtPlatform() {
  if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) return;
  qputenv("QT_QPA_PLATFORM",
          QByteArray(qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb;offscreen"));
}

}  // namespace kcd::cmd_main
