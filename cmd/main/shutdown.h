// The shutdown sequence shared by "Quit" and the signal watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace kcd::cmd_main {

// Fires the stop token and asks the GUI loop to quit; the components then wind down and send
// their closing texts, which the log pump still writes (the queues are closed later, by the
// way out in main). From the first Run on the way out is bounded: when the process still runs
// exitBound later (a GUI thread or a drawer that does not let go), the watchdog ends it at once
// with status 0. Only the first Run does this; later and concurrent Runs return at once.
// Run may be called from any thread; the object must outlive every caller. The shell's
// QuitGuiLoop is the quitLoop of the service.
class Shutdown {
 public:
  static constexpr std::chrono::milliseconds kExitBound{7000};

  Shutdown(std::stop_source stop, std::function<void()> quitLoop,
           std::chrono::milliseconds exitBound = kExitBound);
  // Stops the watchdog.
  ~Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  void Run();
  // True once Run has been called.
  bool Started() const { return started_.load(); }
  // When the way out must be over; only meaningful once Started.
  std::chrono::steady_clock::time_point Deadline() const { return deadline_.load(); }

 private:
  std::stop_source stop_;
  std::function<void()> quitLoop_;
  const std::chrono::milliseconds exitBound_;
  std::atomic<bool> started_{false};
  std::atomic<std::chrono::steady_clock::time_point> deadline_{};
  std::jthread watchdog_;  // last: stopped and joined first
};

}  // namespace kcd::cmd_main
