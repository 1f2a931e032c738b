// Open and Status on emulated drawers through the real libusb.
#include <cerrno>
#include <thread>

#include "drawer_fixture.h"

namespace kcd::cashdrawer::model {
namespace {

using namespace std::chrono_literals;
using usbemu::EndpointSpec;
using usbemu::InMode;

// Each case plugs its own drawer, so the counts of one transfer, one claim and one release belong
// to a single Open. Bit 7 of an endpoint address marks IN, which is why 0x81 and 0x83 are passed
// over although they come first in their lists.
TEST_F(DrawerTest, OpenSendsTheCommandOnceToTheFirstOutEndpointAndReleases) {
  struct Case {
    const char* name;
    std::vector<EndpointSpec> endpoints;
    uint8_t outAddress;
  } cases[] = {
      {"interrupt", {{0x81, 0x03, 8, 10}, {0x02, 0x03, 8, 10}}, 0x02},
      {"bulk, two OUT endpoints",
       {{0x83, 0x02, 64, 0}, {0x01, 0x02, 64, 0}, {0x04, 0x02, 64, 0}},
       0x01},
  };
  for (const auto& c : cases) {
    usbemu::Drawer& e = tb_->Plug(usbemu::DrawerWithEndpoints(c.endpoints));
    // Drawers from earlier rounds stay plugged until TearDown; Record selects by address, so they
    // do not match here.
    auto d = Record(e);
    auto r = d->Open();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, "OK");
    auto outs = e.OutTransfers();
    ASSERT_EQ(outs.size(), 1u) << c.name;
    EXPECT_EQ(outs[0].Endpoint, c.outAddress) << c.name;
    EXPECT_EQ(outs[0].Bytes, kOpenCommand) << c.name;
    EXPECT_FALSE(e.InterfaceClaimed(0)) << c.name;
    EXPECT_EQ(e.Claims(), 1u);
    EXPECT_EQ(e.Releases(), 1u);
  }
}

// Open succeeds once at least one byte is taken: 1 or 2 of the command's 3 bytes still give "OK",
// and 0 is an error. A failed transfer is reported by its own status text.
TEST_F(DrawerTest, OpenReportsShortAndFailedWrites) {
  const std::string endpoint = "ep #2 OUT (address 0x02) interrupt - undefined usage [8 bytes]";
  struct Case {
    // How many bytes the drawer takes. At most one of accept and fail is set in a case.
    std::optional<size_t> accept;
    std::optional<int> fail;
    std::string want;  // "OK" or the error text
  } cases[] = {
      {1, std::nullopt, "OK"},
      {2, std::nullopt, "OK"},
      {0, std::nullopt, "could not write data to " + endpoint},
      {std::nullopt, -EPIPE,
       "halt condition detected (endpoint stalled) or control request not supported"},
      {std::nullopt, -EPROTO, "transfer failed"},
  };
  for (const auto& c : cases) {
    usbemu::Drawer& e = tb_->Plug(usbemu::StandardDrawer());
    e.SetOutAccept(c.accept);
    e.SetOutFail(c.fail);
    auto d = Record(e);
    auto r = d->Open();
    EXPECT_EQ(r.has_value() ? *r : r.error().Message(), c.want);
    EXPECT_FALSE(e.InterfaceClaimed(0)) << c.want;
    // Close would be refused with a configuration still claimed, so this covers more than the
    // interface check above it.
    EXPECT_TRUE(d->Device->Close().Ok()) << c.want;  // nothing left claimed
  }
}

TEST_F(DrawerTest, StatusReadsTheFirstByte) {
  struct Case {
    InMode mode;
    std::vector<uint8_t> reply;
    // Passed along with the mode; it is nonzero just for the Fail cases.
    int failStatus;
    std::string want;
  } cases[] = {
      {InMode::Answer, {0x00}, 0, "closed"},
      {InMode::Answer, {0x80}, 0, "open"},
      {InMode::Answer, {0x80, 0x01, 0x02}, 0, "open"},
      {InMode::Answer, {0x01}, 0, "unknown status byte: 1 from cash drawer 06e5:0001"},
      {InMode::Answer, {0xff}, 0, "unknown status byte: 255 from cash drawer 06e5:0001"},
      {InMode::ZeroLength, {}, 0, "[cashdrawer status] could not read status from 06e5:0001"},
      {InMode::Fail,
       {},
       -EPIPE,
       "halt condition detected (endpoint stalled) or control request not supported"},
      {InMode::Fail, {}, -EOVERFLOW, "device sent more data than requested"},
  };
  for (const auto& c : cases) {
    usbemu::Drawer& e = tb_->Plug(usbemu::StandardDrawer());
    e.SetReply(c.reply);
    e.SetInMode(c.mode, c.failStatus);
    auto d = Record(e);
    auto r = d->Status();
    EXPECT_EQ(r.has_value() ? *r : r.error().Message(), c.want);
    // One IN transfer even when it fails or comes back empty: Status does not retry.
    EXPECT_EQ(e.InTransfers(), 1u) << c.want;
    EXPECT_FALSE(e.InterfaceClaimed(0)) << c.want;
    EXPECT_TRUE(d->Device->Close().Ok()) << c.want;
  }
}

// Each endpoint problem is found before data moves, so no transfer is counted in either direction.
// In the reserved-bits case, 0x12 has endpoint number 2 in its low four bits and is chosen as an
// OUT endpoint, but looking it up as 0x02 fails because the descriptor lists it as 0x12.
TEST_F(DrawerTest, EndpointsThatCannotServe) {
  struct Case {
    const char* name;
    std::vector<EndpointSpec> endpoints;
    bool open;  // Open, else Status
    std::string want;
  } cases[] = {
      {"only IN", {{0x81, 0x03, 8, 10}}, true, "no out endpoint found"},
      {"only OUT", {{0x02, 0x03, 8, 10}}, false, "No IN endpoint found"},
      {"no endpoints", {}, false, "No IN endpoint found"},
      {"IN of 0 bytes",
       {{0x81, 0x03, 0, 10}},
       false,
       "cannot read status from ep #1 IN (address 0x81) interrupt - undefined usage [0 bytes]: "
       "its maximum packet size is 0"},
      {"isochronous OUT",
       {{0x01, 0x05, 64, 1}},
       true,
       "cannot use ep #1 OUT (address 0x01) isochronous - asynchronous data [64 bytes]: "
       "isochronous transfers are not supported"},
      {"OUT with reserved address bits",
       {{0x12, 0x03, 8, 10}},
       true,
       "vid=06e5,pid=0001,bus=1,addr=@,config=1,if=0,alt=0 does not have endpoint with address "
       "0x02. Available endpoints: [0x12(2,OUT)]"},
  };
  for (const auto& c : cases) {
    usbemu::Drawer& e = tb_->Plug(usbemu::DrawerWithEndpoints(c.endpoints));
    auto d = Record(e);
    auto r = c.open ? d->Open() : d->Status();
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string want = c.want;
    // The bus address is known only once the drawer is plugged, so the expected text holds an @ in
    // its place. Texts without one are left as they are.
    if (auto at = want.find('@'); at != std::string::npos) {
      want.replace(at, 1, std::to_string(e.DevNum()));
    }
    EXPECT_EQ(r.error().Message(), want) << c.name;
    EXPECT_TRUE(e.OutTransfers().empty()) << c.name;
    EXPECT_EQ(e.InTransfers(), 0u) << c.name;
    EXPECT_FALSE(e.InterfaceClaimed(0)) << c.name;
    // Compared with each other instead of a fixed number: what matters is that every claim made
    // was given back.
    EXPECT_EQ(e.Claims(), e.Releases()) << c.name;
  }
}

TEST_F(DrawerTest, UnconfiguredDeviceIsRefusedBeforeAnyClaim) {
  usbemu::DrawerSpec spec = usbemu::StandardDrawer();
  // The device can still be opened with no active configuration, so Record works and the refusal
  // comes from Open.
  spec.ActiveConfig = 0;
  usbemu::Drawer& e = tb_->Plug(spec);
  auto d = Record(e);
  auto r = d->Open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "device " + d->Device->Text() +
                                     ": configuration id 0 not found in the descriptor of the "
                                     "device. Available config ids: [1]");
  // Zero claims shows that the configuration is checked before the interface is touched.
  EXPECT_EQ(e.Claims(), 0u);
}

