// The till endpoints end to end: the real HTTP server on a loopback socket, the real registry,
// and drawers opened through the real libusb on emulated devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "cashdrawer/cashdrawer_repo/drawer_queue.h"
#include "usbemu.h"
#include "web/routes/client_places.h"
#include "web_test_support.h"

namespace kcd::web {
namespace {

using namespace kcd::web::testing;
using cashdrawer::model::kTransferBound;
using cashdrawer::model::NewCashDrawer;
using cashdrawer::repo::NewCashDrawersRepo;
using usbemu::EndpointSpec;
using usbemu::InMode;
using Kind = cashdrawer::repo::DrawerQueue::Kind;
using routes::ClientPlaces;

using Bytes = std::vector<uint8_t>;
const Bytes kOpenCommand = {0x5E, 0x48, 0x48};

std::string StatusError(const std::string& message) {
  return R"({"error": ")" + message + R"(", "message": "Error getting cash drawer status"})";
}
std::string OpenError(const std::string& message) {
  return R"({"error": ")" + message + R"(", "message": "Error opening cash drawer"})";
}
std::string StatusBody(const std::string& status) {
  return R"({"status": ")" + status + R"(", "message": "Cash drawer status"})";
}
const std::string kOpenedBody = R"({"status": "OK", "message": "Cash drawer opened"})";

std::string PutOpen(const std::string& keyHeader) {
  return "PUT /till/open HTTP/1.1\r\nHost: h\r\n" + keyHeader + "Content-Length: 0\r\n\r\n";
}

usbemu::DrawerSpec MakeDrawer(uint8_t status = 0x00) {
  usbemu::DrawerSpec s = usbemu::StandardDrawer();
  s.Status = status;
  return s;
}

class DrawerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed = &usbemu::Testbed::Shared();  // before the first libusb_init
    auto made = usbaccess::UsbContext::Create();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    ctx = *made;
    config.Security = config::Security{"secret"};
  }
  void TearDown() override {
    // The registry closes each device as it drops it; the context then has nothing open.
    for (const auto& copy : drawers->GetAllCashDrawers()) drawers->Remove(copy.Vidpid);
    if (ctx) {
      auto err = ctx->Close();
      EXPECT_TRUE(err.Ok()) << err.Err().Message();
    }
    bed->UnplugAll();
  }

  // Plugs an emulated drawer and registers it as the USB monitor does: found in a listing,
  // then opened again by its identifiers.
  usbemu::Drawer& Register(const usbemu::DrawerSpec& spec, const std::string& name = "Till",
                           usbaccess::Duration bound = kTransferBound) {
    usbemu::Drawer& e = bed->Plug(spec);
    auto record = NewCashDrawer(*ctx, Describe(e), name);
    if (!record || !record->Device) throw std::runtime_error("NewCashDrawer found no device");
    record->TransferBound = bound;
    drawers->Add(record);
    return e;
  }

  // The description of an emulated device, as a listing gives it.
  usbaccess::DeviceDescription Describe(const usbemu::Drawer& e) {
    auto found = ctx->OpenMatchingDevices(
        [&](const usbaccess::DeviceDescription& d) { return d.Address == e.DevNum(); });
    if (found.Devices.size() != 1) throw std::runtime_error("the emulated drawer is not listed");
    usbaccess::DeviceDescription desc = found.Devices[0]->Desc();
    for (auto& d : found.Devices) (void)d->Close();
    return desc;
  }

  // A drawer that never answers, with a transfer bound far beyond anything the test waits for.
  usbemu::Drawer& RegisterSilent() {
    usbemu::Drawer& e = Register(MakeDrawer(), "Till", std::chrono::seconds(60));
    e.SetInMode(InMode::Silent);
    return e;
  }
  // Sends a status request and waits until the drawer holds its transfer.
  ::testing::AssertionResult HoldStatusRequest(RawConnection& conn, usbemu::Drawer& e) {
    if (!conn.Send(GetRequest("/till/status")))
      return ::testing::AssertionFailure() << "request not sent";
    if (!bed->WaitUntil([&] { return e.PendingUrbs() > 0; }))
      return ::testing::AssertionFailure() << "the drawer got no transfer";
    return ::testing::AssertionSuccess();
  }

  // The silent drawer goes away: the read in flight and the shared read of the waiting ones
  // fail, and every connection gets its 404.
  void ExpectAllFailOnUnplug(usbemu::Drawer& e,
                             const std::vector<std::unique_ptr<RawConnection>>& waiting) {
    bed->Unplug(e);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      auto reply = waiting[i]->Read();
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->status, 404) << i;
    }
  }
  // Waits (bounded) until pred holds, looking again every few milliseconds: for what the
  // testbed does not see change.
  bool Until(const std::function<bool()>& pred) {
    return activity.WaitFor([&](const auto&, const auto&) { return pred(); });
  }
  // For a condition that asks the server: WaitFor holds the activity's lock while it checks,
  // and the server's request log line waits on that lock.
  static bool Poll(const std::function<bool()>& pred) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5)))
      if (pred()) return true;
    return false;
  }

  usbemu::Testbed* bed = nullptr;
  Activity activity;
  config::Config config;
  std::shared_ptr<cashdrawer::repo::CashDrawers> drawers =
      NewCashDrawersRepo(activity.log, activity.errors);
  std::shared_ptr<usbaccess::UsbContext> ctx;
};

