// One deadline on an event loop: armed with a bound, it calls its expiry handler once the
// bound has passed, unless it is armed again or disarmed first. Private to this folder.
// Threads: every call, and the expiry handler, on the loop of the executor it was given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "web/web/event_loop.h"

namespace kcd::web {

// Moving the deadline later costs nothing: the timer keeps its earlier expiry and, when it
// fires early, waits again for the rest. A wait in progress holds its owner (the object the
// deadline is a member of), so the expiry handler never runs on an owner that is gone.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(LoopExecutor executor, std::function<void()> onExpiry)
      : timer_(std::move(executor)), onExpiry_(std::move(onExpiry)) {}

  // Expires bound from now, replacing the deadline before; owner is held while waiting.
  void Arm(Clock::duration bound, std::shared_ptr<void> owner);
  // No deadline until the next Arm; a wait in progress lets its owner go when it ends.
  void Disarm() { expiry_ = Clock::time_point::max(); }
  // Disarms and ends the wait in progress now (its owner is let go at once).
  void Stop();

 private:
  void Wait(std::shared_ptr<void> owner);

  Timer timer_;
  const std::function<void()> onExpiry_;
  Clock::time_point expiry_ = Clock::time_point::max();
  uint64_t generation_ = 0;  // of the wait that counts; an older one's handler does nothing
  bool waiting_ = false;
};

}  // namespace kcd::web
