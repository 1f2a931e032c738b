/*
 * Counts the places each client holds, in one map under one mutex. Take checks the bound and adds
 * one, the Place it returns gives that one back through GiveBack, and an entry leaves the map once
 * both its counts are zero.
 */
#include "web/routes/client_places.h"

#include <utility>

namespace kcd::web::routes {

void ClientPlaces::Place::Release() {
  // places_ is emptied before the call, so a second Release, or the destructor after one, does
  // nothing and the count drops once.
  if (auto places = std::exchange(places_, nullptr)) places->GiveBack(client_, kind_);
}

std::unique_ptr<ClientPlaces::Place> ClientPlaces::Take(const std::string& client, Kind kind) {
  {
    common::MutexLock lock(mu_);
    auto it = held_.find(client);
    const std::size_t held = it == held_.end() ? 0 : it->second.Of(kind);
    if (held >= (kind == Kind::Stream ? maxStreams_ : maxRequests_)) return nullptr;
    ++held_[client].Of(kind);
  }
  return std::unique_ptr<Place>(new Place(shared_from_this(), client, kind));
}

void ClientPlaces::GiveBack(const std::string& client, Kind kind) {
  common::MutexLock lock(mu_);
  auto it = held_.find(client);
  if (it == held_.end()) return;
  --it->second.Of(kind);
  if (it->second.Streams + it->second.Requests == 0) held_.erase(it);
}

std::size_t ClientPlaces::Held(const std::string& client, Kind kind) const {
  common::MutexLock lock(mu_);
  auto it = held_.find(client);
  if (it == held_.end()) return 0;
  Count count = it->second;
  return count.Of(kind);
}

std::size_t ClientPlaces::Clients() const {
  common::MutexLock lock(mu_);
  return held_.size();
}

}  // namespace kcd::web::routes
