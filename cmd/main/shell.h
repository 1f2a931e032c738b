// The shell library, the desktop side of the program, all of it Qt.
// Owns: the GUI platform choice, the files built into the program, the tray menu, the
// tray icon's tooltip, its dimmed look and its "left open" warnings, the connection-string
// window (the string, and the TLS one when there is one, each as a QR code and as text), the
// "Logs" window and the sink that feeds it.
// May call: Qt, libqrencode (in qr_code.cpp alone), internal/common and the service's
// LogViewSink interface (it implements it); nothing else of the service: "Quit" runs
// whatever ShellSettings gives it, and drawer news comes in as the plain TrayDrawer records
// below.
// Threads: everything here runs on the GUI thread (main's thread, which creates the
// QApplication), except: the log sink's ShowText, QuitGuiLoop, TrayToolTip, and
// ShowDrawers and NotifyDrawerLeftOpen (on the Shell or its shared TrayStatusSink): any
// thread.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "embedded_files.h"  // ReadEmbeddedFile: GUI thread, also before the QApplication
#include "gui_platform.h"    // ChooseQtPlatform: before the QApplication; QuitGuiLoop: any
#include "log_view_sink.h"

class QApplication;
class QMenu;
class QWidget;

namespace kcd::cmd_main {

struct ShellSettings {
  std::string Version;              // "v1.2.0\n", line feed included
  std::string ConnectionString;     // fixed at start-up
  std::string TlsConnectionString;  // the same for the TLS port; empty: TLS off
  int64_t Port = 0;                 // for "Open API Docs": http://localhost:PORT
  std::function<void()> Shutdown;   // the shutdown sequence; runs on the GUI thread for "Quit"
};

// Hands a URL to the desktop's browser; an error carries the reason. GUI thread.
using UrlOpener = std::function<common::Status(const std::string& url)>;

// A drawer as the tray lists it, by its id (a USB drawer's vidpid). State is the last one
// known: "open", "closed", "connected" while it has not been read yet, or "disconnected" for a
// printer at an address that cannot be reached.
struct TrayDrawer {
  std::string Id;
  std::string Name;
  std::string State;
};

// The tray icon's tooltip: "Kestrovane CashDrawer", then the API's problem when it has one
// ("The API is down: port 12345 is in use by another program; trying again every 5 s"), then
// a line per drawer in id order, "Main till (06e5:0001): closed" (just "06e5:0001: closed"
// for a drawer without a name), or the line "no cash drawer connected" when there is none.
// Any thread.
std::string TrayToolTip(const std::vector<TrayDrawer>& drawers, const std::string& apiProblem = "");

// Drawer news for the tray, from any thread. Each call is handed to the GUI thread and
// takes effect there, in the order made, when its event loop runs.
class TrayStatusSink {
 public:
  virtual ~TrayStatusSink() = default;
  // The drawers connected now (all of them, replacing the last list).
  virtual void ShowDrawers(std::vector<TrayDrawer> drawers) = 0;
  // The drawer has been open for `seconds`: a "Cash drawer left open" warning from the tray.
  virtual void NotifyDrawerLeftOpen(const std::string& vidpid, const std::string& name,
                                    int seconds) = 0;
  // Why the HTTP API is down (shown in the tooltip), or "" once it is up.
  virtual void ShowApiProblem(std::string problem) = 0;
};

class Shell {
 public:
  // Sets quit-on-last-window-closed off on app: closing a window never ends the service.
  Shell(QApplication& app, ShellSettings settings);
  // Detaches the log view sink and the tray status sink first, so a late call from another
  // thread is dropped.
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
  // Without one (and unless the platform is offscreen or minimal), the Shell looks for a
  // tray host every second (saying so on standard error) and installs the tray once one
  // appears.
  bool InstallTray();
  // A close request on the main window hides it; the window is hidden now.
  void HideMainWindow();

  // Any thread; the same as calling the shared TrayStatusSink. On the GUI thread the tray's
  // tooltip becomes TrayToolTip(drawers), and its icon is dimmed while the list is empty
  // (as it is from the start).
  void ShowDrawers(std::vector<TrayDrawer> drawers);
  // Any thread. On the GUI thread, when a tray exists, a warning balloon titled "Cash drawer
  // left open" with the text "Main till (06e5:0001) has been open for 30 s.".
  void NotifyDrawerLeftOpen(const std::string& vidpid, const std::string& name, int seconds);
  // The tray status sink, shared: a holder may keep calling it from any thread after the
  // Shell is gone, and those calls are dropped.
  std::shared_ptr<TrayStatusSink> SharedTrayStatus() const;
  // What the tray shows, kept whether or not a tray exists: the tooltip text, whether the
  // icon is dimmed, and the text of the last "left open" warning ("" before any). GUI thread.
  std::string ToolTip() const;
  bool IconDimmed() const;
  std::string LastNotification() const;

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
