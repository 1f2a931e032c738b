/*
 * Emulates USB cash drawers and receipt printers on a umockdev testbed, so that code using libusb
 * or a printer node meets devices that exist only in this process. Testbed::Plug builds the sysfs
 * entry, the ioctl handler, a FIFO as device node and, for some printers, a pseudo-terminal;
 * Unplug fails the waiting transfers and takes the device out of sysfs. Transfers come in through
 * HandleIoctl, wait in Pending or go to Ready, and leave when the client reaps them. Emulated
 * state lies under one shared lock, whose change counter drives WaitUntil. PlugMu is taken before
 * that lock when both are needed.
 */
#include "usbemu.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/mutex.h"
#include "common/os.h"

namespace kcd::usbemu {

namespace {

// Low byte first, as USB descriptors want it: 0x04b8 becomes b8 04.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xff));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The device descriptor followed by every configuration descriptor: what the kernel shows in
// the sysfs "descriptors" attribute and libusb parses.
std::vector<uint8_t> Descriptors(const DrawerSpec& s) {
  // A descriptor opens with its own length and type; the device descriptor is 18 bytes of type 1.
  std::vector<uint8_t> out = {18, 1};
  Put16(out, s.bcdUSB);
  out.insert(out.end(), {s.Class, s.SubClass, s.Protocol, s.MaxPacketSize0});
  Put16(out, s.Vendor);
  Put16(out, s.Product);
  Put16(out, s.bcdDevice);
  out.insert(out.end(), {s.iManufacturer, s.iProduct, s.iSerialNumber,
                         static_cast<uint8_t>(s.Configs.size())});
  for (const ConfigSpec& c : s.Configs) {
    // The body is built before its header because the header carries the total length. One setting
    // with two endpoints gives 9 + 7 + 7 = 23 bytes of body, so the total written is 32.
    std::vector<uint8_t> body;
    for (const InterfaceSpec& entry : c.Interfaces) {
      for (const SettingSpec& st : entry) {
        body.insert(body.end(),
                    {9, 4, st.Number, st.Alternate, static_cast<uint8_t>(st.Endpoints.size()),
                     st.Class, st.SubClass, st.Protocol, st.iInterface});
        for (const EndpointSpec& ep : st.Endpoints) {
          body.insert(body.end(), {7, 5, ep.Address, ep.Attributes});
          Put16(body, ep.MaxPacketSize);
          body.push_back(ep.Interval);
        }
      }
    }
    out.insert(out.end(), {9, 2});
    Put16(out, static_cast<uint16_t>(9 + body.size()));
    // Counts interfaces, not settings: alternate settings add descriptors to the body but leave
    // this number alone.
    out.insert(out.end(), {static_cast<uint8_t>(c.Interfaces.size()), c.Value, c.iConfiguration,
                           c.Attributes, c.MaxPower});
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// Pads with zeros to three digits, as in usbfs node names: 7 becomes "007".
std::string Num3(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", n);
  return buf;
}

// The kernel shows an unconfigured device's bConfigurationValue as an empty file.
std::string ConfigValueText(uint8_t value) {
  return value ? std::to_string(value) + "\n" : std::string();
}

// Takes over err: the message is copied before the error is freed, so the caller must not use err
// afterwards. Null gives a generic text.
std::string GErrorText(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

// Two interrupt endpoints (attributes 3) with 8-byte packets: 0x81 is IN because bit 7 is set,
// 0x02 is OUT.
DrawerSpec StandardDrawer() {
  return DrawerWithEndpoints({{0x81, 0x03, 8, 10}, {0x02, 0x03, 8, 10}});
}

// A bulk printer (class 7). Protocol 2 announces a two-way printer and 1 a one-way printer, so it
// must agree with whether the IN endpoint is there. Naming a kernel driver makes Plug start with
// that driver bound, and claiming interface 0 then fails until it is detached.
DrawerSpec EscPosPrinter(bool withIn) {
  std::vector<EndpointSpec> endpoints = {{0x01, 0x02, 64, 0}};
  if (withIn) endpoints.push_back({0x82, 0x02, 64, 0});
  DrawerSpec spec = DrawerWithEndpoints(std::move(endpoints));
  spec.Vendor = 0x04b8;
  spec.Product = 0x0202;
  SettingSpec& setting = spec.Configs[0].Interfaces[0][0];
  setting.Class = 7;
  setting.SubClass = 1;
  setting.Protocol = withIn ? 2 : 1;
  spec.Status = 0x12;
  spec.EscPos = true;
  spec.KernelDriver = "usblp";
  return spec;
}

// Makes exactly one configuration, one interface and one setting; EscPosPrinter indexes straight
// into that shape.
DrawerSpec DrawerWithEndpoints(std::vector<EndpointSpec> endpoints) {
  DrawerSpec spec;
  SettingSpec setting;
  setting.Endpoints = std::move(endpoints);
  ConfigSpec config;
  config.Interfaces = {{setting}};
  spec.Configs = {config};
  return spec;
}

// Shared by the testbed and its drawers: one lock for all emulated state.
struct SharedState {
  std::mutex Mu;
  std::condition_variable Cv;
  uint64_t Generation = 0;  // bumped on every change

  // The caller holds Mu. Waiters compare Generation, so a change made without this call wakes
  // nobody.
  void ChangedLocked() {
    ++Generation;
    Cv.notify_all();
  }
};

// Copying this struct takes no new reference. The single reference moves with the URB from Pending
// to Ready and is dropped on reaping or in the destructor of Drawer::Impl, so an URB must sit in
// one queue at a time.
struct Urb {
  UMockdevIoctlData* Data = nullptr;    // the resolved usbdevfs_urb (a reference we own)
  UMockdevIoctlData* Buffer = nullptr;  // its resolved buffer (owned by Data), may be null
  uint8_t Endpoint = 0;
  usbdevfs_urb* Raw() const { return reinterpret_cast<usbdevfs_urb*>(Data->data); }
};

// The state is reached from the test's threads, umockdev's worker and the node's thread. Methods
// ending in Locked expect the caller to hold Shared->Mu, which is not recursive.
struct Drawer::Impl {
  std::shared_ptr<SharedState> Shared;
  UMockdevTestbed* Umockdev = nullptr;  // not owned
  DrawerSpec Spec;
  int DevNum = 0;
  std::string SysName, SysPath, DevNode, FifoPath;
  UMockdevIoctlBase* Handler = nullptr;
  int Fifo = -1;  // our own end of the device node FIFO

  // Guarded by Shared->Mu.
  bool Plugged = false;
  InMode Mode = InMode::Answer;
  // Used only in InMode::Fail: the negative errno put in the URB's status.
  int InFailStatus = -EPROTO;
  // What the device answers. A plain drawer gives it to each IN transfer anew; an EscPos printer
  // copies it to Said once per status request.
  std::vector<uint8_t> Reply;
  // Upper limit on the bytes taken from one OUT URB; unset takes them all.
  std::optional<size_t> OutAccept;
  // When set, OUT URBs complete with this status and their bytes are not recorded.
  std::optional<int> OutFail;
  std::deque<Urb> Pending;  // IN URBs kept waiting
  std::deque<Urb> Ready;    // completed, waiting to be reaped
  std::vector<OutTransfer> Outs;
  size_t InCount = 0, Cancelled = 0, Claims = 0, Releases = 0, Opens = 0;
  std::map<int, bool> Claimed;
  std::map<int, bool> HeldByOther;  // claimed by another program
  uint8_t ActiveConfig = 0;
  bool DriverBound = false;   // Spec.KernelDriver, on interface 0
  std::vector<uint8_t> Said;  // a printer's bytes waiting for IN transfers
  size_t Detaches = 0, Attaches = 0;

  // The printer's node: a pseudo-terminal whose far end (NodeMaster) ServeNode plays. We keep
  // the near end open too (NodeSlave): the terminal then lives between the service's opens,
  // with what it was told still waiting, and TIOCEXCL on it holds the node for another program.
  // Set at plug, taken down at unplug.
  int NodeMaster = -1, NodeSlave = -1;
  // A pipe that ends ServeNode: a byte written to [1] wakes its poll on [0].
  int NodeWake[2] = {-1, -1};
  std::thread NodeThread;
  std::string NodePath;                // "/dev/usb/lpN"
  std::vector<std::string> NodeLinks;  // under the testbed's root, removed at unplug

  // The node's thread uses the queues, so it is stopped before they are emptied. Buffers need no
  // unref of their own, since Data owns them.
  ~Impl() {
    StopNode();
    for (Urb& u : Pending) g_object_unref(u.Data);
    for (Urb& u : Ready) g_object_unref(u.Data);
    if (Handler) g_object_unref(Handler);
    if (Fifo >= 0) close(Fifo);
  }

  // The FIFO is writable (poll reports POLLOUT, which libusb waits for) exactly while a
  // completed URB waits to be reaped.
  void UpdateFifoLocked() {
    // A device that is not openable has no FIFO, so there is nothing to signal.
    if (Fifo < 0) return;
    char buf[4096];
    // Emptying the FIFO makes it writable. The descriptor is non-blocking, so the loop ends with
    // an error once nothing is left to read.
    if (!Ready.empty()) {
      while (read(Fifo, buf, sizeof buf) > 0) {
      }
    } else {
      // Filling it takes POLLOUT away. Plug asks for a 4096-byte pipe, so one buffer is normally
      // enough, and the next write fails instead of blocking.
      std::memset(buf, 0, sizeof buf);
      while (write(Fifo, buf, sizeof buf) > 0) {
      }
    }
  }

  // Takes over the URB's reference, so the caller must already have removed it from Pending. The
  // status is 0 or a negative errno, and it is the client's reap that finally hands it over.
  void CompleteLocked(Urb urb, int status, size_t length) {
    urb.Raw()->status = status;
    urb.Raw()->actual_length = static_cast<int>(length);
    Ready.push_back(urb);
    UpdateFifoLocked();
  }

  // Either completes the URB or puts it back in Pending. Callers that go through Pending must
  // therefore move the queue aside first.
  void AnswerInLocked(Urb urb) {
    size_t want = static_cast<size_t>(std::max(0, urb.Raw()->buffer_length));
    switch (Mode) {
      case InMode::Silent:
        Pending.push_back(urb);
        return;
      case InMode::ZeroLength:
        CompleteLocked(urb, 0, 0);
        return;
      case InMode::Fail:
        CompleteLocked(urb, InFailStatus, 0);
        return;
      case InMode::Answer: {
        if (Spec.EscPos) {
          if (Said.empty()) {
            Pending.push_back(urb);  // a printer speaks only when asked
            return;
          }
          // Bytes are used up as they are delivered: with 3 bytes in Said and room for 2, this
          // transfer gets 2 and the next one gets the third.
          size_t n = std::min(want, Said.size());
          if (urb.Buffer && n > 0) std::memcpy(urb.Buffer->data, Said.data(), n);
          Said.erase(Said.begin(), Said.begin() + static_cast<std::ptrdiff_t>(n));
          CompleteLocked(urb, 0, n);
          return;
        }
        // Reply stays as it is, so the next IN transfer gets the same bytes. A one-byte status
        // read with an 8-byte buffer completes with length 1.
        size_t n = std::min(want, Reply.size());
        if (urb.Buffer && n > 0) std::memcpy(urb.Buffer->data, Reply.data(), n);
        CompleteLocked(urb, 0, n);
        return;
      }
    }
  }

  // A printer queues its reply for every DLE EOT 1 in the bytes and answers IN URBs waiting.
  void HearLocked(const std::vector<uint8_t>& bytes) {
    static constexpr uint8_t kStatusRequest[] = {0x10, 0x04, 0x01};
    auto at = bytes.begin();
    size_t requests = 0;
    while ((at = std::search(at, bytes.end(), std::begin(kStatusRequest),
                             std::end(kStatusRequest))) != bytes.end()) {
      ++requests;
      // Continues after the whole match, so 10 04 01 10 04 01 counts as two requests and queues
      // Reply twice.
      at += std::size(kStatusRequest);
    }
    if (requests == 0) return;
    // The reply is copied when asked for; a later SetStatus or SetReply does not alter bytes
    // already queued.
    for (size_t i = 0; i < requests; ++i) Said.insert(Said.end(), Reply.begin(), Reply.end());
    // AnswerInLocked puts an URB back in Pending when Said runs out, so looping over Pending
    // itself would change the queue under the loop. The order of the waiting URBs is kept.
    std::deque<Urb> waiting;
    waiting.swap(Pending);
    for (Urb& u : waiting) AnswerInLocked(u);
  }

  // Sends what the printer has to say through its node, unless it keeps quiet for now.
  void FlushNodeLocked() {
    if (NodeMaster < 0 || Mode != InMode::Answer || Said.empty()) return;
    // The master is non-blocking, so a full terminal cannot stall us while the shared lock is
    // held. What was not taken stays in Said for the next flush.
    const ssize_t n = ::write(NodeMaster, Said.data(), Said.size());
    if (n > 0) Said.erase(Said.begin(), Said.begin() + n);
  }

  // Bit 7 of an endpoint address marks IN, so of 0x82 and 0x01 this picks 0x01. It labels bytes
  // that came through the node, which carry no endpoint of their own.
  uint8_t FirstOutAddress() const {
    for (const auto& ep : Spec.Configs[0].Interfaces[0][0].Endpoints)
      if (!(ep.Address & 0x80)) return ep.Address;
    return 0x01;
  }

  // Runs on the node's own thread: what is written to the node is heard as OUT transfers.
  void ServeNode() {
    for (;;) {
      pollfd fds[2] = {{NodeMaster, POLLIN, 0}, {NodeWake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the data, so a stop request wins even while bytes are still coming in.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      uint8_t buf[256];
      const ssize_t n = ::read(NodeMaster, buf, sizeof buf);
      // The master is non-blocking, so a read with nothing there fails, and we go back to polling.
      if (n <= 0) continue;
      // Taken only after poll and read, so the lock is never held while waiting for input.
      std::lock_guard lock(Shared->Mu);
      OutTransfer t;
      t.Endpoint = FirstOutAddress();
      t.Bytes.assign(buf, buf + n);
      // Bytes from the node are recorded whatever OutAccept and OutFail say; those apply to URBs
      // only. A write of more than 256 bytes shows up as several transfers.
      Outs.push_back(t);
      if (Spec.EscPos) HearLocked(t.Bytes);
      FlushNodeLocked();
      Shared->ChangedLocked();
    }
  }

  // Makes /dev/usb/lpN and the interface's usbmisc/lpN entry under root, and starts serving.
  void StartNode(const std::string& root, int number) {
    // If a step below throws, Plug's unique_ptr destroys this Impl, and StopNode then closes
    // whatever was opened and removes the links. O_NOCTTY keeps the terminal from becoming the
    // process's controlling one.
    NodeMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (NodeMaster < 0 || ::grantpt(NodeMaster) != 0 || ::unlockpt(NodeMaster) != 0 ||
        ::ptsname_r(NodeMaster, name, sizeof name) != 0)
      throw std::runtime_error("cannot make a terminal for a printer node: " +
                               common::ErrnoText(errno));
    NodeSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (NodeSlave < 0 || ::tcgetattr(NodeSlave, &raw) != 0)
      throw std::runtime_error(std::string("cannot open ") + name + ": " +
                               common::ErrnoText(errno));
    ::cfmakeraw(&raw);  // bytes pass as they are, nothing echoed
    ::tcsetattr(NodeSlave, TCSANOW, &raw);
    ::fcntl(NodeMaster, F_SETFL, O_NONBLOCK);
    // Must exist before the thread starts, since ServeNode polls it from its first round.
    if (::pipe2(NodeWake, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot make a pipe: " + common::ErrnoText(errno));

    const std::string lp = "lp" + std::to_string(number);
    // The kernel's name for an interface, device:configuration.interface: port 3 with
    // configuration 1 gives "1-3:1.0".
    const std::string iface = SysName + ":" + std::to_string(Spec.ActiveConfig) + ".0";
    const std::string ifaceDir = root + SysPath + "/" + iface;
    g_mkdir_with_parents((ifaceDir + "/usbmisc/" + lp).c_str(), 0755);
    g_mkdir_with_parents((root + "/sys/bus/usb/devices").c_str(), 0755);
    g_mkdir_with_parents((root + "/dev/usb").c_str(), 0755);
    NodeLinks = {root + "/sys/bus/usb/devices/" + iface, root + "/dev/usb/" + lp};
    // symlink fails if the name is taken, so leftovers under these names go first.
    for (const auto& link : NodeLinks) ::unlink(link.c_str());
    if (::symlink(ifaceDir.c_str(), NodeLinks[0].c_str()) != 0 ||
        ::symlink(name, NodeLinks[1].c_str()) != 0)
      throw std::runtime_error("cannot link a printer node: " + common::ErrnoText(errno));
    NodePath = "/dev/usb/" + lp;
    // Started last: ServeNode reads the descriptors without the lock, so they must be in place by
    // now.
    NodeThread = std::thread([this] { ServeNode(); });
  }

  // Joins the node's thread and takes the node away; without the shared lock.
  void StopNode() {
    // The thread takes the shared lock for what it reads, so joining it with that lock held could
    // wait forever. A second call finds no thread, no links and descriptors at -1, and does
    // nothing; the destructor relies on that after an Unplug.
    if (NodeThread.joinable()) {
      (void)!::write(NodeWake[1], "x", 1);
      NodeThread.join();
    }
    for (const auto& link : NodeLinks) ::unlink(link.c_str());
    NodeLinks.clear();
    for (int* fd : {&NodeMaster, &NodeSlave, &NodeWake[0], &NodeWake[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // The driver bound to interface number as USBDEVFS_GETDRIVER reports it; empty for none.
  std::string DriverOfLocked(int number) const {
    // Uses find, as operator[] would insert an entry and cannot be called on a const map.
    auto held = [](const std::map<int, bool>& m, int n) {
      auto it = m.find(n);
      return it != m.end() && it->second;
    };
    // An interface claimed through usbfs, by our client or by the other program, names usbfs
    // itself as its driver, ahead of the kernel driver.
    if (held(HeldByOther, number) || held(Claimed, number)) return "usbfs";
    if (number == 0 && DriverBound) return Spec.KernelDriver;
    return {};
  }

  // The pointer is the one Plug gave to g_signal_connect. TRUE marks the request as handled,
  // unknown ones too, because HandleIoctl answers those itself with ENOTTY.
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<Impl*>(self)->HandleIoctl(client);
    return TRUE;
  }

  static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self) {
    auto* d = static_cast<Impl*>(self);
    std::lock_guard lock(d->Shared->Mu);
    ++d->Opens;
    d->Shared->ChangedLocked();
  }

  // Runs on umockdev's worker thread.
  void HandleIoctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* err = nullptr;
    long result = 0;
    int errnum = 0;
    std::unique_lock lock(Shared->Mu);
    // Only notes the outcome. The client gets one answer, at the end, and a branch that never
    // calls this reports success with 0.
    auto fail = [&](int e) {
      result = -1;
      errnum = e;
    };
    // Fetches the unsigned int the client's argument points to; writing through the result changes
    // the value handed back. On false, err may be set and is freed at the end.
    auto resolveUint = [&](unsigned int** out) {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), &err);
      if (!d) return false;
      *out = reinterpret_cast<unsigned int*>(d->data);
      return true;
    };

    // Handled before the Plugged check, so URBs that Unplug completed with -ENODEV can still be
    // reaped; ENODEV is returned only when none are left. The blocking variant is answered at once
    // as well.
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
      if (Ready.empty()) {
        fail(Plugged ? EAGAIN : ENODEV);
      } else {
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &err);
        if (!slot) {
          fail(EFAULT);
        } else {
          Urb urb = Ready.front();
          Ready.pop_front();
          umockdev_ioctl_data_set_ptr(slot, 0, urb.Data);
          g_object_unref(urb.Data);  // the slot holds it now
          // After the last completed URB is gone, this fills the FIFO again; otherwise poll would
          // keep reporting work.
          UpdateFifoLocked();
        }
      }
    } else if (request == USBDEVFS_DISCARDURB) {
      // The argument is the caller's URB address itself.
      unsigned long addr = *reinterpret_cast<unsigned long*>(arg->data);
      auto it = std::find_if(Pending.begin(), Pending.end(),
                             [&](const Urb& u) { return u.Data->client_addr == addr; });
      // An URB that has already completed is no longer in Pending. The discard fails, and the
      // client still reaps the URB as usual.
      if (it == Pending.end()) {
        fail(EINVAL);
      } else {
        Urb urb = *it;
        Pending.erase(it);
        ++Cancelled;
        // -ENOENT is the kernel's status for a cancelled URB. It goes through Ready, as cancelled
        // URBs have to be reaped too.
        CompleteLocked(urb, -ENOENT, 0);
      }
    } else if (!Plugged) {
      // The branches below need a device that is present.
      fail(ENODEV);
    } else if (request == USBDEVFS_SUBMITURB) {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &err);
      if (!d) {
        fail(EFAULT);
      } else {
        Urb urb;
        // Our own reference keeps the URB alive after this ioctl has been answered, as it may wait
        // in a queue for long.
        urb.Data = static_cast<UMockdevIoctlData*>(g_object_ref(d));
        urb.Endpoint = urb.Raw()->endpoint;
        int len = urb.Raw()->buffer_length;
        if (len > 0) {
          // Follows the buffer pointer inside the URB. An empty transfer skips this and leaves
          // Buffer null.
          urb.Buffer = umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer),
                                                   static_cast<size_t>(len), &err);
        }
        if (urb.Endpoint & 0x80) {
          ++InCount;
          AnswerInLocked(urb);
        } else if (OutFail) {
          CompleteLocked(urb, *OutFail, 0);
        } else {
          size_t n = static_cast<size_t>(std::max(0, len));
          // With OutAccept at 3 and an 8-byte URB, 3 bytes are recorded and the URB completes with
          // status 0 and length 3, a short write.
          if (OutAccept) n = std::min(n, *OutAccept);
          OutTransfer t;
          t.Endpoint = urb.Endpoint;
          if (urb.Buffer) t.Bytes.assign(urb.Buffer->data, urb.Buffer->data + n);
          Outs.push_back(t);
          CompleteLocked(urb, 0, n);
          // Comes after the OUT URB is completed, so the client reaps its request before the IN
          // transfer that answers it.
          if (Spec.EscPos) HearLocked(t.Bytes);
        }
      }
    } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
      unsigned int* n = nullptr;
      if (!resolveUint(&n)) {
        fail(EFAULT);
      } else if (request == USBDEVFS_CLAIMINTERFACE) {
        // Counts attempts, refused ones included.
        ++Claims;
        const int number = static_cast<int>(*n);
        // A bound kernel driver blocks the claim just as another program does; the client has to
        // send USBDEVFS_DISCONNECT first.
        if (HeldByOther[number] || (number == 0 && DriverBound)) {
          fail(EBUSY);
        } else {
          Claimed[number] = true;
        }
      } else {
        ++Releases;
        if (!Claimed[static_cast<int>(*n)]) fail(EINVAL);
        Claimed[static_cast<int>(*n)] = false;
      }
    } else if (request == USBDEVFS_SETCONFIGURATION) {
      unsigned int* n = nullptr;
      if (!resolveUint(&n)) {
        fail(EFAULT);
      } else {
        ActiveConfig = *n > 255 ? 0 : static_cast<uint8_t>(*n);  // -1 unconfigures
        // Keeps sysfs in step with ActiveConfig, for clients that read the configuration there.
        umockdev_testbed_set_attribute(Umockdev, SysPath.c_str(), "bConfigurationValue",
                                       ConfigValueText(ActiveConfig).c_str());
      }
    } else if (request == USBDEVFS_GET_CAPABILITIES) {
      unsigned int* caps = nullptr;
      if (!resolveUint(&caps)) {
        fail(EFAULT);
      } else {
        *caps = 0;
      }
    } else if (request == USBDEVFS_GETDRIVER) {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), &err);
      if (!d) {
        fail(EFAULT);
      } else {
        auto* get = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        std::string driver = DriverOfLocked(static_cast<int>(get->interface));
        if (driver.empty()) {
          fail(ENODATA);  // no driver bound
        } else {
          std::snprintf(get->driver, sizeof get->driver, "%s", driver.c_str());
        }
      }
    } else if (request == USBDEVFS_IOCTL) {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), &err);
      if (!d) {
        fail(EFAULT);
      } else {
        auto* io = reinterpret_cast<usbdevfs_ioctl*>(d->data);
        // ioctl_code is a signed int. Going through unsigned int keeps a code with the top bit set
        // from being sign-extended, which would break the comparisons.
        const unsigned long code = static_cast<unsigned int>(io->ioctl_code);
        if (Spec.KernelDriver.empty() || io->ifno != 0) {
          fail(ENODATA);  // no kernel driver for it
        } else if (code == USBDEVFS_DISCONNECT) {
          if (!DriverBound) {
            fail(ENODATA);
          } else {
            DriverBound = false;
            ++Detaches;
          }
        } else if (code == USBDEVFS_CONNECT) {
          // Binds only a free interface. If it is claimed, held or already bound, the request
          // still succeeds, but nothing changes and Attaches does not count it.
          if (!DriverBound && !Claimed[0] && !HeldByOther[0]) {
            DriverBound = true;
            ++Attaches;
          }
        } else {
          fail(ENOTTY);
        }
      }
    } else if (request == USBDEVFS_SETINTERFACE || request == USBDEVFS_CLEAR_HALT ||
               request == USBDEVFS_RESET) {
      // accepted as is
    } else {
      fail(ENOTTY);
    }
    if (err) g_error_free(err);
    // Failed requests count as a change too, so WaitUntil looks again after any ioctl.
    Shared->ChangedLocked();
    // The reply goes out without the lock, and after the change: once the client's ioctl returns,
    // its effect is visible through the getters.
    lock.unlock();
    umockdev_ioctl_client_complete(client, result, errnum);
  }
};

