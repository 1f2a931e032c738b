#include "usbaccess/usb_device.h"

#include <chrono>
#include <stop_token>

#include "usbaccess/libusb_impl.h"
#include "usbaccess/usb_error.h"

namespace kcd::usbaccess {

using common::Error;
using common::MutexLock;
using common::Result;
using common::Status;

// ---- UsbDevice defaults ----

namespace {
Error NotSupported() { return Error("operation not supported"); }
}  // namespace

Result<int64_t> UsbDevice::GetConfiguration() { return std::unexpected(NotSupported()); }
Status UsbDevice::ClaimInterface(int64_t) { return NotSupported(); }
Status UsbDevice::ReleaseInterface(int64_t) { return NotSupported(); }
Status UsbDevice::SetAltSetting(int64_t, int64_t) { return NotSupported(); }
Status UsbDevice::SetKernelDriverDetach(bool) { return {}; }
Result<int64_t> UsbDevice::Transfer(const EndpointDescription&, std::vector<uint8_t>&, Duration) {
  return std::unexpected(NotSupported());
}

// ---- the libusb device ----

namespace {

Status Check(int r) {
  if (r < 0) return LibusbError(r);
  return {};
}

struct TransferDeleter {
  void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};

// Raised by the event thread, awaited by the caller.
class Completion {
 public:
  static void LIBUSB_CALL Callback(libusb_transfer* t) {
    static_cast<Completion*>(t->user_data)->Raise();
  }

  // True once raised; false when the deadline passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cv_.WaitUntil(std::stop_token(), deadline, [this] {
      mu_.AssertHeld();
      return done_;
    });
  }
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.Wait([this] {
      mu_.AssertHeld();
      return done_;
    });
  }

 private:
  void Raise() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    done_ = true;
    cv_.SignalAll();
  }

  common::Mutex mu_;
  common::CondVar cv_{mu_};
  bool done_ GUARDED_BY(mu_) = false;
};

}  // namespace

LibusbDevice::LibusbDevice(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle,
                           DeviceDescription desc)
    : context_(std::move(context)), handle_(handle), desc_(std::move(desc)) {}

LibusbDevice::~LibusbDevice() { CloseHandle(); }

void LibusbDevice::CloseHandle() {
  if (libusb_device_handle* h = handle_.exchange(nullptr)) context_->CloseDeviceHandle(this, h);
}

std::string LibusbDevice::Text() const {
  return "vid=" + IdText(desc_.Vendor) + ",pid=" + IdText(desc_.Product) +
         ",bus=" + std::to_string(desc_.Bus) + ",addr=" + std::to_string(desc_.Address);
}

Status LibusbDevice::Close() {
  MutexLock op(OperationMutex());  // waits for an operation still running on this device
  if (IsClosed()) return {};
  CloseHandle();
  return {};
}

Result<int64_t> LibusbDevice::GetConfiguration() {
  int config = 0;
  if (int r = libusb_get_configuration(Handle(), &config); r < 0) {
    return std::unexpected(LibusbError(r));
  }
  return config;
}

Status LibusbDevice::ClaimInterface(int64_t number) {
  return Check(libusb_claim_interface(Handle(), static_cast<int>(number)));
}

Status LibusbDevice::ReleaseInterface(int64_t number) {
  return Check(libusb_release_interface(Handle(), static_cast<int>(number)));
}

Status LibusbDevice::SetAltSetting(int64_t interfaceNumber, int64_t alternate) {
  return Check(libusb_set_interface_alt_setting(Handle(), static_cast<int>(interfaceNumber),
                                                static_cast<int>(alternate)));
}

Status LibusbDevice::SetKernelDriverDetach(bool detach) {
  libusb_device_handle* handle = Handle();
  if (!handle) return {};  // closed: the operation's next step says so
  return Check(libusb_set_auto_detach_kernel_driver(handle, detach ? 1 : 0));
}

Result<int64_t> LibusbDevice::Transfer(const EndpointDescription& ep, std::vector<uint8_t>& buffer,
                                       Duration bound) {
  std::unique_ptr<libusb_transfer, TransferDeleter> t(libusb_alloc_transfer(0));
  if (!t) return common::Fail("failed to allocate transfer");
  std::vector<uint8_t> data(buffer);  // the transfer's own buffer, freed on every way out
  Completion done;
  const int length = static_cast<int>(data.size());
  // No time-out of libusb's own (0): the wait below bounds the transfer.
  switch (ep.TransferType) {
    case TransferType::Interrupt:
      libusb_fill_interrupt_transfer(t.get(), Handle(), ep.Address, data.data(), length,
                                     &Completion::Callback, &done, 0);
      break;
    case TransferType::Bulk:
      libusb_fill_bulk_transfer(t.get(), Handle(), ep.Address, data.data(), length,
                                &Completion::Callback, &done, 0);
      break;
    case TransferType::Control:
    case TransferType::Isochronous:
      // No helper fills these on an interface endpoint: filled like a bulk transfer, they go
      // out with their own type for libusb to take or refuse. (The drawer refuses isochronous
      // endpoints before it gets here.)
      libusb_fill_bulk_transfer(t.get(), Handle(), ep.Address, data.data(), length,
                                &Completion::Callback, &done, 0);
      t->type = static_cast<unsigned char>(ToNumber(ep.TransferType));
      break;
  }
  if (int r = libusb_submit_transfer(t.get()); r < 0) return std::unexpected(LibusbError(r));

  bool timedOut = false;
  if (!done.WaitUntil(std::chrono::steady_clock::now() + bound)) {
    // The callback still runs after a cancel; the transfer must not be freed before it.
    timedOut = libusb_cancel_transfer(t.get()) == 0;
    done.Wait();
  }
  if (ep.Direction == Direction::In) buffer = data;
  if (timedOut && t->status == LIBUSB_TRANSFER_CANCELLED) {
    return std::unexpected(TransferError(LIBUSB_TRANSFER_TIMED_OUT));
  }
  if (t->status != LIBUSB_TRANSFER_COMPLETED) return std::unexpected(TransferError(t->status));
  return t->actual_length;
}

}  // namespace kcd::usbaccess
