// The registry of connected cash drawers, keyed by vidpid. The USB monitor is its only writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cashdrawer/cashdrawer_model/cashdrawer.h"
#include "common/queue.h"

namespace kcd::cashdrawer::repo {

class CashDrawers {
 public:
  // errorChan may be null: failures while closing a device are then dropped.
  CashDrawers(common::LogChan logChan, common::ErrorChan errorChan);

  // Stores the record unless its vidpid is registered; logs "cashdrawer added" under the lock.
  void Add(std::shared_ptr<model::CashDrawer> drawer);
  // Takes the record out, then closes its device and logs "cashdrawer removed" without the lock.
  void Remove(const std::string& vidpid);
  int64_t Size() const;
  bool HasDevice(const std::string& vidpid) const;
  // Copies of every record, sharing their devices with the stored ones; order not fixed.
  std::vector<model::CashDrawer> GetAllCashDrawers() const;

 private:
  mutable std::mutex Mu;
  std::map<std::string, std::shared_ptr<model::CashDrawer>> List;  // guarded by Mu
  common::LogChan Log;
  common::ErrorChan Error;
};

std::shared_ptr<CashDrawers> NewCashDrawersRepo(common::LogChan logChan, common::ErrorChan errorChan);

}  // namespace kcd::cashdrawer::repo
