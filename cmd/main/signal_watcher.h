// SIGINT, SIGTERM and SIGHUP become the shutdown sequence.
#pragma once

#include <signal.h>

#include <functional>
#include <stop_token>

namespace kcd::cmd_main {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and returns the set; SIGPIPE is
// ignored for good. Call it first thing
// in main, before any thread exists (Qt starts its own): threads inherit the mask, so no
// thread takes the default action and a signal sent during start-up stays pending until
// the watcher takes it.
sigset_t BlockShutdownSignals();

// The watcher's thread body: waits for one signal of `watched` (which must be blocked in
// every thread), prints "Received shutdown signal, cleaning up..." with the standard logger
// and calls onSignal, then returns. Returns without doing anything once stop fires, so it
// can be joined; signals arriving later stay pending and have no effect. It sleeps until one
// or the other: no periodic wake-up. Throws when the descriptors cannot be made.
void WatchSignals(std::stop_token stop, const sigset_t& watched,
                  const std::function<void()>& onSignal);

}  // namespace kcd::cmd_main
