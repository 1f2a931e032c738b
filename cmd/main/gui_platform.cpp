/*
 * Picks the Qt platform through the environment, which Qt reads when the application is
 * constructed, and ends its event loop.
 */
#include "gui_platform.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QtGlobal>

namespace kcd::cmd_main {

void ChooseQtPlatform() {
  // Set but empty counts as chosen here, while an empty DISPLAY counts as none.
  if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) return;
  qputenv("QT_QPA_PLATFORM",
          QByteArray(qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb;offscreen"));
}

void QuitGuiLoop() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(
      app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

}  // namespace kcd::cmd_main
