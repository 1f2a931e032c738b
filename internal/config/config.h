// The service's one configuration file, config.yaml, and the record read from it. Owns the
// reading (through yaml-cpp, which stays in this folder), the byte-exact writer and the API key
// generator; calls only the standard logger and the file system.
// Threads: LoadConfig runs once at start-up on the main thread; the Config it returns is then
// only read, from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kcd::config {

struct Info {
  std::string Name;
  std::string Description;
  std::string Author;
  std::string License;
  std::string Version;
};

// The web origins whose pages may call the API from a browser. In config.yaml either "*" (any
// origin) or a list of origins, each "*" or scheme://host[:port] with no path.
struct AllowedOrigins {
  bool Any = false;  // the file said "*" rather than a list
  std::vector<std::string> Origins;

  // Whether a request's Origin header value is allowed: "*" allows every origin; a listed
  // origin matches whatever the letter case of its scheme and host.
  bool Allows(std::string_view origin) const;
};

struct Server {
  int64_t Port = 0;
  std::string Host;
  // Absent: no browser page of another origin may call the API (no CORS headers are sent).
  // Written back only when present, so a file without it keeps its bytes.
  std::optional<config::AllowedOrigins> AllowedOrigins = std::nullopt;
  // The port of the TLS listener, 1 to 65535 and not Port; absent: no TLS. It listens on Host
  // beside the plain port.
  std::optional<int> TlsPort = std::nullopt;
  // The paths of the TLS certificate (PEM, the service's own first, then any chain) and its
  // private key (PEM), relative to the work folder unless absolute. Given together or not at
  // all, and only with TlsPort; absent: a self-signed certificate of the service's own.
  std::optional<std::string> TlsCert = std::nullopt;
  std::optional<std::string> TlsKey = std::nullopt;
  // True: a request that carries the API key on the plain port is refused, whatever the key,
  // once every client asks over TLS. Only with TlsPort.
  std::optional<bool> KeyOverTlsOnly = std::nullopt;
  // TlsPort, TlsCert, TlsKey and KeyOverTlsOnly are each written back only when present, so a
  // file without them keeps its bytes.
};

// Why text cannot be an allowed origin, or nullopt when it can ("*", or scheme://host[:port]).
std::optional<std::string> OriginProblem(std::string_view text);

// The longest a drawer may be set to stay open before its alarm: a year.
inline constexpr int64_t kMaxOpenAlarmSeconds = int64_t{86400} * 365;

struct Settings {
  int64_t TimerIntervalMs = 0;
  // Seconds a drawer may stay open before the left-open alarm is raised, 0 to
  // kMaxOpenAlarmSeconds. Absent or 0: no alarm. Written back only when present, so a file
  // without it keeps its bytes.
  std::optional<int64_t> OpenAlarmSeconds = std::nullopt;
};

// How the service reaches an allowed drawer: as a USB device of its own (Direct), or through
// the drawer port of the ESC/POS receipt printer it is plugged into (EscPos).
enum class DrawerProtocol { Direct, EscPos };

// Which level of a printer's drawer switch (pin 3 of its drawer port) means open.
enum class OpenLevel { High, Low };

// An allowed drawer. The map key (vidpid) is what matches a device; Vidpid is only kept.
// Protocol, DrawerPin and OpenLevel are each written back only when present, so a file without
// them keeps its bytes; a present one is written even when it equals the default. DrawerPin
// and OpenLevel are present only when Protocol is EscPos: the reader refuses them otherwise.
struct CashDrawer {
  std::string Vidpid;
  std::string Name;
  std::optional<DrawerProtocol> Protocol = std::nullopt;
  // The kick pin of the printer's drawer port the drawer hangs on: 2 or 5.
  std::optional<int> DrawerPin = std::nullopt;
  std::optional<config::OpenLevel> OpenLevel = std::nullopt;

  // The values in effect, with the defaults for absent fields: Direct, pin 2, High.
  DrawerProtocol EffectiveProtocol() const { return Protocol.value_or(DrawerProtocol::Direct); }
  int EffectiveDrawerPin() const { return DrawerPin.value_or(2); }
  config::OpenLevel EffectiveOpenLevel() const {
    return OpenLevel.value_or(config::OpenLevel::High);
  }
};

// An absent key and an empty key are different: only an absent one is generated.
struct Security {
  std::optional<std::string> ApiKey;
};

// Orders texts so that runs of decimal digits compare by their numeric value.
struct NaturalLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

using AllowedCashDrawers = std::map<std::string, CashDrawer, NaturalLess>;

// How a serial printer's line holds back data it cannot take yet.
enum class SerialFlow { None, RtsCts, XonXoff };

// The rates a serial printer's line may be set to.
inline constexpr int kSerialRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// A drawer behind a receipt printer at an address: on the network (Address, "host:port") or on
// a serial line (Serial, an absolute device path, with Baud and Flow). The map key is its id
// (1 to 32 of a-z 0-9 - _, beginning with a letter or a digit); Id is only kept. Exactly one of
// Address and Serial is present; Baud and Flow only with Serial. The reader refuses anything
// else, an unknown field included. Every field is written back only when present (a null reads
// as absent), in the order declared here.
struct PrinterDrawer {
  std::string Id;
  std::optional<std::string> Name = std::nullopt;
  std::optional<std::string> Address = std::nullopt;
  std::optional<std::string> Serial = std::nullopt;
  std::optional<int> Baud = std::nullopt;
  std::optional<SerialFlow> Flow = std::nullopt;
  std::optional<int> DrawerPin = std::nullopt;
  std::optional<config::OpenLevel> OpenLevel = std::nullopt;

  // The values in effect: the id as the name, 9600 baud, no flow control, pin 2, High.
  const std::string& EffectiveName() const { return Name ? *Name : Id; }
  int EffectiveBaud() const { return Baud.value_or(9600); }
  SerialFlow EffectiveFlow() const { return Flow.value_or(SerialFlow::None); }
  int EffectiveDrawerPin() const { return DrawerPin.value_or(2); }
  config::OpenLevel EffectiveOpenLevel() const {
    return OpenLevel.value_or(config::OpenLevel::High);
  }
};

using PrinterDrawers = std::map<std::string, PrinterDrawer, NaturalLess>;

struct Config {
  config::Info Info;
  config::Server Server;
  config::Settings Settings;
  config::AllowedCashDrawers AllowedCashDrawers;
  // Absent: the file has no printer_drawers section (or gives it as null), and none is written.
  // Present, it is written after AllowedCashDrawers, "printer_drawers: {}" when empty.
  std::optional<config::PrinterDrawers> PrinterDrawers = std::nullopt;
  std::optional<config::Security> Security;
};

// The allowed drawers of the file at path, read as LoadConfig reads them but with nothing
// written: the built-in defaults when there is no file. Errors as LoadConfig's.
[[nodiscard]] common::Result<AllowedCashDrawers> ReadAllowedCashDrawers(
    const std::filesystem::path& path);

// Reads path (creating the defaults when it is missing), makes sure an API key is present,
// and writes the file back when its bytes would change. On success Security and its ApiKey are
// present.
[[nodiscard]] common::Result<Config> LoadConfig(const std::filesystem::path& path);

}  // namespace kcd::config
