// The claim steps behind Open and Status, on a scripted device: every failure point gives
// its exact layered text and leaves nothing claimed.
#include <gtest/gtest.h>

#include <set>

#include "cashdrawer/cashdrawer_model/cashdrawer.h"

namespace kcd::cashdrawer::model {
namespace {

using common::Error;
using common::Result;
using common::Status;
using usbaccess::DeviceDescription;

// A device whose primitive operations answer as a test says.
class ScriptedDevice : public usbaccess::UsbDevice {
 public:
  // Builds one configuration, number 1, with one interface whose alternate settings count up from
  // 0. An interfaceNumber other than 0 gives a device that has no interface 0.
  explicit ScriptedDevice(int altSettings = 1, int64_t interfaceNumber = 0) {
    desc_.Vendor = 0x06e5;
    desc_.Product = 0x0001;
    desc_.Bus = 1;
    desc_.Address = 5;
    usbaccess::ConfigDescription c;
    c.Number = 1;
    usbaccess::InterfaceDescription i;
    i.Number = interfaceNumber;
    for (int a = 0; a < altSettings; ++a) {
      usbaccess::AlternateSetting s;
      s.Number = interfaceNumber;
      s.Alternate = a;
      i.AltSettings.push_back(s);
    }
    c.Interfaces.push_back(i);
    desc_.Configs[1] = c;
  }

  const DeviceDescription& Desc() const override { return desc_; }
  // The expected messages embed this text, so it has to agree with the ids, bus and address set in
  // the constructor.
  std::string Text() const override { return "vid=06e5,pid=0001,bus=1,addr=5"; }
  usbaccess::Duration ControlTimeout() const override { return {}; }
  Status Close() override {
    // The base class keeps track of the claimed configuration. On a refusal closed_ stays false,
    // so Close can be called again once the claim is given back.
    if (Status refused = RefuseCloseWhileClaimed(); !refused.Ok()) return refused;
    closed_ = true;
    return {};
  }
  bool IsClosed() const override { return closed_; }

  Result<int64_t> GetConfiguration() override {
    if (getConfigError) return std::unexpected(Error(usbaccess::LibusbErrorText(*getConfigError)));
    return active;
  }
  Status SetConfiguration(int64_t n) override {
    // Recorded ahead of the scripted failure, so a refused attempt is counted too; active changes
    // only on success.
    setConfigCalls.push_back(n);
    if (setConfigError) return Error(usbaccess::LibusbErrorText(*setConfigError));
    active = n;
    return {};
  }
  Status ClaimInterface(int64_t n) override {
    if (claimError) return Error(usbaccess::LibusbErrorText(*claimError));
    claimed.insert(n);
    return {};
  }
  Status ReleaseInterface(int64_t n) override {
    claimed.erase(n);
    return {};
  }
  Status SetAltSetting(int64_t, int64_t) override {
    if (altError) return Error(usbaccess::LibusbErrorText(*altError));
    return {};
  }

  int64_t active = 1;
  // An empty optional lets the operation succeed; a value is the libusb code it fails with. Tests
  // may change these between calls on the same device.
  std::optional<int> getConfigError, setConfigError, claimError, altError;
  std::vector<int64_t> setConfigCalls;
  // Interfaces held at the device level. The configuration claim is tracked apart from this, in
  // ClaimedConfigNumber, so the tests check both.
  std::set<int64_t> claimed;

