#include "usbemu.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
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
#include <map>
#include <mutex>
#include <stdexcept>

namespace kcd::usbemu {

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xff));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The device descriptor followed by every configuration descriptor: what the kernel shows in
// the sysfs "descriptors" attribute and libusb parses.
std::vector<uint8_t> Descriptors(const DrawerSpec& s) {
  std::vector<uint8_t> out = {18, 1};
  Put16(out, s.BcdUsb);
  out.insert(out.end(), {s.Class, s.SubClass, s.Protocol, s.MaxPacketSize0});
  Put16(out, s.Vendor);
  Put16(out, s.Product);
  Put16(out, s.BcdDevice);
  out.insert(out.end(), {s.IManufacturer, s.IProduct, s.ISerialNumber,
                         static_cast<uint8_t>(s.Configs.size())});
  for (const ConfigSpec& c : s.Configs) {
    std::vector<uint8_t> body;
    for (const InterfaceSpec& entry : c.Interfaces) {
      for (const SettingSpec& st : entry) {
        body.insert(body.end(), {9, 4, st.Number, st.Alternate,
                                 static_cast<uint8_t>(st.Endpoints.size()), st.Class, st.SubClass,
                                 st.Protocol, st.IInterface});
        for (const EndpointSpec& ep : st.Endpoints) {
          body.insert(body.end(), {7, 5, ep.Address, ep.Attributes});
          Put16(body, ep.MaxPacketSize);
          body.push_back(ep.Interval);
        }
      }
    }
    out.insert(out.end(), {9, 2});
    Put16(out, static_cast<uint16_t>(9 + body.size()));
    out.insert(out.end(), {static_cast<uint8_t>(c.Interfaces.size()), c.Value, c.IConfiguration,
                           c.Attributes, c.MaxPower});
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

std::string Num3(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", n);
  return buf;
}

// The kernel shows an unconfigured device's bConfigurationValue as an empty file.
std::string ConfigValueText(uint8_t value) {
  return value ? std::to_string(value) + "\n" : std::string();
}

std::string GErrorText(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

DrawerSpec StandardDrawer() {
  return DrawerWithEndpoints({{0x81, 0x03, 8, 10}, {0x02, 0x03, 8, 10}});
}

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
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;  // bumped on every change

  void ChangedLocked() {
    ++generation;
    cv.notify_all();
  }
};

struct Urb {
  UMockdevIoctlData* data = nullptr;    // the resolved usbdevfs_urb (a reference we own)
  UMockdevIoctlData* buffer = nullptr;  // its resolved buffer (owned by data), may be null
  uint8_t endpoint = 0;
  usbdevfs_urb* Raw() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
};

struct Drawer::Impl {
  std::shared_ptr<SharedState> shared;
  UMockdevTestbed* testbed = nullptr;  // not owned
  DrawerSpec spec;
  int devnum = 0;
  std::string sysName, sysPath, devNode, fifoPath;
  UMockdevIoctlBase* handler = nullptr;
  int fifo = -1;  // our own end of the device node FIFO

  // Guarded by shared->mu.
  bool plugged = false;
  InMode inMode = InMode::Answer;
  int inFailStatus = -EPROTO;
  std::vector<uint8_t> reply;
  std::optional<size_t> outAccept;
  std::optional<int> outFail;
  std::deque<Urb> pending;  // IN URBs kept waiting
  std::deque<Urb> ready;    // completed, waiting to be reaped
  std::vector<OutTransfer> outs;
  size_t inCount = 0, cancelled = 0, claims = 0, releases = 0, opens = 0;
  std::map<int, bool> claimed;
  uint8_t activeConfig = 0;

  ~Impl() {
    for (Urb& u : pending) g_object_unref(u.data);
    for (Urb& u : ready) g_object_unref(u.data);
    if (handler) g_object_unref(handler);
    if (fifo >= 0) close(fifo);
  }

  // The FIFO is writable (poll reports POLLOUT, which libusb waits for) exactly while a
  // completed URB waits to be reaped.
  void UpdateFifoLocked() {
    if (fifo < 0) return;
    char buf[4096];
    if (!ready.empty()) {
      while (read(fifo, buf, sizeof buf) > 0) {
      }
    } else {
      std::memset(buf, 0, sizeof buf);
      while (write(fifo, buf, sizeof buf) > 0) {
      }
    }
  }

  void CompleteLocked(Urb urb, int status, size_t length) {
    urb.Raw()->status = status;
    urb.Raw()->actual_length = static_cast<int>(length);
    ready.push_back(urb);
    UpdateFifoLocked();
  }

  void AnswerInLocked(Urb urb) {
    size_t want = static_cast<size_t>(std::max(0, urb.Raw()->buffer_length));
    switch (inMode) {
      case InMode::Silent:
        pending.push_back(urb);
        return;
      case InMode::ZeroLength:
        CompleteLocked(urb, 0, 0);
        return;
      case InMode::Fail:
        CompleteLocked(urb, inFailStatus, 0);
        return;
      case InMode::Answer: {
        size_t n = std::min(want, reply.size());
        if (urb.buffer && n > 0) std::memcpy(urb.buffer->data, reply.data(), n);
        CompleteLocked(urb, 0, n);
        return;
      }
    }
  }

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<Impl*>(self)->HandleIoctl(client);
    return TRUE;
  }

  static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self) {
    auto* d = static_cast<Impl*>(self);
    std::lock_guard lock(d->shared->mu);
    ++d->opens;
    d->shared->ChangedLocked();
  }

  // Runs on umockdev's worker thread.
  void HandleIoctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* err = nullptr;
    long result = 0;
    int errnum = 0;
    std::unique_lock lock(shared->mu);
    auto fail = [&](int e) {
      result = -1;
      errnum = e;
    };
    auto resolveUint = [&](unsigned int** out) {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), &err);
      if (!d) return false;
      *out = reinterpret_cast<unsigned int*>(d->data);
      return true;
    };

    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
      if (ready.empty()) {
        fail(plugged ? EAGAIN : ENODEV);
      } else {
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &err);
        if (!slot) {
          fail(EFAULT);
        } else {
          Urb urb = ready.front();
          ready.pop_front();
          umockdev_ioctl_data_set_ptr(slot, 0, urb.data);
          g_object_unref(urb.data);  // the slot holds it now
          UpdateFifoLocked();
        }
      }
    } else if (request == USBDEVFS_DISCARDURB) {
      // The argument is the caller's URB address itself.
      unsigned long addr = *reinterpret_cast<unsigned long*>(arg->data);
      auto it = std::find_if(pending.begin(), pending.end(),
                             [&](const Urb& u) { return u.data->client_addr == addr; });
      if (it == pending.end()) {
        fail(EINVAL);
      } else {
        Urb urb = *it;
        pending.erase(it);
        ++cancelled;
        CompleteLocked(urb, -ENOENT, 0);
      }
    } else if (!plugged) {
      fail(ENODEV);
    } else if (request == USBDEVFS_SUBMITURB) {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &err);
      if (!d) {
        fail(EFAULT);
      } else {
        Urb urb;
        urb.data = static_cast<UMockdevIoctlData*>(g_object_ref(d));
        urb.endpoint = urb.Raw()->endpoint;
        int len = urb.Raw()->buffer_length;
        if (len > 0) {
          urb.buffer = umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer),
                                                   static_cast<size_t>(len), &err);
        }
        if (urb.endpoint & 0x80) {
          ++inCount;
          AnswerInLocked(urb);
        } else if (outFail) {
          CompleteLocked(urb, *outFail, 0);
        } else {
          size_t n = static_cast<size_t>(std::max(0, len));
          if (outAccept) n = std::min(n, *outAccept);
          OutTransfer t;
          t.Endpoint = urb.endpoint;
          if (urb.buffer) t.Bytes.assign(urb.buffer->data, urb.buffer->data + n);
          outs.push_back(std::move(t));
          CompleteLocked(urb, 0, n);
        }
      }
    } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
      unsigned int* n = nullptr;
      if (!resolveUint(&n)) {
        fail(EFAULT);
      } else if (request == USBDEVFS_CLAIMINTERFACE) {
        ++claims;
        claimed[static_cast<int>(*n)] = true;
      } else {
        ++releases;
        if (!claimed[static_cast<int>(*n)]) fail(EINVAL);
        claimed[static_cast<int>(*n)] = false;
      }
    } else if (request == USBDEVFS_SETCONFIGURATION) {
      unsigned int* n = nullptr;
      if (!resolveUint(&n)) {
        fail(EFAULT);
      } else {
        activeConfig = *n > 255 ? 0 : static_cast<uint8_t>(*n);  // -1 unconfigures
        umockdev_testbed_set_attribute(testbed, sysPath.c_str(), "bConfigurationValue",
                                       ConfigValueText(activeConfig).c_str());
      }
    } else if (request == USBDEVFS_GET_CAPABILITIES) {
      unsigned int* caps = nullptr;
      if (!resolveUint(&caps)) {
        fail(EFAULT);
      } else {
        *caps = 0;
      }
    } else if (request == USBDEVFS_GETDRIVER || request == USBDEVFS_IOCTL) {
      fail(ENODATA);  // no kernel driver bound
    } else if (request == USBDEVFS_SETINTERFACE || request == USBDEVFS_CLEAR_HALT ||
               request == USBDEVFS_RESET) {
      // accepted as is
    } else {
      fail(ENOTTY);
    }
    if (err) g_error_free(err);
    shared->ChangedLocked();
    lock.unlock();
    umockdev_ioctl_client_complete(client, result, errnum);
  }
};

