// The steps behind Open and Status, on a scripted device: every failure point gives its exact
// layered text and leaves nothing claimed, and one operation reads the configuration once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cashdrawer/cashdrawer_model/cashdrawer.h"

namespace kcd::cashdrawer::model {
namespace {

using common::Result;
using common::Status;
using usbaccess::DeviceDescription;

// A device whose primitive operations answer as a test says, and which writes down each call.
class ScriptedDevice : public usbaccess::UsbDevice {
 public:
  // Builds a descriptor with one configuration, number 1, holding one interface that has an
  // interrupt IN endpoint 0x81 and OUT endpoint 0x02 in each alternate setting. Two settings
  // instead of one make the code under test call SetAltSetting; an interfaceNumber of 1 leaves
  // interface 0 missing.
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
      s.Endpoints[0x81] = Endpoint(0x81, usbaccess::Direction::In);
      s.Endpoints[0x02] = Endpoint(0x02, usbaccess::Direction::Out);
      i.AltSettings.push_back(s);
    }
    c.Interfaces.push_back(i);
    // The key has to equal what GetConfiguration answers for the lookup to succeed: active = 1
    // finds this entry, active = 0 finds nothing.
    desc_.Configs[1] = c;
  }

  const DeviceDescription& Desc() const override { return desc_; }
  std::string Text() const override { return "vid=06e5,pid=0001,bus=1,addr=5"; }
  // Close is not written to calls, so a test can close the device and still demand that no
  // operation reached it.
  Status Close() override {
    closed_ = true;
    return {};
  }
  bool IsClosed() const override { return closed_; }

  // The call is noted before the scripted error is returned, so a failed read counts in
  // ConfigReads too.
  Result<int64_t> GetConfiguration() override {
    calls.push_back("GetConfiguration");
    if (getConfigError) return std::unexpected(usbaccess::LibusbError(*getConfigError));
    return active;
  }
  // A refused claim is recorded in calls but never enters claimed. Tests can therefore count
  // attempts and separately see what is still held.
  Status ClaimInterface(int64_t n) override {
    calls.push_back("ClaimInterface(" + std::to_string(n) + ")");
    if (claimError) return usbaccess::LibusbError(*claimError);
    claimed.insert(n);
    return {};
  }
  Status ReleaseInterface(int64_t n) override {
    calls.push_back("ReleaseInterface(" + std::to_string(n) + ")");
    claimed.erase(n);
    return {};
  }
  // This can fail only after ClaimInterface has put n into claimed, so with altError set the
  // caller has something to give back.
  Status SetAltSetting(int64_t n, int64_t alt) override {
    calls.push_back("SetAltSetting(" + std::to_string(n) + "," + std::to_string(alt) + ")");
    if (altError) return usbaccess::LibusbError(*altError);
    return {};
  }
  // An IN transfer writes buffer[0], so the caller must pass a buffer of at least one byte. The
  // 0x80 is the status byte that a drawer without a printer reports as "open". The whole buffer
  // counts as moved and the time bound is ignored. Addresses are logged in decimal: 0x81 becomes
  // "Transfer(129)".
  Result<int64_t> Transfer(const usbaccess::EndpointDescription& ep, std::vector<uint8_t>& buffer,
                           usbaccess::Duration) override {
    calls.push_back("Transfer(" + std::to_string(ep.Address) + ")");
    if (ep.Direction == usbaccess::Direction::In) buffer[0] = 0x80;
    return static_cast<int64_t>(buffer.size());
  }

  int ConfigReads() const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), "GetConfiguration"));
  }

  int64_t active = 1;
  // An empty optional lets the call succeed; a value is the libusb code it fails with, and it
  // stays set, so each repeat of the call fails the same way.
  std::optional<int> getConfigError, claimError, altError;
  std::vector<std::string> calls;
  // Holds the interfaces claimed and not yet released; an empty set after an operation means
  // nothing leaked.
  std::set<int64_t> claimed;

 private:
  static usbaccess::EndpointDescription Endpoint(uint8_t address, usbaccess::Direction direction) {
    usbaccess::EndpointDescription ep;
    ep.Address = address;
    // The low four bits are the endpoint number and the top bit is the direction, so 0x81 gives 1
    // and 0x02 gives 2.
    ep.Number = address & 0x0f;
    ep.Direction = direction;
    ep.MaxPacketSize = 8;
    ep.TransferType = usbaccess::TransferType::Interrupt;
    return ep;
  }

  DeviceDescription desc_;
  bool closed_ = false;
};

