#include "shell.h"

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>

#include "common/mutex.h"
#include "common/stdlog.h"
#include "log_window.h"
#include "main_window.h"
#include "tray_menu.h"

namespace kcd::cmd_main {
namespace {

// How often a service without a tray looks for a tray host.
constexpr std::chrono::milliseconds kTrayWatchInterval{1000};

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
  if (QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) return {};
  return common::Error("no web browser could be started for " + url);
}

// "Main till (06e5:0001)", or the vidpid alone for a drawer without a name.
std::string DrawerLabel(const std::string& vidpid, const std::string& name) {
  return name.empty() ? vidpid : name + " (" + vidpid + ")";
}

// The icon as the tray shows it while no drawer is connected: the style's disabled (greyed)
// form, half transparent, at every size the icon has.
QIcon DimmedIcon(const QIcon& icon) {
  QIcon dimmed;
  for (const QSize& size : icon.availableSizes()) {
    const QPixmap grey = icon.pixmap(size, QIcon::Disabled);
    QPixmap faded(grey.size());
    faded.fill(Qt::transparent);
    QPainter painter(&faded);
    painter.setOpacity(0.5);
    painter.drawPixmap(0, 0, grey);
    painter.end();
    dimmed.addPixmap(faded);
  }
  return dimmed;
}

// Hands drawer news from any thread to the GUI thread, as queued calls on a receiver the
// Shell owns. Posting happens under the lock, and Detach forgets the receiver under it
// before the receiver goes, so no post ever targets a dead object; later calls are dropped,
// and Qt drops posts still queued when the receiver is destroyed.
class QueuedTrayStatus final : public TrayStatusSink {
 public:
  // Called on the GUI thread, and only while the receiver lives.
  struct Handlers {
    std::function<void(std::vector<TrayDrawer>)> Show;
    std::function<void(const std::string& vidpid, const std::string& name, int seconds)> Notify;
    std::function<void(std::string)> Problem;
  };

  QueuedTrayStatus(QObject* receiver, Handlers handlers)
      : receiver_(receiver), handlers_(std::make_shared<const Handlers>(std::move(handlers))) {}

  void ShowDrawers(std::vector<TrayDrawer> drawers) override {
    Post([h = handlers_, drawers = std::move(drawers)]() mutable { h->Show(std::move(drawers)); });
  }

  void NotifyDrawerLeftOpen(const std::string& vidpid, const std::string& name,
                            int seconds) override {
    Post([h = handlers_, vidpid, name, seconds] { h->Notify(vidpid, name, seconds); });
  }

  void ShowApiProblem(std::string problem) override {
    Post([h = handlers_, problem = std::move(problem)]() mutable {
      h->Problem(std::move(problem));
    });
  }

  // GUI thread. After it returns nothing more is posted.
  void Detach() {
    common::MutexLock lock(mu_);
    receiver_ = nullptr;
  }

 private:
  // The posted call holds the handlers, not this sink, so it is safe whichever goes first.
  void Post(std::function<void()> call) {
    common::MutexLock lock(mu_);
    if (receiver_ == nullptr) return;
    QMetaObject::invokeMethod(receiver_, std::move(call), Qt::QueuedConnection);
  }

  common::Mutex mu_;
  QObject* receiver_ GUARDED_BY(mu_);
  const std::shared_ptr<const Handlers> handlers_;
};

}  // namespace

std::string TrayToolTip(const std::vector<TrayDrawer>& drawers, const std::string& apiProblem) {
  std::vector<const TrayDrawer*> sorted;
  for (const TrayDrawer& d : drawers) sorted.push_back(&d);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TrayDrawer* a, const TrayDrawer* b) { return a->Id < b->Id; });
  std::string text = "Kestrovane CashDrawer";
  if (!apiProblem.empty()) text += "\nThe API is down: " + apiProblem;
  if (sorted.empty()) text += "\nno cash drawer connected";
  for (const TrayDrawer* d : sorted) text += "\n" + DrawerLabel(d->Id, d->Name) + ": " + d->State;
  return text;
}

struct Shell::Impl {
  QApplication& App;
  ShellSettings Settings;
  UrlOpener OpenUrl;
  // Declared in creation order; destroyed in reverse: sink first, windows last.
  std::unique_ptr<ConnectionWindow> MainWindow;
  std::unique_ptr<LogsWindow> LogWindow;
  std::unique_ptr<QMenu> Menu;
  std::unique_ptr<QSystemTrayIcon> Tray;
  // Looks for a tray host while there is none; stopped once the tray is installed.
  std::unique_ptr<QTimer> TrayWatch;
  std::shared_ptr<CoalescingLogSink> Sink;
  // Where TrayStatus's calls are delivered; it goes after TrayStatus is detached.
  std::unique_ptr<QObject> TrayReceiver = std::make_unique<QObject>();
  std::shared_ptr<QueuedTrayStatus> TrayStatus;
  // What the tray shows, kept also without a tray.
  std::string ToolTip = TrayToolTip({});
  std::vector<TrayDrawer> Drawers;
  std::string ApiProblem;
  bool Dimmed = true;
  std::string LastNotification;

