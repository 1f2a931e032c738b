/*
 * Turns libusb's two kinds of failure number, the error codes its calls return and the statuses a
 * submitted transfer ends with, into message text and a common::ErrorCode. Each kind has one
 * switch for the text and one for the code, and LibusbError and TransferError join the two results
 * into one Error. Nothing is stored between calls, and a number without a case still gets an
 * answer.
 */
#include "usbaccess/usb_error.h"

#include <libusb.h>

namespace kcd::usbaccess {

std::string LibusbErrorText(int code) {
  const char* name = "";
  switch (code) {
    case LIBUSB_SUCCESS:
      name = "success";
      break;
    case LIBUSB_ERROR_IO:
      name = "i/o error";
      break;
    case LIBUSB_ERROR_INVALID_PARAM:
      name = "invalid param";
      break;
    case LIBUSB_ERROR_ACCESS:
      name = "bad access";
      break;
    case LIBUSB_ERROR_NO_DEVICE:
      name = "no device";
      break;
    case LIBUSB_ERROR_NOT_FOUND:
      name = "not found";
      break;
    case LIBUSB_ERROR_BUSY:
      name = "device or resource busy";
      break;
    case LIBUSB_ERROR_TIMEOUT:
      name = "timeout";
      break;
    case LIBUSB_ERROR_OVERFLOW:
      name = "overflow";
      break;
    case LIBUSB_ERROR_PIPE:
      name = "pipe error";
      break;
    case LIBUSB_ERROR_INTERRUPTED:
      name = "interrupted";
      break;
    case LIBUSB_ERROR_NO_MEM:
      name = "out of memory";
      break;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      name = "not supported";
      break;
    case LIBUSB_ERROR_OTHER:
      name = "unknown error";
      break;
  }
  // The number stays in the text, so a code without a name can still be told apart.
  // LIBUSB_ERROR_BUSY, which is -6, gives "libusb: device or resource busy [code -6]".
  return std::string("libusb: ") + name + " [code " + std::to_string(code) + "]";
}

common::ErrorCode LibusbErrorCode(int code) {
  using common::ErrorCode;
  switch (code) {
    case LIBUSB_ERROR_NO_DEVICE:
      return ErrorCode::Disconnected;
    case LIBUSB_ERROR_NOT_FOUND:
      return ErrorCode::NotFound;
    case LIBUSB_ERROR_TIMEOUT:
      return ErrorCode::TimedOut;
    case LIBUSB_ERROR_BUSY:
      return ErrorCode::Busy;
    case LIBUSB_ERROR_ACCESS:
      return ErrorCode::Denied;
    case LIBUSB_ERROR_INVALID_PARAM:
      return ErrorCode::Invalid;
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_OVERFLOW:
      return ErrorCode::Io;
  }
  // Success, interrupted, out of memory and not supported have no case and end here too, so pass
  // only codes of failed calls.
  return ErrorCode::Internal;
}

common::Error LibusbError(int code) {
  return common::Error(LibusbErrorText(code), LibusbErrorCode(code));
}

// Each result is a string literal, so the pointer stays valid and nobody frees it.
const char* TransferStatusText(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_ERROR:
      return "transfer failed";
    case LIBUSB_TRANSFER_TIMED_OUT:
      return "transfer timed out";
    case LIBUSB_TRANSFER_CANCELLED:
      return "transfer was cancelled";
    case LIBUSB_TRANSFER_STALL:
      return "halt condition detected (endpoint stalled) or control request not supported";
    case LIBUSB_TRANSFER_NO_DEVICE:
      return "device was disconnected";
    case LIBUSB_TRANSFER_OVERFLOW:
      return "device sent more data than requested";
  }
  return "transfer failed";
}

// Stall, overflow and a plain transfer error have no case and leave as Io. A completed status
// would as well, so check for completion before calling.
common::ErrorCode TransferStatusCode(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT:
      return common::ErrorCode::TimedOut;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return common::ErrorCode::Disconnected;
    case LIBUSB_TRANSFER_CANCELLED:
      return common::ErrorCode::Internal;
  }
  return common::ErrorCode::Io;
}

common::Error TransferError(int status) {
  return common::Error(TransferStatusText(status), TransferStatusCode(status));
}

}  // namespace kcd::usbaccess
