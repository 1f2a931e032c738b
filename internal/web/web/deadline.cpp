#include "web/web/deadline.h"

namespace kcd::web {

void Deadline::Arm(Clock::duration bound, std::shared_ptr<void> owner) {
  expiry_ = Clock::now() + bound;
  if (!waiting_ || expiry_ < timer_.expiry()) Wait(std::move(owner));
}

void Deadline::Stop() {
  Disarm();
  ++generation_;
  waiting_ = false;
  timer_.cancel();
}

// Waits for the expiry; a wait already pending is cancelled and its handler ignored.
void Deadline::Wait(std::shared_ptr<void> owner) {
  waiting_ = true;
  timer_.expires_at(expiry_);
  timer_.async_wait([this, owner = std::move(owner),
                     generation = ++generation_](boost::system::error_code ec) mutable {
    if (generation != generation_) return;
    waiting_ = false;
    if (ec) return;
    if (Clock::now() >= expiry_) return onExpiry_();
    if (expiry_ != Clock::time_point::max()) Wait(std::move(owner));
  });
}

}  // namespace kcd::web