Drawer::Drawer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Drawer::~Drawer() = default;

// Needs no lock: Spec and DevNum are set in Plug and not changed afterwards.
const DrawerSpec& Drawer::Spec() const { return impl_->Spec; }
int Drawer::DevNum() const { return impl_->DevNum; }

// Holds the shared lock to the end of the scope. A method using it must not call another that
// does, as the mutex is not recursive.
#define KCD_LOCKED std::lock_guard lock(impl_->Shared->Mu)

// Applies to IN URBs submitted from now on. Those already waiting stay in Pending until
// AnswerPending, a status request, a discard or Unplug.
void Drawer::SetInMode(InMode mode, int failStatus) {
  KCD_LOCKED;
  impl_->Mode = mode;
  impl_->InFailStatus = failStatus;
  impl_->Shared->ChangedLocked();
}
void Drawer::SetStatus(uint8_t status) {
  KCD_LOCKED;
  impl_->Reply = {status};
  impl_->Shared->ChangedLocked();
}
void Drawer::SetReply(std::vector<uint8_t> reply) {
  KCD_LOCKED;
  impl_->Reply = std::move(reply);
  impl_->Shared->ChangedLocked();
}
void Drawer::SetOutAccept(std::optional<size_t> n) {
  KCD_LOCKED;
  impl_->OutAccept = n;
}
void Drawer::SetOutFail(std::optional<int> status) {
  KCD_LOCKED;
  impl_->OutFail = status;
}
// Runs the waiting URBs through the current mode: after a change from Silent to Fail they complete
// with the fail status. In Silent they would only be queued again, hence the early return.
void Drawer::AnswerPending() {
  KCD_LOCKED;
  if (impl_->Mode == InMode::Silent) return;
  std::deque<Urb> waiting;
  waiting.swap(impl_->Pending);
  for (Urb& u : waiting) impl_->AnswerInLocked(u);
  impl_->FlushNodeLocked();
  impl_->Shared->ChangedLocked();
}
std::vector<OutTransfer> Drawer::OutTransfers() const {
  KCD_LOCKED;
  return impl_->Outs;
}
// With 5 transfers recorded, first = 3 returns the last two. A start at or past the end gives an
// empty list, so an earlier OutTransferCount can serve as a mark.
std::vector<OutTransfer> Drawer::OutTransfersFrom(size_t first) const {
  KCD_LOCKED;
  if (first >= impl_->Outs.size()) return {};
  return {impl_->Outs.begin() + static_cast<std::ptrdiff_t>(first), impl_->Outs.end()};
}
size_t Drawer::OutTransferCount() const {
  KCD_LOCKED;
  return impl_->Outs.size();
}
// Joins the transfers in the order they came; boundaries and endpoints are lost.
std::vector<uint8_t> Drawer::OutBytes() const {
  KCD_LOCKED;
  std::vector<uint8_t> all;
  for (const OutTransfer& t : impl_->Outs) all.insert(all.end(), t.Bytes.begin(), t.Bytes.end());
  return all;
}
size_t Drawer::InTransfers() const {
  KCD_LOCKED;
  return impl_->InCount;
}
size_t Drawer::PendingUrbs() const {
  KCD_LOCKED;
  return impl_->Pending.size();
}
size_t Drawer::CancelledUrbs() const {
  KCD_LOCKED;
  return impl_->Cancelled;
}
bool Drawer::InterfaceClaimed(int number) const {
  KCD_LOCKED;
  auto it = impl_->Claimed.find(number);
  return it != impl_->Claimed.end() && it->second;
}
size_t Drawer::Claims() const {
  KCD_LOCKED;
  return impl_->Claims;
}
size_t Drawer::Releases() const {
  KCD_LOCKED;
  return impl_->Releases;
}
size_t Drawer::Opens() const {
  KCD_LOCKED;
  return impl_->Opens;
}
// Blocks both ways in: USB claims get EBUSY from HandleIoctl, and for interface 0 the printer's
// terminal is made exclusive, so that further opens fail, except for a thread with CAP_SYS_ADMIN.
void Drawer::HoldInterface(int number, bool held) {
  KCD_LOCKED;
  impl_->HeldByOther[number] = held;
  // Straight to the kernel: umockdev's ioctl() answers a terminal's requests on its own.
  if (number == 0 && impl_->NodeSlave >= 0)
    ::syscall(SYS_ioctl, impl_->NodeSlave, held ? TIOCEXCL : TIOCNXCL);
  impl_->Shared->ChangedLocked();
}
// Changes the USB device node under the testbed's root, not the printer's lpN node.
void Drawer::SetNodeMode(unsigned mode) {
  KCD_LOCKED;
  if (::chmod(impl_->FifoPath.c_str(), static_cast<mode_t>(mode)) != 0)
    throw std::runtime_error("cannot chmod " + impl_->FifoPath + ": " + common::ErrnoText(errno));
}
std::string Drawer::BoundDriver() const {
  KCD_LOCKED;
  return impl_->DriverBound ? impl_->Spec.KernelDriver : std::string();
}
size_t Drawer::DriverDetaches() const {
  KCD_LOCKED;
  return impl_->Detaches;
}
size_t Drawer::DriverAttaches() const {
  KCD_LOCKED;
  return impl_->Attaches;
}
// Empty if no node was ever started. The path is kept after Unplug, although the node itself is
// gone.
std::string Drawer::PrinterNode() const {
  KCD_LOCKED;
  return impl_->NodePath;
}

