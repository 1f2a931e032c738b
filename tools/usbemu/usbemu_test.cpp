// The emulated drawers seen through the plain libusb API.
#include <libusb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "usbemu.h"

namespace kcd::usbemu {
namespace {

// Fixture that gives each test a libusb context over the process-wide testbed, with a thread of
// its own handling libusb events while the test makes blocking calls. Tests plug a device, open it
// by its address and compare what libusb returns with what the Drawer recorded. The testbed
// outlives each test, so TearDown unplugs the devices to keep them out of the next one's listing.
class UsbEmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tb_ = &Testbed::Shared();
    ASSERT_EQ(libusb_init(&ctx_), 0);
    events_ = std::thread([this] {
      while (!stop_) {
        // The 100 ms limit bounds one pass, so the loop sees stop_ soon even when no USB event
        // arrives, and the join in TearDown does not hang.
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      }
    });
  }
  void TearDown() override {
    // Unplugging comes first, while the event thread still runs and can handle the transfers it
    // ends. The context goes last, because that thread uses it until joined. GoogleTest runs
    // TearDown even after a failed SetUp, hence the checks for what was never made.
    if (tb_) tb_->UnplugAll();
    stop_ = true;
    if (events_.joinable()) events_.join();
    if (ctx_) libusb_exit(ctx_);
  }

  // Returns null when no listed device has the drawer's address or the open failed, so callers
  // assert on the handle, and they must close it. A negative count from a failed listing just
  // skips the loop.
  libusb_device_handle* OpenDrawer(const Drawer& d) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    libusb_device_handle* h = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
      if (libusb_get_device_address(list[i]) == d.DevNum()) {
        EXPECT_EQ(libusb_open(list[i], &h), 0);
      }
    }
    // The 1 drops the list's reference on every device; an open handle keeps its own, so h stays
    // usable.
    libusb_free_device_list(list, 1);
    return h;
  }

  Testbed* tb_ = nullptr;
  libusb_context* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread events_;
};

TEST_F(UsbEmuTest, DescribesWritesAndAnswersStatus) {
  Drawer& d = tb_->Plug(StandardDrawer());
  d.SetStatus(0x80);
  libusb_device_handle* h = OpenDrawer(d);
  ASSERT_NE(h, nullptr);
  libusb_device_descriptor dd;
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &dd), 0);
  EXPECT_EQ(dd.idVendor, 0x06e5);
  EXPECT_EQ(libusb_get_device_speed(libusb_get_device(h)), LIBUSB_SPEED_FULL);
  int cfg = -1;
  EXPECT_EQ(libusb_get_configuration(h, &cfg), 0);
  EXPECT_EQ(cfg, 1);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  EXPECT_TRUE(d.InterfaceClaimed(0));

  unsigned char cmd[3] = {0x5e, 0x48, 0x48};
  int got = 0;
  ASSERT_EQ(libusb_interrupt_transfer(h, 0x02, cmd, 3, &got, 2000), 0);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(d.OutBytes(), (std::vector<uint8_t>{0x5e, 0x48, 0x48}));

  unsigned char in[8] = {};
  // Asks for 8 bytes and gets the single status byte: a short answer counts as success, and got
  // tells its length.
  ASSERT_EQ(libusb_interrupt_transfer(h, 0x81, in, 8, &got, 2000), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(in[0], 0x80);

  d.SetInMode(InMode::Silent);
  // The drawer keeps this URB pending, so after 200 ms libusb cancels it, which the drawer counts
  // as one cancelled URB.
  EXPECT_EQ(libusb_interrupt_transfer(h, 0x81, in, 8, &got, 200), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(d.CancelledUrbs(), 1u);

  libusb_release_interface(h, 0);
  EXPECT_FALSE(d.InterfaceClaimed(0));
  libusb_close(h);
}

TEST_F(UsbEmuTest, UnplugEndsATransferInFlight) {
  Drawer& d = tb_->Plug(StandardDrawer());
  d.SetInMode(InMode::Silent);
  libusb_device_handle* h = OpenDrawer(d);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  int rc = 0;
  std::thread reader([&] {
    unsigned char in[8];
    int got = 0;
    // Timeout 0 waits without limit, so a return cannot come from a timeout and must come from the
    // unplug.
    rc = libusb_interrupt_transfer(h, 0x81, in, 8, &got, 0);
  });
  // Without this wait the unplug could come before the transfer was submitted, and nothing would
  // be in flight.
  ASSERT_TRUE(tb_->WaitUntil([&] { return d.PendingUrbs() == 1; }));
  tb_->Unplug(d);
  // The join makes rc readable here and ends the reader's use of h before it is closed.
  reader.join();
  EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE);
  libusb_close(h);
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx_, &list);
  for (ssize_t i = 0; i < n; ++i) EXPECT_NE(libusb_get_device_address(list[i]), d.DevNum());
  libusb_free_device_list(list, 1);
}

// The interface 0 descriptor of the device's active configuration, through libusb.
struct InterfaceSeen {
  // -1 lies outside the 0 to 255 of a descriptor byte, so a failed read cannot pass for a real
  // value.
  int Class = -1, Protocol = -1;
  std::vector<std::pair<uint8_t, uint8_t>> Endpoints;  // address, attributes
};
// Copies the values out because the descriptor is freed before returning; on failure the defaults
// come back.
InterfaceSeen SeenInterface(libusb_device_handle* h) {
  InterfaceSeen seen;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(h), &config) != 0) return seen;
  const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
  seen.Class = alt.bInterfaceClass;
  seen.Protocol = alt.bInterfaceProtocol;
  for (int i = 0; i < alt.bNumEndpoints; ++i) {
    seen.Endpoints.emplace_back(alt.endpoint[i].bEndpointAddress, alt.endpoint[i].bmAttributes);
  }
  libusb_free_config_descriptor(config);
  return seen;
}

