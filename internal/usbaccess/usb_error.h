// libusb's error codes and transfer statuses as this service's texts. Any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace kcd::usbaccess {

// "libusb: %s [code %d]": the name of a libusb error code (empty for a code libusb does not
// define) and the code.
std::string LibusbErrorText(int code);
// The same text as an Error.
common::Error LibusbError(int code);

// The text of a transfer that ended with this libusb transfer status (not completed);
// "transfer failed" for any status without a text of its own.
const char* TransferStatusText(int status);

}  // namespace kcd::usbaccess
