/*
 * Turns the configuration file into a record and back, and checks the origins, printer addresses,
 * device paths and drawer ids written as text. LoadConfig reads the text, parses it or builds
 * defaults when there is no file, fills in an absent API key, then marshals the record and saves
 * it only if the result differs from the text read. ReadConfig and ReadAllowedCashDrawers share
 * the reading and parsing steps but write nothing. The checks work on the text alone and never
 * touch the network or the device.
 */
#include "config/config.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "common/os.h"
#include "common/stdlog.h"
#include "common/text.h"
#include "config/config_internal.h"

namespace kcd::config {

namespace {

using common::Error;

// 16 MiB, or 16,777,216 bytes: the limit handed to ReadFileAtMost.
constexpr size_t kMaxConfigBytes = size_t{16} << 20;

[[nodiscard]] common::Status WriteFileAtomically(const std::filesystem::path& path,
                                                 const std::string& text) {
  // The common:: qualifier is needed: the bare name would find this two-argument wrapper instead.
  if (common::Status s = common::WriteFileAtomically(path, text, 0600); !s.Ok())
    return Error::Wrap("Error writing config file " + path.string(), s.Err());
  return {};
}

// %v of a Security record: the address of the stored key text, never the key itself.
std::string DescribeSecurity(const Security& s) {
  char buf[64];
  // ApiKey must be present, since it is dereferenced to get its address; LoadConfig calls this
  // just after setting it.
  std::snprintf(buf, sizeof buf, "&{%p}", static_cast<const void*>(&*s.ApiKey));
  return buf;
}

}  // namespace

namespace {

// Each entry repeats its map key in Vidpid and leaves the protocol fields absent, so the Effective
// defaults apply and the writer adds no such fields.
AllowedCashDrawers DefaultAllowedCashDrawers() {
  AllowedCashDrawers allowed;
  for (const char* key : {"06e5:0001", "06e5:0002", "06e5:0003", "06e5:0004", "06e5:0005"})
    allowed.emplace(key, CashDrawer{key, "M-S Cash Drawer M-S Cash Drawer USB Device"});
  return allowed;
}

}  // namespace

common::Result<Config> GenerateNewConfig(const RandomSource& random) {
  common::LogStd("Generating new config");
  // The key comes first, so a failing random source ends the call before a record without a key
  // can exist.
  auto key = GenerateApiKey(random);
  if (!key) return std::unexpected(key.error());
  Config c;
  c.Info = Info{"Kestrovane CashDrawer", "Kestrovane CashDrawer", "Kestrovane", "MIT", "0.1.0"};
  c.Server = Server{12345, "0.0.0.0"};
  // No open_alarm_seconds: the left-open alarm stays off until the file asks for it.
  c.Settings = Settings{.TimerIntervalMs = 1000, .OpenAlarmSeconds = std::nullopt};
  c.Security = Security{std::move(*key)};
  c.AllowedCashDrawers = DefaultAllowedCashDrawers();
  return c;
}

namespace {

// The file's bytes; nullopt when there is no file (or no folder on its path).
common::Result<std::optional<std::string>> ReadConfigText(const std::filesystem::path& path) {
  // A settings file is a few hundred bytes; something this big is not one (or never ends).
  auto text = common::ReadFileAtMost(path, kMaxConfigBytes);
  if (text) return std::move(*text);
  // Only NotFound may count as "no file". If another read failure did, LoadConfig would go on to
  // save fresh defaults over a file it could not read.
  if (text.error().Code() == common::ErrorCode::NotFound) return std::nullopt;
  return std::unexpected(Error::Wrap("Error reading config file " + path.string(), text.error()));
}

// The record of text, or the defaults when there was no file.
// The record of a file's text; a parse error names the file.
common::Result<Config> ParseFileText(const std::filesystem::path& path, const std::string& text) {
  auto parsed = UnmarshalConfig(text);
  if (!parsed)
    return std::unexpected(
        Error::Wrap("Error parsing config file " + path.string(), parsed.error()));
  return parsed;
}

common::Result<Config> ParseConfigText(const std::filesystem::path& path,
                                       const std::optional<std::string>& text,
                                       const RandomSource& random) {
  // An empty file is not a missing one: its optional holds an empty string, so it goes to the
  // parser and not to the defaults.
  if (!text) return GenerateNewConfig(random);
  return ParseFileText(path, *text);
}

common::Status SaveConfigText(const std::string& text, const std::filesystem::path& path) {
  common::LogStd("Saving config to " + path.string() + "\n");
  return WriteFileAtomically(path, text);
}

}  // namespace

// Nothing is saved here, so with a missing file each call returns a newly generated key. A file
// that lacks a key is returned without one; only LoadConfig fills it in.
common::Result<Config> ReadConfig(const std::filesystem::path& path) {
  auto text = ReadConfigText(path);
  if (!text) return std::unexpected(text.error());
  return ParseConfigText(path, *text, SystemRandom);
}

common::Result<AllowedCashDrawers> ReadAllowedCashDrawers(const std::filesystem::path& path) {
  auto text = ReadConfigText(path);
  if (!text) return std::unexpected(text.error());
  // Takes the default drawers directly, because GenerateNewConfig would also draw a key and could
  // fail for want of random bytes.
  if (!*text) return DefaultAllowedCashDrawers();
  auto parsed = ParseFileText(path, **text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->AllowedCashDrawers);
}

common::Status SaveConfig(const Config& config, const std::filesystem::path& path) {
  return SaveConfigText(MarshalConfig(config), path);
}

common::Result<Config> LoadConfig(const std::filesystem::path& path) {
  return LoadConfig(path, SystemRandom);
}

common::Result<Config> LoadConfig(const std::filesystem::path& path, const RandomSource& random) {
  auto text = ReadConfigText(path);
  if (!text) return std::unexpected(text.error());
  auto config = ParseConfigText(path, *text, random);
  if (!config) return config;
  Config& c = *config;
  // Tests presence, not content: an ApiKey holding an empty string is kept. Defaults from
  // GenerateNewConfig already have a key, so this branch serves files that lack one.
  if (!c.Security || !c.Security->ApiKey) {
    common::LogStd("Generating new API key\n");
    auto key = GenerateApiKey(random);
    if (!key) return std::unexpected(key.error());
    if (!c.Security) {
      c.Security = Security{std::move(*key)};
      common::LogStd("Config: " + DescribeSecurity(*c.Security) + "\n");
    } else {
      c.Security->ApiKey = std::move(*key);
    }
  }
  // A file that already holds these bytes is left alone (its inode and times too), so a good
  // file on a read-only or full disk still starts the service.
  std::string out = MarshalConfig(c);
  // For a missing file *text is nullopt, which equals no string, so new defaults are saved. A file
  // with the same values in another layout differs from the marshalled text and is rewritten.
  if (*text == out) return config;
  // A failed save fails the whole load. Carrying on with an unsaved new key would mean a different
  // key at the next start.
  if (common::Status s = SaveConfigText(out, path); !s.Ok()) return std::unexpected(s.Err());
  return config;
}

std::optional<std::string> OriginProblem(std::string_view text) {
  if (text == "*") return std::nullopt;
  const std::string problem = "\"" + std::string(text) +
                              "\" is not an origin: give scheme://host or scheme://host:port, "
                              "with no path (such as \"https://pos.example.com\"), or \"*\"";
  using common::IsAsciiAlnum, common::IsAsciiAlpha, common::IsAsciiDigit;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || !IsAsciiAlpha(text[0])) return problem;
  for (char c : text.substr(0, sep))
    if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') return problem;
  const std::string_view authority = text.substr(sep + 3);
  if (authority.empty()) return problem;
  for (char c : authority)
    if (!IsAsciiAlnum(c) && std::string_view("-._~[]:").find(c) == std::string_view::npos)
      return problem;
  // A port, when there is one, follows the last colon that is not inside an IPv6 address.
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  // In "[::1]:8080" the last colon is at 5 and the bracket at 4, so a port follows. In "[::1]" the
  // last colon is at 2, inside the address, so there is none.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = authority.substr(colon + 1);
    if (colon == 0 || port.empty() || port.size() > 5) return problem;
    for (char c : port)
      if (!IsAsciiDigit(c)) return problem;
  }
  return std::nullopt;
}

