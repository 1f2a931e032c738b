#include "usb/usb_listener.h"

#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

namespace kcd::usb {

namespace {

using std::chrono::nanoseconds;

// The interval is the configured milliseconds times 1,000,000 with no overflow check; doing the
// product in unsigned arithmetic keeps an absurd setting from being undefined behaviour.
nanoseconds intervalOf(int64_t ms) {
  return nanoseconds(static_cast<int64_t>(static_cast<uint64_t>(ms) * 1000000u));
}

// A deadline far in the future must not wrap around into the past.
TimePoint addSaturating(TimePoint t, nanoseconds d) {
  using Rep = TimePoint::duration::rep;
  Rep base = t.time_since_epoch().count();
  Rep step = std::chrono::duration_cast<TimePoint::duration>(d).count();
  Rep sum;
  if (__builtin_add_overflow(base, step, &sum))
    sum = step > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  return TimePoint(TimePoint::duration(sum));
}

std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const common::Error& e) {
    return e.Message();
  } catch (...) {
    return "unknown exception";
  }
}

void closeAll(const std::vector<std::shared_ptr<usbaccess::UsbDevice>>& devices) {
  for (const auto& d : devices) (void)d->Close();
}

}  // namespace

UsbListener::UsbListener(int64_t timerIntervalMs, common::LogChan logChan, common::ErrorChan errorChan)
    : UsbListener(timerIntervalMs, std::move(logChan), std::move(errorChan), &usbaccess::UsbContext::Create) {}

UsbListener::UsbListener(int64_t timerIntervalMs, common::LogChan logChan, common::ErrorChan errorChan,
                         ContextFactory makeContext)
    : timerIntervalMs(timerIntervalMs),
      logChan(std::move(logChan)),
      errorChan(std::move(errorChan)),
      makeContext(std::move(makeContext)) {}

UsbListener NewUsbListener(int64_t timerIntervalMs, common::LogChan logChan, common::ErrorChan errorChan) {
  return UsbListener(timerIntervalMs, std::move(logChan), std::move(errorChan));
}

namespace {

// Every way out of a run after the context exists says so and closes it, the failure path too
// (it runs while the failure unwinds, so its line comes before the failure's own).
class ContextCloser {
 public:
  ContextCloser(std::shared_ptr<usbaccess::UsbContext> ctx, common::LogChan log)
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
  common::LogChan log_;
};

}  // namespace

void UsbListener::Listen(std::stop_token stop, const config::AllowedCashDrawers& allowedCashDrawers,
                         cashdrawer::repo::CashDrawers& cashDrawers) {
  try {
    if (logChan) logChan->Send("starting usb event listener");
    if (!makeContext) throw common::Error("no USB context factory");
    auto created = makeContext();
    if (!created) throw common::Error(created.error());
    std::shared_ptr<usbaccess::UsbContext> usbCtx = std::move(*created);
    if (!usbCtx) throw common::Error("no USB context");
    ContextCloser closer(usbCtx, logChan);

    auto steadyNow = [] { return std::chrono::steady_clock::now(); };
    TimePoint due = addSaturating(steadyNow(), intervalOf(timerIntervalMs));
    ListenerRun run(timerIntervalMs, logChan, errorChan, *usbCtx, allowedCashDrawers, cashDrawers,
                    steadyNow);

    // The timer: sleep until the tick is due or the stop token fires. A deadline already past
    // (an interval of 0 or less) returns at once, so ticks then follow without pause.
    std::mutex timerMu;
    std::condition_variable_any timerCv;
    for (;;) {
      {
        std::unique_lock lock(timerMu);
        timerCv.wait_until(lock, stop, due, [] { return false; });
      }
      if (stop.stop_requested()) {
        run.CloseDevices();
        return;  // the closer logs "closing USB context" and closes the context
      }
      due = run.Tick();
    }
  } catch (...) {
    std::string what = describeCurrentException();
    if (errorChan) errorChan->Send(common::Error("panic in USB listener: " + what));
    if (logChan) logChan->Send("USB listener recovered from panic, continuing...");
  }
}

ListenerRun::ListenerRun(int64_t timerIntervalMs, common::LogChan logChan, common::ErrorChan errorChan,
                         usbaccess::UsbContext& usbCtx,
                         const config::AllowedCashDrawers& allowedCashDrawers,
                         cashdrawer::repo::CashDrawers& cashDrawers, Clock now)
    : logChan(std::move(logChan)),
      errorChan(std::move(errorChan)),
      usbCtx(usbCtx),
      allowedCashDrawers(allowedCashDrawers),
      cashDrawers(cashDrawers),
      now(std::move(now)),
      normalInterval(intervalOf(timerIntervalMs)),
      removalCheckInterval(intervalOf(timerIntervalMs)),
      lastNewConnectionCheck(this->now()) {}

