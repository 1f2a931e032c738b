// The USB presence monitor: keeps the registry in step with the bus by polling.
#pragma once

#include <cstdint>
#include <stop_token>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "common/queue.h"
#include "config/config.h"

namespace kcd::usb {

class USBListener {
 public:
  USBListener(int64_t timerIntervalMS, common::LogChan logChan, common::ErrorChan errorChan);

  // Runs until the stop token fires (or an unexpected failure ends it). Owns the UsbContext.
  void Listen(std::stop_token ctx, const config::AllowedCashDrawers& allowedCashDrawers,
              cashdrawer::cashdrawer_repo::CashDrawers& cashDrawers);

 private:
  int64_t timerIntervalMS;
  common::LogChan logChan;
  common::ErrorChan errorChan;
};

USBListener NewUSBListener(int64_t timerIntervalMS, common::LogChan logChan, common::ErrorChan errorChan);

}  // namespace kcd::usb