#undef KCD_LOCKED

struct Testbed::Impl {
  UMockdevTestbed* Umockdev = nullptr;
  std::shared_ptr<SharedState> Shared = std::make_shared<SharedState>();
  common::Mutex PlugMu;  // serializes Plug/Unplug (Umockdev changes)
  bool HubAdded = false;
  // Starts at 2 because the root hub is device 1.
  int NextDevNum = 2;
  int NextPort = 1;
  int NextPrinterNode = 0;
  // Unplugged drawers stay here until the testbed is destroyed, so the references Plug returned
  // remain usable for reading counters.
  std::vector<std::unique_ptr<Drawer>> Drawers GUARDED_BY(PlugMu);

  // The lock meant here is PlugMu. Adds the root hub that the other devices hang under; HubAdded
  // is set last, so a failed attempt is repeated by the next Plug.
  void AddHubLocked() {
    if (HubAdded) return;
    DrawerSpec hub;
    hub.Vendor = 0x1d6b;
    hub.Product = 0x0002;
    hub.Class = 9;
    hub.Speed = "480";
    SettingSpec s;
    s.Class = 9;
    s.Endpoints = {{0x81, 0x03, 4, 12}};
    ConfigSpec c;
    c.Attributes = 0xe0;
    c.MaxPower = 0;
    c.Interfaces = {{s}};
    hub.Configs = {c};
    AddDevice(hub, "usb1", 1, "");
    HubAdded = true;
  }