Drawer::Drawer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Drawer::~Drawer() = default;

const DrawerSpec& Drawer::Spec() const { return impl_->spec; }
int Drawer::Bus() const { return 1; }
int Drawer::DevNum() const { return impl_->devnum; }
std::string Drawer::SysName() const { return impl_->sysName; }
std::string Drawer::DevNode() const { return impl_->devNode; }

#define KCD_LOCKED std::lock_guard lock(impl_->shared->mu)

void Drawer::SetInMode(InMode mode, int failStatus) {
  KCD_LOCKED;
  impl_->inMode = mode;
  impl_->inFailStatus = failStatus;
  impl_->shared->ChangedLocked();
}
void Drawer::SetStatus(uint8_t status) {
  KCD_LOCKED;
  impl_->reply = {status};
  impl_->shared->ChangedLocked();
}
void Drawer::SetReply(std::vector<uint8_t> reply) {
  KCD_LOCKED;
  impl_->reply = std::move(reply);
  impl_->shared->ChangedLocked();
}
void Drawer::SetOutAccept(std::optional<size_t> n) {
  KCD_LOCKED;
  impl_->outAccept = n;
}
void Drawer::SetOutFail(std::optional<int> status) {
  KCD_LOCKED;
  impl_->outFail = status;
}
void Drawer::AnswerPending() {
  KCD_LOCKED;
  if (impl_->inMode == InMode::Silent) return;
  std::deque<Urb> waiting;
  waiting.swap(impl_->pending);
  for (Urb& u : waiting) impl_->AnswerInLocked(u);
  impl_->shared->ChangedLocked();
}
std::vector<OutTransfer> Drawer::OutTransfers() const {
  KCD_LOCKED;
  return impl_->outs;
}
std::vector<uint8_t> Drawer::OutBytes() const {
  KCD_LOCKED;
  std::vector<uint8_t> all;
  for (const OutTransfer& t : impl_->outs) all.insert(all.end(), t.Bytes.begin(), t.Bytes.end());
  return all;
}
size_t Drawer::InTransfers() const {
  KCD_LOCKED;
  return impl_->inCount;
}
size_t Drawer::PendingUrbs() const {
  KCD_LOCKED;
  return impl_->pending.size();
}
size_t Drawer::CancelledUrbs() const {
  KCD_LOCKED;
  return impl_->cancelled;
}
bool Drawer::InterfaceClaimed(int number) const {
  KCD_LOCKED;
  auto it = impl_->claimed.find(number);
  return it != impl_->claimed.end() && it->second;
}
size_t Drawer::Claims() const {
  KCD_LOCKED;
  return impl_->claims;
}
size_t Drawer::Releases() const {
  KCD_LOCKED;
  return impl_->releases;
}
size_t Drawer::Opens() const {
  KCD_LOCKED;
  return impl_->opens;
}
uint8_t Drawer::ActiveConfig() const {
  KCD_LOCKED;
  return impl_->activeConfig;
}
bool Drawer::Plugged() const {
  KCD_LOCKED;
  return impl_->plugged;
}
void Drawer::ClearRecord() {
  KCD_LOCKED;
  impl_->outs.clear();
  impl_->inCount = impl_->cancelled = impl_->claims = impl_->releases = impl_->opens = 0;
}

