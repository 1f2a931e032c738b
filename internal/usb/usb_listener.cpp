#include "usb/usb_listener.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/stop.h"
#include "common/text.h"

namespace kcd::usb {

namespace {

using std::chrono::nanoseconds;

// The interval is the configured milliseconds times 1,000,000 with no overflow check; doing the
// product in unsigned arithmetic keeps an absurd setting from being undefined behaviour. 0 or
// less would poll without a pause: the default stands in for it.
nanoseconds IntervalOf(int64_t ms) {
  if (ms <= 0) ms = kDefaultTimerIntervalMs;
  return nanoseconds(static_cast<int64_t>(static_cast<uint64_t>(ms) * 1000000u));
}

// Drawers on USB are keyed by vidpid; a drawer at an address has none.
bool IsUsbDrawer(const cashdrawer::model::CashDrawer& drawer) { return !drawer.Vidpid.empty(); }

// A deadline far in the future must not wrap around into the past.
TimePoint AddSaturating(TimePoint t, nanoseconds d) {
  using Rep = TimePoint::duration::rep;
  Rep base = t.time_since_epoch().count();
  Rep step = std::chrono::duration_cast<TimePoint::duration>(d).count();
  Rep sum;
  if (__builtin_add_overflow(base, step, &sum))
    sum = step > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  return TimePoint(TimePoint::duration(sum));
}

}  // namespace

UsbListener::UsbListener(int64_t timerIntervalMs, std::shared_ptr<common::LogQueue> logQueue,
                         std::shared_ptr<common::ErrorQueue> errorQueue)
    : UsbListener(timerIntervalMs, std::move(logQueue), std::move(errorQueue),
                  &usbaccess::UsbContext::Create) {}

UsbListener::UsbListener(int64_t timerIntervalMs, std::shared_ptr<common::LogQueue> logQueue,
                         std::shared_ptr<common::ErrorQueue> errorQueue, ContextFactory makeContext,
                         RestartDelays restart, std::shared_ptr<common::ServiceMetrics> metrics)
    : timerIntervalMs_(timerIntervalMs),
      logQueue_(std::move(logQueue)),
      errorQueue_(std::move(errorQueue)),
      makeContext_(std::move(makeContext)),
      restart_(restart),
      metrics_(std::move(metrics)) {}

UsbListener NewUsbListener(int64_t timerIntervalMs, std::shared_ptr<common::LogQueue> logQueue,
                           std::shared_ptr<common::ErrorQueue> errorQueue,
                           std::shared_ptr<common::ServiceMetrics> metrics) {
  return UsbListener(timerIntervalMs, std::move(logQueue), std::move(errorQueue),
                     &usbaccess::UsbContext::Create, RestartDelays{}, std::move(metrics));
}

namespace {

// Every way out of a run after the context exists says so and closes it, the failure path too
// (it runs while the failure unwinds, so its line comes before the failure's own).
class ContextCloser {
 public:
  ContextCloser(std::shared_ptr<usbaccess::UsbContext> ctx, std::shared_ptr<common::LogQueue> log)
      : ctx_(std::move(ctx)), log_(std::move(log)) {}
  ContextCloser(const ContextCloser&) = delete;
  ContextCloser& operator=(const ContextCloser&) = delete;
  ~ContextCloser() {
    try {
      if (log_) log_->Send("closing USB context");
      (void)ctx_->Close();  // refused while drawers are still open; nothing more to do then
    } catch (...) {
      // Throwing out of a destructor would end the process; the run is over either way.
    }
  }

 private:
  std::shared_ptr<usbaccess::UsbContext> ctx_;
  std::shared_ptr<common::LogQueue> log_;
};

}  // namespace

void UsbListener::Listen(std::stop_token stop, const config::AllowedCashDrawers& allowedCashDrawers,
                         cashdrawer::repo::CashDrawers& cashDrawers) {
  auto setState = [this](common::UsbMonitorState state) {
    if (metrics_) metrics_->SetUsbMonitorState(state);
  };
  if (timerIntervalMs_ <= 0 && logQueue_)
    logQueue_->Send("timer_interval_ms " + std::to_string(timerIntervalMs_) +
                    " would poll without a pause: polling every " +
                    std::to_string(kDefaultTimerIntervalMs) + "ms");
  std::chrono::milliseconds delay = restart_.First;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    if (Run(stop, allowedCashDrawers, cashDrawers)) break;
    setState(common::UsbMonitorState::Restarting);
    // A monitor that ran fine for a long while starts its back-off afresh.
    if (std::chrono::steady_clock::now() - started >= restart_.Most) delay = restart_.First;
    if (common::SleepUntil(stop, std::chrono::steady_clock::now() + delay)) break;
    if (logQueue_) logQueue_->Send("restarting usb event listener");
    if (metrics_) metrics_->CountUsbMonitorRestart();
    delay = std::min(delay * 2, restart_.Most);
  }
  setState(common::UsbMonitorState::Stopped);
}

