// The registry of cash drawers, keyed by id (a USB drawer's vidpid, or the id config.yaml gives
// a drawer behind a printer at an address). Owns the drawer records; calls only
// the drawer model (to close a removed drawer's device) and the log queues.
// Threads: the USB monitor's thread is the only writer (Add, Remove); any thread may read.
// No log line is sent under the registry's lock: a full log queue holds up the writer only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cashdrawer/cashdrawer_model/cashdrawer.h"
#include "common/mutex.h"
#include "common/queue.h"

namespace kcd::cashdrawer::repo {

class CashDrawers {
 public:
  // errorQueue may be null: failures while closing a device are then dropped.
  CashDrawers(std::shared_ptr<common::LogQueue> logQueue,
              std::shared_ptr<common::ErrorQueue> errorQueue);

  // Stores the record unless its id is registered. Logs "cashdrawer added" first, without
  // the lock, so readers see the drawer only once its line is on its way to the log.
  void Add(std::shared_ptr<model::CashDrawer> drawer) EXCLUDES(mu_);
  // Takes the record out, then closes its device and logs "cashdrawer removed" without the lock.
  void Remove(const std::string& id) EXCLUDES(mu_);
  int64_t Size() const EXCLUDES(mu_);
  bool HasDevice(const std::string& id) const EXCLUDES(mu_);
  // A copy of the record with this id, or "cash drawer %s not found" (not found).
  [[nodiscard]] common::Result<model::CashDrawer> Find(const std::string& id) const EXCLUDES(mu_);
  // Copies of every record, sharing their devices with the stored ones: the USB drawers first,
  // then the drawers at an address in the order of their ids (runs of digits by value).
  std::vector<model::CashDrawer> GetAllCashDrawers() const EXCLUDES(mu_);

  // Who hears of drawers coming and going: Added with the record, Removed with its id,
  // in the order the changes happen, on the writer's thread once the registry has changed.
  struct Changes {
    std::function<void(const model::CashDrawer&)> Added;
    std::function<void(const std::string&)> Removed;
  };
  // Replaces the listener and tells it at once (under the registry's lock, so no change is
  // missed or told twice) of every drawer registered now.
  void SetChangeListener(Changes changes) EXCLUDES(mu_);

 private:
  // The listener, copied out under the lock.
  Changes Listener() const EXCLUDES(mu_);

  mutable common::Mutex mu_;
  std::map<std::string, std::shared_ptr<model::CashDrawer>> drawers_ GUARDED_BY(mu_);
  Changes changes_ GUARDED_BY(mu_);
  const std::shared_ptr<common::LogQueue> logQueue_;
  const std::shared_ptr<common::ErrorQueue> errorQueue_;
};

std::shared_ptr<CashDrawers> NewCashDrawersRepo(std::shared_ptr<common::LogQueue> logQueue,
                                                std::shared_ptr<common::ErrorQueue> errorQueue);

}  // namespace kcd::cashdrawer::repo
