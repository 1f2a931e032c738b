#include "cashdrawer/cashdrawer_repo/cashdrawers.h"

#include <exception>
#include <utility>

namespace kcd::cashdrawer::repo {

namespace {

// The default text form of whatever Close threw.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const common::Error& e) {
    return e.Message();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

CashDrawers::CashDrawers(common::LogChan logChan, common::ErrorChan errorChan)
    : Log(std::move(logChan)), Error(std::move(errorChan)) {}

void CashDrawers::Add(std::shared_ptr<model::CashDrawer> drawer) {
  if (!drawer) return;
  std::lock_guard lock(Mu);
  auto [it, inserted] = List.try_emplace(drawer->Vidpid, drawer);
  if (!inserted) return;
  // Sent under the lock on purpose: while the log queue is full, readers of the registry wait
  // with the monitor, so no one sees a drawer whose arrival is not yet on its way to the log.
  if (Log) Log->Send("cashdrawer added: " + drawer->Vidpid + " - " + drawer->Name + "\n");
}

void CashDrawers::Remove(const std::string& vidpid) {
  std::shared_ptr<model::CashDrawer> removed;
  {
    std::lock_guard lock(Mu);
    auto it = List.find(vidpid);
    if (it == List.end()) return;
    removed = std::move(it->second);
    List.erase(it);
  }
  // Closing may be slow (it waits on the device's own lock); only the monitor waits for it.
  if (removed->Device) {
    try {
      (void)removed->Device->Close();  // a refused close leaves nothing for us to do
    } catch (...) {
      std::string what = describeCurrentException();
      if (Error) Error->Send(common::Error("error closing device " + vidpid + ": " + what));
    }
  }
  if (Log) Log->Send("cashdrawer removed: " + removed->Vidpid + " - " + removed->Name + "\n");
}

int64_t CashDrawers::Size() const {
  std::lock_guard lock(Mu);
  return static_cast<int64_t>(List.size());
}

bool CashDrawers::HasDevice(const std::string& vidpid) const {
  std::lock_guard lock(Mu);
  return List.contains(vidpid);
}

std::vector<model::CashDrawer> CashDrawers::GetAllCashDrawers() const {
  std::lock_guard lock(Mu);
  std::vector<model::CashDrawer> copies;
  copies.reserve(List.size());
  for (const auto& [vidpid, drawer] : List) copies.push_back(*drawer);
  return copies;
}

std::shared_ptr<CashDrawers> NewCashDrawersRepo(common::LogChan logChan, common::ErrorChan errorChan) {
  return std::make_shared<CashDrawers>(std::move(logChan), std::move(errorChan));
}

}  // namespace kcd::cashdrawer::repo