bool UsbListener::Run(std::stop_token stop, const config::AllowedCashDrawers& allowedCashDrawers,
                      cashdrawer::repo::CashDrawers& cashDrawers) {
  try {
    if (logQueue_) logQueue_->Send("starting usb event listener");
    if (!makeContext_) throw common::Error("no USB context factory");
    auto created = makeContext_();
    if (!created) throw common::Error(created.error());
    std::shared_ptr<usbaccess::UsbContext> usbCtx = std::move(*created);
    if (!usbCtx) throw common::Error("no USB context");
    ContextCloser closer(usbCtx, logQueue_);

    auto steadyNow = [] { return std::chrono::steady_clock::now(); };
    TimePoint due = AddSaturating(steadyNow(), IntervalOf(timerIntervalMs_));
    ListenerRun run(timerIntervalMs_, logQueue_, errorQueue_, *usbCtx, allowedCashDrawers,
                    cashDrawers, steadyNow, accessCommand_);
    if (metrics_) metrics_->SetUsbMonitorState(common::UsbMonitorState::Running);

    // The timer: sleep until the tick is due or the stop token fires.
    for (;;) {
      if (common::SleepUntil(stop, due)) {
        run.CloseDevices();
        return true;  // the closer logs "closing USB context" and closes the context
      }
      due = run.Tick();
    }
  } catch (...) {
    std::string what = common::CurrentExceptionText();
    if (errorQueue_) errorQueue_->Send(common::Error("panic in USB listener: " + what));
    if (logQueue_) logQueue_->Send("USB listener recovered from panic, continuing...");
  }
  return stop.stop_requested();
}

ListenerRun::ListenerRun(int64_t timerIntervalMs, std::shared_ptr<common::LogQueue> logQueue,
                         std::shared_ptr<common::ErrorQueue> errorQueue,
                         usbaccess::UsbContext& usbCtx,
                         const config::AllowedCashDrawers& allowedCashDrawers,
                         cashdrawer::repo::CashDrawers& cashDrawers, Clock now,
                         std::string accessCommand)
    : logQueue_(std::move(logQueue)),
      errorQueue_(std::move(errorQueue)),
      usbCtx_(usbCtx),
      allowedCashDrawers_(allowedCashDrawers),
      cashDrawers_(cashDrawers),
      now_(std::move(now)),
      interval_(IntervalOf(timerIntervalMs)),
      lastNewConnectionCheck_(now_()),
      accessCommand_(std::move(accessCommand)) {}

void ListenerRun::SendLog(std::string line) {
  if (logQueue_) logQueue_->Send(std::move(line));
}

void ListenerRun::SendError(common::Error err) {
  if (errorQueue_) errorQueue_->Send(std::move(err));
}

void ListenerRun::ReportPassError(const std::optional<common::Error>& err) {
  if (!err) {
    lastPassError_.reset();
    return;
  }
  if (lastPassError_ == err->Message()) return;
  lastPassError_ = err->Message();
  SendError(common::Error::Wrap("error opening usb devices", *err));
}

void ListenerRun::ReportDenied(const std::vector<usbaccess::DeviceDescription>& denied) {
  std::set<std::string> now;
  for (const auto& desc : denied) {
    std::string vidpid = usbaccess::Vidpid(desc);
    if (!deniedTold_.contains(vidpid) && !now.contains(vidpid)) {
      SendLog("cannot open USB device " + vidpid +
              " (an allowed cash drawer): permission denied; give this user access with \"" +
              accessCommand_ + "\", then plug the device in again");
    }
    now.insert(std::move(vidpid));
  }
  deniedTold_ = std::move(now);
}

// Keys are compared as stored: a key written in upper case never equals a device's vidpid.
bool ListenerRun::IsCashDrawer(const usbaccess::DeviceDescription& desc) const {
  return desc.Class == 0 && allowedCashDrawers_.contains(usbaccess::Vidpid(desc));
}

