// The places each client may hold: bounds per client and per kind, places given back once,
// and clients forgotten once they hold nothing.
#include "web/routes/client_places.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kcd::web::routes {
namespace {

using Kind = ClientPlaces::Kind;
using Held = std::vector<std::unique_ptr<ClientPlaces::Place>>;

TEST(ClientPlacesTest, EachClientHoldsUpToItsBoundOfEachKindAndIsForgottenOnceItHoldsNone) {
  auto places = std::make_shared<ClientPlaces>(2, 3);
  const std::string v4 = "192.0.2.1";
  const std::string v6 = "2001:db8:1:2::/64";
  Held streams, requests;
  for (int i = 0; i < 2; ++i) streams.push_back(places->Take(v4, Kind::Stream));
  for (int i = 0; i < 3; ++i) requests.push_back(places->Take(v4, Kind::Request));
  for (const auto& place : streams) ASSERT_TRUE(place);
  for (const auto& place : requests) ASSERT_TRUE(place);
  EXPECT_FALSE(places->Take(v4, Kind::Stream));
  EXPECT_FALSE(places->Take(v4, Kind::Request));
  EXPECT_EQ(places->Held(v4, Kind::Stream), 2u);
  EXPECT_EQ(places->Held(v4, Kind::Request), 3u);
  // Another client has places of its own; refusals leave nothing behind.
  EXPECT_TRUE(places->Take(v6, Kind::Request));
  EXPECT_EQ(places->Clients(), 1u);

  // Given back once, whether released, dropped, or both.
  streams[0]->Release();
  streams[0]->Release();
  streams[0].reset();
  EXPECT_EQ(places->Held(v4, Kind::Stream), 1u);
  requests.pop_back();
  EXPECT_EQ(places->Held(v4, Kind::Request), 2u);
  EXPECT_TRUE(places->Take(v4, Kind::Stream));

  streams.clear();
  requests.clear();
  EXPECT_EQ(places->Clients(), 0u);

  // A place may outlive whoever made the counts.
  auto last = places->Take(v4, Kind::Request);
  places.reset();
  last.reset();
}

}  // namespace
}  // namespace kcd::web::routes
