// Devices described, opened and closed through the real libusb, on emulated drawers.
#include <gtest/gtest.h>

#include <set>

#include "usbaccess/usbaccess.h"
#include "usbemu.h"

namespace kcd::usbaccess {
namespace {

using usbemu::ConfigSpec;
using usbemu::DrawerSpec;
using usbemu::EndpointSpec;
using usbemu::SettingSpec;

// Each test gets a context of its own on the shared testbed. The fixture also holds a reference to
// each device opened through Open, so a device stays open after the test drops its pointer, until
// CloseAll or TearDown lets go.
class UsbDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tb_ = &usbemu::Testbed::Shared();  // before the first libusb_init
    auto ctx = UsbContext::Create();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
    ctx_ = *ctx;
  }
  void TearDown() override {
    // The devices must go first, because a context refuses to close while one is open. Tests that
    // never call Close rely on the last reference releasing the handle here.
    opened_.clear();
    // TearDown also runs after a failed assertion in SetUp, when there is no context yet.
    if (ctx_) {
      EXPECT_TRUE(ctx_->Close().Ok());
    }
    tb_->UnplugAll();
  }

  // Opens the emulated drawer d (by its address) and keeps it for closing in TearDown.
  std::shared_ptr<UsbDevice> Open(const usbemu::Drawer& d) {
    // Matching by address and not by ids picks out one drawer even when several with the same
    // vendor and product are plugged in.
    auto m = ctx_->OpenMatchingDevices(
        [&](const DeviceDescription& desc) { return desc.Address == d.DevNum(); });
    // A fatal ASSERT cannot be used in a function that returns a value, so a miss is recorded here
    // and the caller gets null to check.
    EXPECT_EQ(m.Devices.size(), 1u);
    if (m.Devices.empty()) return nullptr;
    opened_.push_back(m.Devices[0]);
    return m.Devices[0];
  }

  // Closes explicitly instead of only dropping references, since the test may still hold a pointer
  // that would keep the device open.
  void CloseAll() {
    for (auto& d : opened_) EXPECT_TRUE(d->Close().Ok());
    opened_.clear();
  }

  usbemu::Testbed* tb_ = nullptr;
  std::shared_ptr<UsbContext> ctx_;
  std::vector<std::shared_ptr<UsbDevice>> opened_;
};