void ListenerRun::sendLog(std::string line) {
  if (logChan) logChan->Send(std::move(line));
}

void ListenerRun::sendError(common::Error err) {
  if (errorChan) errorChan->Send(std::move(err));
}

// Keys are compared as stored: a key written in upper case never equals a device's vidpid.
bool ListenerRun::isCashDrawer(const usbaccess::DeviceDescription& desc) const {
  return desc.Class == 0 && allowedCashDrawers.contains(usbaccess::Vidpid(desc));
}

std::set<std::string> ListenerRun::presencePass() {
  auto found = usbCtx.OpenMatchingDevices(
      [this](const usbaccess::DeviceDescription& desc) { return isCashDrawer(desc); });
  std::set<std::string> connected;
  if (found.Err) {
    // Not reported: the registered drawers count as gone, and the next search says what failed.
    closeAll(found.Devices);
    return connected;
  }
  for (const auto& d : found.Devices) {
    connected.insert(usbaccess::Vidpid(d->Desc()));
    (void)d->Close();
  }
  return connected;
}

void ListenerRun::newConnectionPass() {
  auto found = usbCtx.OpenMatchingDevices([this](const usbaccess::DeviceDescription& desc) {
    return isCashDrawer(desc) && !cashDrawers.HasDevice(usbaccess::Vidpid(desc));
  });
  if (found.Err) {
    sendError(common::Error::Wrap("error opening usb devices", *found.Err));
    closeAll(found.Devices);
    return;
  }
  for (const auto& d : found.Devices) {
    usbaccess::DeviceDescription desc = d->Desc();
    std::string vidpid = usbaccess::Vidpid(desc);
    // The open device only proved the drawer is there; NewCashDrawer opens it again by its ids.
    (void)d->Close();
    if (cashDrawers.HasDevice(vidpid)) continue;  // a twin of a drawer registered in this pass
    auto entry = allowedCashDrawers.find(vidpid);
    std::string name = entry != allowedCashDrawers.end() ? entry->second.Name : std::string();
    auto drawer = cashdrawer::model::NewCashDrawer(usbCtx, desc, name);
    if (drawer) {
      cashDrawers.Add(std::move(drawer));
    } else {
      sendError(common::Error::Wrap("error creating cashdrawer", common::Error("cashdrawer is nil")));
    }
  }
}

TimePoint ListenerRun::Tick() {
  bool shouldCheckNewConnections =
      cashDrawers.Size() <= 0 || now() - lastNewConnectionCheck >= kNewConnectionCheckInterval;

  std::set<std::string> connectedVidpids = presencePass();
  for (const auto& copy : cashDrawers.GetAllCashDrawers()) {
    if (!copy.Device) {
      sendLog("cash drawer already disconnected: " + copy.Vidpid);
      cashDrawers.Remove(copy.Vidpid);
    } else if (!connectedVidpids.contains(copy.Vidpid)) {
      sendLog("cash drawer disconnected: " + copy.Vidpid);
      cashDrawers.Remove(copy.Vidpid);
    }
  }

  int64_t currentCount = cashDrawers.Size();
  if (currentCount > 0 && previousCount == 0) {
    sendLog("cash drawer connected, checking for new connections every 30s, removals every " +
            std::to_string(removalCheckInterval.count() / 1000000) + "ms");
    lastNewConnectionCheck = now();
  } else if (currentCount == 0 && previousCount > 0) {
    sendLog("all cash drawers disconnected, switching back to normal polling (" +
            std::to_string(normalInterval.count() / 1000000) + "ms)");
    shouldCheckNewConnections = true;
  }

  TimePoint due = addSaturating(now(), currentCount > 0 ? removalCheckInterval : normalInterval);

  if (shouldCheckNewConnections) {
    lastNewConnectionCheck = now();
    newConnectionPass();
  }
  previousCount = currentCount;
  return due;
}

void ListenerRun::CloseDevices() {
  sendLog("USB listener shutting down");
  for (const auto& copy : cashDrawers.GetAllCashDrawers()) {
    if (!copy.Device) continue;
    try {
      (void)copy.Device->Close();
    } catch (...) {
      sendError(common::Error("error closing device " + copy.Vidpid + ": " + describeCurrentException()));
    }
  }
}

}  // namespace kcd::usb