// One request to the one registered drawer.
struct RequestCase {
  const char* name;
  usbemu::DrawerSpec spec;
  InMode inMode;
  std::optional<int> outFail;  // URB status of every OUT transfer
  std::string request;
  bool head;
  int status;
  std::string body;
  std::string
      error;  // on the error queue, "" for none; a text ending in "from " gets the client's address
  std::vector<Bytes> written;  // the OUT transfers the drawer received
  size_t reads;                // the IN transfers it received
};

class DrawerRequestTest : public DrawerApiTest,
                          public ::testing::WithParamInterface<RequestCase> {};

TEST_P(DrawerRequestTest, AnswersAndDrivesTheDrawer) {
  const RequestCase& c = GetParam();
  usbemu::Drawer& e = Register(c.spec);
  e.SetInMode(c.inMode);
  e.SetOutFail(c.outFail);
  RunningServer server(drawers, config, activity);

  RawConnection conn(server.Port());
  ASSERT_TRUE(conn.Send(c.request));
  auto reply = conn.Read(c.head);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->body, c.body);
  EXPECT_EQ(reply->Header("content-type"), "application/json");

  std::string method = c.request.substr(0, c.request.find(' '));
  std::string path = c.request.substr(method.size() + 1,
                                      c.request.find(' ', method.size() + 1) - method.size() - 1);
  EXPECT_TRUE(activity.WaitLine("[" + method + "] " + path + " " + conn.LocalAddress()));
  if (c.error.empty()) {
    EXPECT_TRUE(activity.Errors().empty()) << activity.Errors().front();
  } else {
    std::string error = c.error.ends_with("from ") ? c.error + conn.LocalAddress() : c.error;
    ASSERT_TRUE(activity.WaitFor([](const auto&, const auto& errors) { return !errors.empty(); }));
    EXPECT_EQ(activity.Errors(), std::vector<std::string>{error});
  }

  // With the server gone every transfer has ended and the counts hold still. A drawer kicked
  // open is then read by the watch until it reads shut: those reads come on top of the
  // request's own, as many as the watch began before the stop.
  auto watch = server.Drawers().Watch;
  server.Destroy();
  const uint64_t watchReads = watch->ReadsStarted();
  std::vector<Bytes> written;
  for (const auto& t : e.OutTransfers()) written.push_back(t.Bytes);
  EXPECT_EQ(written, c.written);
  EXPECT_GE(e.InTransfers(), c.reads);
  EXPECT_LE(e.InTransfers(), c.reads + watchReads);
  // Every way out gives interface 0 back.
  EXPECT_FALSE(e.InterfaceClaimed(0));
  EXPECT_EQ(e.Claims(), e.Releases());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrawerRequestTest,
    ::testing::Values(
        RequestCase{"StatusClosed",
                    MakeDrawer(0x00),
                    InMode::Answer,
                    {},
                    GetRequest("/till/status"),
                    false,
                    200,
                    StatusBody("closed"),
                    "",
                    {},
                    1},
        RequestCase{"StatusOpen",
                    MakeDrawer(0x80),
                    InMode::Answer,
                    {},
                    GetRequest("/till/status"),
                    false,
                    200,
                    StatusBody("open"),
                    "",
                    {},
                    1},
        RequestCase{"HeadReadsTheStatusToo",
                    MakeDrawer(0x80),
                    InMode::Answer,
                    {},
                    "HEAD /till/status HTTP/1.1\r\nHost: h\r\n\r\n",
                    true,
                    200,
                    "",
                    "",
                    {},
                    1},
        RequestCase{"OpenWithKeyInCapitals",
                    MakeDrawer(),
                    InMode::Answer,
                    {},
                    PutOpen("X-API-KEY: secret\r\n"),
                    false,
                    200,
                    kOpenedBody,
                    "",
                    {kOpenCommand},
                    0},
        RequestCase{"OpenWithoutKeyLeavesTheDrawerAlone",
                    MakeDrawer(),
                    InMode::Answer,
                    {},
                    PutOpen(""),
                    false,
                    401,
                    R"({"error": "Unauthorized", "message": "Missing API key"})",
                    "Unauthorized: missing API key from ",
                    {},
                    0},
        RequestCase{
            "UnknownStatusByte",
            MakeDrawer(0x01),
            InMode::Answer,
            {},
            GetRequest("/till/status"),
            false,
            404,
            StatusError("unknown status byte: 1 from cash drawer 06e5:0001"),
            "Error getting cash drawer status: unknown status byte: 1 from cash drawer 06e5:0001",
            {},
            1},
        RequestCase{
            "UnknownStatusByteNamesItsDrawer",
            [] {
              auto s = MakeDrawer(0x81);
              s.Vendor = 0x0dd4;
              s.Product = 0x0237;
              return s;
            }(),
            InMode::Answer,
            {},
            GetRequest("/till/status"),
            false,
            404,
            StatusError("unknown status byte: 129 from cash drawer 0dd4:0237"),
            "Error getting cash drawer status: unknown status byte: 129 from cash drawer 0dd4:0237",
            {},
            1},
        RequestCase{"NothingRead",
                    MakeDrawer(),
                    InMode::ZeroLength,
                    {},
                    GetRequest("/till/status"),
                    false,
                    404,
                    StatusError("[cashdrawer status] could not read status from 06e5:0001"),
                    "Error getting cash drawer status: [cashdrawer status] could not read status "
                    "from 06e5:0001",
                    {},
                    1},
        RequestCase{"NoInEndpoint",
                    usbemu::DrawerWithEndpoints({EndpointSpec{0x02, 0x03, 8, 10}}),
                    InMode::Answer,
                    {},
                    GetRequest("/till/status"),
                    false,
                    404,
                    StatusError("No IN endpoint found"),
                    "Error getting cash drawer status: No IN endpoint found",
                    {},
                    0},
        RequestCase{"NoOutEndpoint",
                    usbemu::DrawerWithEndpoints({EndpointSpec{0x81, 0x03, 8, 10}}),
                    InMode::Answer,
                    {},
                    PutOpen("x-api-key: secret\r\n"),
                    false,
                    404,
                    OpenError("no out endpoint found"),
                    "Error opening cash drawer: no out endpoint found",
                    {},
                    0},
        RequestCase{
            "StalledWrite",
            MakeDrawer(),
            InMode::Answer,
            -EPIPE,
            PutOpen("x-api-key: secret\r\n"),
            false,
            404,
            OpenError(
                "halt condition detected (endpoint stalled) or control request not supported"),
            "Error opening cash drawer: halt condition detected (endpoint stalled) or control "
            "request not "
            "supported",
            {},
            0}),
    [](const auto& info) { return std::string(info.param.name); });

