// libusb's error codes and transfer statuses as this service's texts. Any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace kcd::usbaccess {

// "libusb: %s [code %d]": the name of a libusb error code (empty for a code libusb does not
// define) and the code.
std::string LibusbErrorText(int code);
// What kind of failure a libusb error code is: no device is Disconnected, not found NotFound,
// timeout TimedOut, busy Busy, access Denied, invalid param Invalid, i/o, pipe and overflow Io,
// anything else Internal.
common::ErrorCode LibusbErrorCode(int code);
// The text with its code, as an Error.
common::Error LibusbError(int code);

// The text of a transfer that ended with this libusb transfer status (not completed);
// "transfer failed" for any status without a text of its own.
const char* TransferStatusText(int status);
// What kind of failure a transfer status is: timed out TimedOut, no device Disconnected,
// cancelled (by anyone but the bound) Internal, any other failure Io.
common::ErrorCode TransferStatusCode(int status);
// The text with its code, as an Error.
common::Error TransferError(int status);

}  // namespace kcd::usbaccess