#undef KCD_LOCKED

struct Testbed::Impl {
  UMockdevTestbed* testbed = nullptr;
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  std::mutex plugMu;  // serializes Plug/Unplug (testbed changes)
  bool hubAdded = false;
  int nextDevnum = 2;
  int nextPort = 1;
  std::vector<std::unique_ptr<Drawer>> drawers;  // guarded by plugMu

  void AddHubLocked() {
    if (hubAdded) return;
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
    hubAdded = true;
  }

  std::string AddDevice(const DrawerSpec& spec, const std::string& name, int devnum,
                        const std::string& parent) {
    std::string busnum = "1";
    std::string devNode = "/dev/bus/usb/001/" + Num3(devnum);
    std::string dev = "189:" + std::to_string(devnum - 1);
    std::vector<std::string> attrs = {"busnum", "1\n",
                                      "devnum", std::to_string(devnum) + "\n",
                                      "bConfigurationValue", ConfigValueText(spec.ActiveConfig),
                                      "dev", dev + "\n"};
    if (!spec.Speed.empty()) {
      attrs.push_back("speed");
      attrs.push_back(spec.Speed + "\n");
    }
    std::vector<std::string> props = {"SUBSYSTEM", "usb", "DEVTYPE", "usb_device",
                                      "DEVNAME", devNode, "BUSNUM", "001",
                                      "DEVNUM", Num3(devnum)};
    std::vector<const char*> a, p;
    for (auto& s : attrs) a.push_back(s.c_str());
    a.push_back(nullptr);
    for (auto& s : props) p.push_back(s.c_str());
    p.push_back(nullptr);
    gchar* sys = umockdev_testbed_add_devicev(testbed, "usb", name.c_str(),
                                              parent.empty() ? nullptr : parent.c_str(),
                                              const_cast<gchar**>(a.data()),
                                              const_cast<gchar**>(p.data()));
    if (!sys) throw std::runtime_error("umockdev: cannot add device " + name);
    std::string sysPath = sys;
    g_free(sys);
    std::vector<uint8_t> bytes = Descriptors(spec);
    umockdev_testbed_set_attribute_binary(testbed, sysPath.c_str(), "descriptors", bytes.data(),
                                          static_cast<gint>(bytes.size()));
    return sysPath;
  }
};

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (!preload || !std::strstr(preload, "umockdev-preload")) {
    throw std::runtime_error("emulated USB drawers need the process to run under umockdev-wrapper");
  }
  impl_->testbed = umockdev_testbed_new();
}

