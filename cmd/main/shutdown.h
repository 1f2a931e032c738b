// The shutdown sequence shared by "Quit" and the signal watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>

#include "common/queue.h"

namespace kcd::cmd_main {

// Fires the stop token, pauses so the components can send their closing texts, closes the
// log queue and then the error queue (which releases any sender blocked on a full queue),
// and asks the GUI loop to quit. Only the first Run does this; later and concurrent Runs
// return at once, so the queues are closed once whoever asks twice.
// Run may be called from any thread; the object must outlive every caller. The shell's
// QuitGuiLoop is the quitLoop of the service.
class Shutdown {
 public:
  Shutdown(std::stop_source stop, common::LogChan logChan, common::ErrorChan errorChan,
           std::function<void()> quitLoop,
           std::chrono::milliseconds pause = std::chrono::milliseconds(100));

  void Run();
  // True once Run has been called.
  bool Started() const { return started_.load(); }

 private:
  std::stop_source stop_;
  common::LogChan logChan_;
  common::ErrorChan errorChan_;
  std::function<void()> quitLoop_;
  std::chrono::milliseconds pause_;
  std::atomic<bool> started_{false};
};

}  // namespace kcd::cmd_main