// Leaves Printer unset, so Open and Status talk straight to the device's own endpoints.
CashDrawer DrawerOn(std::shared_ptr<usbaccess::UsbDevice> dev) {
  CashDrawer d;
  d.Vidpid = "06e5:0001";
  d.Device = std::move(dev);
  return d;
}

// Runs WithDefaultInterface as the drawer does, under the device's operation lock.
Result<std::string> RunLocked(usbaccess::UsbDevice& device,
                              const std::function<Result<std::string>(const DefaultInterface&)>& fn,
                              usbaccess::Duration busyRetryBound = {}) {
  // Held until the function returns, so it covers the claim, fn, the release and any waiting
  // between repeated claims.
  common::MutexLock op(device.OperationMutex());
  return WithDefaultInterface(device, fn, busyRetryBound);
}

// Each case breaks one step and compares the whole message, because every layer adds its own
// prefix in front of the libusb text. The error code must come through those layers unchanged: -4
// stays Disconnected, -3 Denied and -9 Io.
TEST(WithDefaultInterfaceTest, EachFailureHasItsTextAndLeavesNothingClaimed) {
  const std::string dev = "vid=06e5,pid=0001,bus=1,addr=5";
  struct Case {
    const char* name;
    std::function<std::shared_ptr<ScriptedDevice>()> make;
    std::string want;
    common::ErrorCode code;
  } cases[] = {
      {"active configuration unreadable",
       [] {
         auto d = std::make_shared<ScriptedDevice>();
         d->getConfigError = -4;
         return d;
       },
       "libusb: no device [code -4]", common::ErrorCode::Disconnected},
      {"unconfigured device",
       [] {
         auto d = std::make_shared<ScriptedDevice>();
         // Configuration 0 is how USB reports a device that is not configured. The read itself
         // succeeds; the lookup among the described ids, here [1], is what fails.
         d->active = 0;
         return d;
       },
       "device " + dev +
           ": configuration id 0 not found in the descriptor of the device. Available config ids: "
           "[1]",
       common::ErrorCode::NotFound},
      {"claim refused",
       [] {
         auto d = std::make_shared<ScriptedDevice>();
         d->claimError = -3;
         return d;
       },
       "failed to select interface #0 alternate setting 0 of config 1 of device " + dev +
           ": failed to claim interface 0 on " + dev + ",config=1: libusb: bad access [code -3]",
       common::ErrorCode::Denied},
      {"alternate setting refused",
       [] {
         // Two alternate settings are needed here, since with a single one SetAltSetting is
         // skipped and altError would never be met.
         auto d = std::make_shared<ScriptedDevice>(2);
         d->altError = -9;
         return d;
       },
       "failed to select interface #0 alternate setting 0 of config 1 of device " + dev +
           ": failed to set alternate config 0 on interface 0 of " + dev +
           ",config=1: libusb: pipe error [code -9]",
       common::ErrorCode::Io},
      {"no interface 0", [] { return std::make_shared<ScriptedDevice>(1, 1); },
       "failed to select interface #0 alternate setting 0 of config 1 of device " + dev +
           ": descriptor of interface (0, 0) in " + dev +
           ",config=1: interface 0 not found, available interface numbers: [1]",
       common::ErrorCode::NotFound},
  };
  for (const auto& c : cases) {
    auto d = c.make();
    bool ran = false;
    auto got = RunLocked(*d, [&](const DefaultInterface&) -> Result<std::string> {
      ran = true;
      return "ran";
    });
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(got.error().Code(), c.code) << c.name;
    EXPECT_FALSE(ran) << c.name;
    // Matters most for the refused alternate setting: its claim had succeeded, so an empty set
    // shows that the failure path released it.
    EXPECT_TRUE(d->claimed.empty()) << c.name;
    EXPECT_EQ(d->ConfigReads(), 1) << c.name;
  }
}