  std::string AddDevice(const DrawerSpec& spec, const std::string& name, int devnum,
                        const std::string& parent) {
    std::string busnum = "1";
    std::string devNode = "/dev/bus/usb/001/" + Num3(devnum);
    // 189 is the major number of USB device nodes, and on bus 1 the minor is the device number
    // less one: device 2 is "189:1".
    std::string dev = "189:" + std::to_string(devnum - 1);
    std::vector<std::string> attrs = {"busnum",
                                      "1\n",
                                      "devnum",
                                      std::to_string(devnum) + "\n",
                                      "bConfigurationValue",
                                      ConfigValueText(spec.ActiveConfig),
                                      "dev",
                                      dev + "\n"};
    if (!spec.Speed.empty()) {
      attrs.push_back("speed");
      attrs.push_back(spec.Speed + "\n");
    }
    std::vector<std::string> props = {"SUBSYSTEM", "usb",    "DEVTYPE", "usb_device", "DEVNAME",
                                      devNode,     "BUSNUM", "001",     "DEVNUM",     Num3(devnum)};
    // umockdev wants null-terminated arrays of alternating names and values. The pointers lead
    // into attrs and props, so those must not grow or go away before the call.
    std::vector<const char*> a, p;
    for (auto& s : attrs) a.push_back(s.c_str());
    a.push_back(nullptr);
    for (auto& s : props) p.push_back(s.c_str());
    p.push_back(nullptr);
    gchar* sys = umockdev_testbed_add_devicev(
        Umockdev, "usb", name.c_str(), parent.empty() ? nullptr : parent.c_str(),
        const_cast<gchar**>(a.data()), const_cast<gchar**>(p.data()));
    if (!sys) throw std::runtime_error("umockdev: cannot add device " + name);
    std::string sysPath = sys;
    g_free(sys);
    std::vector<uint8_t> bytes = Descriptors(spec);
    // Set as binary with its length, since descriptors contain zero bytes that would end a string.
    umockdev_testbed_set_attribute_binary(Umockdev, sysPath.c_str(), "descriptors", bytes.data(),
                                          static_cast<gint>(bytes.size()));
    return sysPath;
  }
};

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
  // Without the preload library the ioctls and device paths would not reach the testbed, so this
  // stops early with a clear message.
  const char* preload = std::getenv("LD_PRELOAD");
  if (!preload || !std::strstr(preload, "umockdev-preload")) {
    throw std::runtime_error("emulated USB drawers need the process to run under umockdev-wrapper");
  }
  impl_->Umockdev = umockdev_testbed_new();
}

