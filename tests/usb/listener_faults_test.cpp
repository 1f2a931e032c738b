// The monitor's failure paths, with a context whose bus can be made to fail or to throw.
#include "usb/usb_listener.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kcd::usb {
namespace {

usbaccess::DeviceDescription DescOf(uint16_t vendor, uint16_t product) {
  usbaccess::DeviceDescription d;
  d.Bus = 1;
  d.Address = 2;
  d.Vendor = vendor;
  d.Product = product;
  return d;
}

class FakeDevice : public usbaccess::UsbDevice {
 public:
  explicit FakeDevice(usbaccess::DeviceDescription desc) : desc_(std::move(desc)) {}
  const usbaccess::DeviceDescription& Desc() const override { return desc_; }
  std::string Text() const override { return "fake"; }
  common::Status Close() override {
    closed = true;
    return {};
  }
  bool IsClosed() const override { return closed; }
  std::atomic<bool> closed = false;

 private:
  usbaccess::DeviceDescription desc_;
};

// A bus with one drawer whose listing can be told to fail (with the drawer still returned, as
// a partial listing would) or to throw.
class FakeContext : public usbaccess::UsbContext {
 public:
  enum class Mode { Works, Fails, Throws };
  std::atomic<Mode> mode = Mode::Works;
  std::atomic<bool> reopenFails = false;
  std::atomic<int> closes = 0;

  Matching OpenMatchingDevices(const Filter& filter) override {
    if (mode == Mode::Throws) throw std::runtime_error("bus exploded");
    Matching m;
    if (filter(bus_)) m.Devices.push_back(std::make_shared<FakeDevice>(bus_));
    if (mode == Mode::Fails) m.Err = common::Error("libusb: input/output error [code -1]");
    return m;
  }
  common::Result<std::shared_ptr<usbaccess::UsbDevice>> OpenDeviceByIds(uint16_t vendor,
                                                                        uint16_t product) override {
    if (reopenFails) return common::Fail("libusb: access denied [code -3]");
    if (vendor != bus_.Vendor || product != bus_.Product) return nullptr;
    return std::make_shared<FakeDevice>(bus_);
  }
  common::Status Close() override {
    ++closes;
    return {};
  }

 private:
  usbaccess::DeviceDescription bus_ = DescOf(0x06e5, 0x0001);
};

struct Queues {
  std::shared_ptr<common::LogQueue> log = std::make_shared<common::LogQueue>(1000);
  std::shared_ptr<common::ErrorQueue> errors = std::make_shared<common::ErrorQueue>(1000);
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    while (auto s = log->TryReceive()) out.push_back(*s);
    return out;
  }
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    while (auto e = errors->TryReceive()) out.push_back(e->Message());
    return out;
  }
};

config::AllowedCashDrawers Allowed() {
  config::AllowedCashDrawers a;
  a["06e5:0001"] = config::CashDrawer{"06e5:0001", "Front till"};
  return a;
}

using Lines = std::vector<std::string>;

TEST(ListenerFaults, ADeviceThatFailsBesideTheDrawerLeavesItRegisteredAndIsReportedOnce) {
  Queues q;
  FakeContext ctx;
  ctx.mode = FakeContext::Mode::Fails;  // from the start: registration goes on regardless
  auto allowedDrawers = Allowed();
  auto repo = cashdrawer::repo::NewCashDrawersRepo(q.log, q.errors);
  TimePoint t{};
  ListenerRun run(1000, q.log, q.errors, ctx, allowedDrawers, *repo, [&] { return t; });
  const Lines failure{"error opening usb devices: libusb: input/output error [code -1]"};

  run.Tick();
  t += std::chrono::seconds(1);
  run.Tick();
  ASSERT_EQ(repo->Size(), 1);
  EXPECT_EQ(q.Lines(), (Lines{"cashdrawer added: 06e5:0001 - Front till\n",
                              "cash drawer connected, checking for new connections every 30s, "
                              "removals every 1000ms"}));
  EXPECT_EQ(q.Errors(), failure);  // one report for the whole episode

  for (int i = 0; i < 3; ++i) {
    t += std::chrono::seconds(31);  // presence and new-connection passes both run
    run.Tick();
  }
  EXPECT_EQ(repo->Size(), 1);
  EXPECT_TRUE(q.Lines().empty());
  EXPECT_TRUE(q.Errors().empty());

  // Cleared, then failing again: a new episode is reported again.
  ctx.mode = FakeContext::Mode::Works;
  t += std::chrono::seconds(1);
  run.Tick();
  ctx.mode = FakeContext::Mode::Fails;
  t += std::chrono::seconds(1);
  run.Tick();
  EXPECT_EQ(repo->Size(), 1);
  EXPECT_EQ(q.Errors(), failure);
}

