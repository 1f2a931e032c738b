// GET /healthz against the real USB monitor: the real server on loopback and a monitor whose
// libusb context comes from the test, so that a run fails and its restart waits until the test
// lets it go.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "usb/usb_listener.h"
#include "web_test_support.h"

namespace kcd::web {
namespace {

using namespace kcd::web::testing;

// A bus with nothing on it.
class EmptyBus : public usbaccess::UsbContext {
 public:
  Matching OpenMatchingDevices(const Filter&) override { return {}; }
  common::Result<std::shared_ptr<usbaccess::UsbDevice>> OpenDeviceByIds(uint16_t,
                                                                        uint16_t) override {
    return nullptr;
  }
  common::Status Close() override { return {}; }
};

// The monitor's context factory: the first call fails; the next one waits until Release.
class HeldFactory {
 public:
  usb::ContextFactory Factory() {
    return [this]() -> common::Result<std::shared_ptr<usbaccess::UsbContext>> {
      std::unique_lock lock(mu_);
      ++calls_;
      changed_.notify_all();
      if (calls_ == 1) return common::Fail("libusb: other error [code -99]");
      changed_.wait(lock, [&] { return released_; });
      return std::make_shared<EmptyBus>();
    };
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool released_ = false;
};

std::optional<Reply> GetHealth(int port) {
  return Exchange(port, "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST(HealthTest, DegradedWhileTheMonitorWaitsToRestartThenOkOnceItRunsAgain) {
  Activity activity;
  config::Config config;
  auto drawers = cashdrawer::repo::NewCashDrawersRepo(activity.log, activity.errors);
  auto metrics = std::make_shared<common::ServiceMetrics>();
  RunningServer server(drawers, config, activity, 0, "127.0.0.1", metrics);
  ASSERT_NE(server.Port(), 0);

  // No monitor has run yet.
  auto before = GetHealth(server.Port());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 503);
  EXPECT_EQ(before->body, R"({"status": "degraded", "usb_monitor": "starting", "drawers": 0})");
  EXPECT_EQ(before->Header("content-type"), "application/json");

  HeldFactory held;
  usb::UsbListener listener(10, activity.log, activity.errors, held.Factory(),
                            usb::RestartDelays{1ms, 1ms}, metrics);
  config::AllowedCashDrawers allowed;
  std::jthread monitor([&](std::stop_token stop) { listener.Listen(stop, allowed, *drawers); });

  // The first run failed; the restart is held in the factory.
  ASSERT_TRUE(held.WaitCalls(2));
  auto restarting = GetHealth(server.Port());
  ASSERT_TRUE(restarting);
  EXPECT_EQ(restarting->status, 503);
  EXPECT_EQ(restarting->body,
            R"({"status": "degraded", "usb_monitor": "restarting", "drawers": 0})");
  EXPECT_EQ(metrics->UsbMonitorRestarts().Value(), 1u);

  held.Release();
  ASSERT_TRUE(activity.WaitFor([&](const auto&, const auto&) {
    return metrics->GetUsbMonitorState() == common::UsbMonitorState::Running;
  }));
  auto running = GetHealth(server.Port());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, 200);
  EXPECT_EQ(running->body, R"({"status": "ok", "usb_monitor": "running", "drawers": 0})");
  EXPECT_EQ(running->Header("content-type"), "application/json");

  monitor.request_stop();
  monitor.join();
  auto stopped = GetHealth(server.Port());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 503);
  EXPECT_EQ(stopped->body, R"({"status": "degraded", "usb_monitor": "stopped", "drawers": 0})");
  // The requests were counted under their pattern; the health route is not logged.
  EXPECT_EQ(metrics->HttpRequests().Value({"GET /healthz", "503"}), 3u);
  EXPECT_EQ(metrics->HttpRequests().Value({"GET /healthz", "200"}), 1u);
  for (const auto& line : activity.Lines()) EXPECT_EQ(line.find("/healthz"), std::string::npos);
}

}  // namespace
}  // namespace kcd::web
