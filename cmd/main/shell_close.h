// Close handling shared by the shell's windows. GUI thread only.
#pragma once

#include <QCloseEvent>
#include <QWidget>

namespace kcd::cmd_main {

// A close request from the user (window manager, title-bar button) only hides the window.
// Closes the program itself sends, such as QApplication::quit() closing every window in
// Qt 6, are accepted: ignoring those would veto the quit and keep the service running.
inline void HideOnUserClose(QWidget* window, QCloseEvent* event) {
  if (event->spontaneous()) {
    window->hide();
    event->ignore();
  } else {
    event->accept();
  }
}

}  // namespace kcd::cmd_main