TEST_F(DrawerTest, SilentDrawerTimesOutAndAnswersLaterRequests) {
  usbemu::Drawer& e = tb_->Plug(usbemu::StandardDrawer());
  e.SetInMode(InMode::Silent);
  auto d = Record(e);
  // Shortened so that the test waits 200 ms for the timeout; set before Status, which runs under
  // it.
  d->TransferBound = 200ms;
  auto r = d->Status();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "transfer timed out");
  EXPECT_EQ(r.error().Code(), common::ErrorCode::TimedOut);
  // The timed-out request was cancelled and nothing is left pending, so no late reply can be
  // mistaken for the answer to the next Status.
  EXPECT_EQ(e.CancelledUrbs(), 1u);
  EXPECT_EQ(e.PendingUrbs(), 0u);
  EXPECT_FALSE(e.InterfaceClaimed(0));

  e.SetInMode(InMode::Answer);
  e.SetStatus(0x80);
  auto again = d->Status();
  // value_or evaluates its argument even when there is a value, and error() must not be called
  // then, hence the inner condition.
  EXPECT_EQ(again.value_or(again.has_value() ? "" : again.error().Message()), "open");
}

TEST_F(DrawerTest, UnplugDuringATransferEndsIt) {
  usbemu::Drawer& e = tb_->Plug(usbemu::StandardDrawer());
  e.SetInMode(InMode::Silent);
  auto d = Record(e);
  // Result has to start as something; a failure text no check expects shows if the thread did not
  // store its own result.
  common::Result<std::string> r = common::Fail("not run");
  std::thread op([&] { r = d->Status(); });
  // Unplugging before the read is pending could make an earlier step fail, with a different text
  // from the one checked below.
  ASSERT_TRUE(tb_->WaitUntil([&] { return e.PendingUrbs() == 1; }));
  tb_->Unplug(e);
  // The thread writes r, so r may be read only after the join.
  op.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "device was disconnected");
  EXPECT_EQ(r.error().Code(), common::ErrorCode::Disconnected);

  // Later operations fail with what libusb reports; the device still closes cleanly.
  auto later = d->Open();
  ASSERT_FALSE(later.has_value());
  // Matched as a substring because the layers in front of libusb's text depend on which step of
  // Open meets the missing device first.
  EXPECT_NE(later.error().Message().find("libusb: no device [code -4]"), std::string::npos)
      << later.error().Message();
  EXPECT_EQ(later.error().Code(), common::ErrorCode::Disconnected);
}