 private:
  DeviceDescription desc_;
  bool closed_ = false;
};

// The device is shared, so a test keeps its own pointer and can inspect the claims after the
// drawer record is gone.
CashDrawer DrawerOn(std::shared_ptr<usbaccess::UsbDevice> dev) {
  CashDrawer d;
  d.Vidpid = "06e5:0001";
  d.Device = std::move(dev);
  return d;
}

TEST(GetUsbInterfaceTest, EachFailureHasItsTextAndLeavesNothingClaimed) {
  const std::string dev = "vid=06e5,pid=0001,bus=1,addr=5";
  struct Case {
    const char* name;
    std::function<std::shared_ptr<ScriptedDevice>()> make;
    std::string want;
  } cases[] = {
      {"active configuration unreadable",
       [] {
         auto d = std::make_shared<ScriptedDevice>();
         // This error comes back bare, while the failures of the later claim steps carry the text
         // of each layer in front of libusb's.
         d->getConfigError = -4;
         return d;
       },
       "libusb: no device [code -4]"},
      {"unconfigured device",
       [] {
         auto d = std::make_shared<ScriptedDevice>();
         // The descriptor lists its configuration under key 1, so looking up 0 finds nothing and
         // the message offers [1].
         d->active = 0;
         return d;
       },
       "device " + dev +
           ": configuration id 0 not found in the descriptor of the device. Available config ids: "
           "[1]"},
      {"claim refused",
       [] {
         auto d = std::make_shared<ScriptedDevice>();
         d->claimError = -3;
         return d;
       },
       "failed to select interface #0 alternate setting 0 of config 1 of device " + dev +
           ": failed to claim interface 0 on " + dev + ",config=1: libusb: bad access [code -3]"},
      {"alternate setting refused",
       [] {
         // USB needs an interface claimed before its alternate setting is changed, so this failure
         // has a claim to undo; the empty claimed set checked below shows that it was undone.
         auto d = std::make_shared<ScriptedDevice>(2);
         d->altError = -9;
         return d;
       },
       "failed to select interface #0 alternate setting 0 of config 1 of device " + dev +
           ": failed to set alternate config 0 on interface 0 of " + dev +
           ",config=1: libusb: pipe error [code -9]"},
      {"no interface 0", [] { return std::make_shared<ScriptedDevice>(1, 1); },
       "failed to select interface #0 alternate setting 0 of config 1 of device " + dev +
           ": descriptor of interface (0, 0) in " + dev +
           ",config=1: interface 0 not found, available interface numbers: [1]"},
  };
  for (const auto& c : cases) {
    auto d = c.make();
    auto got = GetUsbInterface(DrawerOn(d));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_TRUE(d->claimed.empty()) << c.name;
    EXPECT_FALSE(d->ClaimedConfigNumber().has_value()) << c.name;
    // Close is refused while a configuration is claimed, so its success confirms that the failed
    // attempt gave that back as well.
    EXPECT_TRUE(d->Close().Ok()) << c.name;
  }
}

TEST(GetUsbInterfaceTest, SuccessLeavesTheInterfaceClaimedAndTheDeviceClosable) {
  auto d = std::make_shared<ScriptedDevice>(2);
  auto iface = GetUsbInterface(DrawerOn(d));
  ASSERT_TRUE(iface.has_value()) << iface.error().Message();
  EXPECT_EQ(d->claimed, std::set<int64_t>{0});
  // Interface 0 is held here although no configuration claim is reported: an empty number does not
  // mean that no interface is in use.
  EXPECT_FALSE(d->ClaimedConfigNumber().has_value());
  EXPECT_EQ(iface->Text(), "vid=06e5,pid=0001,bus=1,addr=5,config=1,if=0,alt=0");
  iface->Release();
  iface->Release();  // twice: nothing
  EXPECT_TRUE(d->claimed.empty());
  EXPECT_TRUE(d->Close().Ok());
  // The scripted GetConfiguration would still answer 1 on a closed device, so this refusal has to
  // come from a check outside the script.
  EXPECT_EQ(ActiveConfigNumber(*d).error().Message(),
            "ActiveConfig() called on vid=06e5,pid=0001,bus=1,addr=5 after Close");
  EXPECT_EQ(ClaimConfig(d, 1).error().Message(),
            "Config(1) called on vid=06e5,pid=0001,bus=1,addr=5 after Close");
}

// The steps share one device and build on each other: claims nest as device, configuration,
// interface, and have to be released from the inside out.
TEST(ClaimConfigTest, SwitchesConfigurationOnlyWhenItDiffersAndGuardsRelease) {
  auto d = std::make_shared<ScriptedDevice>();
  auto same = ClaimConfig(d, 1);
  ASSERT_TRUE(same.has_value());
  // Configuration 1 is already active, so claiming it sends no SetConfiguration.
  EXPECT_TRUE(d->setConfigCalls.empty());
  EXPECT_EQ(d->ClaimedConfigNumber(), 1);
  EXPECT_EQ(d->Close().Err().Message(),
            "can't release the device vid=06e5,pid=0001,bus=1,addr=5, it has an open config 1");

  auto iface = (*same)->ClaimInterface(0, 0);
  ASSERT_TRUE(iface.has_value());
  // The refused second claim leaves the first one intact: interface 0 is still listed as open
  // below.
  EXPECT_EQ((*same)->ClaimInterface(0, 0).error().Message(),
            "interface 0 on vid=06e5,pid=0001,bus=1,addr=5,config=1 is already claimed");
  EXPECT_EQ(
      (*same)->Release().Err().Message(),
      "failed to release vid=06e5,pid=0001,bus=1,addr=5,config=1, interfaces [0] are still open");
  iface->Release();
  EXPECT_TRUE((*same)->Release().Ok());
  // Releasing a released configuration succeeds and changes nothing.
  EXPECT_TRUE((*same)->Release().Ok());
  EXPECT_FALSE(d->ClaimedConfigNumber().has_value());

  // With 2 active, claiming 1 needs a real switch, which the script refuses.
  d->active = 2;
  d->setConfigError = -6;
  EXPECT_EQ(ClaimConfig(d, 1).error().Message(),
            "failed to set active config 1 for the device vid=06e5,pid=0001,bus=1,addr=5: "
            "libusb: device or resource busy [code -6]");
  // The single entry is the refused switch; the first claim in this test added none.
  EXPECT_EQ(d->setConfigCalls, std::vector<int64_t>{1});
  EXPECT_FALSE(d->ClaimedConfigNumber().has_value());

  // setConfigError is still set, yet the query's error is the one reported, because the active
  // configuration is read before any switch.
  d->getConfigError = -1;
  EXPECT_EQ(ClaimConfig(d, 1).error().Message(),
            "failed to query active config of the device vid=06e5,pid=0001,bus=1,addr=5: "
            "libusb: i/o error [code -1]");
  EXPECT_EQ(ClaimDefaultInterface(d).error().Message(),
            "failed to get active config number of device vid=06e5,pid=0001,bus=1,addr=5: "
            "libusb: i/o error [code -1]");
}

TEST(CashDrawerTest, ARecordWithoutDeviceFailsWithoutUsb) {
  CashDrawer d;
  d.Vidpid = "06e5:0001";
  // Device is null here, and both operations report that as an error instead of using the pointer.
  EXPECT_EQ(d.Open().error().Message(), "cash drawer 06e5:0001 has no open device");
  EXPECT_EQ(d.Status().error().Message(), "cash drawer 06e5:0001 has no open device");
}

}  // namespace
}  // namespace kcd::cashdrawer::model
