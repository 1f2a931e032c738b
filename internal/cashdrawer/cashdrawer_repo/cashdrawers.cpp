#include "cashdrawer/cashdrawer_repo/cashdrawers.h"

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "config/config.h"

namespace kcd::cashdrawer::repo {

CashDrawers::CashDrawers(std::shared_ptr<common::LogQueue> logQueue,
                         std::shared_ptr<common::ErrorQueue> errorQueue)
    : logQueue_(std::move(logQueue)), errorQueue_(std::move(errorQueue)) {}

void CashDrawers::Add(std::shared_ptr<model::CashDrawer> drawer) {
  if (!drawer) return;
  if (HasDevice(drawer->Id)) return;
  // Sent without the lock, so a full log queue holds up only the writer: readers go on and
  // see the drawer once its arrival is on its way to the log. There is one writer, so nothing
  // registers this vidpid between the check above and the store below.
  if (logQueue_) logQueue_->Send("cashdrawer added: " + drawer->Id + " - " + drawer->Name + "\n");
  Changes changes;
  {
    common::MutexLock lock(mu_);
    if (!drawers_.try_emplace(drawer->Id, drawer).second) return;
    changes = changes_;
  }
  if (changes.Added) changes.Added(*drawer);
}

void CashDrawers::Remove(const std::string& id) {
  std::shared_ptr<model::CashDrawer> removed;
  {
    common::MutexLock lock(mu_);
    auto it = drawers_.find(id);
    if (it == drawers_.end()) return;
    removed = std::move(it->second);
    drawers_.erase(it);
  }
  // Closing may be slow (it waits on the device's own lock); only the monitor waits for it.
  if (removed->Device) {
    try {
      (void)removed->Device->Close();  // a refused close leaves nothing for us to do
    } catch (...) {
      std::string what = common::CurrentExceptionText();
      if (errorQueue_) errorQueue_->Send(common::Error("error closing device " + id + ": " + what));
    }
  }
  if (logQueue_)
    logQueue_->Send("cashdrawer removed: " + removed->Id + " - " + removed->Name + "\n");
  if (auto changes = Listener(); changes.Removed) changes.Removed(id);
}

void CashDrawers::SetChangeListener(Changes changes) {
  common::MutexLock lock(mu_);
  changes_ = std::move(changes);
  if (changes_.Added)
    for (const auto& [id, drawer] : drawers_) changes_.Added(*drawer);
}

CashDrawers::Changes CashDrawers::Listener() const {
  common::MutexLock lock(mu_);
  return changes_;
}

int64_t CashDrawers::Size() const {
  common::MutexLock lock(mu_);
  return static_cast<int64_t>(drawers_.size());
}

bool CashDrawers::HasDevice(const std::string& id) const {
  common::MutexLock lock(mu_);
  return drawers_.contains(id);
}

common::Result<model::CashDrawer> CashDrawers::Find(const std::string& id) const {
  {
    common::MutexLock lock(mu_);
    if (auto it = drawers_.find(id); it != drawers_.end()) return *it->second;
  }
  return common::Fail("cash drawer " + id + " not found", common::ErrorCode::NotFound);
}

std::vector<model::CashDrawer> CashDrawers::GetAllCashDrawers() const {
  common::MutexLock lock(mu_);
  std::vector<model::CashDrawer> copies;
  copies.reserve(drawers_.size());
  for (const auto& [id, drawer] : drawers_) copies.push_back(*drawer);
  // USB drawers by vidpid (the map's order), then the drawers at an address in config.yaml's
  // order of their ids.
  auto printers = std::stable_partition(copies.begin(), copies.end(),
                                        [](const model::CashDrawer& d) { return !d.Link; });
  std::sort(printers, copies.end(), [](const model::CashDrawer& a, const model::CashDrawer& b) {
    return config::NaturalLess{}(a.Id, b.Id);
  });
  return copies;
}

std::shared_ptr<CashDrawers> NewCashDrawersRepo(std::shared_ptr<common::LogQueue> logQueue,
                                                std::shared_ptr<common::ErrorQueue> errorQueue) {
  return std::make_shared<CashDrawers>(std::move(logQueue), std::move(errorQueue));
}

}  // namespace kcd::cashdrawer::repo