// One request and the audit records it leaves: one per open attempt, with its answer, and one
// per key refusal; nothing for any other request.
struct AuditCase {
  const char* name;
  bool drawer;                     // one emulated drawer registered
  std::optional<int> outFail;      // URB status of its OUT transfers
  std::optional<std::string> key;  // the configured API key
  std::string request;
  int status;
  std::vector<std::string> audit;  // "{client}" stands for the client's address
};

class AuditTest : public DrawerApiTest, public ::testing::WithParamInterface<AuditCase> {};

TEST_P(AuditTest, OpenAttemptsAndKeyRefusalsLeaveOneRecordEach) {
  const AuditCase& c = GetParam();
  if (c.drawer) Register(MakeDrawer()).SetOutFail(c.outFail);
  config.Security = config::Security{c.key};
  RunningServer server(drawers, config, activity);

  RawConnection conn(server.Port());
  ASSERT_TRUE(conn.Send(c.request));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status) << reply->body;

  // The records go out before the answer: after it, a last record closes the list.
  const std::string last = "refused end 0 - -";
  activity.audit->KeyRefused("end", 0, "-", "-");
  std::vector<std::string> want;
  for (std::string record : c.audit) {
    if (auto at = record.find("{client}"); at != std::string::npos)
      record.replace(at, 8, conn.LocalAddress());
    want.push_back(record);
  }
  want.push_back(last);
  ASSERT_TRUE(activity.WaitAudits(want.size()));
  EXPECT_EQ(activity.Audits(), want);
}

const std::string kKey = "x-api-key: secret\r\n";
std::string PutPath(const std::string& path, const std::string& keyHeader) {
  return "PUT " + path + " HTTP/1.1\r\nHost: h\r\n" + keyHeader + "Content-Length: 0\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditTest,
    ::testing::Values(
        AuditCase{
            "Opened", true, {}, "secret", PutOpen(kKey), 200, {"open 06e5:0001 {client} 200 OK"}},
        AuditCase{"DrawerFailsToOpen",
                  true,
                  -EPIPE,
                  "secret",
                  PutOpen(kKey),
                  404,
                  {"open 06e5:0001 {client} 404 halt condition detected (endpoint stalled) or "
                   "control request not supported"}},
        AuditCase{"NoDrawer",
                  false,
                  {},
                  "secret",
                  PutOpen(kKey),
                  404,
                  {"open - {client} 404 No cash drawers found"}},
        AuditCase{"DrawerAskedForIsNotThere",
                  true,
                  {},
                  "secret",
                  PutPath("/till/06E5:0009/open", kKey),
                  404,
                  {"open 06e5:0009 {client} 404 cash drawer 06e5:0009 not found"}},
        AuditCase{"BlankInTheDrawerAskedFor",
                  true,
                  {},
                  "secret",
                  PutPath("/till/a%20b/open", kKey),
                  404,
                  {"open a\\x20b {client} 404 cash drawer a b not found"}},
        AuditCase{"MissingKey",
                  true,
                  {},
                  "secret",
                  PutOpen(""),
                  401,
                  {"refused {client} 401 PUT /till/open"}},
        AuditCase{"WrongKeyByVidpid",
                  true,
                  {},
                  "secret",
                  PutPath("/till/06e5:0001/open", "x-api-key: wrong\r\n"),
                  401,
                  {"refused {client} 401 PUT /till/06e5:0001/open"}},
        AuditCase{"NoKeyConfigured",
                  true,
                  {},
                  std::nullopt,
                  PutOpen(kKey),
                  500,
                  {"refused {client} 500 PUT /till/open"}},
        AuditCase{"StatusRead", true, {}, "secret", GetRequest("/till/status"), 200, {}},
        AuditCase{
            "StatusByVidpid", true, {}, "secret", GetRequest("/till/06e5:0001/status"), 200, {}},
        AuditCase{"List", true, {}, "secret", GetRequest("/till/"), 200, {}},
        AuditCase{"Page", true, {}, "secret", GetRequest("/"), 200, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Status reads fill a bound of their own: past it a read is refused at once, while an open,
// which has places of its own, is served.
TEST_F(DrawerApiTest, PastFortyEightWaitingStatusReadsAReadIs503AtOnceWhileAKeyedOpenIsServed) {
  usbemu::Drawer& e = RegisterSilent();
  RunningServer server(drawers, config, activity);
  const auto& queue = server.Drawers().Queue;
  RawConnection first(server.Port(), "127.0.0.4");
  ASSERT_TRUE(HoldStatusRequest(first, e));  // in flight: not waiting
  // Three clients each hold every place an address may: 48 reads wait.
  std::vector<std::unique_ptr<RawConnection>> queued;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    for (std::size_t i = 0; i < ClientPlaces::kMaxRequests; ++i) {
      queued.push_back(std::make_unique<RawConnection>(server.Port(), from));
      ASSERT_TRUE(queued.back()->Send(GetRequest("/till/06e5:0001/status")));
    }
  }
  ASSERT_TRUE(Until([&] { return queue->Waiting(Kind::Status) == queue->kMaxStatusWaiting; }));

  RawConnection late(server.Port(), "127.0.0.4");
  ASSERT_TRUE(late.Send(GetRequest("/till/06e5:0001/status")));
  auto refused = late.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("retry-after"), "1");
  EXPECT_EQ(refused->body, StatusError("too many requests waiting for the cash drawer"));

  auto otherSpec = MakeDrawer();
  otherSpec.Product = 0x0002;
  usbemu::Drawer& other = Register(otherSpec, "Other");
  RawConnection put(server.Port(), "127.0.0.4");
  ASSERT_TRUE(
      put.Send("PUT /till/06e5:0002/open HTTP/1.1\r\nHost: h\r\nx-api-key: secret\r\n"
               "Content-Length: 0\r\n\r\n"));
  auto opened = put.Read();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body, kOpenedBody);
  EXPECT_EQ(other.OutBytes(), kOpenCommand);

  ExpectAllFailOnUnplug(e, queued);
}

