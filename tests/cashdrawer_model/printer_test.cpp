// Drawers behind an emulated ESC/POS receipt printer, through the real libusb: the kick and
// the status request travel the node of the kernel's printer driver while it holds the printer
// (never taken from it), else the printer's bulk pipes; a late reply is not read as the next
// one; and a direct drawer beside the printer keeps its own bytes.
#include <thread>

#include "cashdrawer/cashdrawer_model/drawer_protocol.h"
#include "config/config.h"
#include "drawer_fixture.h"

namespace kcd::cashdrawer::model {
namespace {

using namespace std::chrono_literals;
using usbemu::EndpointSpec;

std::vector<uint8_t> Kick(uint8_t m) { return {0x1B, 0x70, m, 0x19, 0xFA}; }
const std::vector<uint8_t> kStatusRequest = {0x10, 0x04, 0x01};

std::string Text(const common::Result<std::string>& r) {
  return r.has_value() ? *r : r.error().Message();
}

// The two ways to a printer: through usblp's node while that driver holds the printer, over
// libusb when no kernel driver does.
struct Way {
  const char* Name;
  bool Node;
};
constexpr Way kWays[] = {{"usblp's node", true}, {"libusb", false}};

usbemu::DrawerSpec PrinterSpec(const Way& way, bool withIn = true) {
  usbemu::DrawerSpec spec = usbemu::EscPosPrinter(withIn);
  if (!way.Node) spec.KernelDriver.clear();
  return spec;
}

class PrinterTest : public DrawerTest {
 protected:
  std::shared_ptr<CashDrawer> PrinterRecord(const usbemu::Drawer& e, KickPin pin = KickPin::Pin2,
                                            config::OpenLevel level = config::OpenLevel::High) {
    auto d = Record(e);
    d->Printer = std::make_shared<const DrawerProtocol>(DrawerProtocol::EscPos(pin, level));
    return d;
  }

