/*
 * Runs each work function on a thread of its own and counts it in running_ until it ends, which
 * lets WaitAll give up at a deadline where join could not.
 */
#include "workers.h"

#include "common/stdlog.h"
#include "common/text.h"

namespace kcd::cmd_main {

Workers::~Workers() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Workers::Start(std::function<void(std::stop_token)> work, std::string name) {
  {
    // Counted here rather than on the new thread: WaitAll could otherwise see 0 before the work
    // had begun.
    common::MutexLock lock(mu_);
    ++running_;
  }
  threads_.emplace_back([this, work = std::move(work), name = std::move(name)] {
    try {
      work(stop_);
    } catch (...) {
      common::LogFatal("unexpected failure in " + name + ": " + common::CurrentExceptionText());
    }
    common::MutexLock lock(mu_);
    --running_;
    done_.SignalAll();
  });
}

bool Workers::WaitAll(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  common::MutexLock lock(mu_);
  // The shared stop token has usually fired by now; this wait ends only on its deadline.
  return done_.WaitUntil(std::stop_token{}, deadline, [&] {
    mu_.AssertHeld();
    return running_ == 0;
  });
}

}  // namespace kcd::cmd_main
