// Waiting on a std::stop_token: until it fires, or until a deadline. Any thread.
#pragma once

#include <chrono>
#include <stop_token>

namespace kcd::common {

// Blocks until the stop token fires.
void WaitForStop(std::stop_token stop);

// Blocks until the deadline or the stop token, whichever comes first. True when stopped.
// A deadline already past returns at once.
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

}  // namespace kcd::common