Testbed::~Testbed() {
  // The devices go while umockdev is still alive, since each drawer holds a plain pointer to it.
  // PlugMu is taken only afterwards because Unplug locks it itself.
  UnplugAll();
  {
    common::MutexLock lock(impl_->PlugMu);
    impl_->Drawers.clear();
  }
  g_object_unref(impl_->Umockdev);
}

Testbed& Testbed::Shared() {
  static Testbed* shared = new Testbed();  // lives until exit: libusb threads may still use it
  return *shared;
}

std::string Testbed::RootDir() const {
  gchar* root = umockdev_testbed_get_root_dir(impl_->Umockdev);
  std::string out = root;
  g_free(root);
  return out;
}

Drawer& Testbed::Plug(DrawerSpec spec) {
  common::MutexLock plugLock(impl_->PlugMu);
  impl_->AddHubLocked();
  if (spec.Configs.empty()) spec.Configs = StandardDrawer().Configs;
  if (spec.Port == 0) {
    spec.Port = static_cast<uint8_t>(impl_->NextPort);
    // Runs through 1 to 120 and starts over: 120 % 120 + 1 is 1. A port chosen by the caller does
    // not move the counter.
    impl_->NextPort = impl_->NextPort % 120 + 1;
  }

  auto impl = std::make_unique<Drawer::Impl>();
  // Stays valid after impl is moved into the Drawer, because only the pointer moves. The signal
  // handlers below rely on this address as well.
  Drawer::Impl& d = *impl;
  d.Shared = impl_->Shared;
  d.Umockdev = impl_->Umockdev;
  d.Spec = spec;
  d.DevNum = impl_->NextDevNum;
  // Wraps from 127, the highest USB address, to 2, leaving 1 to the hub.
  impl_->NextDevNum = impl_->NextDevNum >= 127 ? 2 : impl_->NextDevNum + 1;
  d.SysName = "1-" + std::to_string(spec.Port);
  d.DevNode = "/dev/bus/usb/001/" + Num3(d.DevNum);
  d.Reply = {spec.Status};
  d.ActiveConfig = spec.ActiveConfig;
  d.DriverBound = !spec.KernelDriver.empty();

  d.Handler = umockdev_ioctl_base_new();
  g_signal_connect(d.Handler, "handle-ioctl", G_CALLBACK(&Drawer::Impl::OnIoctl), &d);
  g_signal_connect(d.Handler, "client-connected", G_CALLBACK(&Drawer::Impl::OnConnected), &d);
  GError* err = nullptr;
  if (!umockdev_testbed_attach_ioctl(impl_->Umockdev, d.DevNode.c_str(), d.Handler, &err)) {
    throw std::runtime_error("umockdev: cannot attach ioctl handler: " + GErrorText(err));
  }
  d.SysPath = impl_->AddDevice(spec, d.SysName, d.DevNum, "/sys/devices/usb1");

  // A plain file would always poll ready; a FIFO that we fill or drain tells libusb's event
  // thread the truth about completed URBs.
  d.FifoPath = RootDir() + d.DevNode;
  g_mkdir_with_parents((RootDir() + "/dev/bus/usb/001").c_str(), 0755);
  ::unlink(d.FifoPath.c_str());
  ::rmdir(d.FifoPath.c_str());
  if (!spec.Openable) {
    // A directory where the node should be: opening it for writing fails with EISDIR.
    if (::mkdir(d.FifoPath.c_str(), 0755) != 0)
      throw std::runtime_error("cannot make " + d.FifoPath + ": " + common::ErrnoText(errno));
  } else if (::mkfifo(d.FifoPath.c_str(), 0666) != 0) {
    throw std::runtime_error("cannot make FIFO " + d.FifoPath + ": " + common::ErrnoText(errno));
  }
  if (spec.Openable) {
    // Opening for both reading and writing keeps the FIFO from waiting for a peer. O_NONBLOCK is
    // what ends the fill and drain loops in UpdateFifoLocked.
    d.Fifo = ::open(d.FifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d.Fifo < 0) throw std::runtime_error("cannot open FIFO " + d.FifoPath);
    ::fcntl(d.Fifo, F_SETPIPE_SZ, 4096);
  }
  // An unconfigured device has no interfaces, so there is nothing for a printer node to belong to.
  if (spec.KernelDriver == "usblp" && spec.PrinterNode && spec.ActiveConfig != 0)
    d.StartNode(RootDir(), impl_->NextPrinterNode++);
  {
    // Done before the "add" event: whoever reacts to it finds a device that answers, with a FIFO
    // that does not yet report a completed URB.
    std::lock_guard lock(impl_->Shared->Mu);
    d.Plugged = true;
    d.UpdateFifoLocked();
    impl_->Shared->ChangedLocked();
  }
  umockdev_testbed_uevent(impl_->Umockdev, d.SysPath.c_str(), "add");

  impl_->Drawers.push_back(std::unique_ptr<Drawer>(new Drawer(std::move(impl))));
  return *impl_->Drawers.back();
}

