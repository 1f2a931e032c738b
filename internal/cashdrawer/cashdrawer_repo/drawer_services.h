// The drawer side of the service in one bundle: the registry of connected drawers, the line
// every drawer operation waits in, and the watch that follows the drawers' states. The
// service's backend makes it and hands it to whoever serves the drawers (the HTTP server, the
// tray); none of them builds its own.
// Threads: NewDrawerServices on the backend's thread; Stop and Join from any thread but the
// queue's and the watch's own.
#pragma once

#include <cstddef>
#include <memory>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "cashdrawer/cashdrawer_repo/drawer_queue.h"
#include "cashdrawer/cashdrawer_repo/drawer_watch.h"
#include "common/queue.h"
#include "common/service_metrics.h"

namespace kcd::cashdrawer::repo {

struct DrawerServices {
  std::shared_ptr<CashDrawers> Registry;
  std::shared_ptr<DrawerQueue> Queue;
  // Reads through Queue, so it is stopped before Queue is joined.
  std::shared_ptr<DrawerWatch> Watch;

  // Answers at once what still waits (waits for a drawer to shut, requests not yet started);
  // operations in flight finish. Idempotent.
  void Stop() const;
  // Stop, then waits for the operations in flight and their completions. Idempotent.
  void Join() const;
};

// The queue (DrawerQueue's default bound, and its default pool with one thread more for each
// drawer at an address, up to kMaxAddressLines: a printer that does not answer holds a thread
// for its whole bound, and must not hold up the other drawers) and the watch over registry;
// the watch's left-open alarm goes to errorQueue. metrics may be null: nothing is counted.
DrawerServices NewDrawerServices(std::shared_ptr<CashDrawers> registry,
                                 std::shared_ptr<common::ErrorQueue> errorQueue,
                                 DrawerWatch::Options options,
                                 std::shared_ptr<common::ServiceMetrics> metrics,
                                 std::size_t drawersAtAddress = 0);
inline constexpr std::size_t kMaxAddressLines = 32;

}  // namespace kcd::cashdrawer::repo
