// The emulated drawers seen through the plain libusb API.
#include <libusb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "usbemu.h"

namespace kcd::usbemu {
namespace {

class UsbEmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tb_ = &Testbed::Shared();
    ASSERT_EQ(libusb_init(&ctx_), 0);
    events_ = std::thread([this] {
      while (!stop_) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      }
    });
  }
  void TearDown() override {
    if (tb_) tb_->UnplugAll();
    stop_ = true;
    if (events_.joinable()) events_.join();
    if (ctx_) libusb_exit(ctx_);
  }

  libusb_device_handle* OpenDrawer(const Drawer& d) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    libusb_device_handle* h = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
      if (libusb_get_device_address(list[i]) == d.DevNum()) {
        EXPECT_EQ(libusb_open(list[i], &h), 0);
      }
    }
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
  ASSERT_EQ(libusb_interrupt_transfer(h, 0x81, in, 8, &got, 2000), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(in[0], 0x80);

  d.SetInMode(InMode::Silent);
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
    rc = libusb_interrupt_transfer(h, 0x81, in, 8, &got, 0);
  });
  ASSERT_TRUE(tb_->WaitUntil([&] { return d.PendingUrbs() == 1; }));
  tb_->Unplug(d);
  reader.join();
  EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE);
  libusb_close(h);
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx_, &list);
  for (ssize_t i = 0; i < n; ++i) EXPECT_NE(libusb_get_device_address(list[i]), d.DevNum());
  libusb_free_device_list(list, 1);
}

}  // namespace
}  // namespace kcd::usbemu
