// The monitor against emulated drawers on the real libusb: ticks driven by hand with a clock the
// test moves, and the real Listen loop on its own thread.
#include "usb/usb_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "usbemu.h"

namespace kcd::usb {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

config::AllowedCashDrawers DefaultAllowed() {
  config::AllowedCashDrawers a;
  for (int i = 1; i <= 5; ++i) {
    std::string key = "06e5:000" + std::to_string(i);
    a[key] = config::CashDrawer{key, "Drawer " + std::to_string(i)};
  }
  return a;
}

usbemu::DrawerSpec DrawerSpec(uint16_t product, uint8_t cls = 0) {
  usbemu::DrawerSpec s = usbemu::StandardDrawer();
  s.Product = product;
  s.Class = cls;
  return s;
}

std::shared_ptr<usbaccess::UsbContext> NewContext() {
  auto ctx = usbaccess::UsbContext::Create();
  if (!ctx) throw std::runtime_error(ctx.error().Message());
  return *ctx;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { bed = &usbemu::Testbed::Shared(); }
  void TearDown() override {
    // Drawers first close their handles, then the bus empties for the next test.
    for (const auto& copy : repo->GetAllCashDrawers())
      if (copy.Device) (void)copy.Device->Close();
    if (ctx) (void)ctx->Close();
    bed->UnplugAll();
  }

  ListenerRun& Run(int64_t intervalMS = 1000) {
    ctx = NewContext();
    run.emplace(intervalMS, log, errors, *ctx, allowed, *repo, [this] { return now; });
    return *run;
  }
  // One tick at the current fake time; the lines it sent.
  Lines TickAt(std::chrono::nanoseconds sinceStart) {
    now = TimePoint{} + sinceStart;
    run->Tick();
    return Drain();
  }
  Lines Drain() {
    Lines out;
    while (auto s = log->TryReceive()) out.push_back(*s);
    return out;
  }
  Lines Errors() {
    Lines out;
    while (auto e = errors->TryReceive()) out.push_back(e->Message());
    return out;
  }

  usbemu::Testbed* bed = nullptr;
  std::shared_ptr<common::LogQueue> log = std::make_shared<common::LogQueue>(1000);
  std::shared_ptr<common::ErrorQueue> errors = std::make_shared<common::ErrorQueue>(1000);
  config::AllowedCashDrawers allowed = DefaultAllowed();
  std::shared_ptr<cashdrawer::repo::CashDrawers> repo =
      cashdrawer::repo::NewCashDrawersRepo(log, errors);
  std::shared_ptr<usbaccess::UsbContext> ctx;
  TimePoint now{};
  std::optional<ListenerRun> run;
};

const std::string kConnected =
    "cash drawer connected, checking for new connections every 30s, removals every 1000ms";
const std::string kAllGone =
    "all cash drawers disconnected, switching back to normal polling (1000ms)";

TEST_F(ListenerTest, PlugAndUnplugWalkThroughBothTransitions) {
  Run();
  EXPECT_EQ(TickAt(1s), Lines{});  // an empty bus sends nothing

  usbemu::Drawer& first = bed->Plug(DrawerSpec(0x0001));
  EXPECT_EQ(TickAt(2s), Lines{"cashdrawer added: 06e5:0001 - Drawer 1\n"});
  EXPECT_EQ(TickAt(3s), Lines{kConnected});
  EXPECT_EQ(TickAt(4s), Lines{});
  ASSERT_EQ(repo->Size(), 1);
  auto device = repo->GetAllCashDrawers()[0].Device;
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->IsClosed());

  // While watching, a second drawer waits for the 30 s search; the tick that loses the last
  // drawer searches at once and finds it.
  bed->Plug(DrawerSpec(0x0002));
  EXPECT_EQ(TickAt(5s), Lines{});
  bed->Unplug(first);
  EXPECT_EQ(TickAt(6s), (Lines{"cash drawer disconnected: 06e5:0001",
                               "cashdrawer removed: 06e5:0001 - Drawer 1\n", kAllGone,
                               "cashdrawer added: 06e5:0002 - Drawer 2\n"}));
  EXPECT_TRUE(device->IsClosed());
  EXPECT_EQ(TickAt(7s), Lines{kConnected});
  EXPECT_EQ(Errors(), Lines{});
}