bool IsPrinterDrawerId(std::string_view text) {
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || common::IsAsciiDigit(c); };
  // The empty test must come before text[0] is read.
  if (text.empty() || text.size() > 32 || !lowerOrDigit(text[0])) return false;
  for (char c : text)
    if (!lowerOrDigit(c) && c != '-' && c != '_') return false;
  return true;
}

namespace {

// Letters, digits, - and ., in labels of 1 to 63 that neither begin nor end with -, at most
// 253 in all.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty-label test refuses leading, doubled and trailing dots: "printer." splits into
    // "printer" and an empty label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!common::IsAsciiAlnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// Splits the text into host and port, by brackets or at the last colon, checks the host within its
// branch, then checks the port in the code both branches share. The first problem found decides
// the sentence returned.
std::optional<std::string> PrinterAddressProblem(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  const std::string give =
      ": give host:port, such as 192.168.1.60:9100, [fd00::5]:9100 or printer.local:9100";
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos)
      return quoted + " has no ] to close its IPv6 address" + give;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    // Checks the characters before inet_pton, which stops at a NUL byte and would otherwise accept
    // an address with more text behind it.
    bool v6chars = !host.empty();
    for (char c : host)
      if (!common::IsAsciiDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') &&
          c != ':' && c != '.')
        v6chars = false;
    in6_addr v6{};
    if (!v6chars || ::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1)
      return quoted + " has no IPv6 address in its brackets" + give;
    if (rest.empty()) return quoted + " has no port" + give;
    if (rest.front() != ':') return quoted + " has more than a port after its IPv6 address" + give;
    port = rest.substr(1);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return quoted + " has no port" + give;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty()) return quoted + " has no host" + give;
    // Splitting "fd00::5:9100" at its last colon leaves the host "fd00::5"; the colons still in it
    // show that brackets are missing.
    if (host.find(':') != std::string_view::npos)
      return quoted + " is an IPv6 address without brackets, or has two ports" + give;
    const std::string h(host);
    if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
      in_addr v4{};
      if (::inet_pton(AF_INET, h.c_str(), &v4) != 1)
        return quoted + " has a host of digits and dots that is no IPv4 address" + give;
    } else {
      // inet_aton, which the system's resolver tries first, takes forms like 0x7f.1 as numbers.
      in_addr v4{};
      // IsHostName alone would pass 0x7f.1, whose labels are ordinary letters and digits; the
      // inet_aton test is what refuses it.
      if (!IsHostName(host) || ::inet_aton(h.c_str(), &v4) != 0)
        return quoted + " has a host that is neither an IPv4 address nor a host name" + give;
    }
  }
  // Must precede the digit check, which reads port.front().
  if (port.empty()) return quoted + " has no port" + give;
  // Five digits at most, the first not 0: 1 to 99999, then the range.
  int value = 0;
  bool digits = port.size() <= 5 && port.front() != '0';
  // Reading at most five characters keeps value far from overflowing. A non-digit spoils value,
  // but digits is false by then. "70000" passes the digit test and fails the range.
  for (char c : port.substr(0, 5)) {
    if (!common::IsAsciiDigit(c)) digits = false;
    value = value * 10 + (c - '0');
  }
  if (!digits || value > 65535)
    return quoted + " has the port \"" + std::string(port) + "\", not one from 1 to 65535" + give;
  return std::nullopt;
}

std::optional<std::string> SerialPathProblem(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  const std::string give = ": give the device's absolute path, such as /dev/ttyUSB0";
  if (text.empty() || text.front() != '/') return quoted + " is not an absolute path" + give;
  // Also catches "/" alone, which passes the test above.
  if (text.back() == '/') return quoted + " is a folder, not a device" + give;
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 letters, would be
  // negative and pass for control characters.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return quoted + " holds a control character" + give;
  return std::nullopt;
}

bool AllowedOrigins::Allows(std::string_view origin) const {
  if (Any) return true;
  for (const std::string& allowed : Origins)
    if (allowed == "*" || common::EqualsIgnoreAsciiCase(allowed, origin)) return true;
  return false;
}

}  // namespace kcd::config