TEST(ListenerFaults, DrawerThatCannotBeReopenedIsReportedAndTriedAgain) {
  Queues q;
  FakeContext ctx;
  ctx.reopenFails = true;
  auto allowedDrawers = Allowed();
  auto repo = cashdrawer::repo::NewCashDrawersRepo(q.log, q.errors);
  TimePoint t{};
  ListenerRun run(1000, q.log, q.errors, ctx, allowedDrawers, *repo, [&] { return t; });

  for (int i = 0; i < 2; ++i) {
    run.Tick();
    EXPECT_EQ(q.Errors(), Lines{"error creating cashdrawer: cashdrawer is nil"});
  }
  ctx.reopenFails = false;
  run.Tick();
  EXPECT_EQ(repo->Size(), 1);
}

// Listen's own way out: the failure handler, with the context's exit actions before it.
struct ListenCase {
  const char* what;
  bool createFails;
  Lines lines;
  Lines errors;
  int contextCloses;
};

class ListenFailureTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenFailureTest, EndsThroughTheFailureHandler) {
  const ListenCase& c = GetParam();
  Queues q;
  auto ctx = std::make_shared<FakeContext>();
  ctx->mode = FakeContext::Mode::Throws;
  ContextFactory factory = [&]() -> common::Result<std::shared_ptr<usbaccess::UsbContext>> {
    if (c.createFails) return common::Fail("libusb: other error [code -99]");
    return ctx;
  };
  auto allowedDrawers = Allowed();
  auto repo = cashdrawer::repo::NewCashDrawersRepo(q.log, q.errors);
  // The restart waits long enough for the test to stop the monitor during it.
  UsbListener listener(1, q.log, q.errors, factory, RestartDelays{std::chrono::seconds(30)});
  std::stop_source stop;
  std::jthread monitor([&] { listener.Listen(stop.get_token(), allowedDrawers, *repo); });
  // The failure handler's line is the last of a failed run.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until && q.log->Size() < c.lines.size();
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
  }
  stop.request_stop();  // ends the restart delay at once
  monitor.join();

  EXPECT_EQ(q.Lines(), c.lines);
  EXPECT_EQ(q.Errors(), c.errors);
  EXPECT_EQ(ctx->closes, c.contextCloses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenFailureTest,
    ::testing::Values(ListenCase{"ContextCannotBeCreated",
                                 true,
                                 {"starting usb event listener",
                                  "USB listener recovered from panic, continuing..."},
                                 {"panic in USB listener: libusb: other error [code -99]"},
                                 0},
                      ListenCase{"TickThrows",
                                 false,
                                 {"starting usb event listener", "closing USB context",
                                  "USB listener recovered from panic, continuing..."},
                                 {"panic in USB listener: bus exploded"},
                                 1}),
    [](const auto& info) { return std::string(info.param.what); });

// Runs a monitor with the interval whose context cannot be made twice, then can, until the
// third run has registered the drawer (or a bound passes); the repository it fills is returned.
std::shared_ptr<cashdrawer::repo::CashDrawers> ListenThroughTwoFailures(int64_t timerIntervalMs,
                                                                        Queues& q) {
  auto ctx = std::make_shared<FakeContext>();
  std::atomic<int> creations = 0;
  // libusb_init fails twice, then the monitor runs.
  ContextFactory factory = [&]() -> common::Result<std::shared_ptr<usbaccess::UsbContext>> {
    if (++creations <= 2) return common::Fail("libusb: other error [code -99]");
    return ctx;
  };
  auto allowedDrawers = Allowed();
  std::shared_ptr<cashdrawer::repo::CashDrawers> repo =
      cashdrawer::repo::NewCashDrawersRepo(q.log, q.errors);
  UsbListener listener(timerIntervalMs, q.log, q.errors, factory,
                       RestartDelays{std::chrono::milliseconds(1), std::chrono::milliseconds(4)});
  std::stop_source stop;
  std::jthread monitor([&] { listener.Listen(stop.get_token(), allowedDrawers, *repo); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until && repo->Size() == 0;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
  }
  stop.request_stop();
  monitor.join();
  return repo;
}

TEST(ListenerRestart, AfterEachFailureTheMonitorStartsAgainWithADoublingDelay) {
  Queues q;
  auto repo = ListenThroughTwoFailures(1000, q);
  EXPECT_EQ(repo->Size(), 1);
  const std::string failed = "USB listener recovered from panic, continuing...";
  Lines lines = q.Lines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 7),
            (Lines{"starting usb event listener", failed, "restarting usb event listener",
                   "starting usb event listener", failed, "restarting usb event listener",
                   "starting usb event listener"}));
  EXPECT_EQ(q.Errors(), (Lines{"panic in USB listener: libusb: other error [code -99]",
                               "panic in USB listener: libusb: other error [code -99]"}));
}

