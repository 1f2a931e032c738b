// Helpers for the shell tests that feed it from other threads.
#pragma once

#include <QApplication>
#include <QTest>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "shell.h"

namespace kcd::cmd_main::testing {

inline std::unique_ptr<Shell> MakeShell() {
  ShellSettings settings;
  settings.Version = "v1.2.0\n";
  settings.ConnectionString = "kestrovane_cashdrawer://key@127.0.0.1:8080";
  settings.Port = 8080;
  return std::make_unique<Shell>(*qApp, std::move(settings));
}

// Keeps send(0), send(1), ... going on another thread while the shell is destroyed: once a
// hundred calls were made and ready() holds, the shell goes (updates may still be queued),
// and a hundred more calls follow. False when either wait ran out.
inline bool KeepCallingWhileTheShellGoes(std::unique_ptr<Shell>& shell,
                                         const std::function<void(int)>& send,
                                         const std::function<bool()>& ready) {
  std::atomic<bool> stop = false;
  std::atomic<int> sent = 0;
  std::thread caller([&] {
    while (!stop) send(sent++);
  });
  bool ok = QTest::qWaitFor([&] { return sent > 100 && ready(); }, 5000);
  QCoreApplication::processEvents();
  shell.reset();
  const int before = sent;
  ok = ok && QTest::qWaitFor([&] { return sent > before + 100; }, 5000);
  stop = true;
  caller.join();
  QCoreApplication::processEvents();
  return ok;
}

}  // namespace kcd::cmd_main::testing