// Plugs one drawer whose descriptors hold distinct values and awkward repeats, then checks that
// each value lands in its own field and that the repeats are dropped with a warning.
TEST_F(UsbDeviceTest, DescribesADeviceFieldByField) {
  DrawerSpec spec;
  spec.Vendor = 0x0abc;
  spec.Product = 0x0102;
  spec.bcdDevice = 0x0305;
  spec.Class = 0;
  spec.MaxPacketSize0 = 8;
  spec.iManufacturer = 1;
  spec.iProduct = 2;
  spec.iSerialNumber = 3;
  spec.Speed = "480";
  spec.Port = 7;
  SettingSpec s0;
  s0.Class = 3;
  s0.SubClass = 1;
  s0.Protocol = 2;
  s0.iInterface = 4;
  s0.Endpoints = {{0x81, 0x03, 8, 4}, {0x02, 0x02, 512, 4}, {0x81, 0x03, 16, 4}};  // 0x81 repeated
  SettingSpec s1 = s0;
  s1.Alternate = 1;
  s1.Endpoints = {};
  SettingSpec s0dup = s0;  // the same pair again inside one entry: skipped
  SettingSpec other;
  other.Number = 1;
  ConfigSpec c2;
  c2.Value = 2;
  // In 0xe0, bit 6 says self-powered and bit 5 remote wakeup, so both flags are expected below;
  // bit 7 is set in either configuration and carries no meaning.
  c2.Attributes = 0xe0;
  c2.MaxPower = 112;
  c2.iConfiguration = 5;
  c2.Interfaces = {{s0, s1, s0dup}, {other}, {s0dup}};  // the last entry only repeats: dropped
  ConfigSpec c1;
  c1.Value = 1;
  c1.Attributes = 0x80;
  c1.Interfaces = {};
  spec.Configs = {c2, c1};  // values in descending order on purpose
  spec.ActiveConfig = 2;
  usbemu::Drawer& d = tb_->Plug(spec);

  // The warnings are written while the device is being described, so the capture surrounds just
  // the open. It ends before the first ASSERT, because an early return would leave the capture
  // running for the next test.
  testing::internal::CaptureStderr();
  auto dev = Open(d);
  std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_NE(dev, nullptr);
  const DeviceDescription& desc = dev->Desc();
  EXPECT_EQ(desc.Bus, 1);
  EXPECT_EQ(desc.Address, d.DevNum());
  EXPECT_EQ(ToNumber(desc.Speed), 3);
  EXPECT_EQ(desc.Path, std::vector<int64_t>{7});
  EXPECT_EQ(desc.Port, 7);
  EXPECT_EQ(desc.Spec, 0x0200);
  EXPECT_EQ(desc.Device, 0x0305);
  EXPECT_EQ(desc.Vendor, 0x0abc);
  EXPECT_EQ(desc.Product, 0x0102);
  EXPECT_EQ(desc.MaxControlPacketSize, 8);
  EXPECT_EQ(desc.iManufacturer, 1);
  EXPECT_EQ(desc.iProduct, 2);
  EXPECT_EQ(desc.iSerialNumber, 3);
  EXPECT_EQ(dev->Text(), "vid=0abc,pid=0102,bus=1,addr=" + std::to_string(d.DevNum()));

  ASSERT_EQ(desc.Configs.size(), 2u);
  EXPECT_EQ(desc.Configs.begin()->first, 1);
  EXPECT_TRUE(desc.Configs.at(1).Interfaces.empty());
  EXPECT_EQ(
      LookupConfig(desc, 3).error().Message(),
      "configuration id 3 not found in the descriptor of the device. Available config ids: [1 2]");
  const ConfigDescription& c = desc.Configs.at(2);
  EXPECT_EQ(c.Number, 2);
  EXPECT_TRUE(c.SelfPowered);
  EXPECT_TRUE(c.RemoteWakeup);
  EXPECT_EQ(c.MaxPower, 224u);
  EXPECT_EQ(c.iConfiguration, 5);
  ASSERT_EQ(c.Interfaces.size(), 2u);
  EXPECT_EQ(c.Interfaces[0].Number, 0);
  ASSERT_EQ(c.Interfaces[0].AltSettings.size(), 2u);
  EXPECT_EQ(c.Interfaces[1].Number, 1);
  const AlternateSetting& a0 = c.Interfaces[0].AltSettings[0];
  EXPECT_EQ(a0.Class, 3);
  EXPECT_EQ(a0.SubClass, 1);
  EXPECT_EQ(a0.Protocol, 2);
  EXPECT_EQ(a0.iInterface, 4);
  ASSERT_EQ(a0.Endpoints.size(), 2u);
  EXPECT_EQ(a0.Endpoints.at(0x81).MaxPacketSize, 16);  // the later endpoint of an address wins
  // Both endpoints have interval 4 at high speed: interrupt gives 125 us * 2^3 = 1 ms, bulk gives
  // 4 * 125 us = 500 us.
  EXPECT_EQ(a0.Endpoints.at(0x81).PollInterval, std::chrono::milliseconds(1));
  EXPECT_EQ(a0.Endpoints.at(0x02).PollInterval, std::chrono::microseconds(500));
  EXPECT_TRUE(c.Interfaces[0].AltSettings[1].Endpoints.empty());
  EXPECT_EQ(c.Interfaces[0].AltSettings[1].Alternate, 1);

  // One warning per repeated pair, naming bus, address, configuration, interface, alternate.
  std::string expected = "bus 1 address " + std::to_string(d.DevNum()) +
                         " config 2: interface 0 alternate setting 0 is described more than once";
  size_t first = warnings.find(expected);
  ASSERT_NE(first, std::string::npos) << warnings;
  // Searching on from one past the first match shows a second warning: one comes from the repeat
  // inside the first entry, the other from the dropped last entry.
  EXPECT_NE(warnings.find(expected, first + 1), std::string::npos) << warnings;
}

// The same raw value 112 is 896 mA at "5000" and 224 mA otherwise. An empty speed gives code 0 and
// is still counted in 2 mA units.
TEST_F(UsbDeviceTest, SpeedDecidesMaxPowerAndMissingSpeedIsUnknown) {
  struct Case {
    const char* speed;
    int64_t code;
    uint64_t ma;
  } cases[] = {{"5000", 4, 896}, {"480", 3, 224}, {"12", 2, 224}, {"", 0, 224}};
  for (const auto& c : cases) {
    DrawerSpec spec = usbemu::StandardDrawer();
    spec.Speed = c.speed;
    spec.Configs[0].MaxPower = 112;
    usbemu::Drawer& d = tb_->Plug(spec);
    auto dev = Open(d);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(ToNumber(dev->Desc().Speed), c.code) << c.speed;
    EXPECT_EQ(dev->Desc().Configs.at(1).MaxPower, c.ma) << c.speed;
    CloseAll();
    tb_->Unplug(d);
  }
}

