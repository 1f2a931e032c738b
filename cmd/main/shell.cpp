#include "shell.h"

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QUrl>
#include <algorithm>

#include "common/stdlog.h"
#include "log_window.h"
#include "main_window.h"
#include "tray_menu.h"

namespace kcd::cmd_main {
namespace {

uint32_t ReadLe32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The largest image of an .ico. Qt's ico plugin is tried first; entries stored in PNG
// form are also read directly, so the icon does not depend on that plugin being present.
QPixmap IconPixmap(const QByteArray& ico) {
  QBuffer buffer;
  buffer.setData(ico);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "ico");
  QImage best;
  for (int i = 0; i < std::max(reader.imageCount(), 1); ++i) {
    if (i > 0 && !reader.jumpToImage(i)) break;
    QImage image = reader.read();
    if (!image.isNull() && image.width() * image.height() > best.width() * best.height())
      best = image;
  }
  if (!best.isNull()) return QPixmap::fromImage(best);

  // ICONDIR: reserved 0, type 1, count; then 16-byte entries with size at 8, offset at 12.
  constexpr int kDirSize = 6, kEntrySize = 16;
  if (ico.size() < kDirSize || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0) return {};
  const int count = uchar(ico[4]) | uchar(ico[5]) << 8;
  QPixmap pixmap;
  for (int i = 0; i < count; ++i) {
    const qsizetype entry = kDirSize + qsizetype(i) * kEntrySize;
    if (entry + kEntrySize > ico.size()) break;
    const uint32_t size = ReadLe32(ico.constData() + entry + 8);
    const uint32_t offset = ReadLe32(ico.constData() + entry + 12);
    if (offset > uint32_t(ico.size()) || size > uint32_t(ico.size()) - offset) continue;
    QPixmap candidate;
    if (candidate.loadFromData(reinterpret_cast<const uchar*>(ico.constData() + offset), size,
                               "PNG") &&
        candidate.width() * candidate.height() > pixmap.width() * pixmap.height())
      pixmap = candidate;
  }
  return pixmap;
}

[[nodiscard]] common::Status OpenWithDesktop(const std::string& url) {
  if (QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) return std::nullopt;
  return common::Error("no web browser could be started for " + url);
}

}  // namespace

struct Shell::Impl {
  QApplication& App;
  ShellSettings Settings;
  UrlOpener OpenUrl;
  // Declared in creation order; destroyed in reverse: sink first, windows last.
  std::unique_ptr<ConnectionWindow> MainWindow;
  std::unique_ptr<LogsWindow> LogWindow;
  std::unique_ptr<QMenu> Menu;
  std::unique_ptr<QSystemTrayIcon> Tray;
  std::shared_ptr<CoalescingLogSink> Sink;

  Impl(QApplication& app, ShellSettings settings) : App(app), Settings(std::move(settings)) {}

  ~Impl() {
    // A pump still holding the sink must not reach the window being destroyed.
    if (Sink) Sink->Detach();
  }

  void OpenApiDocs() {
    const std::string url = "http://localhost:" + std::to_string(Settings.Port);
    common::Status failure = OpenUrl ? OpenUrl(url) : OpenWithDesktop(url);
    if (failure) common::LogStd("Error opening browser: " + failure->Message());
  }

  void ShowLogs() {
    LogWindow->show();
    LogWindow->raise();
    LogWindow->activateWindow();
  }
};

Shell::Shell(QApplication& app, ShellSettings settings)
    : impl_(std::make_unique<Impl>(app, std::move(settings))) {
  app.setQuitOnLastWindowClosed(false);
}

Shell::~Shell() = default;

bool Shell::SetApplicationIcon(const QByteArray& icoBytes) {
  QPixmap pixmap = IconPixmap(icoBytes);
  if (pixmap.isNull()) return false;
  const QIcon icon(pixmap);
  impl_->App.setWindowIcon(icon);
  if (impl_->Tray) impl_->Tray->setIcon(icon);
  return true;
}

void Shell::CreateMainWindow() {
  if (impl_->MainWindow) return;
  impl_->MainWindow = std::make_unique<ConnectionWindow>(
      "Kestrovane CashDrawer " + impl_->Settings.Version, impl_->Settings.ConnectionString);
}

LogViewSink& Shell::CreateLogWindow(const std::string& existingLogs) {
  if (!impl_->LogWindow) {
    impl_->LogWindow = std::make_unique<LogsWindow>(existingLogs);
    impl_->Sink = std::make_shared<CoalescingLogSink>(impl_->LogWindow.get());
  }
  return *impl_->Sink;
}

std::shared_ptr<LogViewSink> Shell::SharedLogSink() const { return impl_->Sink; }

void Shell::SetUrlOpener(UrlOpener opener) { impl_->OpenUrl = std::move(opener); }

QMenu& Shell::Menu() {
  if (impl_->Menu) return *impl_->Menu;
  CreateMainWindow();
  if (!impl_->LogWindow) CreateLogWindow("");
  Impl* impl = impl_.get();
  impl_->Menu.reset(
      BuildTrayMenu(impl->Settings.Version,
                    {
                        .ConnectionString = [impl] { impl->MainWindow->ShowConnectionString(); },
                        .OpenApiDocs = [impl] { impl->OpenApiDocs(); },
                        .Logs = [impl] { impl->ShowLogs(); },
                        .Quit =
                            [impl] {
                              if (impl->Settings.Shutdown) impl->Settings.Shutdown();
                            },
                    }));
  return *impl_->Menu;
}

bool Shell::InstallTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  if (impl_->Tray) return true;
  QMenu& menu = Menu();
  impl_->Tray = std::make_unique<QSystemTrayIcon>(QApplication::windowIcon());
  impl_->Tray->setToolTip("Kestrovane CashDrawer");
  impl_->Tray->setContextMenu(&menu);
  impl_->Tray->show();
  return true;
}

void Shell::HideMainWindow() {
  CreateMainWindow();
  impl_->MainWindow->hide();
}

QWidget* Shell::MainWindow() const { return impl_->MainWindow.get(); }
QWidget* Shell::LogWindow() const { return impl_->LogWindow.get(); }

}  // namespace kcd::cmd_main
