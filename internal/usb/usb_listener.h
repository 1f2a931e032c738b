// The USB presence monitor: keeps the drawer registry in step with the bus by polling. Owns the
// libusb context of a run (through usbaccess) and the polling state; calls usbaccess, the drawer
// model, the registry, the log queues and the service's metrics (its state and restarts).
// Threads: Listen runs on a thread of its own for the life of the service; ListenerRun is used
// from that one thread (tests drive it directly).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "common/error.h"
#include "common/queue.h"
#include "common/service_metrics.h"
#include "config/config.h"
#include "usbaccess/usbaccess.h"

namespace kcd::usb {

// The command a user without access to an allowed device is told to run (the service gives the
// one for its own work folder).
inline constexpr const char* kDefaultAccessCommand =
    "kestrovane-cashdrawer --udev-rules | sudo tee "
    "/etc/udev/rules.d/71-kestrovane-cashdrawer-local.rules";

// Makes the libusb context of one run; usbaccess::UsbContext::Create unless a test swaps it.
using ContextFactory = std::function<common::Result<std::shared_ptr<usbaccess::UsbContext>>()>;

// The poll interval used in place of a configured one of 0 or less, which would poll without
// a pause (a config.yaml without settings: is written back with 0).
inline constexpr int64_t kDefaultTimerIntervalMs = 1000;

using TimePoint = std::chrono::steady_clock::time_point;
// The monitor's source of "now": the steady clock in the service, a hand-moved one in tests.
using Clock = std::function<TimePoint()>;

// How long the monitor waits before it starts again after a failure: first, then doubling up
// to most. A run that lasted at least most starts the count again from first.
struct RestartDelays {
  std::chrono::milliseconds First{1000};
  std::chrono::milliseconds Most{60'000};
};

class UsbListener {
 public:
  UsbListener(int64_t timerIntervalMs, std::shared_ptr<common::LogQueue> logQueue,
              std::shared_ptr<common::ErrorQueue> errorQueue);
  // metrics, when given, is told the monitor's state and counts its restarts.
  UsbListener(int64_t timerIntervalMs, std::shared_ptr<common::LogQueue> logQueue,
              std::shared_ptr<common::ErrorQueue> errorQueue, ContextFactory makeContext,
              RestartDelays restart = {},
              std::shared_ptr<common::ServiceMetrics> metrics = nullptr);

  // Runs until the stop token fires. Call on a thread of its own; it blocks for the life of the
  // service. Each run owns its UsbContext; on the stop token it closes the registered drawers'
  // devices (their records stay) and the context. A failure inside a run (libusb_init
  // included) is caught and reported on the error queue; after the restart delay the monitor
  // says "restarting usb event listener" and runs again. The stop token ends the delay at once.
  // The state it reports: running once a run has its context, restarting from a failure until
  // the next run has one, stopped when it returns. An interval of 0 or less runs at
  // kDefaultTimerIntervalMs, said once in the log before the first run.
  void Listen(std::stop_token stop, const config::AllowedCashDrawers& allowedCashDrawers,
              cashdrawer::repo::CashDrawers& cashDrawers);
  // The command named when an allowed device cannot be opened for want of permission; set
  // before Listen.
  void SetAccessCommand(std::string command) { accessCommand_ = std::move(command); }

 private:
  // One run, from "starting usb event listener" to the stop token or a failure. True when the
  // stop token ended it.
  bool Run(std::stop_token stop, const config::AllowedCashDrawers& allowedCashDrawers,
           cashdrawer::repo::CashDrawers& cashDrawers);

  const int64_t timerIntervalMs_;
  const std::shared_ptr<common::LogQueue> logQueue_;
  const std::shared_ptr<common::ErrorQueue> errorQueue_;
  const ContextFactory makeContext_;
  const RestartDelays restart_;
  const std::shared_ptr<common::ServiceMetrics> metrics_;
  std::string accessCommand_ = kDefaultAccessCommand;
};

UsbListener NewUsbListener(int64_t timerIntervalMs, std::shared_ptr<common::LogQueue> logQueue,
                           std::shared_ptr<common::ErrorQueue> errorQueue,
                           std::shared_ptr<common::ServiceMetrics> metrics = nullptr);

// The polling state of one Listen run and its tick. Listen waits between ticks; tests call Tick
// directly and move the clock themselves. Borrows everything it is given, which must outlive it;
// used from one thread only.
class ListenerRun {
 public:
  // Takes "now" as the moment new drawers were last looked for. An interval of 0 or less is
  // kDefaultTimerIntervalMs.
  ListenerRun(int64_t timerIntervalMs, std::shared_ptr<common::LogQueue> logQueue,
              std::shared_ptr<common::ErrorQueue> errorQueue, usbaccess::UsbContext& usbCtx,
              const config::AllowedCashDrawers& allowedCashDrawers,
              cashdrawer::repo::CashDrawers& cashDrawers, Clock now,
              std::string accessCommand = kDefaultAccessCommand);

  // One timer expiry: the presence pass, the transition lines and, when due, the new-connection
  // pass. Returns when the next tick is due (one interval after the timer was re-armed, which
  // happens before the new-connection pass). Failures of the passes are reported, not thrown;
  // whatever escapes is an unexpected failure for Listen's handler.
  TimePoint Tick();

  // The stop path before the context closes: "USB listener shutting down", then every registered
  // drawer's device is closed. The records stay in the registry.
  void CloseDevices();

  // How often new drawers are looked for while some are registered.
  static constexpr std::chrono::nanoseconds kNewConnectionCheckInterval = std::chrono::seconds(30);

 private:
  bool IsCashDrawer(const usbaccess::DeviceDescription& desc) const;
  // The registered drawers that are on USB (the registry also holds the drawers behind printers
  // at an address, which the monitor neither counts nor removes).
  int64_t UsbDrawerCount() const;
  std::set<std::string> PresencePass();
  void NewConnectionPass();
  void SendLog(std::string line);
  void SendError(common::Error err);
  // Reports a pass's failure once per episode: again only when the text changes or after a
  // pass without one.
  void ReportPassError(const std::optional<common::Error>& err);
  // Says in the log, once per device and episode, that an allowed device could not be opened
  // for want of permission, and how to give it. The episode ends when a pass no longer finds
  // the device denied (opened, or gone).
  void ReportDenied(const std::vector<usbaccess::DeviceDescription>& denied);

  const std::shared_ptr<common::LogQueue> logQueue_;
  const std::shared_ptr<common::ErrorQueue> errorQueue_;
  usbaccess::UsbContext& usbCtx_;
  const config::AllowedCashDrawers& allowedCashDrawers_;
  cashdrawer::repo::CashDrawers& cashDrawers_;
  const Clock now_;
  // The polling interval, the same whether or not drawers are registered.
  const std::chrono::nanoseconds interval_;
  TimePoint lastNewConnectionCheck_;
  std::optional<std::string> lastPassError_;
  const std::string accessCommand_;
  std::set<std::string> deniedTold_;  // vidpids whose permission line is in the log
  int64_t previousCount_ = 0;
};

}  // namespace kcd::usb