TEST(WithDefaultInterfaceTest, RunsOnTheClaimedInterfaceAndReleasesItWhateverItReturns) {
  for (bool fails : {false, true}) {
    auto d = std::make_shared<ScriptedDevice>(2);
    std::set<int64_t> claimedDuring;
    auto got = RunLocked(*d, [&](const DefaultInterface& iface) -> Result<std::string> {
      // Copied while fn runs, because the interface is released again by the time RunLocked
      // returns.
      claimedDuring = d->claimed;
      EXPECT_EQ(iface.Text, "vid=06e5,pid=0001,bus=1,addr=5,config=1,if=0,alt=0");
      EXPECT_EQ(iface.Setting.Alternate, 0);
      if (fails) return common::Fail("fn failed");
      return "fn done";
    });
    EXPECT_EQ(got.has_value() ? *got : got.error().Message(), fails ? "fn failed" : "fn done");
    EXPECT_EQ(claimedDuring, std::set<int64_t>{0});
    EXPECT_TRUE(d->claimed.empty());
  }

  // A closed device is refused before the configuration is read, so calls stays empty.
  auto d = std::make_shared<ScriptedDevice>();
  EXPECT_TRUE(d->Close().Ok());
  auto closed = RunLocked(*d, [](const DefaultInterface&) -> Result<std::string> { return "ran"; });
  EXPECT_EQ(closed.error().Message(),
            "ActiveConfig() called on vid=06e5,pid=0001,bus=1,addr=5 after Close");
  EXPECT_EQ(closed.error().Code(), common::ErrorCode::Disconnected);
  EXPECT_TRUE(d->calls.empty());
}

// Open and Status read the active configuration once, and make the same calls in the same order.
TEST(WithDefaultInterfaceTest, EachOperationReadsTheConfigurationOnce) {
  struct Case {
    bool open;
    int altSettings;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {true,
       1,
       "OK",
       {"GetConfiguration", "ClaimInterface(0)", "Transfer(2)", "ReleaseInterface(0)"}},
      {false,
       1,
       "open",
       {"GetConfiguration", "ClaimInterface(0)", "Transfer(129)", "ReleaseInterface(0)"}},
      {true,
       2,
       "OK",
       {"GetConfiguration", "ClaimInterface(0)", "SetAltSetting(0,0)", "Transfer(2)",
        "ReleaseInterface(0)"}},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<ScriptedDevice>(c.altSettings);
    CashDrawer drawer = DrawerOn(d);
    auto got = c.open ? drawer.Open() : drawer.Status();
    EXPECT_EQ(got.has_value() ? *got : got.error().Message(), c.want);
    EXPECT_EQ(d->ConfigReads(), 1) << c.want;
    EXPECT_EQ(d->calls, c.calls) << c.want;
  }
}

// Only a busy claim is worth asking again: a claim refused for want of permission fails at
// once, so a user without access learns why without waiting out the bound.
TEST(WithDefaultInterfaceTest, OnlyABusyClaimIsTriedAgain) {
  struct Case {
    int claimError;
    common::ErrorCode code;
    bool again;
  } cases[] = {
      {-6, common::ErrorCode::Busy, true},     // LIBUSB_ERROR_BUSY
      {-3, common::ErrorCode::Denied, false},  // LIBUSB_ERROR_ACCESS
      {-4, common::ErrorCode::Disconnected, false},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<ScriptedDevice>();
    // The error is never cleared, so the busy case can end only by running out of its 120 ms and
    // then returns the last Busy answer.
    d->claimError = c.claimError;
    auto got = RunLocked(
        *d, [](const DefaultInterface&) -> Result<std::string> { return "ran"; },
        std::chrono::milliseconds(120));
    ASSERT_FALSE(got.has_value()) << c.claimError;
    EXPECT_EQ(got.error().Code(), c.code) << c.claimError;
    const auto claims = std::count(d->calls.begin(), d->calls.end(), "ClaimInterface(0)");
    if (c.again) {
      // Only a lower limit, since the number of attempts within the bound depends on timing.
      EXPECT_GT(claims, 1) << c.claimError;
    } else {
      EXPECT_EQ(claims, 1) << c.claimError;
    }
  }
}

// With a null Device both operations must return an error instead of dereferencing it, and the
// code is Disconnected, the same as for a closed device.
TEST(CashDrawerTest, ARecordWithoutDeviceFailsWithoutUsb) {
  CashDrawer d;
  d.Vidpid = "06e5:0001";
  EXPECT_EQ(d.Open().error().Message(), "cash drawer 06e5:0001 has no open device");
  EXPECT_EQ(d.Status().error().Message(), "cash drawer 06e5:0001 has no open device");
  EXPECT_EQ(d.Open().error().Code(), common::ErrorCode::Disconnected);
}

}  // namespace
}  // namespace kcd::cashdrawer::model