TEST_F(ListenerTest, WhileWatchingNewDrawersAreSoughtOnlyEveryThirtySeconds) {
  Run();
  bed->Plug(DrawerSpec(0x0001));
  TickAt(1s);
  EXPECT_EQ(TickAt(2s), Lines{kConnected});  // the 30 s period starts here

  bed->Plug(DrawerSpec(0x0003));
  EXPECT_EQ(TickAt(3s), Lines{});
  EXPECT_EQ(TickAt(32s - 1ns), Lines{});
  EXPECT_FALSE(repo->HasDevice("06e5:0003"));
  EXPECT_EQ(TickAt(32s), Lines{"cashdrawer added: 06e5:0003 - Drawer 3\n"});
  // ...and the next search is again 30 s after that one.
  bed->Plug(DrawerSpec(0x0004));
  EXPECT_EQ(TickAt(61s), Lines{});
  EXPECT_EQ(TickAt(62s), Lines{"cashdrawer added: 06e5:0004 - Drawer 4\n"});
}

// An allowed device this user may not open is named in the log once per episode, with the
// command that gives access; the episode ends when the device opens or is pulled.
TEST_F(ListenerTest, ADeviceWithoutPermissionIsNamedOncePerEpisode) {
  const std::string denied =
      "cannot open USB device 06e5:0002 (an allowed cash drawer): permission denied; give this "
      "user access with \"kestrovane-cashdrawer --udev-rules | sudo tee "
      "/etc/udev/rules.d/71-kestrovane-cashdrawer-local.rules\", then plug the device in again";
  usbemu::WithoutFileAccessOverride asDesktopUser;  // this thread runs the ticks
  Run();
  usbemu::Drawer& drawer = bed->Plug(DrawerSpec(0x0002));
  drawer.SetNodeMode(0);
  EXPECT_EQ(TickAt(1s), Lines{denied});
  EXPECT_EQ(TickAt(2s), Lines{});
  EXPECT_EQ(TickAt(3s), Lines{});
  EXPECT_EQ(repo->Size(), 0);
  EXPECT_EQ(Errors(), Lines{"error opening usb devices: libusb: bad access [code -3]"});

  // Access given: registered, and a later refusal is a new episode.
  drawer.SetNodeMode(0666);
  EXPECT_EQ(TickAt(4s), Lines{"cashdrawer added: 06e5:0002 - Drawer 2\n"});
  bed->Unplug(drawer);
  TickAt(5s);
  bed->Plug(DrawerSpec(0x0002)).SetNodeMode(0);
  EXPECT_EQ(TickAt(6s), Lines{denied});
  EXPECT_EQ(TickAt(7s), Lines{});

  // A device that is pulled while refused ends its episode too.
  bed->UnplugAll();
  EXPECT_EQ(TickAt(8s), Lines{});
  bed->Plug(DrawerSpec(0x0002)).SetNodeMode(0);
  EXPECT_EQ(TickAt(9s), Lines{denied});
}

