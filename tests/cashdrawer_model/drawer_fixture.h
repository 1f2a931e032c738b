// Emulated drawers driven through the real USB layer: the fixture shared by the drawer tests.
#pragma once

#include <gtest/gtest.h>

#include "cashdrawer/cashdrawer_model/cashdrawer.h"
#include "usbemu.h"

namespace kcd::cashdrawer::model {

class DrawerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tb_ = &usbemu::Testbed::Shared();  // before the first libusb_init
    auto ctx = usbaccess::UsbContext::Create();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
    ctx_ = *ctx;
  }
  void TearDown() override {
    for (auto& d : drawers_) {
      if (d->Device) {
        EXPECT_TRUE(d->Device->Close().Ok());
      }
    }
    drawers_.clear();
    if (ctx_) {
      EXPECT_TRUE(ctx_->Close().Ok());
    }
    tb_->UnplugAll();
  }

  // A record on the emulated device e, opened by its address.
  std::shared_ptr<CashDrawer> Record(const usbemu::Drawer& e) {
    auto m = ctx_->OpenMatchingDevices(
        [&](const usbaccess::DeviceDescription& d) { return d.Address == e.DevNum(); });
    EXPECT_EQ(m.Devices.size(), 1u);
    auto drawer = std::make_shared<CashDrawer>();
    drawer->Vidpid = usbaccess::IdText(e.Spec().Vendor) + ":" + usbaccess::IdText(e.Spec().Product);
    drawer->Id = drawer->Vidpid;
    if (!m.Devices.empty()) drawer->Device = m.Devices[0];
    drawers_.push_back(drawer);
    return drawer;
  }

  std::shared_ptr<CashDrawer> Plugged(usbemu::DrawerSpec spec = usbemu::StandardDrawer()) {
    return Record(tb_->Plug(spec));
  }

  usbemu::Testbed* tb_ = nullptr;
  std::shared_ptr<usbaccess::UsbContext> ctx_;
  std::vector<std::shared_ptr<CashDrawer>> drawers_;
};

inline const std::vector<uint8_t> kOpenCommand = {0x5E, 0x48, 0x48};

}  // namespace kcd::cashdrawer::model
