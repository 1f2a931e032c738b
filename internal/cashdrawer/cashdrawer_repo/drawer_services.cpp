/*
 * Builds the queue and the watch over one registry and shuts them down in order: the watch goes
 * first, because its thread submits reads to the queue.
 */
#include "cashdrawer/cashdrawer_repo/drawer_services.h"

#include <algorithm>
#include <utility>

namespace kcd::cashdrawer::repo {

void DrawerServices::Stop() const {
  Watch->Stop();
  Queue->Stop();
}

void DrawerServices::Join() const {
  Watch->Stop();
  Queue->Join();
}

DrawerServices NewDrawerServices(std::shared_ptr<CashDrawers> registry,
                                 std::shared_ptr<common::ErrorQueue> errorQueue,
                                 DrawerWatch::Options options,
                                 std::shared_ptr<common::ServiceMetrics> metrics,
                                 std::size_t drawersAtAddress) {
  // With 3 drawers at addresses the pool gets 2 + 3 = 5 threads; with 40 the cap of 32 applies and
  // it gets 34.
  const int threads =
      DrawerQueue::kThreads + static_cast<int>(std::min(drawersAtAddress, kMaxAddressLines));
  auto queue = std::make_shared<DrawerQueue>(threads, DrawerQueue::Bounds{}, std::move(metrics));
  auto watch = NewDrawerWatch(registry, queue, std::move(errorQueue), options);
  return DrawerServices{std::move(registry), std::move(queue), std::move(watch)};
}

}  // namespace kcd::cashdrawer::repo