void Testbed::Unplug(Drawer& drawer) {
  common::MutexLock plugLock(impl_->PlugMu);
  Drawer::Impl& d = *drawer.impl_;
  {
    std::lock_guard lock(impl_->Shared->Mu);
    // Makes a second Unplug harmless, which UnplugAll needs for drawers that were removed earlier.
    if (!d.Plugged) return;
    d.Plugged = false;
    std::deque<Urb> waiting;
    waiting.swap(d.Pending);
    // The waiting URBs are failed rather than dropped, so the client can still reap and release
    // them.
    for (Urb& u : waiting) d.CompleteLocked(u, -ENODEV, 0);
    d.Claimed.clear();
    impl_->Shared->ChangedLocked();
  }
  d.StopNode();
  // Sent while the sysfs entry still exists, as the event is raised for that path.
  umockdev_testbed_uevent(impl_->Umockdev, d.SysPath.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->Umockdev, d.SysPath.c_str());
}

void Testbed::UnplugAll() {
  // Collects the pointers first, because Unplug takes PlugMu itself. They stay valid, since
  // drawers are not deleted before the testbed is.
  std::vector<Drawer*> all;
  {
    common::MutexLock plugLock(impl_->PlugMu);
    for (auto& d : impl_->Drawers) all.push_back(d.get());
  }
  for (Drawer* d : all) Unplug(*d);
}