  // Nothing stays claimed after an operation, and a kernel driver was never taken away.
  static void ExpectGivenBack(const usbemu::Drawer& e, const std::string& what) {
    EXPECT_FALSE(e.InterfaceClaimed(0)) << what;
    EXPECT_EQ(e.Claims(), e.Releases()) << what;
    EXPECT_EQ(e.BoundDriver(), e.Spec().KernelDriver) << what;
    EXPECT_EQ(e.DriverDetaches(), 0u) << what;
  }
};

TEST_F(PrinterTest, OpenSendsThePinsKickOnceToTheFirstBulkOutEndpoint) {
  for (const Way& way : kWays) {
    usbemu::DrawerSpec interruptFirst = PrinterSpec(way);
    interruptFirst.Configs[0].Interfaces[0][0].Endpoints = {
        {0x01, 0x03, 8, 10}, {0x02, 0x02, 64, 0}, {0x83, 0x02, 64, 0}};
    struct Case {
      const char* name;
      usbemu::DrawerSpec spec;
      KickPin pin;
      std::vector<uint8_t> want;
      uint8_t outAddress;
    } cases[] = {
        {"pin 2", PrinterSpec(way), KickPin::Pin2, Kick(0x00), 0x01},
        {"pin 5", PrinterSpec(way), KickPin::Pin5, Kick(0x01), 0x01},
        {"no IN endpoint", PrinterSpec(way, false), KickPin::Pin5, Kick(0x01), 0x01},
        // Through the node the driver picks the endpoint, and the emulator records the first.
        {"interrupt OUT before the bulk one", interruptFirst, KickPin::Pin2, Kick(0x00),
         static_cast<uint8_t>(way.Node ? 0x01 : 0x02)},
    };
    for (const auto& c : cases) {
      const std::string what = std::string(way.Name) + ", " + c.name;
      usbemu::Drawer& e = tb_->Plug(c.spec);
      auto d = PrinterRecord(e, c.pin);
      EXPECT_EQ(Text(d->Open()), "OK") << what;
      ASSERT_TRUE(tb_->WaitUntil([&] { return !e.OutTransfers().empty(); })) << what;
      auto outs = e.OutTransfers();
      ASSERT_EQ(outs.size(), 1u) << what;
      EXPECT_EQ(outs[0].Endpoint, c.outAddress) << what;
      EXPECT_EQ(outs[0].Bytes, c.want) << what;
      EXPECT_EQ(e.InTransfers(), 0u) << what;
      EXPECT_EQ(e.Claims(), way.Node ? 0u : 1u) << what;
      ExpectGivenBack(e, what);
    }
  }
}

TEST_F(PrinterTest, StatusAsksThePrinterAndReadsTheDrawerSwitch) {
  const std::string unknown = "unknown status byte: 128 from cash drawer 04b8:0202";
  struct Case {
    config::OpenLevel level;
    uint8_t status;
    std::string want;
  } cases[] = {
      {config::OpenLevel::High, 0x16, "open"},
      {config::OpenLevel::High, 0x12, "closed"},
      {config::OpenLevel::Low, 0x16, "closed"},
      {config::OpenLevel::Low, 0x12, "open"},
      {config::OpenLevel::High, 0x1E, "open"},
      {config::OpenLevel::High, 0x1A, "closed"},
      {config::OpenLevel::Low, 0x1A, "open"},
      {config::OpenLevel::High, 0x80, unknown},
      {config::OpenLevel::Low, 0x00, "unknown status byte: 0 from cash drawer 04b8:0202"},
  };
  for (const Way& way : kWays) {
    for (const auto& c : cases) {
      const std::string what =
          std::string(way.Name) + ", " + std::to_string(c.status) + " " + c.want;
      usbemu::Drawer& e = tb_->Plug(PrinterSpec(way));
      e.SetStatus(c.status);
      auto d = PrinterRecord(e, KickPin::Pin2, c.level);
      d->TransferBound = 2s;  // a printer never asked would leave the read pending
      EXPECT_EQ(Text(d->Status()), c.want) << what;
      auto outs = e.OutTransfers();
      ASSERT_EQ(outs.size(), 1u) << what;
      EXPECT_EQ(outs[0].Endpoint, 0x01) << what;
      EXPECT_EQ(outs[0].Bytes, kStatusRequest) << what;
      // Over libusb: the read that found nothing pending, then the reply.
      EXPECT_EQ(e.InTransfers(), way.Node ? 0u : 2u) << what;
      ExpectGivenBack(e, what);
    }
  }
}

TEST_F(PrinterTest, PrinterWithoutInEndpointOpensButHasNoStatus) {
  for (const Way& way : kWays) {
    usbemu::Drawer& e = tb_->Plug(PrinterSpec(way, false));
    auto d = PrinterRecord(e);
    auto r = d->Status();
    ASSERT_FALSE(r.has_value()) << way.Name;
    EXPECT_EQ(r.error().Message(), "No IN endpoint found") << way.Name;
    EXPECT_TRUE(e.OutTransfers().empty()) << way.Name;  // nothing asked that nobody would read
    ExpectGivenBack(e, way.Name);
    EXPECT_EQ(Text(d->Open()), "OK") << way.Name;
    ASSERT_TRUE(tb_->WaitUntil([&] { return e.OutBytes() == Kick(0x00); })) << way.Name;
  }
}

TEST_F(PrinterTest, DirectDrawerBesidePrinterKeepsItsOwnBytes) {
  usbemu::Drawer& direct = tb_->Plug(usbemu::StandardDrawer());
  usbemu::Drawer& printer = tb_->Plug(usbemu::EscPosPrinter());
  direct.SetStatus(0x80);
  printer.SetStatus(0x12);
  auto dd = Record(direct);
  auto pd = PrinterRecord(printer, KickPin::Pin5);
  EXPECT_EQ(Text(dd->Open()), "OK");
  EXPECT_EQ(Text(pd->Open()), "OK");
  EXPECT_EQ(Text(dd->Status()), "open");
  EXPECT_EQ(Text(pd->Status()), "closed");

  auto directOuts = direct.OutTransfers();
  ASSERT_EQ(directOuts.size(), 1u);
  EXPECT_EQ(directOuts[0].Endpoint, 0x02);
  EXPECT_EQ(directOuts[0].Bytes, kOpenCommand);
  EXPECT_EQ(direct.InTransfers(), 1u);
  std::vector<uint8_t> printerBytes = Kick(0x01);  // the node is a stream of bytes
  printerBytes.insert(printerBytes.end(), kStatusRequest.begin(), kStatusRequest.end());
  EXPECT_EQ(printer.OutBytes(), printerBytes);
  EXPECT_EQ(printer.Claims(), 0u);  // through usblp's node
  ExpectGivenBack(printer, "printer");
}

// Through the node the same is shown by the built service (a held printer's open is served
// once it lets go); here the claims are counted.
TEST_F(PrinterTest, BusyPrinterIsTriedAgainWithinTheBound) {
  usbemu::Drawer& e = tb_->Plug(PrinterSpec(kWays[1]));
  auto d = PrinterRecord(e);
  e.HoldInterface(0, true);  // the print system prints a job
  common::Result<std::string> r = common::Fail("not run");
  {
    std::jthread op([&] { r = d->Open(); });  // joined on every way out
    EXPECT_TRUE(tb_->WaitUntil([&] { return e.Claims() >= 2; }));
    e.HoldInterface(0, false);  // the job ends
  }
  EXPECT_EQ(Text(r), "OK");
  EXPECT_EQ(e.OutBytes(), Kick(0x00));
  EXPECT_FALSE(e.InterfaceClaimed(0));
  EXPECT_EQ(e.Releases(), 1u);  // refused claims have nothing to release
}

TEST_F(PrinterTest, BusyPrinterFailsWithTheBusyAnswerOnceTheBoundPasses) {
  // As a desktop user: root would be let into a node held exclusively.
  usbemu::WithoutFileAccessOverride asUser;
  for (const Way& way : kWays) {
    usbemu::Drawer& e = tb_->Plug(PrinterSpec(way));
    auto d = PrinterRecord(e);
    d->TransferBound = 300ms;
    e.HoldInterface(0, true);
    const std::string want =
        way.Node ? "cannot open " + e.PrinterNode() + ": Device or resource busy"
                 : "failed to select interface #0 alternate setting 0 of config 1 of device " +
                       d->Device->Text() + ": failed to claim interface 0 on " + d->Device->Text() +
                       ",config=1: libusb: device or resource busy [code -6]";
    for (bool open : {true, false}) {
      const std::string what = std::string(way.Name) + (open ? ", open" : ", status");
      const size_t claimsBefore = e.Claims();
      const auto start = std::chrono::steady_clock::now();
      auto r = open ? d->Open() : d->Status();
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r.has_value()) << what;
      EXPECT_EQ(r.error().Message(), want) << what;
      EXPECT_EQ(r.error().Code(), common::ErrorCode::Busy) << what;
      if (!way.Node) {
        EXPECT_GE(e.Claims() - claimsBefore, 2u) << what;  // tried again
      }
      EXPECT_GE(took, 250ms) << what;
      EXPECT_LT(took, 3s) << what;
    }
    EXPECT_TRUE(e.OutTransfers().empty()) << way.Name;
    EXPECT_FALSE(e.InterfaceClaimed(0)) << way.Name;  // refused claims have nothing to release
    EXPECT_EQ(e.DriverDetaches(), 0u) << way.Name;
  }
}

// A driver of the kernel's holding the printer's interface without a node of its own to go
// through: the service waits for it as for a busy printer and never detaches it.
TEST_F(PrinterTest, AKernelDriverWithoutANodeIsNeverDetached) {
  usbemu::DrawerSpec spec = usbemu::EscPosPrinter();
  spec.PrinterNode = false;
  usbemu::Drawer& e = tb_->Plug(spec);
  auto d = PrinterRecord(e);
  d->TransferBound = 300ms;
  for (bool open : {true, false}) {
    auto r = open ? d->Open() : d->Status();
    ASSERT_FALSE(r.has_value()) << open;
    EXPECT_EQ(r.error().Code(), common::ErrorCode::Busy) << r.error().Message();
  }
  EXPECT_TRUE(e.OutTransfers().empty());
  EXPECT_EQ(e.DriverDetaches(), 0u);
  EXPECT_EQ(e.BoundDriver(), "usblp");
}

// A reply that comes after its read timed out waits in the pipe; the next status request must
// not take it for its own answer.
TEST_F(PrinterTest, AReplyThatCameTooLateIsNotReadAsTheNextOne) {
  for (const Way& way : kWays) {
    usbemu::Drawer& e = tb_->Plug(PrinterSpec(way));
    auto d = PrinterRecord(e);
    d->TransferBound = 300ms;
    e.SetStatus(0x12);  // closed
    e.SetInMode(usbemu::InMode::Silent);
    auto late = d->Status();
    ASSERT_FALSE(late.has_value()) << way.Name;
    EXPECT_EQ(late.error().Code(), common::ErrorCode::TimedOut) << late.error().Message();
    e.SetStatus(0x16);  // opened meanwhile
    e.SetInMode(usbemu::InMode::Answer);
    e.AnswerPending();  // the closed reply arrives now, with nobody asking
    d->TransferBound = 2s;
    EXPECT_EQ(Text(d->Status()), "open") << way.Name;
    EXPECT_EQ(Text(d->Status()), "open") << way.Name;
    ExpectGivenBack(e, way.Name);
  }
}

// The registry closed the printer's device while a request still held its record.
TEST_F(PrinterTest, AClosedPrinterFailsWithTheAfterCloseErrorEitherWay) {
  for (const Way& way : kWays) {
    usbemu::Drawer& e = tb_->Plug(PrinterSpec(way));
    auto d = PrinterRecord(e);
    ASSERT_TRUE(d->Device->Close().Ok());
    const std::string want = "ActiveConfig() called on " + d->Device->Text() + " after Close";
    EXPECT_EQ(Text(d->Open()), want) << way.Name;
    EXPECT_EQ(Text(d->Status()), want) << way.Name;
    EXPECT_TRUE(e.OutTransfers().empty()) << way.Name;
  }
}

TEST_F(PrinterTest, DirectDrawerHeldByAnotherProgramFailsAtOnce) {
  usbemu::Drawer& e = tb_->Plug(usbemu::StandardDrawer());
  auto d = Record(e);
  e.HoldInterface(0, true);
  auto r = d->Open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), common::ErrorCode::Busy);
  EXPECT_EQ(e.Claims(), 1u);
}