// The allowed entry decides how a registered device is driven: an escpos entry makes a printer
// drawer that kicks the pin it names, an entry without protocol a direct drawer, on the same
// printer.
TEST_F(ListenerTest, TheAllowedEntryDecidesHowTheDrawerIsDriven) {
  struct Case {
    const char* what;
    config::CashDrawer entry;
    std::vector<uint8_t> sent;
  } cases[] = {
      {"escpos, pin 5",
       {.Vidpid = "04b8:0202",
        .Name = "Till",
        .Protocol = config::DrawerProtocol::EscPos,
        .DrawerPin = 5},
       {0x1b, 0x70, 0x01, 0x19, 0xfa}},
      {"escpos, defaults",
       {.Vidpid = "04b8:0202", .Name = "Till", .Protocol = config::DrawerProtocol::EscPos},
       {0x1b, 0x70, 0x00, 0x19, 0xfa}},
      {"no protocol", {.Vidpid = "04b8:0202", .Name = "Till"}, {0x5e, 0x48, 0x48}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    allowed = {{"04b8:0202", c.entry}};
    repo = cashdrawer::repo::NewCashDrawersRepo(log, errors);
    Run();
    usbemu::Drawer& printer = bed->Plug(usbemu::EscPosPrinter());
    EXPECT_EQ(TickAt(1s), Lines{"cashdrawer added: 04b8:0202 - Till\n"});
    auto drawers = repo->GetAllCashDrawers();
    ASSERT_EQ(drawers.size(), 1u);
    auto opened = drawers[0].Open();
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    // A printer's node is written through the kernel's printer driver: heard a moment later.
    EXPECT_TRUE(bed->WaitUntil([&] { return printer.OutBytes() == c.sent; }))
        << testing::PrintToString(printer.OutBytes());
    TearDown();
  }
}

struct MatchCase {
  const char* what;
  uint8_t deviceClass;
  std::string allowedKey;
  bool registered;
};

class ListenerMatchTest : public ListenerTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(ListenerMatchTest, OnlyClassZeroDevicesWithAnExactKeyAreDrawers) {
  const MatchCase& c = GetParam();
  allowed = {{c.allowedKey, config::CashDrawer{c.allowedKey, "Till"}}};
  Run();
  bed->Plug(DrawerSpec(0x0001, c.deviceClass));
  TickAt(1s);
  TickAt(2s);
  EXPECT_EQ(repo->HasDevice("06e5:0001"), c.registered);
  EXPECT_EQ(repo->Size(), c.registered ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerMatchTest,
                         ::testing::Values(MatchCase{"Drawer", 0, "06e5:0001", true},
                                           MatchCase{"CompositeClass", 0xEF, "06e5:0001", false},
                                           MatchCase{"VendorClass", 0xFF, "06e5:0001", false},
                                           MatchCase{"UpperCaseKey", 0, "06E5:0001", false},
                                           MatchCase{"OtherProduct", 0, "06e5:0002", false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(ListenerTest, TwoDrawersWithTheSameIdsAreRegisteredOnce) {
  Run();
  usbemu::Drawer& a = bed->Plug(DrawerSpec(0x0001));
  usbemu::Drawer& b = bed->Plug(DrawerSpec(0x0001));
  EXPECT_EQ(TickAt(1s), Lines{"cashdrawer added: 06e5:0001 - Drawer 1\n"});
  EXPECT_EQ(repo->Size(), 1);
  EXPECT_EQ(TickAt(2s), Lines{kConnected});
  // Both were opened by the search; only one handle stays open, in the registry.
  EXPECT_GT(a.Opens(), 0u);
  EXPECT_GT(b.Opens(), 0u);
  EXPECT_EQ(Errors(), Lines{});
}

// Collects what the real Listen loop sends, on a reader thread of its own.
class LogCollector {
 public:
  explicit LogCollector(std::shared_ptr<common::LogQueue> log)
      : reader_([this, log](std::stop_token stop) {
          while (auto line = log->Receive(stop)) {
            std::lock_guard lock(mu_);
            lines_.push_back(*line);
            cv_.notify_all();
          }
        }) {}
  // Waits (bounded) until line has been sent.
  bool WaitFor(const std::string& line, std::chrono::seconds bound = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, bound, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  Lines All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Lines lines_;
  std::jthread reader_;  // last: stopped and joined before the rest goes
};

TEST_F(ListenerTest, StopClosesTheDrawersHandlesAndKeepsTheirRecords) {
  bed->Plug(DrawerSpec(0x0001));
  LogCollector lines(log);
  UsbListener listener = NewUsbListener(10, log, errors);
  std::jthread thread([&](std::stop_token stop) { listener.Listen(stop, allowed, *repo); });
  ASSERT_TRUE(lines.WaitFor(
      "cash drawer connected, checking for new connections every 30s, removals every 10ms"));

  thread.request_stop();
  thread.join();

  // The collector drains the queue on a thread of its own: wait for the last line to reach it.
  ASSERT_TRUE(lines.WaitFor("closing USB context"));
  Lines all = lines.All();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(Lines(all.end() - 2, all.end()),
            (Lines{"USB listener shutting down", "closing USB context"}));
  EXPECT_EQ(all.front(), "starting usb event listener");
  auto kept = repo->GetAllCashDrawers();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Vidpid, "06e5:0001");
  ASSERT_TRUE(kept[0].Device);
  EXPECT_TRUE(kept[0].Device->IsClosed());
  EXPECT_EQ(Errors(), Lines{});
}

struct LoopCase {
  const char* what;
  int64_t intervalMS;
  std::string connectedLine;  // empty: no drawer plugged
};

class ListenLoopTest : public ListenerTest, public ::testing::WithParamInterface<LoopCase> {};

// An interval of 0 or less ticks every second; a long one still ends at once on the stop token.
TEST_P(ListenLoopTest, TicksAsTheIntervalSaysAndStopsOnTheToken) {
  const LoopCase& c = GetParam();
  if (!c.connectedLine.empty()) bed->Plug(DrawerSpec(0x0001));
  LogCollector lines(log);
  UsbListener listener = NewUsbListener(c.intervalMS, log, errors);
  std::jthread thread([&](std::stop_token stop) { listener.Listen(stop, allowed, *repo); });
  ASSERT_TRUE(lines.WaitFor("starting usb event listener"));
  if (!c.connectedLine.empty()) {
    ASSERT_TRUE(lines.WaitFor(c.connectedLine));
  }

  thread.request_stop();
  thread.join();  // with an hour-long interval this returns only if the wait heeds the token
  EXPECT_TRUE(lines.WaitFor("closing USB context"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenLoopTest,
    ::testing::Values(
        LoopCase{
            "Zero", 0,
            "cash drawer connected, checking for new connections every 30s, removals every 1000ms"},
        LoopCase{
            "Negative", -5,
            "cash drawer connected, checking for new connections every 30s, removals every 1000ms"},
        LoopCase{"AnHour", 3600000, ""}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kcd::usb
