// Lines per second through the activity log: a writer thread fills the log queue, the pump
// stamps each line, adds it to the view text and appends to a real file in a temporary folder.
// Measured twice: with no view, and with the "Logs" window's own view sink while the GUI loop
// runs (offscreen unless QT_QPA_PLATFORM says otherwise).
//
//   build/bench/main/main_pump_bench [lines]
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "log_pump.h"
#include "shell.h"

namespace cm = kcd::cmd_main;
namespace fs = std::filesystem;

namespace {

// Counts the texts on their way to the real view.
class CountingSink : public cm::LogViewSink {
 public:
  explicit CountingSink(cm::LogViewSink* next) : next_(next) {}
  void ShowText(std::string text) override {
    if (next_ != nullptr) next_->ShowText(std::move(text));
    shown_.fetch_add(1, std::memory_order_release);
  }
  // The pump's own way to the view: the view reads the text when it updates.
  void ShowLatest(const std::shared_ptr<const cm::LogViewSource>& source) override {
    if (next_ != nullptr) next_->ShowLatest(source);
    shown_.fetch_add(1, std::memory_order_release);
  }
  long Shown() const { return shown_.load(std::memory_order_acquire); }

 private:
  cm::LogViewSink* next_;
  std::atomic<long> shown_{0};
};

// Runs one measurement; the GUI loop runs on this thread until the pump has written `lines`.
double Run(QApplication& app, cm::LogViewSink* view, long lines, const fs::path& file) {
  fs::remove(file);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  auto notifier = std::make_shared<kcd::common::Notifier>();
  auto logQueue = std::make_shared<kcd::common::LogQueue>(kcd::common::kLogQueueCapacity, notifier);
  auto errorQueue =
      std::make_shared<kcd::common::ErrorQueue>(kcd::common::kErrorQueueCapacity, notifier);
  CountingSink sink(view);
  cm::LogPump pump(logQueue, errorQueue, notifier, &sink, fd);

  auto start = std::chrono::steady_clock::now();
  std::jthread pumpThread([&](std::stop_token stop) { pump.Run(stop); });
  std::jthread writer([&] {
    for (long i = 0; i < lines; ++i)
      logQueue->Send("[PUT] /till/open 192.168.1.20:" + std::to_string(50000 + i % 10000));
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (sink.Shown() >= lines) app.exit(0);
  });
  poll.start(1);
  app.exec();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pumpThread.request_stop();
  pumpThread.join();
  writer.join();
  ::close(fd);
  std::printf("  %ld lines in %.3f s: %.0f lines/s, file %ld bytes\n", lines, seconds,
              lines / seconds, static_cast<long>(fs::file_size(file)));
  return seconds;
}

}  // namespace

int main(int argc, char* argv[]) {
  long lines = argc > 1 ? std::atol(argv[1]) : 50000;
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
  fs::path dir = fs::temp_directory_path() / ("kcd-pump-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  QApplication app(argc, argv);
  cm::Shell shell(app,
                  cm::ShellSettings{.Version = "v1.2.0\n",
                                    .ConnectionString = "kestrovane_cashdrawer://k@localhost:1",
                                    .TlsConnectionString = "",
                                    .Port = 1,
                                    .Shutdown = [] {}});
  cm::LogViewSink& view = shell.CreateLogWindow("");

  std::printf("log pump, no view:\n");
  Run(app, nullptr, lines, dir / "cashdrawer.log");
  std::printf(
      "log pump, \"Logs\" view attached (told of every line, it reads the 1000-line text per "
      "update):\n");
  Run(app, &view, lines, dir / "cashdrawer.log");
  fs::remove_all(dir);
  return 0;
}