TEST_F(UsbDeviceTest, CloseIsHarmlessTwice) {
  usbemu::Drawer& d = tb_->Plug(usbemu::StandardDrawer());
  auto dev = Open(d);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(d.Opens(), 1u);

  // The context refuses to close while the device is open.
  auto ctxRefused = ctx_->Close();
  // The refusal leaves the context usable: the device still closes normally afterwards, and the
  // Close in TearDown must then succeed.
  ASSERT_FALSE(ctxRefused.Ok());
  EXPECT_NE(ctxRefused.Err().Message().find("1 devices are still open"), std::string::npos);

  EXPECT_TRUE(dev->Close().Ok());
  EXPECT_TRUE(dev->IsClosed());
  EXPECT_TRUE(dev->Close().Ok());
  EXPECT_EQ(dev->Desc().Vendor, 0x06e5);  // still readable after Close
}

// Finding nothing is a success holding a null pointer, not an error, so callers have to check both
// the result and the pointer.
TEST_F(UsbDeviceTest, OpenDeviceByIdsTakesTheFirstListedOrNothing) {
  auto none = ctx_->OpenDeviceByIds(0x06e5, 0x0001);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  usbemu::Drawer& a = tb_->Plug(usbemu::StandardDrawer());
  usbemu::Drawer& b = tb_->Plug(usbemu::StandardDrawer());
  std::vector<int64_t> order;
  // The matcher notes each address and returns false, so the bus is listed without opening
  // anything. The order is recorded because it need not be the order of plugging.
  auto all = ctx_->OpenMatchingDevices([&](const DeviceDescription& desc) {
    if (desc.Vendor == 0x06e5) order.push_back(desc.Address);
    return false;
  });
  EXPECT_TRUE(all.Devices.empty());
  ASSERT_EQ(order.size(), 2u);

  auto first = ctx_->OpenDeviceByIds(0x06e5, 0x0001);
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(*first, nullptr);
  opened_.push_back(*first);
  EXPECT_EQ((*first)->Desc().Address, order[0]);
  // Either drawer may be listed first, so the sum is checked: exactly one open between the two.
  EXPECT_EQ(a.Opens() + b.Opens(), 1u);  // the second one was never opened
}

// The presence check: a drawer held open counts by being listed; any other match is opened
// and closed again, and one that cannot be opened is left out with its error.
TEST_F(UsbDeviceTest, PresentDevicesOpensOnlyWhatItDoesNotHold) {
  usbemu::Drawer& held = tb_->Plug(usbemu::StandardDrawer());
  DrawerSpec broken = usbemu::StandardDrawer();
  broken.Openable = false;
  tb_->Plug(broken);
  usbemu::Drawer& loose = tb_->Plug(usbemu::StandardDrawer());
  ASSERT_NE(Open(held), nullptr);
  ASSERT_EQ(held.Opens(), 1u);

  // The second pass shows that nothing is remembered or left open: the loose drawer is opened
  // afresh, so its count goes from 1 to 2, while the held one stays at 1.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    auto present =
        ctx_->PresentDevices([](const DeviceDescription& desc) { return desc.Vendor == 0x06e5; });
    std::set<int64_t> addresses;
    for (const auto& d : present.Devices) addresses.insert(d.Address);
    EXPECT_EQ(addresses, (std::set<int64_t>{held.DevNum(), loose.DevNum()}));
    // One failing drawer does not cost the others: the error is returned alongside the devices
    // that were found.
    EXPECT_TRUE(present.Err.has_value()) << "the unopenable drawer's error";
    EXPECT_EQ(held.Opens(), 1u);
    EXPECT_EQ(loose.Opens(), static_cast<unsigned>(pass));
  }
  // Nothing was left open but the held drawer: closing it lets the context close.
  CloseAll();
  EXPECT_TRUE(ctx_->Close().Ok());
  // The drawers are still plugged in and the matcher accepts everything, so the error can only
  // come from the context being closed.
  EXPECT_TRUE(ctx_->PresentDevices([](const DeviceDescription&) { return true; }).Err.has_value());
}

TEST_F(UsbDeviceTest, ClosedContextListsNothing) {
  EXPECT_TRUE(ctx_->Close().Ok());
  EXPECT_TRUE(ctx_->Close().Ok());  // again: nothing
  auto m = ctx_->OpenMatchingDevices([](const DeviceDescription&) { return true; });
  EXPECT_TRUE(m.Devices.empty());
  // The bus is empty in this test, so an empty list alone proves little; the error is what tells a
  // closed context from a search without matches.
  EXPECT_TRUE(m.Err.has_value());
}

}  // namespace
}  // namespace kcd::usbaccess