bool Testbed::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  SharedState& s = *impl_->Shared;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(s.Mu);
      // Read before pred runs, so a change during the check is not missed: with 7 seen and 8
      // reached meanwhile, the wait below returns at once. pred runs without the lock because the
      // Drawer getters take it.
      seen = s.Generation;
    }
    if (pred()) return true;
    std::unique_lock lock(s.Mu);
    // On timeout pred gets a last try. A condition that changes without bumping Generation is
    // noticed only at the next change or here.
    if (!s.Cv.wait_until(lock, deadline, [&] { return s.Generation != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

namespace {

// The calling thread's capability sets (the raw system calls act on one thread only).
void ThreadCaps(__user_cap_data_struct (&data)[2], bool set) {
  __user_cap_header_struct header{};
  // Version 3 splits each set into two 32-bit halves, hence the array of two. A pid of 0 means the
  // calling thread.
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  if (::syscall(set ? SYS_capset : SYS_capget, &header, data) != 0)
    throw std::runtime_error(std::string("cannot ") + (set ? "set" : "read") +
                             " the thread's capabilities: " + common::ErrnoText(errno));
}

}  // namespace

// Makes file modes and exclusive terminals count even when running as root, for this thread and
// while the object lives. Only the effective set is reduced; the permitted set keeps the
// capabilities, which lets the destructor raise them again.
WithoutFileAccessOverride::WithoutFileAccessOverride() {
  __user_cap_data_struct data[2]{};
  ThreadCaps(data, false);
  effective_[0] = data[0].effective;
  effective_[1] = data[1].effective;
  // All three capability numbers are below 32, so the first half alone changes.
  data[0].effective &=
      ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_SYS_ADMIN));
  ThreadCaps(data, true);
}

// Must run on the thread that made the object, as capabilities belong to a thread. The sets are
// read afresh so that only the effective part is put back.
WithoutFileAccessOverride::~WithoutFileAccessOverride() {
  try {
    __user_cap_data_struct data[2]{};
    ThreadCaps(data, false);
    data[0].effective = effective_[0];
    data[1].effective = effective_[1];
    ThreadCaps(data, true);
  } catch (...) {
    // Still in the permitted set: nothing more to do from a destructor.
  }
}

}  // namespace kcd::usbemu
