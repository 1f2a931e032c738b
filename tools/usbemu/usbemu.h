// Emulated USB cash drawers (and ESC/POS receipt printers with a drawer on their drawer port)
// for tests and the drawer emulator: a umockdev testbed whose devices are played by this library,
// so the real libusb (and everything above it) runs against them unchanged.
//
// Rules of use:
//  - The process must run under umockdev-wrapper (CTest: kcd_test(... USB)). Under ASan set
//    ASAN_OPTIONS=verify_asan_link_order=0 (kcd_test does).
//  - Create the Testbed before the first libusb_init of the process: libusb's udev monitor is
//    process-wide and a context made earlier sees no devices and no hot-plug. In GoogleTest
//    binaries use Testbed::Shared() (made on first use, lives until exit) from every test,
//    and call it before anything inits libusb.
//  - Destroy a Testbed you own only after every libusb context using it has been closed.
//
// Threads: every method may be called from any thread. The drawers are played on
// umockdev's worker thread; state is guarded by one lock per testbed, and every change wakes
// WaitUntil.
//
// What a drawer does with the transfers it gets (URBs):
//  - OUT: records the bytes it accepted (all of them, or only the first N after
//    SetOutAccept(N)), completes at once with that length. SetOutFail makes OUT fail instead.
//  - IN: by InMode. Answer: the reply bytes (by default the single status byte, see
//    SetStatus) cut to the requested length. ZeroLength: completes with 0 bytes. Silent:
//    keeps the URB pending (a drawer that never answers) until Unplug, AnswerPending or a
//    cancel from libusb. Fail: completes with the URB status given (e.g. -EPIPE is a stall,
//    -EPROTO "transfer failed").
//  - Unplug completes every URB still in flight with -ENODEV (libusb reports "no device"),
//    sends the "remove" uevent and removes the device; later ioctls fail with ENODEV.
//  - Claim/release/set-interface/set-configuration succeed while plugged; SetConfiguration
//    updates bConfigurationValue, which is where libusb reads the active configuration.
//    A claim fails with EBUSY while another program holds the interface (HoldInterface) or
//    while a kernel driver is bound to it (DrawerSpec::KernelDriver): libusb then has to detach
//    the driver first (GETDRIVER names it, USBDEVFS_IOCTL DISCONNECT unbinds it) and gives it
//    back after the release (USBDEVFS_IOCTL CONNECT binds it again).
//  - A printer (DrawerSpec::EscPos) answers IN only with what it has to say: the reply (the
//    status byte) once for every DLE EOT 1 (10 04 01) it got on OUT. An IN transfer that finds
//    nothing to say stays pending until a request comes.
//  - The device node is a FIFO kept writable only while a completed URB waits to be reaped,
//    so libusb's event thread sleeps in poll() instead of spinning on a plain file.
//  - A printer whose usblp driver makes a node (DrawerSpec::PrinterNode) hears what is written
//    to /dev/usb/lpN as it hears OUT transfers (recorded on its first OUT endpoint) and answers
//    there as IN would be answered (Silent: the answer waits until AnswerPending). While
//    another program holds interface 0 (HoldInterface), the node is held open exclusively:
//    opening it fails with EBUSY for a thread without CAP_SYS_ADMIN (see
//    WithoutFileAccessOverride), as usblp refuses a second open.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kcd::usbemu {

// One endpoint descriptor.
struct EndpointSpec {
  uint8_t Address = 0x81;      // bit 7 set: IN
  uint8_t Attributes = 0x03;   // bmAttributes: 0 control, 1 iso, 2 bulk, 3 interrupt (+ iso bits)
  uint16_t MaxPacketSize = 8;  // wMaxPacketSize, raw
  uint8_t Interval = 10;       // bInterval
};

// One interface descriptor (an alternate setting) with its endpoints.
struct SettingSpec {
  uint8_t Number = 0;     // bInterfaceNumber
  uint8_t Alternate = 0;  // bAlternateSetting
  uint8_t Class = 3;
  uint8_t SubClass = 0;
  uint8_t Protocol = 0;
  uint8_t iInterface = 0;
  std::vector<EndpointSpec> Endpoints;
};

