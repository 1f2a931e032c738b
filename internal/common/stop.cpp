/*
 * Blocks the calling thread on a local condition variable that nothing notifies, so only the stop
 * token, or in SleepUntil the deadline, ends the wait.
 */
#include "common/stop.h"

#include <condition_variable>
#include <mutex>

namespace kcd::common {

void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return stop.stop_requested();
}

}  // namespace kcd::common