// One address holds at most 16 drawer requests, from its admission to its answer (in flight,
// queued or waiting for the close); a client that leaves gives its place back at once.
TEST_F(DrawerApiTest, TheSeventeenthRequestFromOneAddressIs503UntilOneOfItsClientsLeaves) {
  usbemu::Drawer& e = RegisterSilent();
  RunningServer server(drawers, config, activity);
  const auto& queue = server.Drawers().Queue;
  const std::size_t places = ClientPlaces::kMaxRequests;
  std::vector<std::unique_ptr<RawConnection>> held;
  held.push_back(std::make_unique<RawConnection>(server.Port()));
  ASSERT_TRUE(HoldStatusRequest(*held.back(), e));  // in flight: holds a place too
  for (std::size_t i = 1; i < places; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.Port()));
    ASSERT_TRUE(held.back()->Send(GetRequest("/till/status")));
  }
  ASSERT_TRUE(Until([&] { return queue->Waiting() == places - 1; }));

  const std::pair<std::string, std::string> refusals[] = {
      {GetRequest("/till/status?wait=closed"), StatusError("too many requests from this address")},
      {PutOpen("x-api-key: secret\r\n"), OpenError("too many requests from this address")},
  };
  for (const auto& [request, body] : refusals) {
    auto reply = Exchange(server.Port(), request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->Header("retry-after"), "1");
    EXPECT_EQ(reply->body, body);
  }
  EXPECT_EQ(e.OutBytes(), Bytes{});

  // Another address has places of its own.
  held.push_back(std::make_unique<RawConnection>(server.Port(), "127.0.0.2"));
  ASSERT_TRUE(held.back()->Send(GetRequest("/till/status")));
  ASSERT_TRUE(Until([&] { return queue->Waiting() == places; }));

  // A client whose request is queued hangs up: the request leaves the line and the next one
  // from its address is admitted.
  held[5].reset();
  ASSERT_TRUE(Until([&] { return queue->Waiting() == places - 1; }));
  held[5] = std::make_unique<RawConnection>(server.Port());
  ASSERT_TRUE(held[5]->Send(GetRequest("/till/status")));
  ASSERT_TRUE(Until([&] { return queue->Waiting() == places; }));

  ExpectAllFailOnUnplug(e, held);
}

TEST_F(DrawerApiTest, AClientThatLeavesAWaitForTheCloseFreesItsPlace) {
  usbemu::Drawer& e = Register(MakeDrawer(0x80));
  RunningServer server(drawers, config, activity);
  const auto& watch = server.Drawers().Watch;
  const std::size_t places = ClientPlaces::kMaxRequests;
  const std::string wait = GetRequest("/till/status?wait=closed&timeout=300");
  std::vector<std::unique_ptr<RawConnection>> waits;
  for (std::size_t i = 0; i < places; ++i) {
    waits.push_back(std::make_unique<RawConnection>(server.Port()));
    ASSERT_TRUE(waits.back()->Send(wait));
  }
  ASSERT_TRUE(Until([&] { return watch->Waits() == places; }));
  auto refused = Exchange(server.Port(), wait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, StatusError("too many requests from this address"));

  waits[3].reset();
  ASSERT_TRUE(Until([&] { return watch->Waits() == places - 1; }));
  waits[3] = std::make_unique<RawConnection>(server.Port());
  ASSERT_TRUE(waits[3]->Send(wait));
  ASSERT_TRUE(Until([&] { return watch->Waits() == places; }));

  e.SetStatus(0x00);  // pushed shut: every wait, the newcomer's included, is answered
  for (std::size_t i = 0; i < waits.size(); ++i) {
    auto reply = waits[i]->Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, StatusBody("closed")) << i;
  }
}

