// A receipt printer on the network, played on loopback for the tests, the benchmarks and the
// printer-double tool: it listens on 127.0.0.1, serves every connection on a thread of its own,
// records what each connection brought, and answers status requests (DLE EOT 1, 10 04 01) as
// told. What it does can be changed while it runs: answer, refuse connections, stay silent,
// answer with bytes that are never a status reply, hang up or reset at a request. Calls only
// sockets (and the common folder's lock); never linked into the service.
// Threads: every method may be called from any thread; each change of behaviour is in force
// when its call returns. The serving thread is joined by the destructor.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/os.h"

namespace kcd::printer_double {

// What the double does with new connections and with status requests.
enum class Behaviour {
  Answer,       // each status request answered: the bytes set to go before, then the status byte
  Refuse,       // new connections refused (ECONNREFUSED: the port is held, nothing listens on it)
  Silent,       // accepts and reads, never answers
  NeverStatus,  // answers each status request with bytes that are never a status reply
  Hangup,       // closes the connection at a status request, without answering
  Reset,        // resets the connection (RST) at a status request
};

// Flow control "ready" (XON), which printers send by themselves.
inline constexpr uint8_t kXon = 0x11;
// An automatic status frame (sent by the printer itself once GS a is on): first byte 0xx1xx00.
inline constexpr std::array<uint8_t, 4> kStatusFrame{0x10, 0x00, 0x00, 0x00};
// The status reply's bits that are always so, and the drawer switch's (pin 3 high).
inline constexpr uint8_t kStatusFixed = 0x12;
inline constexpr uint8_t kSwitchHigh = 0x04;

// One accepted connection: every byte it brought, in order, and whether it is still open (the
// client has not closed it, nor has the double hung up).
struct Connection {
  std::vector<uint8_t> Received;
  bool Open = true;
  bool ResetByClient = false;  // the client ended it with a reset (RST), not in order (FIN)
};

class TcpPrinterDouble {
 public:
  // Listens on 127.0.0.1:port (0: a free port, which Port() tells). Throws std::runtime_error
  // when it cannot.
  explicit TcpPrinterDouble(uint16_t port = 0);
  ~TcpPrinterDouble();
  TcpPrinterDouble(const TcpPrinterDouble&) = delete;
  TcpPrinterDouble& operator=(const TcpPrinterDouble&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:port", as config.yaml would name the printer.
  std::string Address() const;

  // Answers each status request with before (status frames, XON...), the status byte
  // (kStatusFixed, with kSwitchHigh while the drawer switch is high) and after, in one write.
  void Answer(std::vector<uint8_t> before = {}, std::vector<uint8_t> after = {});
  // Refuses new connections until another behaviour is set; connections already open stay.
  void Refuse();
  // Refuses new connections for span, then goes back to what it did before.
  void RefuseFor(std::chrono::milliseconds span);
  void Silent();
  // Answers each status request with instead (e.g. a status frame, or 0x00).
  void NeverStatus(std::vector<uint8_t> instead = {0x00});
  void Hangup();
  void Reset();
  Behaviour Now() const;

  // The drawer switch's level (pin 3), which the status byte reports.
  void SetSwitchHigh(bool high);
  bool SwitchHigh() const;
  // What a kick does to the switch: nothing (nullopt, the default), or puts it at that level
  // (a drawer that springs open).
  void SetSwitchOnKick(std::optional<bool> high);

  // Every connection accepted so far, in order.
  std::vector<Connection> Connections() const;
  // The most connections that were open at the same time.
  size_t MostOpenAtOnce() const;
  // Kicks (ESC p m t1 t2) received for pin 2 (m 0 or '0') or pin 5 (m 1 or '1').
  size_t Kicks(int pin) const;
  // Status requests received (whatever the behaviour made of them).
  size_t StatusRequests() const;

  // Waits until done holds for the connections (checked at every change) or bound passes:
  // done's last value. done runs with the double's lock held: it only looks.
  bool WaitUntil(const std::function<bool(const std::vector<Connection>&)>& done,
                 std::chrono::milliseconds bound) const;
  // At least n connections accepted.
  bool WaitForConnections(size_t n, std::chrono::milliseconds bound) const;
  // At least n connections accepted, and every one accepted so far closed.
  bool WaitForClosed(size_t n, std::chrono::milliseconds bound) const;

 private:
  struct Live;

  // Runs change under the lock, then waits until the serving thread has taken it in.
  void Change(const std::function<void()>& change) EXCLUDES(mu_);
  // Changes to behaviour (ending a refusal for a while), with also run under the lock too.
  void Become(Behaviour behaviour, const std::function<void()>& also = {}) EXCLUDES(mu_);
  void Serve();
  // Makes listener_ listen, or stop listening while keeping the port (a new socket bound to it
  // takes the listening one's place): connections to the port are then refused.
  void Listen(bool listen);
  enum class Then { Stay, Hangup, Reset };
  // The bytes that arrived on a connection: recorded and read for requests, whose answers go
  // to live's outbox. Whether to keep the connection, hang up or reset it.
  Then Take(Live& live, const uint8_t* bytes, size_t size) EXCLUDES(mu_);
  void Closed(Live& live, bool reset = false) EXCLUDES(mu_);

  uint16_t port_ = 0;
  common::UniqueFd wake_;  // an eventfd: the serving thread's poll wakes on changes
  // The serving thread's alone (and the constructor's, before the thread starts).
  common::UniqueFd listener_;
  bool listening_ = false;
  mutable common::Mutex mu_;
  mutable common::CondVar changed_{mu_};
  bool stop_ GUARDED_BY(mu_) = false;
  Behaviour behaviour_ GUARDED_BY(mu_) = Behaviour::Answer;
  Behaviour afterRefusal_ GUARDED_BY(mu_) = Behaviour::Answer;
  std::optional<std::chrono::steady_clock::time_point> refuseUntil_ GUARDED_BY(mu_);
  std::vector<uint8_t> before_ GUARDED_BY(mu_);
  std::vector<uint8_t> instead_ GUARDED_BY(mu_){0x00};
  std::vector<uint8_t> after_ GUARDED_BY(mu_);
  bool switchHigh_ GUARDED_BY(mu_) = false;
  std::optional<bool> switchOnKick_ GUARDED_BY(mu_);
  uint64_t asked_ GUARDED_BY(mu_) = 0;    // changes made
  uint64_t applied_ GUARDED_BY(mu_) = 0;  // changes the serving thread has taken in
  std::vector<Connection> connections_ GUARDED_BY(mu_);
  size_t openNow_ GUARDED_BY(mu_) = 0;
  size_t mostOpen_ GUARDED_BY(mu_) = 0;
  size_t kicksPin2_ GUARDED_BY(mu_) = 0;
  size_t kicksPin5_ GUARDED_BY(mu_) = 0;
  size_t statusRequests_ GUARDED_BY(mu_) = 0;
  std::thread server_;
};

}  // namespace kcd::printer_double