std::set<std::string> ListenerRun::PresencePass() {
  // A drawer we hold open shows its presence by being listed; any other allowed device must
  // open.
  auto found = usbCtx_.PresentDevices(
      [this](const usbaccess::DeviceDescription& desc) { return IsCashDrawer(desc); });
  // A device that could not be described or opened is missing from the list, and only it:
  // every other drawer found stays present.
  ReportPassError(found.Err);
  ReportDenied(found.Denied);
  std::set<std::string> connected;
  for (const auto& desc : found.Devices) connected.insert(usbaccess::Vidpid(desc));
  return connected;
}

void ListenerRun::NewConnectionPass() {
  auto found = usbCtx_.OpenMatchingDevices([this](const usbaccess::DeviceDescription& desc) {
    return IsCashDrawer(desc) && !cashDrawers_.HasDevice(usbaccess::Vidpid(desc));
  });
  // As in the presence pass, a device that failed is skipped and the others are registered.
  ReportPassError(found.Err);
  for (const auto& d : found.Devices) {
    usbaccess::DeviceDescription desc = d->Desc();
    std::string vidpid = usbaccess::Vidpid(desc);
    // The open device only proved the drawer is there; NewCashDrawer opens it again by its ids.
    (void)d->Close();
    if (cashDrawers_.HasDevice(vidpid)) continue;  // a twin of a drawer registered in this pass
    // The allowed entry gives the drawer its name and its protocol (direct or behind a printer).
    auto entry = allowedCashDrawers_.find(vidpid);
    auto drawer = entry != allowedCashDrawers_.end()
                      ? cashdrawer::model::NewCashDrawer(usbCtx_, desc, entry->second)
                      : cashdrawer::model::NewCashDrawer(usbCtx_, desc, std::string());
    if (drawer) {
      cashDrawers_.Add(std::move(drawer));
    } else {
      SendError(
          common::Error::Wrap("error creating cashdrawer", common::Error("cashdrawer is nil")));
    }
  }
}

int64_t ListenerRun::UsbDrawerCount() const {
  auto drawers = cashDrawers_.GetAllCashDrawers();
  return std::count_if(drawers.begin(), drawers.end(), IsUsbDrawer);
}

TimePoint ListenerRun::Tick() {
  bool shouldCheckNewConnections =
      UsbDrawerCount() <= 0 || now_() - lastNewConnectionCheck_ >= kNewConnectionCheckInterval;

  std::set<std::string> connectedVidpids = PresencePass();
  for (const auto& copy : cashDrawers_.GetAllCashDrawers()) {
    if (!IsUsbDrawer(copy)) continue;  // a drawer at an address is none of the monitor's business
    if (!copy.Device) {
      SendLog("cash drawer already disconnected: " + copy.Vidpid);
      cashDrawers_.Remove(copy.Vidpid);
    } else if (!connectedVidpids.contains(copy.Vidpid)) {
      SendLog("cash drawer disconnected: " + copy.Vidpid);
      cashDrawers_.Remove(copy.Vidpid);
    }
  }

  int64_t currentCount = UsbDrawerCount();
  if (currentCount > 0 && previousCount_ == 0) {
    SendLog("cash drawer connected, checking for new connections every 30s, removals every " +
            std::to_string(interval_.count() / 1000000) + "ms");
    lastNewConnectionCheck_ = now_();
  } else if (currentCount == 0 && previousCount_ > 0) {
    SendLog("all cash drawers disconnected, switching back to normal polling (" +
            std::to_string(interval_.count() / 1000000) + "ms)");
    shouldCheckNewConnections = true;
  }

  TimePoint due = AddSaturating(now_(), interval_);

  if (shouldCheckNewConnections) {
    lastNewConnectionCheck_ = now_();
    NewConnectionPass();
  }
  previousCount_ = currentCount;
  return due;
}

void ListenerRun::CloseDevices() {
  SendLog("USB listener shutting down");
  for (const auto& copy : cashDrawers_.GetAllCashDrawers()) {
    if (!copy.Device) continue;
    try {
      (void)copy.Device->Close();
    } catch (...) {
      SendError(common::Error("error closing device " + copy.Vidpid + ": " +
                              common::CurrentExceptionText()));
    }
  }
}

}  // namespace kcd::usb