TEST_F(PrinterTest, NewCashDrawerTakesTheProtocolFromTheAllowedEntry) {
  usbemu::Drawer& printer = tb_->Plug(usbemu::EscPosPrinter());
  usbemu::Drawer& direct = tb_->Plug(usbemu::StandardDrawer());
  config::CashDrawer onPrinter;
  onPrinter.Vidpid = "04b8:0202";
  onPrinter.Name = "Front till";
  onPrinter.Protocol = config::DrawerProtocol::EscPos;
  onPrinter.DrawerPin = 5;
  onPrinter.OpenLevel = config::OpenLevel::Low;
  config::CashDrawer own;
  own.Vidpid = "06e5:0001";
  own.Name = "Back till";
  struct Case {
    const usbemu::Drawer& device;
    const config::CashDrawer& allowed;
    std::vector<uint8_t> wantKick;
    std::string wantStatus;
  } cases[] = {
      {printer, onPrinter, Kick(0x01), "open"},  // 0x12: switch low, open when low
      {direct, own, kOpenCommand, "closed"},
  };
  for (const auto& c : cases) {
    usbaccess::DeviceDescription desc;
    desc.Vendor = c.device.Spec().Vendor;
    desc.Product = c.device.Spec().Product;
    auto d = NewCashDrawer(*ctx_, desc, c.allowed);
    ASSERT_NE(d, nullptr);
    drawers_.push_back(d);
    ASSERT_NE(d->Device, nullptr);
    EXPECT_EQ(d->Name, c.allowed.Name);
    EXPECT_EQ(d->Vidpid, c.allowed.Vidpid);
    EXPECT_EQ(Text(d->Open()), "OK") << c.allowed.Name;
    EXPECT_EQ(Text(d->Status()), c.wantStatus) << c.allowed.Name;
    auto outs = c.device.OutTransfers();
    ASSERT_FALSE(outs.empty()) << c.allowed.Name;
    EXPECT_EQ(outs[0].Bytes, c.wantKick) << c.allowed.Name;
  }
}

}  // namespace
}  // namespace kcd::cashdrawer::model