Testbed::~Testbed() {
  UnplugAll();
  {
    std::lock_guard lock(impl_->plugMu);
    impl_->drawers.clear();
  }
  g_object_unref(impl_->testbed);
}

Testbed& Testbed::Shared() {
  static Testbed* shared = new Testbed();  // lives until exit: libusb threads may still use it
  return *shared;
}

std::string Testbed::RootDir() const {
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  std::string out = root;
  g_free(root);
  return out;
}

Drawer& Testbed::Plug(DrawerSpec spec) {
  std::lock_guard plugLock(impl_->plugMu);
  impl_->AddHubLocked();
  if (spec.Configs.empty()) spec.Configs = StandardDrawer().Configs;
  if (spec.Port == 0) {
    spec.Port = static_cast<uint8_t>(impl_->nextPort);
    impl_->nextPort = impl_->nextPort % 120 + 1;
  }

  auto impl = std::make_unique<Drawer::Impl>();
  Drawer::Impl& d = *impl;
  d.shared = impl_->shared;
  d.testbed = impl_->testbed;
  d.spec = spec;
  d.devnum = impl_->nextDevnum;
  impl_->nextDevnum = impl_->nextDevnum >= 127 ? 2 : impl_->nextDevnum + 1;
  d.sysName = "1-" + std::to_string(spec.Port);
  d.devNode = "/dev/bus/usb/001/" + Num3(d.devnum);
  d.reply = {spec.Status};
  d.activeConfig = spec.ActiveConfig;

  d.handler = umockdev_ioctl_base_new();
  g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(&Drawer::Impl::OnIoctl), &d);
  g_signal_connect(d.handler, "client-connected", G_CALLBACK(&Drawer::Impl::OnConnected), &d);
  GError* err = nullptr;
  if (!umockdev_testbed_attach_ioctl(impl_->testbed, d.devNode.c_str(), d.handler, &err)) {
    throw std::runtime_error("umockdev: cannot attach ioctl handler: " + GErrorText(err));
  }
  d.sysPath = impl_->AddDevice(spec, d.sysName, d.devnum, "/sys/devices/usb1");

  // A plain file would always poll ready; a FIFO that we fill or drain tells libusb's event
  // thread the truth about completed URBs.
  d.fifoPath = RootDir() + d.devNode;
  g_mkdir_with_parents((RootDir() + "/dev/bus/usb/001").c_str(), 0755);
  ::unlink(d.fifoPath.c_str());
  if (::mkfifo(d.fifoPath.c_str(), 0666) != 0) {
    throw std::runtime_error("cannot make FIFO " + d.fifoPath + ": " + std::strerror(errno));
  }
  d.fifo = ::open(d.fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (d.fifo < 0) throw std::runtime_error("cannot open FIFO " + d.fifoPath);
  ::fcntl(d.fifo, F_SETPIPE_SZ, 4096);
  {
    std::lock_guard lock(impl_->shared->mu);
    d.plugged = true;
    d.UpdateFifoLocked();
    impl_->shared->ChangedLocked();
  }
  umockdev_testbed_uevent(impl_->testbed, d.sysPath.c_str(), "add");

  impl_->drawers.push_back(std::unique_ptr<Drawer>(new Drawer(std::move(impl))));
  return *impl_->drawers.back();
}

void Testbed::Unplug(Drawer& drawer) {
  std::lock_guard plugLock(impl_->plugMu);
  Drawer::Impl& d = *drawer.impl_;
  {
    std::lock_guard lock(impl_->shared->mu);
    if (!d.plugged) return;
    d.plugged = false;
    std::deque<Urb> waiting;
    waiting.swap(d.pending);
    for (Urb& u : waiting) d.CompleteLocked(u, -ENODEV, 0);
    d.claimed.clear();
    impl_->shared->ChangedLocked();
  }
  umockdev_testbed_uevent(impl_->testbed, d.sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->testbed, d.sysPath.c_str());
}

void Testbed::UnplugAll() {
  std::vector<Drawer*> all;
  {
    std::lock_guard plugLock(impl_->plugMu);
    for (auto& d : impl_->drawers) all.push_back(d.get());
  }
  for (Drawer* d : all) Unplug(*d);
}

bool Testbed::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  SharedState& s = *impl_->shared;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(s.mu);
      seen = s.generation;
    }
    if (pred()) return true;
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_until(lock, deadline, [&] { return s.generation != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace kcd::usbemu
