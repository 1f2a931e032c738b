// The shell library, the desktop side of the program, all of it Qt.
// Owns: the GUI platform choice, the files built into the program, the tray menu, the
// connection-string window, the "Logs" window and the sink that feeds it.
// May call: Qt, internal/common and the service's LogViewSink interface (it implements it);
// nothing else of the service: "Quit" runs whatever ShellSettings gives it.
// Threads: everything here runs on the GUI thread (main's thread, which creates the
// QApplication), except the log sink's ShowText and QuitGuiLoop: any thread.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "embedded_files.h"  // ReadEmbeddedFile: GUI thread, also before the QApplication
#include "gui_platform.h"    // ChooseQtPlatform: before the QApplication; QuitGuiLoop: any
#include "log_view_sink.h"

class QApplication;
class QMenu;
class QWidget;

namespace kcd::cmd_main {

struct ShellSettings {
  std::string Version;             // "v1.2.0\n", line feed included
  std::string ConnectionString;    // fixed at start-up
  int64_t Port = 0;                // for "Open API Docs": http://localhost:PORT
  std::function<void()> Shutdown;  // the shutdown sequence; runs on the GUI thread for "Quit"
};

// Hands a URL to the desktop's browser; an error carries the reason. GUI thread.
using UrlOpener = std::function<common::Status(const std::string& url)>;

class Shell {
 public:
  // Sets quit-on-last-window-closed off on app: closing a window never ends the service.
  Shell(QApplication& app, ShellSettings settings);
  // Detaches the log view sink first, so a late ShowText from another thread is dropped.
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
  // The same sink, shared: a holder may keep calling it from any thread after the Shell
  // is gone, and those texts are dropped. nullptr before CreateLogWindow.
  std::shared_ptr<LogViewSink> SharedLogSink() const;
  // Installs the seven-item tray menu when the platform has a system tray; false otherwise.
  bool InstallTray();
  // A close request on the main window hides it; the window is hidden now.
  void HideMainWindow();

  // Replaces the default opener (QDesktopServices) behind "Open API Docs"; tests put a
  // recorder here so no browser starts.
  void SetUrlOpener(UrlOpener opener);

  // The tray menu, built on first use whether or not a tray exists (tests drive it
  // without one). Owned by the Shell. Creates the windows if they do not exist yet.
  QMenu& Menu();
  // The two windows, or nullptr before they are created. Owned by the Shell.
  QWidget* MainWindow() const;
  QWidget* LogWindow() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kcd::cmd_main