  Impl(QApplication& app, ShellSettings settings) : App(app), Settings(std::move(settings)) {
    TrayStatus = std::make_shared<QueuedTrayStatus>(
        TrayReceiver.get(),
        QueuedTrayStatus::Handlers{
            .Show = [this](std::vector<TrayDrawer> drawers) { ShowDrawers(std::move(drawers)); },
            .Notify = [this](const std::string& vidpid, const std::string& name,
                             int seconds) { NotifyLeftOpen(vidpid, name, seconds); },
            .Problem =
                [this](std::string problem) {
                  ApiProblem = std::move(problem);
                  ShowStatus();
                },
        });
  }

  ~Impl() {
    // A pump still holding the sink must not reach the window being destroyed, nor a
    // drawer watcher the tray.
    if (Sink) Sink->Detach();
    TrayStatus->Detach();
  }

  void ShowDrawers(std::vector<TrayDrawer> drawers) {
    Drawers = std::move(drawers);
    ShowStatus();
  }

  // The tooltip and the icon's look from the drawers and the API's problem.
  void ShowStatus() {
    ToolTip = TrayToolTip(Drawers, ApiProblem);
    Dimmed = Drawers.empty();
    if (!Tray) return;
    Tray->setToolTip(QString::fromStdString(ToolTip));
    UpdateTrayIcon();
  }

  void NotifyLeftOpen(const std::string& vidpid, const std::string& name, int seconds) {
    LastNotification =
        DrawerLabel(vidpid, name) + " has been open for " + std::to_string(seconds) + " s.";
    if (Tray)
      Tray->showMessage("Cash drawer left open", QString::fromStdString(LastNotification),
                        QSystemTrayIcon::Warning);
  }

  // The application icon, dimmed while no drawer is connected.
  void UpdateTrayIcon() {
    if (!Tray) return;
    const QIcon icon = QApplication::windowIcon();
    Tray->setIcon(Dimmed ? DimmedIcon(icon) : icon);
  }

  void OpenApiDocs() {
    const std::string url = "http://localhost:" + std::to_string(Settings.Port);
    common::Status failure = OpenUrl ? OpenUrl(url) : OpenWithDesktop(url);
    if (!failure.Ok()) common::LogStd("Error opening browser: " + failure.Err().Message());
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
  impl_->UpdateTrayIcon();
  return true;
}

void Shell::CreateMainWindow() {
  if (impl_->MainWindow) return;
  impl_->MainWindow = std::make_unique<ConnectionWindow>(
      "Kestrovane CashDrawer " + impl_->Settings.Version, impl_->Settings.ConnectionString,
      impl_->Settings.TlsConnectionString);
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
  if (impl_->Tray) return true;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // A desktop session may start its panel after the programs it autostarts: keep looking
    // for a tray host, except on the platforms that never have one. (Once installed, the icon
    // follows a restarted panel by itself.)
    const QString platform = QGuiApplication::platformName();
    if (!impl_->TrayWatch && platform != "offscreen" && platform != "minimal") {
      impl_->TrayWatch = std::make_unique<QTimer>();
      QObject::connect(impl_->TrayWatch.get(), &QTimer::timeout, [this] { InstallTray(); });
      impl_->TrayWatch->start(kTrayWatchInterval);
      common::LogStd(
          "No system tray yet: the tray icon will appear once the desktop's panel starts");
    }
    return false;
  }
  if (impl_->TrayWatch) impl_->TrayWatch->stop();
  QMenu& menu = Menu();
  impl_->Tray = std::make_unique<QSystemTrayIcon>();
  impl_->UpdateTrayIcon();
  impl_->Tray->setToolTip(QString::fromStdString(impl_->ToolTip));
  impl_->Tray->setContextMenu(&menu);
  impl_->Tray->show();
  return true;
}

void Shell::HideMainWindow() {
  CreateMainWindow();
  impl_->MainWindow->hide();
}

void Shell::ShowDrawers(std::vector<TrayDrawer> drawers) {
  impl_->TrayStatus->ShowDrawers(std::move(drawers));
}

void Shell::NotifyDrawerLeftOpen(const std::string& vidpid, const std::string& name, int seconds) {
  impl_->TrayStatus->NotifyDrawerLeftOpen(vidpid, name, seconds);
}

std::shared_ptr<TrayStatusSink> Shell::SharedTrayStatus() const { return impl_->TrayStatus; }

std::string Shell::ToolTip() const { return impl_->ToolTip; }
bool Shell::IconDimmed() const { return impl_->Dimmed; }
std::string Shell::LastNotification() const { return impl_->LastNotification; }

QWidget* Shell::MainWindow() const { return impl_->MainWindow.get(); }
QWidget* Shell::LogWindow() const { return impl_->LogWindow.get(); }

}  // namespace kcd::cmd_main