TEST_F(UsbEmuTest, PrinterRecordsOutAndAnswersStatusRequestsOnly) {
  Drawer& p = tb_->Plug(EscPosPrinter());
  p.SetStatus(0x16);
  libusb_device_handle* h = OpenDrawer(p);
  ASSERT_NE(h, nullptr);
  InterfaceSeen seen = SeenInterface(h);
  EXPECT_EQ(seen.Class, 7);
  EXPECT_EQ(seen.Protocol, 2);
  EXPECT_EQ(seen.Endpoints, (std::vector<std::pair<uint8_t, uint8_t>>{{0x01, 2}, {0x82, 2}}));

  // usblp holds the interface until libusb takes it away, and gets it back at release.
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
  // From here a claim detaches the driver by itself and the release binds it again, which the
  // counters below check.
  libusb_set_auto_detach_kernel_driver(h, 1);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  EXPECT_EQ(p.BoundDriver(), "");
  EXPECT_EQ(p.DriverDetaches(), 1u);

  // These bytes do not contain the request 10 04 01, so they leave no reply waiting for the next
  // IN.
  unsigned char kick[5] = {0x1b, 0x70, 0x00, 0x19, 0xfa};
  int got = 0;
  ASSERT_EQ(libusb_bulk_transfer(h, 0x01, kick, 5, &got, 2000), 0);
  EXPECT_EQ(got, 5);
  unsigned char in[64] = {};
  // Not asked, the printer says nothing.
  EXPECT_EQ(libusb_bulk_transfer(h, 0x82, in, 64, &got, 200), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(p.CancelledUrbs(), 1u);

  unsigned char ask[3] = {0x10, 0x04, 0x01};
  ASSERT_EQ(libusb_bulk_transfer(h, 0x01, ask, 3, &got, 2000), 0);
  // The one request queued one reply and this read uses it up, so the reader below finds nothing
  // and has to wait.
  ASSERT_EQ(libusb_bulk_transfer(h, 0x82, in, 64, &got, 2000), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(in[0], 0x16);
  // An IN already waiting is answered by the next request, with the status of that moment.
  p.SetStatus(0x1a);
  std::thread reader([&] {
    // A count of its own, since the main thread writes got at the same time; in is read there only
    // after the join.
    int n = 0;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, in, 64, &n, 2000), 0);
    EXPECT_EQ(n, 1);
  });
  // Makes sure the IN is waiting before the request goes out; otherwise the reply could be queued
  // first, as in the case above.
  ASSERT_TRUE(tb_->WaitUntil([&] { return p.PendingUrbs() == 1; }));
  ASSERT_EQ(libusb_bulk_transfer(h, 0x01, ask, 3, &got, 2000), 0);
  reader.join();
  EXPECT_EQ(in[0], 0x1a);

  auto outs = p.OutTransfers();
  // The five-byte command and two requests; IN transfers are not recorded here.
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].Endpoint, 0x01);
  EXPECT_EQ(outs[0].Bytes, (std::vector<uint8_t>{0x1b, 0x70, 0x00, 0x19, 0xfa}));
  EXPECT_EQ(outs[1].Bytes, (std::vector<uint8_t>{0x10, 0x04, 0x01}));

  ASSERT_EQ(libusb_release_interface(h, 0), 0);
  EXPECT_EQ(p.BoundDriver(), "usblp");
  EXPECT_EQ(p.DriverAttaches(), 1u);
  libusb_close(h);
}

TEST_F(UsbEmuTest, PrinterInterfaceHeldByAnotherProgramIsBusy) {
  Drawer& p = tb_->Plug(EscPosPrinter());
  libusb_device_handle* h = OpenDrawer(p);
  ASSERT_NE(h, nullptr);
  // With automatic detaching on, the bound usblp cannot explain the refusal below, which leaves
  // the other program's hold.
  libusb_set_auto_detach_kernel_driver(h, 1);
  p.HoldInterface(0, true);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
  EXPECT_FALSE(p.InterfaceClaimed(0));
  p.HoldInterface(0, false);
  // The same handle succeeds once the hold is lifted, so a refused claim does not spoil it.
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  EXPECT_TRUE(p.InterfaceClaimed(0));
  ASSERT_EQ(libusb_release_interface(h, 0), 0);
  libusb_close(h);
}

TEST_F(UsbEmuTest, PrinterWithoutInEndpoint) {
  Drawer& p = tb_->Plug(EscPosPrinter(false));
  libusb_device_handle* h = OpenDrawer(p);
  ASSERT_NE(h, nullptr);
  InterfaceSeen seen = SeenInterface(h);
  EXPECT_EQ(seen.Class, 7);
  EXPECT_EQ(seen.Protocol, 1);
  EXPECT_EQ(seen.Endpoints, (std::vector<std::pair<uint8_t, uint8_t>>{{0x01, 2}}));
  libusb_set_auto_detach_kernel_driver(h, 1);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  unsigned char kick[5] = {0x1b, 0x70, 0x01, 0x19, 0xfa};
  int got = 0;
  ASSERT_EQ(libusb_bulk_transfer(h, 0x01, kick, 5, &got, 2000), 0);
  // OutBytes joins all transfers, but only one was sent, so it equals the command exactly.
  EXPECT_EQ(p.OutBytes(), (std::vector<uint8_t>{0x1b, 0x70, 0x01, 0x19, 0xfa}));
  ASSERT_EQ(libusb_release_interface(h, 0), 0);
  libusb_close(h);
}

}  // namespace
}  // namespace kcd::usbemu