TEST_F(DrawerApiTest, UnplugDuringARequestAnswersWithTheErrorAndTheServerServesOn) {
  usbemu::Drawer& e = RegisterSilent();
  RunningServer server(drawers, config, activity);
  RawConnection conn(server.Port());
  ASSERT_TRUE(HoldStatusRequest(conn, e));
  bed->Unplug(e);
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, StatusError("device was disconnected"));
  ASSERT_TRUE(activity.WaitError("Error getting cash drawer status: "));
  EXPECT_EQ(activity.Errors(),
            std::vector<std::string>{"Error getting cash drawer status: device was disconnected"});

  // The same connection goes on: the drawer, still registered until the monitor's next tick,
  // now fails at once.
  ASSERT_TRUE(conn.Send(GetRequest("/till/status")));
  auto again = conn.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, StatusError("libusb: no device [code -4]"));
  ASSERT_TRUE(activity.WaitFor([](const auto&, const auto& errors) { return errors.size() == 2; }));
  EXPECT_EQ(activity.Errors().back(),
            "Error getting cash drawer status: libusb: no device [code -4]");

  // Once the stale record is gone and a drawer is plugged in again, it is served as before.
  drawers->Remove("06e5:0001");
  usbemu::Drawer& fresh = Register(MakeDrawer(0x80));
  auto status = Exchange(server.Port(), GetRequest("/till/status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, StatusBody("open"));
  auto opened = Exchange(server.Port(), PutOpen("x-api-key: secret\r\n"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body, kOpenedBody);
  EXPECT_EQ(fresh.OutBytes(), kOpenCommand);
}

TEST_F(DrawerApiTest, WithTwoDrawersTheListHoldsBothAndOneOfThemIsOpened) {
  usbemu::Drawer& first = Register(MakeDrawer(), "First");
  auto second = MakeDrawer();
  second.Product = 0x0002;
  usbemu::Drawer& other = Register(second, "Second");
  RunningServer server(drawers, config, activity);

  auto list = Exchange(server.Port(), GetRequest("/till/"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  for (const char* vidpid : {R"("Vidpid": "06e5:0001")", R"("Vidpid": "06e5:0002")"})
    EXPECT_NE(list->body.find(vidpid), std::string::npos) << list->body;

  auto opened = Exchange(server.Port(), PutOpen("x-api-key: secret\r\n"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body, kOpenedBody);
  std::vector<Bytes> got = {first.OutBytes(), other.OutBytes()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Bytes>{{}, kOpenCommand}));
}

TEST_F(DrawerApiTest, ARequestByVidpidReachesOnlyThatDrawer) {
  usbemu::Drawer& first = Register(MakeDrawer(), "First");
  auto secondSpec = MakeDrawer(0x80);
  secondSpec.Product = 0x0002;
  usbemu::Drawer& second = Register(secondSpec, "Second");
  RunningServer server(drawers, config, activity);
  auto put = [](const std::string& path) {
    return "PUT " + path + " HTTP/1.1\r\nHost: h\r\nx-api-key: secret\r\nContent-Length: 0\r\n\r\n";
  };

  auto opened = Exchange(server.Port(), put("/till/06E5:0002/open"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body, kOpenedBody);
  EXPECT_EQ(second.OutBytes(), kOpenCommand);
  EXPECT_EQ(first.OutBytes(), Bytes{});

  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {GetRequest("/till/06e5:0001/status"), 200,
       R"({"status": "closed", "message": "Cash drawer status"})"},
      {GetRequest("/till/06e5:0002/status"), 200,
       R"({"status": "open", "message": "Cash drawer status"})"},
      {GetRequest("/till/06e5:0009/status"), 404,
       R"({"error": "cash drawer 06e5:0009 not found", "message": "Error getting cash drawer status"})"},
      {put("/till/06e5:0009/open"), 404,
       R"({"error": "cash drawer 06e5:0009 not found", "message": "Error opening cash drawer"})"},
      {"PUT /till/06e5:0001/open HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto got = Exchange(server.Port(), c.request);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(got->body, c.body);
    }
  }
  EXPECT_EQ(first.OutBytes(), Bytes{});  // neither the 404 nor the 401 reached a drawer
  EXPECT_EQ(second.OutBytes(), kOpenCommand);
}

// A status request that waits for the drawer to be shut: started on a thread of its own.
std::future<std::optional<Reply>> StartWait(int port, const std::string& path) {
  return std::async(std::launch::async, [port, path] {
    RawConnection conn(port);
    if (!conn.Send(GetRequest(path))) return std::optional<Reply>();
    return conn.Read(false, 60s);
  });
}

TEST_F(DrawerApiTest, AWaitForClosedIsAnsweredWhenTheDrawerIsPushedShut) {
  usbemu::Drawer& e = Register(MakeDrawer(0x80));
  RunningServer server(drawers, config, activity);

  auto waiting = StartWait(server.Port(), "/till/06e5:0001/status?wait=closed&timeout=60");
  // The first read said open and the watch has read again since: the request waits.
  ASSERT_TRUE(bed->WaitUntil([&] { return e.InTransfers() >= 3; }));
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  e.SetStatus(0x00);
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, StatusBody("closed"));  // the close, not the 60 s, ended it

  // A drawer that reads closed already is answered at once, on both status routes.
  for (const char* path : {"/till/status?wait=closed", "/till/06e5:0001/status?wait=closed"}) {
    auto now = Exchange(server.Port(), GetRequest(path));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->body, StatusBody("closed")) << path;
  }
}

TEST_F(DrawerApiTest, AWaitForClosedEndsAfterItsTimeoutWithOpenOrWhenTheDrawerIsUnplugged) {
  usbemu::Drawer& e = Register(MakeDrawer(0x80));
  RunningServer server(drawers, config, activity);

  auto started = std::chrono::steady_clock::now();
  auto timedOut = Exchange(server.Port(), GetRequest("/till/status?wait=closed&timeout=1"));
  ASSERT_TRUE(timedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(timedOut->status, 200);
  EXPECT_EQ(timedOut->body, StatusBody("open"));

  auto waiting = StartWait(server.Port(), "/till/06e5:0001/status?wait=closed&timeout=60");
  const size_t readsBefore = e.InTransfers();
  ASSERT_TRUE(bed->WaitUntil([&] { return e.InTransfers() >= readsBefore + 2; }));
  bed->Unplug(e);
  drawers->Remove("06e5:0001");  // as the USB monitor does
  auto gone = waiting.get();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, StatusError("cash drawer 06e5:0001 not found"));
}

TEST_F(DrawerApiTest, BadWaitOrTimeoutValuesAre400NamingTheParameter) {
  usbemu::Drawer& e = Register(MakeDrawer(0x80));
  RunningServer server(drawers, config, activity);
  const std::pair<const char*, const char*> cases[] = {
      {"wait=open", "invalid parameter wait: open (the only value is closed)"},
      {"wait=", "invalid parameter wait:  (the only value is closed)"},
      {"wait=closed&timeout=0", "invalid parameter timeout: 0 (whole seconds from 1 to 300)"},
      {"wait=closed&timeout=301", "invalid parameter timeout: 301 (whole seconds from 1 to 300)"},
      {"wait=closed&timeout=1.5", "invalid parameter timeout: 1.5 (whole seconds from 1 to 300)"},
      {"wait=closed&timeout=-1", "invalid parameter timeout: -1 (whole seconds from 1 to 300)"},
      {"wait=closed&timeout=99999999999999999999",
       "invalid parameter timeout: 99999999999999999999 (whole seconds from 1 to 300)"},
      {"timeout=5", "parameter timeout needs wait=closed"},
      {"wait=closed&wait=closed", "parameter wait given more than once"},
  };
  for (const auto& [query, message] : cases) {
    for (const std::string base : {"/till/status?", "/till/06e5:0001/status?"}) {
      SCOPED_TRACE(base + query);
      auto got = Exchange(server.Port(), GetRequest(base + query));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 400);
      EXPECT_EQ(got->body, StatusError(message));
    }
  }
  EXPECT_EQ(e.InTransfers(), 0u);  // refused before any read
}

TEST_F(DrawerApiTest, AnEventsClientHearsEachChangeOfTheDrawerInOrder) {
  usbemu::Drawer* e = &Register(MakeDrawer(), "Front till");
  RunningServer server(drawers, config, activity);

  EventsClient client(server.Port());
  ASSERT_TRUE(client.Head());
  EXPECT_EQ(client.Head()->status, 200);
  EXPECT_EQ(client.Head()->headers.at("content-type"), "text/event-stream");
  EXPECT_EQ(client.Head()->headers.at("cache-control"), "no-cache");
  // Registered before the client came, not read yet: the client hears it once its first read
  // ends, with the state read.
  EXPECT_EQ(client.NextStates(1), (std::vector<std::string>{"closed"}));

  auto opened = Exchange(server.Port(),
                         "PUT /till/06e5:0001/open HTTP/1.1\r\nHost: h\r\n"
                         "x-api-key: secret\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  e->SetStatus(0x80);  // the drawer springs open
  EXPECT_EQ(client.NextStates(1), std::vector<std::string>{"open"});
  e->SetStatus(0x00);  // pushed shut
  EXPECT_EQ(client.NextStates(1), std::vector<std::string>{"closed"});

  bed->Unplug(*e);
  drawers->Remove("06e5:0001");  // as the USB monitor does
  EXPECT_EQ(client.NextStates(1), std::vector<std::string>{"disconnected"});
  e = &Register(MakeDrawer(0x80), "Front till");  // plugged in again, open
  EXPECT_EQ(client.NextStates(2), (std::vector<std::string>{"connected", "open"}));

  uint64_t lastId = 0;
  for (const auto& event : client.Seen()) {
    SCOPED_TRACE(event.data);
    EXPECT_EQ(event.event, "drawer");
    EXPECT_GT(event.id, lastId);
    lastId = event.id;
    EXPECT_EQ(event.Field("vidpid"), "06e5:0001");
    EXPECT_EQ(event.Field("name"), "Front till");
    EXPECT_TRUE(std::regex_match(event.Field("time"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  }

  // A client that comes now hears the drawer's last known state first.
  EventsClient later(server.Port());
  EXPECT_EQ(later.NextStates(1), std::vector<std::string>{"open"});
}

TEST_F(DrawerApiTest, ADrawerLeftOpenRaisesOneAlarmPerOpening) {
  config.Settings.OpenAlarmSeconds = 1;
  usbemu::Drawer& e = Register(MakeDrawer(0x80));
  RunningServer server(drawers, config, activity);
  EventsClient client(server.Port());
  const std::string line = "cash drawer 06e5:0001 left open for 1s";

  EXPECT_EQ(client.NextStates(2), (std::vector<std::string>{"open", "alarm"}));
  EXPECT_TRUE(activity.WaitError(line));
  // Two more seconds open: no second alarm comes before the close.
  const size_t reads = e.InTransfers();
  ASSERT_TRUE(
      bed->WaitUntil([&] { return e.InTransfers() >= reads + 8; }, std::chrono::seconds(30)));
  e.SetStatus(0x00);
  EXPECT_EQ(client.NextStates(1), std::vector<std::string>{"closed"});
  // Opened again: its own alarm.
  e.SetStatus(0x80);
  EXPECT_EQ(client.NextStates(2), (std::vector<std::string>{"open", "alarm"}));
  // The error line travels apart from the event: wait for it, then count.
  EXPECT_TRUE(activity.WaitFor([&](const auto&, const auto& errors) {
    return std::count(errors.begin(), errors.end(), line) >= 2;
  }));
  auto errors = activity.Errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), line), 2);
}

TEST_F(DrawerApiTest, TheThirtyThirdEventsClientIsRefusedUntilOneLeaves) {
  RunningServer server(drawers, config, activity);
  std::vector<std::unique_ptr<EventsClient>> clients;
  // Four addresses, each with as many streams as one address may hold.
  for (std::size_t i = 0; i < 32; ++i) {
    const std::string from = "127.0.0." + std::to_string(1 + i / ClientPlaces::kMaxStreams);
    clients.push_back(std::make_unique<EventsClient>(server.Port(), from));
    ASSERT_TRUE(clients.back()->Head());
    ASSERT_EQ(clients.back()->Head()->status, 200) << i;
  }
  EventsClient refused(server.Port(), "127.0.0.5");
  ASSERT_TRUE(refused.Head());
  EXPECT_EQ(refused.Head()->status, 503);
  EXPECT_EQ(refused.Head()->headers.at("content-type"), "application/json");
  EXPECT_EQ(refused.Head()->headers.at("retry-after"), "5");
  EXPECT_TRUE(activity.WaitError("too many clients following cash drawer events"));

  clients.pop_back();  // one client hangs up: its place is free again
  // No drawer changes here, so the testbed would only look again at its bound: poll instead.
  EXPECT_TRUE(Poll([&] {
    EventsClient next(server.Port(), "127.0.0.5");
    return next.Head() && next.Head()->status == 200;
  }));
}

// One address holds at most 8 streams; another address is not held back by it, and a stream
// that ends gives its place back.
TEST_F(DrawerApiTest, TheNinthEventsStreamFromOneAddressIs503WhileAnotherAddressGetsOne) {
  RunningServer server(drawers, config, activity);
  std::vector<std::unique_ptr<EventsClient>> clients;
  for (std::size_t i = 0; i < ClientPlaces::kMaxStreams; ++i) {
    clients.push_back(std::make_unique<EventsClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Head());
    ASSERT_EQ(clients.back()->Head()->status, 200) << i;
  }
  auto ninth = Exchange(server.Port(), GetRequest("/till/events"));
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->status, 503);
  EXPECT_EQ(ninth->Header("retry-after"), "1");
  EXPECT_EQ(ninth->Header("content-type"), "application/json");
  EXPECT_EQ(ninth->body, R"({"error": "too many requests from this address", )"
                         R"("message": "Error following cash drawer events"})");

  EventsClient other(server.Port(), "127.0.0.2");
  ASSERT_TRUE(other.Head());
  EXPECT_EQ(other.Head()->status, 200);

  clients.pop_back();
  EXPECT_TRUE(Poll([&] {
    EventsClient next(server.Port());
    return next.Head() && next.Head()->status == 200;
  }));
}

TEST_F(DrawerApiTest, ADrawerGoneBeforeItWasOpenedIsListedWithoutDeviceAndRefusedWithoutUsb) {
  // Found by a listing, pulled before the record could open it: the record has no device.
  usbemu::Drawer& e = bed->Plug(MakeDrawer());
  usbaccess::DeviceDescription desc = Describe(e);
  bed->Unplug(e);
  auto record = NewCashDrawer(*ctx, desc, "Gone");
  ASSERT_TRUE(record);
  ASSERT_EQ(record->Device, nullptr);
  drawers->Add(record);
  RunningServer server(drawers, config, activity);

  auto list = Exchange(server.Port(), GetRequest("/till/"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(
      list->body,
      "[\n  {\n    \"VendorId\": \"06e5\",\n    \"ProductId\": \"0001\",\n    \"Name\": \"Gone\",\n"
      "    \"Vidpid\": \"06e5:0001\",\n    \"Device\": null,\n    \"Mu\": {}\n  }\n]");
  const std::string message = "cash drawer 06e5:0001 has no open device";
  auto status = Exchange(server.Port(), GetRequest("/till/status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 404);
  EXPECT_EQ(status->body, StatusError(message));
  auto opened = Exchange(server.Port(), PutOpen("x-api-key: secret\r\n"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 404);
  EXPECT_EQ(opened->body, OpenError(message));
  ASSERT_TRUE(activity.WaitFor([](const auto&, const auto& errors) { return errors.size() == 2; }));
  EXPECT_EQ(activity.Errors(),
            (std::vector<std::string>{"Error getting cash drawer status: " + message,
                                      "Error opening cash drawer: " + message}));
  EXPECT_EQ(e.Opens(), 1u);  // the listing's; nothing touched the device afterwards
}

// A drawer whose descriptors show every rule of the list's JSON form: numeric keys sorted as
// text ("10" before "2", "129" before "2"), an empty endpoint map, an isochronous endpoint, both
// power flags, high-speed intervals and a name that needs HTML-safe escapes.
usbemu::DrawerSpec ListedDrawer() {
  usbemu::DrawerSpec s;
  s.bcdDevice = 0x0105;
  s.Speed = "480";
  s.Port = 4;
  s.ActiveConfig = 2;
  usbemu::SettingSpec drawerSetting{
      0,
      0,
      3,
      0,
      0,
      0,
      {EndpointSpec{0x81, 0x03, 8, 4}, EndpointSpec{0x02, 0x02, 512, 4},
       EndpointSpec{0x83, 0x05, 0x1400, 1}}};
  usbemu::SettingSpec idleSetting{0, 1, 3, 0, 0, 0, {}};
  usbemu::SettingSpec vendorSetting{0, 0, 0xff, 1, 2, 0, {EndpointSpec{0x01, 0x03, 64, 1}}};
  s.Configs = {usbemu::ConfigSpec{2, 0xC0, 50, 0, {{drawerSetting, idleSetting}}},
               usbemu::ConfigSpec{10, 0xA0, 250, 0, {{vendorSetting}}}};
  return s;
}

std::string ReadGolden(const std::string& name) {
  std::ifstream in(std::string(KCD_WEB_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(DrawerApiTest, ListOfAnEmulatedDrawerMatchesTheGoldenFile) {
  usbemu::Drawer& e = Register(ListedDrawer(), "Front till <1> & \"B\"");
  RunningServer server(drawers, config, activity);

  // The testbed numbers devices in plug order; the golden file holds address 0 in its place.
  std::string golden = ReadGolden("list_emulated.json");
  const std::string addressLine = "\n        \"Address\": 0,\n";
  auto at = golden.find(addressLine);
  ASSERT_NE(at, std::string::npos);
  golden.replace(at, addressLine.size(),
                 "\n        \"Address\": " + std::to_string(e.DevNum()) + ",\n");

  for (const char* path : {"/till/", "/till/anything/below"}) {
    SCOPED_TRACE(path);
    auto reply = Exchange(server.Port(), GetRequest(path));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("content-type"), "application/json");
    EXPECT_EQ(reply->body, golden);
  }
  // Listing reads the descriptions only: the drawer was not driven.
  EXPECT_EQ(e.Claims(), 0u);
  EXPECT_EQ(e.InTransfers(), 0u);
  EXPECT_TRUE(activity.Errors().empty());
}

// What a silent drawer does while the server shuts down.
enum class Release { Nothing, Answer, Unplug };

struct ShutdownCase {
  const char* name;
  Release release;  // what the drawer does once the shutdown has begun
  int status;       // the in-progress client's answer; 0: its connection closes without one
  std::string body;
  std::string error;  // the error that comes first, "" for none
  bool complete;      // "web server shutdown complete" follows "shutting down web server"
};

class ShutdownTest : public DrawerApiTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownTest, ServeReturnsWithinTheDeadlineWhileARequestWaitsOnTheDrawer) {
  const ShutdownCase& c = GetParam();
  // No transfer time-out comes to the rescue within the shutdown deadline.
  usbemu::Drawer& e = RegisterSilent();
  RunningServer server(drawers, config, activity);
  RawConnection conn(server.Port());
  ASSERT_TRUE(HoldStatusRequest(conn, e));

  ::testing::internal::CaptureStderr();
  auto began = std::chrono::steady_clock::now();
  auto stopped =
      std::async(std::launch::async, [&] { return server.Stop(std::chrono::seconds(30)); });
  EXPECT_TRUE(activity.WaitLine("shutting down web server"));
  if (c.release == Release::Answer) {
    e.SetInMode(InMode::Answer);
    e.AnswerPending();
  } else if (c.release == Release::Unplug) {
    bed->Unplug(e);
  }
  bool returned = stopped.get();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(returned) << "Serve did not return";
  RecordProperty("serve_return_ms", static_cast<int>(took.count()));

  auto reply = conn.Read();
  if (c.status == 0) {
    EXPECT_FALSE(reply.has_value()) << reply->body;
  } else {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    // "shutting down web server" is logged just before the shutdown begins: an answer
    // written in between is an ordinary keep-alive one, and the shutdown then closes the
    // idle connection. Either way the connection ends below.
    const std::string connection = reply->Header("connection");
    EXPECT_TRUE(connection == "close" || connection.empty()) << connection;
  }
  EXPECT_TRUE(conn.WaitClosed());

  auto lines = activity.Lines();
  auto shutting = std::find(lines.begin(), lines.end(), "shutting down web server");
  ASSERT_NE(shutting, lines.end());
  if (c.complete) {
    ASSERT_TRUE(activity.WaitLine("web server shutdown complete"));
    lines = activity.Lines();
    EXPECT_EQ(lines.back(), "web server shutdown complete");
  } else {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "web server shutdown complete"), 0);
  }
  if (c.error.empty()) {
    EXPECT_TRUE(activity.Errors().empty()) << activity.Errors().front();
  } else {
    ASSERT_TRUE(activity.WaitError(c.error));
    EXPECT_TRUE(activity.Errors().front().starts_with(c.error)) << activity.Errors().front();
  }
  // A failed shutdown is also written to standard error, with the same message.
  if (c.complete) {
    EXPECT_EQ(stderrText.find("web server shutdown error"), std::string::npos) << stderrText;
  } else {
    EXPECT_NE(stderrText.find(" " + activity.Errors().front() + "\n"), std::string::npos)
        << stderrText;
  }

  // A request still waiting after the deadline ends with the drawer; the server object then
  // joins its thread, and the late answer goes nowhere.
  if (c.release == Release::Nothing) bed->Unplug(e);
  server.Destroy();
  if (c.release == Release::Nothing) {
    EXPECT_TRUE(activity.WaitFor([](const auto&, const auto& errors) {
      return errors.back() == "Error getting cash drawer status: device was disconnected";
    }));
  }
  EXPECT_FALSE(e.InterfaceClaimed(0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShutdownTest,
    ::testing::Values(ShutdownCase{"DrawerAnswersDuringTheShutdown", Release::Answer, 200,
                                   StatusBody("closed"), "", true},
                      ShutdownCase{"DrawerUnpluggedDuringTheShutdown", Release::Unplug, 404,
                                   StatusError("device was disconnected"),
                                   "Error getting cash drawer status: device was disconnected",
                                   true},
                      ShutdownCase{"DrawerSilentPastTheDeadline", Release::Nothing, 0, "",
                                   "web server shutdown error: ", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kcd::web