// The interval a tick waits for: the configured one, or a second where that is 0 or less (it
// would poll without a pause).
class ListenerIntervalTest
    : public ::testing::TestWithParam<std::pair<int64_t, std::chrono::milliseconds>> {};

TEST_P(ListenerIntervalTest, TheNextTickIsDueOneIntervalLater) {
  const auto [configured, expected] = GetParam();
  Queues q;
  FakeContext ctx;
  auto allowedDrawers = Allowed();
  auto repo = cashdrawer::repo::NewCashDrawersRepo(q.log, q.errors);
  TimePoint t{};
  ListenerRun run(configured, q.log, q.errors, ctx, allowedDrawers, *repo, [&] { return t; });
  EXPECT_EQ(run.Tick() - t, expected);  // the drawer is registered here
  t += std::chrono::milliseconds(1);
  EXPECT_EQ(run.Tick() - t, expected);
  EXPECT_EQ(q.Lines().back(),
            "cash drawer connected, checking for new connections every 30s, removals every " +
                std::to_string(expected.count()) + "ms");
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerIntervalTest,
                         ::testing::Values(std::pair{int64_t{0}, std::chrono::milliseconds(1000)},
                                           std::pair{int64_t{-5}, std::chrono::milliseconds(1000)},
                                           std::pair{int64_t{250},
                                                     std::chrono::milliseconds(250)}));

// A config.yaml without settings: is written back with timer_interval_ms 0, and the monitor
// built from it polls every second.
TEST(ListenerInterval, AConfigWithoutSettingsPollsEverySecond) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kcd-interval-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  const std::filesystem::path path = dir / "config.yaml";
  std::ofstream(path) << "server:\n    port: 0\n    host: 127.0.0.1\n";
  auto config = config::LoadConfig(path);
  std::stringstream written;
  written << std::ifstream(path).rdbuf();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_NE(written.str().find("settings:\n    timer_interval_ms: 0\n"), std::string::npos)
      << written.str();

  Queues q;
  FakeContext ctx;
  auto repo = cashdrawer::repo::NewCashDrawersRepo(q.log, q.errors);
  TimePoint t{};
  ListenerRun run(config->Settings.TimerIntervalMs, q.log, q.errors, ctx,
                  config->AllowedCashDrawers, *repo, [&] { return t; });
  EXPECT_EQ(run.Tick() - t, std::chrono::seconds(1));
}

// The monitor says once, before its first run, that an interval of 0 or less polls every second,
// however often it starts again; a usable interval is not mentioned.
TEST(ListenerInterval, AnUnusableIntervalIsSaidOnceAcrossRestarts) {
  for (int64_t configured : {int64_t{0}, int64_t{-5}, int64_t{1000}}) {
    SCOPED_TRACE(configured);
    Queues q;
    auto repo = ListenThroughTwoFailures(configured, q);
    ASSERT_EQ(repo->Size(), 1);
    Lines lines = q.Lines();
    Lines said;
    for (const std::string& line : lines)
      if (line.starts_with("timer_interval_ms")) said.push_back(line);
    if (configured > 0) {
      EXPECT_EQ(said, Lines{});
    } else {
      ASSERT_EQ(said, Lines{"timer_interval_ms " + std::to_string(configured) +
                            " would poll without a pause: polling every 1000ms"});
      EXPECT_EQ(lines.front(), said.front());
    }
  }
}

}  // namespace
}  // namespace kcd::usb