// One entry of a configuration's interface array: its settings, written one after another.
// libusb groups consecutive interface descriptors with the same number into one entry, so two
// entries next to each other must differ in their first setting's number.
using InterfaceSpec = std::vector<SettingSpec>;

struct ConfigSpec {
  uint8_t Value = 1;          // bConfigurationValue
  uint8_t Attributes = 0x80;  // bmAttributes (0x40 self powered, 0x20 remote wakeup)
  uint8_t MaxPower = 50;      // raw descriptor byte
  uint8_t iConfiguration = 0;
  std::vector<InterfaceSpec> Interfaces;
};

struct DrawerSpec {
  uint16_t Vendor = 0x06e5;
  uint16_t Product = 0x0001;
  uint16_t bcdUSB = 0x0200;
  uint16_t bcdDevice = 0x0100;
  uint8_t Class = 0;
  uint8_t SubClass = 0;
  uint8_t Protocol = 0;
  uint8_t MaxPacketSize0 = 64;
  uint8_t iManufacturer = 1;
  uint8_t iProduct = 2;
  uint8_t iSerialNumber = 0;
  // The sysfs "speed" attribute in Mbit/s: "1.5", "12" (full), "480" (high), "5000" (super);
  // empty leaves it out (libusb then reports speed 0, unknown).
  std::string Speed = "12";
  std::vector<ConfigSpec> Configs;
  // The active configuration (bConfigurationValue attribute); 0 is unconfigured.
  uint8_t ActiveConfig = 1;
  // The port on root hub 1 (sysfs name "1-<Port>", libusb path [Port]); 0 picks a free one.
  uint8_t Port = 0;
  // The status byte answered on IN: 0x00 closed, 0x80 open.
  uint8_t Status = 0x00;
  // False: the device is listed and described, but its node cannot be opened (libusb_open
  // fails with an I/O error), as with a device another driver holds or a broken node.
  bool Openable = true;
  // An ESC/POS receipt printer: IN answers DLE EOT 1 requests only (see above).
  bool EscPos = false;
  // The kernel driver bound to interface 0 at plug ("usblp" for a printer); empty for none.
  std::string KernelDriver;
  // With KernelDriver "usblp": the node the driver makes (/dev/usb/lpN, with the usbmisc/lpN
  // entry of the interface's sysfs folder), played through a pseudo-terminal. False leaves the
  // driver bound without a node.
  bool PrinterNode = true;
};

// A drawer as sold: vendor 06e5, product 0001, full speed, one configuration (value 1) whose
// interface 0 (HID class) has an IN interrupt endpoint 0x81 and an OUT interrupt endpoint
// 0x02, both of 8 bytes.
DrawerSpec StandardDrawer();
// The standard drawer's configuration with interface 0 holding exactly these endpoints.
DrawerSpec DrawerWithEndpoints(std::vector<EndpointSpec> endpoints);

// A USB receipt printer with a drawer on its drawer port: vendor 04b8, product 0202, full
// speed, one configuration (value 1) whose interface 0 (printer class 7, subclass 1) holds a
// bulk OUT endpoint 0x01 and, when withIn, a bulk IN endpoint 0x82 (protocol 2,
// bidirectional; protocol 1 without), both of 64 bytes. The kernel's usblp driver is bound to
// interface 0, and the status byte answered to DLE EOT 1 is 0x12 (online, drawer switch low).
DrawerSpec EscPosPrinter(bool withIn = true);

enum class InMode { Answer, ZeroLength, Silent, Fail };

// One OUT transfer as the drawer saw it.
struct OutTransfer {
  uint8_t Endpoint = 0;
  std::vector<uint8_t> Bytes;  // the accepted bytes
};

class Testbed;

// One emulated device. Owned by its Testbed; the reference stays valid (also after Unplug)
// until the Testbed is destroyed.
class Drawer {
 public:
  ~Drawer();
  Drawer(const Drawer&) = delete;
  Drawer& operator=(const Drawer&) = delete;

  const DrawerSpec& Spec() const;
  int DevNum() const;  // the device address

