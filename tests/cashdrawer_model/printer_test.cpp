// Drawers behind an emulated ESC/POS receipt printer, through the real libusb: the kick and
// the status request travel the printer's bulk pipes, the kernel's printer driver is taken for
// each operation only, and a direct drawer beside the printer keeps its own bytes.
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

class PrinterTest : public DrawerTest {
 protected:
  std::shared_ptr<CashDrawer> PrinterRecord(const usbemu::Drawer& e, KickPin pin = KickPin::Pin2,
                                            config::OpenLevel level = config::OpenLevel::High) {
    auto d = Record(e);
    d->Printer = std::make_shared<const DrawerProtocol>(DrawerProtocol::EscPos(pin, level));
    return d;
  }

  // The printer's driver is back and nothing stays claimed after an operation.
  static void ExpectGivenBack(const usbemu::Drawer& e, const std::string& what) {
    EXPECT_FALSE(e.InterfaceClaimed(0)) << what;
    EXPECT_EQ(e.Claims(), e.Releases()) << what;
    EXPECT_EQ(e.BoundDriver(), "usblp") << what;
    EXPECT_EQ(e.DriverDetaches(), e.DriverAttaches()) << what;
  }
};

TEST_F(PrinterTest, OpenSendsThePinsKickOnceToTheFirstBulkOutEndpoint) {
  usbemu::DrawerSpec interruptFirst = usbemu::EscPosPrinter();
  interruptFirst.Configs[0].Interfaces[0][0].Endpoints = {
      {0x01, 0x03, 8, 10}, {0x02, 0x02, 64, 0}, {0x83, 0x02, 64, 0}};
  struct Case {
    const char* name;
    usbemu::DrawerSpec spec;
    KickPin pin;
    std::vector<uint8_t> want;
    uint8_t outAddress;
  } cases[] = {
      {"pin 2", usbemu::EscPosPrinter(), KickPin::Pin2, Kick(0x00), 0x01},
      {"pin 5", usbemu::EscPosPrinter(), KickPin::Pin5, Kick(0x01), 0x01},
      {"no IN endpoint", usbemu::EscPosPrinter(false), KickPin::Pin5, Kick(0x01), 0x01},
      {"interrupt OUT before the bulk one", interruptFirst, KickPin::Pin2, Kick(0x00), 0x02},
  };
  for (const auto& c : cases) {
    usbemu::Drawer& e = tb_->Plug(c.spec);
    auto d = PrinterRecord(e, c.pin);
    EXPECT_EQ(Text(d->Open()), "OK") << c.name;
    auto outs = e.OutTransfers();
    ASSERT_EQ(outs.size(), 1u) << c.name;
    EXPECT_EQ(outs[0].Endpoint, c.outAddress) << c.name;
    EXPECT_EQ(outs[0].Bytes, c.want) << c.name;
    EXPECT_EQ(e.InTransfers(), 0u) << c.name;
    EXPECT_EQ(e.Claims(), 1u) << c.name;
    EXPECT_EQ(e.DriverDetaches(), 1u) << c.name;  // taken from usblp for the operation only
    ExpectGivenBack(e, c.name);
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
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.status) + " " + c.want;
    usbemu::Drawer& e = tb_->Plug(usbemu::EscPosPrinter());
    e.SetStatus(c.status);
    auto d = PrinterRecord(e, KickPin::Pin2, c.level);
    d->TransferBound = 2s;  // a printer never asked would leave the read pending
    EXPECT_EQ(Text(d->Status()), c.want) << what;
    auto outs = e.OutTransfers();
    ASSERT_EQ(outs.size(), 1u) << what;
    EXPECT_EQ(outs[0].Endpoint, 0x01) << what;
    EXPECT_EQ(outs[0].Bytes, kStatusRequest) << what;
    EXPECT_EQ(e.InTransfers(), 1u) << what;
    ExpectGivenBack(e, what);
  }
}

TEST_F(PrinterTest, PrinterWithoutInEndpointOpensButHasNoStatus) {
  usbemu::Drawer& e = tb_->Plug(usbemu::EscPosPrinter(false));
  auto d = PrinterRecord(e);
  auto r = d->Status();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "No IN endpoint found");
  EXPECT_TRUE(e.OutTransfers().empty());  // nothing asked that nobody would read
  ExpectGivenBack(e, "status");
  EXPECT_EQ(Text(d->Open()), "OK");
  EXPECT_EQ(e.OutBytes(), Kick(0x00));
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
  auto printerOuts = printer.OutTransfers();
  ASSERT_EQ(printerOuts.size(), 2u);
  EXPECT_EQ(printerOuts[0].Bytes, Kick(0x01));
  EXPECT_EQ(printerOuts[1].Bytes, kStatusRequest);
  EXPECT_EQ(printer.InTransfers(), 1u);
  ExpectGivenBack(printer, "printer");
}

TEST_F(PrinterTest, BusyPrinterIsTriedAgainWithinTheBound) {
  usbemu::Drawer& e = tb_->Plug(usbemu::EscPosPrinter());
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
  EXPECT_EQ(e.BoundDriver(), "usblp");
}

TEST_F(PrinterTest, BusyPrinterFailsWithTheClaimsAnswerOnceTheBoundPasses) {
  usbemu::Drawer& e = tb_->Plug(usbemu::EscPosPrinter());
  auto d = PrinterRecord(e);
  d->TransferBound = 300ms;
  e.HoldInterface(0, true);
  const std::string want =
      "failed to select interface #0 alternate setting 0 of config 1 of "
      "device " +
      d->Device->Text() + ": failed to claim interface 0 on " + d->Device->Text() +
      ",config=1: libusb: device or resource busy " + "[code -6]";
  for (bool open : {true, false}) {
    const size_t claimsBefore = e.Claims();
    const auto start = std::chrono::steady_clock::now();
    auto r = open ? d->Open() : d->Status();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_EQ(r.error().Code(), common::ErrorCode::Busy);
    EXPECT_GE(e.Claims() - claimsBefore, 2u);  // tried again
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
  EXPECT_TRUE(e.OutTransfers().empty());
  EXPECT_EQ(e.DriverDetaches(), e.DriverAttaches());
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
