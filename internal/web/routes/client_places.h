// Places per client: how many event streams and waiting drawer requests each client holds, each
// kind under a bound of its own, so that one host on the shop's network cannot take every place
// of the service. A client is the router's Request::Client key: an IPv4 address, or the /64 of
// an IPv6 address. Calls nothing outside common.
// Threads: Take, Held and Clients run on any thread; a place may be given back on any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "common/mutex.h"

namespace kcd::web::routes {

class ClientPlaces : public std::enable_shared_from_this<ClientPlaces> {
 public:
  static constexpr std::size_t kMaxStreams = 8;
  static constexpr std::size_t kMaxRequests = 16;

  enum class Kind { Stream, Request };

  // One place held by one client: given back on Release or when it goes, whichever comes
  // first. Release and the destructor must not run at once on two threads.
  class Place {
   public:
    ~Place() { Release(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    void Release();

   private:
    friend class ClientPlaces;
    Place(std::shared_ptr<ClientPlaces> places, std::string client, Kind kind)
        : places_(std::move(places)), client_(std::move(client)), kind_(kind) {}
    std::shared_ptr<ClientPlaces> places_;  // null once given back
    std::string client_;
    Kind kind_;
  };

  // Make it with std::make_shared: each place keeps the counts alive.
  explicit ClientPlaces(std::size_t maxStreams = kMaxStreams,
                        std::size_t maxRequests = kMaxRequests)
      : maxStreams_(maxStreams), maxRequests_(maxRequests) {}
  ClientPlaces(const ClientPlaces&) = delete;
  ClientPlaces& operator=(const ClientPlaces&) = delete;

  // A place of that kind for client; null when it holds its bound of them already.
  [[nodiscard]] std::unique_ptr<Place> Take(const std::string& client, Kind kind) EXCLUDES(mu_);
  // Places of that kind client holds now.
  std::size_t Held(const std::string& client, Kind kind) const EXCLUDES(mu_);
  // Clients that hold any place: a client that holds none is not kept.
  std::size_t Clients() const EXCLUDES(mu_);

 private:
  struct Count {
    std::size_t Streams = 0;
    std::size_t Requests = 0;
    std::size_t& Of(Kind kind) { return kind == Kind::Stream ? Streams : Requests; }
  };
  void GiveBack(const std::string& client, Kind kind) EXCLUDES(mu_);

  const std::size_t maxStreams_;
  const std::size_t maxRequests_;
  mutable common::Mutex mu_;
  std::map<std::string, Count> held_ GUARDED_BY(mu_);
};

}  // namespace kcd::web::routes