  // How IN transfers are answered from now on (URBs already pending stay pending; see
  // AnswerPending). failStatus is the URB status for InMode::Fail (a negative errno).
  void SetInMode(InMode mode, int failStatus = -EPROTO);
  void SetStatus(uint8_t status);
  // Reply bytes for InMode::Answer; replaces the single status byte until SetStatus.
  void SetReply(std::vector<uint8_t> reply);
  // Accept only the first n bytes of each OUT transfer; nullopt accepts everything.
  void SetOutAccept(std::optional<size_t> n);
  // Fail every OUT transfer with this URB status (negative errno); nullopt: succeed again.
  void SetOutFail(std::optional<int> status);
  // Completes the IN URBs kept pending, as the current mode says (Silent: left pending).
  void AnswerPending();

  std::vector<OutTransfer> OutTransfers() const;
  // The OUT transfers from the first-th on (none when there are not that many), and how many
  // there have been: a long-running watcher copies only what is new.
  std::vector<OutTransfer> OutTransfersFrom(size_t first) const;
  size_t OutTransferCount() const;
  // Every accepted OUT byte, in order, over all transfers.
  std::vector<uint8_t> OutBytes() const;
  size_t InTransfers() const;    // IN URBs submitted so far
  size_t PendingUrbs() const;    // submitted and not yet completed
  size_t CancelledUrbs() const;  // discarded by libusb before completion
  bool InterfaceClaimed(int number) const;
  size_t Claims() const;    // CLAIMINTERFACE calls so far
  size_t Releases() const;  // RELEASEINTERFACE calls so far
  size_t Opens() const;     // device node connections seen (one per libusb_open)
  // Another program holds the interface (a claim of its own): our claims fail with EBUSY.
  void HoldInterface(int number, bool held);
  // Sets the permission bits of the device node. A mode without the owner's read and write
  // bits denies libusb_open (LIBUSB_ERROR_ACCESS) to a thread that cannot override file
  // permissions (see WithoutFileAccessOverride); root passes any mode.
  void SetNodeMode(unsigned mode);
  // The kernel driver bound to interface 0 now: empty while detached (or when there is none).
  std::string BoundDriver() const;
  size_t DriverDetaches() const;  // kernel driver unbound from interface 0 so far
  size_t DriverAttaches() const;  // and bound to it again
  // The printer's node ("/dev/usb/lp0"), as a program opens it under the testbed; empty when
  // the device has none.
  std::string PrinterNode() const;

 private:
  friend class Testbed;
  struct Impl;
  explicit Drawer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// While it lives, the thread that made it runs without the capabilities that let root open
// any file (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH) and a terminal held exclusively
// (CAP_SYS_ADMIN), so file modes and a held printer node apply to it as to a desktop user;
// they are given back at its end. Other threads keep theirs. Throws
// std::runtime_error when the capabilities cannot be read or set.
class WithoutFileAccessOverride {
 public:
  WithoutFileAccessOverride();
  ~WithoutFileAccessOverride();
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

 private:
  uint32_t effective_[2] = {0, 0};  // as they were
};

class Testbed {
 public:
  // Throws std::runtime_error when the process does not run under umockdev-wrapper.
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // The process-wide testbed for test binaries: made on first call, never destroyed.
  static Testbed& Shared();

  // Adds the root hub (once) and the device, then sends the "add" uevent, so libusb sees it
  // at its next device listing. Empty Configs get the standard drawer's configuration.
  Drawer& Plug(DrawerSpec spec);
  // Completes in-flight URBs with -ENODEV, sends "remove" and deletes the device. Idempotent.
  void Unplug(Drawer& drawer);
  // Unplugs every drawer still plugged (a fixture's tear-down).
  void UnplugAll();

  // Calls pred (without the testbed lock held) each time any drawer's state changes, until
  // it returns true (true) or the bound passes (false). Never a fixed sleep. Only changes of
  // emulated state wake it: a pred on anything else is checked again only at the bound.
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds bound = std::chrono::seconds(5));

  std::string RootDir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kcd::usbemu