TEST_F(DrawerTest, NewCashDrawerOpensTheFirstListedOrGivesARecordWithoutDevice) {
  usbaccess::DeviceDescription desc;
  desc.Vendor = 0x06E5;
  desc.Product = 0x0001;
  // Nothing is plugged yet: the result is a usable record whose Device is null, not a null record.
  auto gone = NewCashDrawer(*ctx_, desc, "Till");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->Device, nullptr);
  EXPECT_EQ(gone->Vidpid, "06e5:0001");
  EXPECT_EQ(gone->Open().error().Message(), "cash drawer 06e5:0001 has no open device");

  usbemu::Drawer& first = tb_->Plug(usbemu::StandardDrawer());
  usbemu::Drawer& second = tb_->Plug(usbemu::StandardDrawer());
  std::vector<int64_t> order;
  // The filter refuses every device, so this lists them in order without opening one and leaves
  // the open counts at zero.
  ctx_->OpenMatchingDevices([&](const usbaccess::DeviceDescription& d) {
    if (d.Vendor == 0x06e5) order.push_back(d.Address);
    return false;
  });
  ASSERT_EQ(order.size(), 2u);
  auto d = NewCashDrawer(*ctx_, desc, "Till");
  ASSERT_NE(d, nullptr);
  // Handed to the fixture so that TearDown closes the device before it closes the context.
  drawers_.push_back(d);
  ASSERT_NE(d->Device, nullptr);
  // Compared with the listing, as the drawer plugged first need not be the one listed first.
  EXPECT_EQ(d->Device->Desc().Address, order[0]);
  EXPECT_EQ(d->VendorId, "06e5");
  EXPECT_EQ(d->ProductId, "0001");
  EXPECT_EQ(d->Name, "Till");
  EXPECT_EQ(d->Vidpid, "06e5:0001");
  // Summed because either drawer may be the one opened; a total of 1 shows that the other was left
  // alone.
  EXPECT_EQ(first.Opens() + second.Opens(), 1u);
}

}  // namespace
}  // namespace kcd::cashdrawer::model
