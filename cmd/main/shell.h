// The desktop shell: tray menu, connection-string window and "Logs" window.
// Everything here runs on the GUI thread unless a comment says otherwise.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "log_view_sink.h"

class QApplication;

namespace kcd::cmd_main {

struct ShellSettings {
  std::string version;           // "v1.2.0\n", line feed included
  std::string connectionString;  // fixed at start-up
  int64_t port = 0;              // for "Open API Docs": http://localhost:PORT
  std::function<void()> shutdown;  // the shutdown sequence; runs on the GUI thread for "Quit"
};

class Shell {
 public:
  Shell(QApplication& app, ShellSettings settings);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Gives the application its icon (the embedded .ico bytes). False if the bytes are no icon.
  bool SetApplicationIcon(const QByteArray& icoBytes);
  // Creates the hidden main window titled "Kestrovane CashDrawer <version>".
  void CreateMainWindow();
  // Creates the hidden log window whose view starts with existingLogs. The returned sink
  // lives as long as the Shell and may be called from any thread.
  LogViewSink& CreateLogWindow(const std::string& existingLogs);
  // Installs the seven-item tray menu when the platform has a system tray; false otherwise.
  bool InstallTray();
  // A close request on the main window hides it; the window is hidden now.
  void HideMainWindow();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kcd::cmd_main
