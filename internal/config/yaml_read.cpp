// The reader of config.yaml over yaml-cpp. yaml-cpp is used for the syntax only: duplicate
// keys, quoted numbers, several documents and integer forms are all checked here, since
// yaml-cpp lets each of them through.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/config_internal.h"

namespace kcd::config {

namespace {

using common::Error;
using common::Status;

std::string Where(const YAML::Node& n) {
  YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

std::string Describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      if (n.Tag() == "?") return "\"" + n.Scalar() + "\"";
      if (n.Tag() == "!") return "the quoted text \"" + n.Scalar() + "\"";
      return "\"" + n.Scalar() + "\" tagged " + n.Tag();
    default:
      return "null";
  }
}

Error FieldError(const YAML::Node& n, const std::string& field, const std::string& what) {
  return Error(Where(n) + field + ": " + what);
}

// Integers in decimal, 0o octal, 0x hex or 0b binary, with an optional sign and underscores
// between digits. Returns false when the text is no integer; sets outOfRange when it is one
// that does not fit.
bool ParseInteger(std::string_view s, int64_t& out, bool& outOfRange) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  std::string digits;
  for (char c : s)
    if (c != '_') digits += c;
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (ptr != digits.data() + digits.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    outOfRange = true;
    return true;
  }
  if (ec != std::errc()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (mag > kMax + (neg ? 1 : 0)) {
    outOfRange = true;
    return true;
  }
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, cut toward zero.
bool ParseFloat(std::string_view s, int64_t& out, bool& outOfRange) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  size_t i = 0, n = body.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i;
    return i - start;
  };
  size_t intDigits = digits();
  size_t fracDigits = 0;
  if (i < n && body[i] == '.') {
    ++i;
    fracDigits = digits();
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  if (i != n) return false;
  // from_chars, unlike strtod, does not depend on the locale.
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + n, v);
  if (ptr != body.data() + n) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone here: tell an overflow from an underflow (which cuts to 0)
    // by the decimal position of the leading significant digit.
    std::string_view mant = body.substr(0, body.find_first_of("eE"));
    bool found = false;
    int64_t lead = 0;
    int64_t pos = static_cast<int64_t>(intDigits) - 1;
    for (char c : mant) {
      if (c == '.') continue;
      if (c != '0') {
        lead = pos;
        found = true;
        break;
      }
      --pos;
    }
    int64_t exp = 0;
    if (size_t e = body.find_first_of("eE"); e != std::string_view::npos) {
      std::string_view et = body.substr(e + 1);
      bool eneg = !et.empty() && et[0] == '-';
      if (!et.empty() && (et[0] == '-' || et[0] == '+')) et.remove_prefix(1);
      for (char c : et) exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t{1} << 40);
      if (eneg) exp = -exp;
    }
    if (found && lead + exp >= 0) {
      outOfRange = true;
      return true;
    }
    out = 0;
    return true;
  }
  if (ec != std::errc()) return false;
  v = std::trunc(neg ? -v : v);
  // int64 holds [-2^63, 2^63); both bounds are exact doubles.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) {
    outOfRange = true;
    return true;
  }
  out = static_cast<int64_t>(v);
  return true;
}

[[nodiscard]] Status ReadInteger(const YAML::Node& n, const std::string& field, int64_t& out) {
  if (n.IsNull()) {
    out = 0;
    return {};
  }
  if (!n.IsScalar()) return FieldError(n, field, "expected an integer, found " + Describe(n));
  const std::string& tag = n.Tag();
  if (tag != "?" && tag != "tag:yaml.org,2002:int" && tag != "tag:yaml.org,2002:float")
    return FieldError(n, field, "expected an integer, found " + Describe(n));
  bool outOfRange = false;
  int64_t v = 0;
  if (!ParseInteger(n.Scalar(), v, outOfRange) && !ParseFloat(n.Scalar(), v, outOfRange))
    return FieldError(n, field, "expected an integer, found " + Describe(n));
  if (outOfRange) return FieldError(n, field, n.Scalar() + " does not fit a signed 64-bit integer");
  out = v;
  return {};
}

[[nodiscard]] Status ReadText(const YAML::Node& n, const std::string& field, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsScalar()) return FieldError(n, field, "expected a text, found " + Describe(n));
  out = n.Scalar();
  return {};
}

// Checks a value that must be a mapping (or null, which reads as empty).
[[nodiscard]] Status ExpectMap(const YAML::Node& n, const std::string& field) {
  if (n.IsNull() || n.IsMap()) return {};
  return FieldError(n, field, "expected a mapping, found " + Describe(n));
}

// Walks every mapping of the document, known keys or not, for keys given twice. Nodes
// reached again through aliases are visited once, so an alias bomb costs nothing.
[[nodiscard]] Status CheckDuplicates(const YAML::Node& n, const std::string& path,
                                     std::set<size_t>& seen, int depth) {
  if (depth > 500) return FieldError(n, path.empty() ? "document" : path, "nested too deeply");
  // Only containers are remembered: each starts at a token of its own, while a null value
  // may share its position with the token after it.
  YAML::Mark m = n.Mark();
  if ((n.IsMap() || n.IsSequence()) && !m.is_null() &&
      !seen.insert(static_cast<size_t>(m.pos)).second)
    return {};
  if (n.IsSequence()) {
    for (size_t i = 0; i < n.size(); ++i)
      if (Status s = CheckDuplicates(n[i], path + "[" + std::to_string(i) + "]", seen, depth + 1);
          !s.Ok())
        return s;
  } else if (n.IsMap()) {
    std::set<std::string> keys;
    for (const auto& kv : n) {
      std::string name = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      if (kv.first.IsScalar() && !keys.insert(name).second)
        return FieldError(kv.first, path.empty() ? "document" : path,
                          "key \"" + name + "\" is given twice");
      std::string sub = path.empty() ? name : path + "." + name;
      if (Status s = CheckDuplicates(kv.first, sub, seen, depth + 1); !s.Ok()) return s;
      if (Status s = CheckDuplicates(kv.second, sub, seen, depth + 1); !s.Ok()) return s;
    }
  }
  return {};
}

[[nodiscard]] Status ReadInfo(const YAML::Node& n, Info& info) {
  if (Status s = ExpectMap(n, "info"); !s.Ok()) return s;
  if (n.IsNull()) return {};
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& k = kv.first.Scalar();
    std::string* field = k == "name"          ? &info.Name
                         : k == "description" ? &info.Description
                         : k == "author"      ? &info.Author
                         : k == "license"     ? &info.License
                         : k == "version"     ? &info.Version
                                              : nullptr;
    if (field)
      if (Status s = ReadText(kv.second, "info." + k, *field); !s.Ok()) return s;
  }
  return {};
}

// Whether n is an integer written as one: not quoted, no fraction or exponent. v gets its
// value; outOfRange says when it is one that does not fit.
bool WholeNumber(const YAML::Node& n, int64_t& v, bool& outOfRange) {
  return n.IsScalar() && (n.Tag() == "?" || n.Tag() == "tag:yaml.org,2002:int") &&
         ParseInteger(n.Scalar(), v, outOfRange);
}

// A whole number that ok takes, written as one; null reads as absent. Anything else is refused
// as "expected <expected>, found ...".
[[nodiscard]] Status ReadWholeNumber(const YAML::Node& n, const std::string& field,
                                     std::string_view expected, bool (*ok)(int64_t),
                                     std::optional<int>& out) {
  if (n.IsNull()) {
    out.reset();
    return {};
  }
  bool outOfRange = false;
  int64_t v = 0;
  if (!WholeNumber(n, v, outOfRange) || outOfRange || !ok(v))
    return FieldError(n, field, "expected " + std::string(expected) + ", found " + Describe(n));
  out = static_cast<int>(v);
  return {};
}

// The path of a file: a text, not empty; null reads as absent.
[[nodiscard]] Status ReadPath(const YAML::Node& n, const std::string& field,
                              std::optional<std::string>& out) {
  if (n.IsNull()) {
    out.reset();
    return {};
  }
  if (!n.IsScalar() || n.Scalar().empty() || n.Scalar().find('\0') != std::string::npos)
    return FieldError(n, field, "expected the path of a file, found " + Describe(n));
  out = n.Scalar();
  return {};
}

// tls_cert and tls_key name one certificate and its key, for the listener that tls_port turns
// on. Each node is the one its field was read from.
[[nodiscard]] Status CheckTlsFields(const Server& server, const YAML::Node& port,
                                    const YAML::Node& cert, const YAML::Node& key) {
  const std::string both = "; give both, or neither for a self-signed certificate";
  if (server.TlsCert && !server.TlsKey)
    return FieldError(cert, "server.tls_cert", "given without server.tls_key" + both);
  if (server.TlsKey && !server.TlsCert)
    return FieldError(key, "server.tls_key", "given without server.tls_cert" + both);
  if (server.TlsCert && !server.TlsPort)
    return FieldError(cert, "server.tls_cert", "given without server.tls_port, which turns TLS on");
  // Port 0 asks the system for a free port, a different one for each listener.
  if (server.TlsPort && *server.TlsPort != 0 && *server.TlsPort == server.Port)
    return FieldError(
        port, "server.tls_port",
        port.Scalar() + " is server.port too; the TLS listener needs a port of its own");
  return {};
}

// "*", or a list of origins; null reads as absent.
[[nodiscard]] Status ReadAllowedOrigins(const YAML::Node& n, const std::string& field,
                                        std::optional<AllowedOrigins>& out) {
  if (n.IsNull()) {
    out.reset();
    return {};
  }
  const std::string expected = "expected \"*\" or a list of origins, found ";
  AllowedOrigins origins;
  if (n.IsScalar()) {
    if (n.Scalar() != "*") return FieldError(n, field, expected + Describe(n));
    origins.Any = true;
  } else if (n.IsSequence()) {
    for (std::size_t i = 0; i < n.size(); ++i) {
      const YAML::Node& item = n[i];
      const std::string itemField = field + "[" + std::to_string(i) + "]";
      if (!item.IsScalar())
        return FieldError(item, itemField, "expected an origin, found " + Describe(item));
      if (auto problem = OriginProblem(item.Scalar())) return FieldError(item, itemField, *problem);
      origins.Origins.push_back(item.Scalar());
    }
  } else {
    return FieldError(n, field, expected + Describe(n));
  }
  out = std::move(origins);
  return {};
}

// One of words, matched exactly (case included); null reads as absent.
template <typename E, size_t N>
[[nodiscard]] Status ReadWord(const YAML::Node& n, const std::string& field,
                              const Word<E> (&words)[N], std::optional<E>& out) {
  if (n.IsNull()) {
    out.reset();
    return {};
  }
  if (n.IsScalar())
    for (const Word<E>& w : words)
      if (n.Scalar() == w.Text) {
        out = w.Value;
        return {};
      }
  std::string expected;
  for (size_t i = 0; i < N; ++i)
    expected += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(words[i].Text);
  return FieldError(n, field, "expected " + expected + ", found " + Describe(n));
}

[[nodiscard]] Status ReadServer(const YAML::Node& n, Server& server) {
  if (Status s = ExpectMap(n, "server"); !s.Ok()) return s;
  if (n.IsNull()) return {};
  YAML::Node tlsPort, tlsCert, tlsKey, keyOverTlsOnly;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& k = kv.first.Scalar();
    if (k == "port") {
      if (Status s = ReadInteger(kv.second, "server.port", server.Port); !s.Ok()) return s;
    } else if (k == "host") {
      if (Status s = ReadText(kv.second, "server.host", server.Host); !s.Ok()) return s;
    } else if (k == "allowed_origins") {
      if (Status s = ReadAllowedOrigins(kv.second, "server.allowed_origins", server.AllowedOrigins);
          !s.Ok())
        return s;
    } else if (k == "tls_port") {
      tlsPort = kv.second;
      if (Status s = ReadWholeNumber(
              kv.second, "server.tls_port", "a port number from 0 to 65535",
              [](int64_t v) { return v >= 0 && v <= 65535; }, server.TlsPort);
          !s.Ok())
        return s;
    } else if (k == "tls_cert") {
      tlsCert = kv.second;
      if (Status s = ReadPath(kv.second, "server.tls_cert", server.TlsCert); !s.Ok()) return s;
    } else if (k == "tls_key") {
      tlsKey = kv.second;
      if (Status s = ReadPath(kv.second, "server.tls_key", server.TlsKey); !s.Ok()) return s;
    } else if (k == "key_over_tls_only") {
      keyOverTlsOnly = kv.second;
      if (Status s =
              ReadWord(kv.second, "server.key_over_tls_only", kSwitchWords, server.KeyOverTlsOnly);
          !s.Ok())
        return s;
    }
  }
  // Like the certificate's files, the switch is about a TLS port: without one it is a mistake.
  if (server.KeyOverTlsOnly && !server.TlsPort)
    return FieldError(keyOverTlsOnly, "server.key_over_tls_only",
                      "given without server.tls_port, which turns TLS on");
  return CheckTlsFields(server, tlsPort, tlsCert, tlsKey);
}

// A whole number of seconds from 0 to kMaxOpenAlarmSeconds; null reads as absent. Unlike the
// other numbers a fraction (or the exponent form) is refused rather than cut, since "30.5"
// seconds cannot be what was meant.
[[nodiscard]] Status ReadAlarmSeconds(const YAML::Node& n, const std::string& field,
                                      std::optional<int64_t>& out) {
  if (n.IsNull()) {
    out.reset();
    return {};
  }
  auto notWhole = [&] {
    return FieldError(n, field, "expected a whole number of seconds, found " + Describe(n));
  };
  bool outOfRange = false;
  int64_t v = 0;
  if (!WholeNumber(n, v, outOfRange)) return notWhole();
  if (outOfRange || v < 0 || v > kMaxOpenAlarmSeconds)
    return FieldError(n, field,
                      n.Scalar() + " is out of range: give 0 (no alarm) to " +
                          std::to_string(kMaxOpenAlarmSeconds) + " seconds (365 days)");
  out = v;
  return {};
}

[[nodiscard]] Status ReadSettings(const YAML::Node& n, Settings& settings) {
  if (Status s = ExpectMap(n, "settings"); !s.Ok()) return s;
  if (n.IsNull()) return {};
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& k = kv.first.Scalar();
    if (k == "timer_interval_ms") {
      if (Status s = ReadInteger(kv.second, "settings.timer_interval_ms", settings.TimerIntervalMs);
          !s.Ok())
        return s;
    } else if (k == "open_alarm_seconds") {
      if (Status s =
              ReadAlarmSeconds(kv.second, "settings.open_alarm_seconds", settings.OpenAlarmSeconds);
          !s.Ok())
        return s;
    }
  }
  return {};
}

// The kick pin of a printer's drawer port: 2 or 5; null reads as absent.
[[nodiscard]] Status ReadDrawerPin(const YAML::Node& n, const std::string& field,
                                   std::optional<int>& out) {
  return ReadWholeNumber(
      n, field, "2 or 5", [](int64_t v) { return v == 2 || v == 5; }, out);
}

// drawer_pin and open_level describe a printer's drawer port, which only an escpos drawer has.
// pin and level are the nodes the values were read from.
[[nodiscard]] Status CheckPrinterFields(const CashDrawer& d, const std::string& field,
                                        const YAML::Node& pin, const YAML::Node& level) {
  if (d.EffectiveProtocol() == DrawerProtocol::EscPos) return {};
  const std::string why =
      std::string(" is for protocol escpos only, and this drawer's protocol is ") +
      (d.Protocol ? "direct" : "direct (no protocol given)");
  if (d.DrawerPin) return FieldError(pin, field + ".drawer_pin", pin.Scalar() + why);
  if (d.OpenLevel) return FieldError(level, field + ".open_level", level.Scalar() + why);
  return {};
}

[[nodiscard]] Status ReadDrawers(const YAML::Node& n, AllowedCashDrawers& drawers) {
  if (Status s = ExpectMap(n, "allowed_cash_drawers"); !s.Ok()) return s;
  if (n.IsNull()) return {};
  for (const auto& kv : n) {
    if (!kv.first.IsScalar())
      return FieldError(kv.first, "allowed_cash_drawers",
                        "a drawer's key must be a text, found " + Describe(kv.first));
    const std::string& key = kv.first.Scalar();
    std::string field = "allowed_cash_drawers." + key;
    const YAML::Node& v = kv.second;
    if (Status s = ExpectMap(v, field); !s.Ok()) return s;
    CashDrawer d;
    YAML::Node pin, level;
    if (v.IsMap()) {
      for (const auto& e : v) {
        if (!e.first.IsScalar()) continue;
        const std::string& k = e.first.Scalar();
        Status s;
        if (k == "vidpid") {
          s = ReadText(e.second, field + ".vidpid", d.Vidpid);
        } else if (k == "name") {
          s = ReadText(e.second, field + ".name", d.Name);
        } else if (k == "protocol") {
          s = ReadWord(e.second, field + ".protocol", kProtocolWords, d.Protocol);
        } else if (k == "drawer_pin") {
          pin = e.second;
          s = ReadDrawerPin(e.second, field + ".drawer_pin", d.DrawerPin);
        } else if (k == "open_level") {
          level = e.second;
          s = ReadWord(e.second, field + ".open_level", kOpenLevelWords, d.OpenLevel);
        }
        if (!s.Ok()) return s;
      }
    }
    if (Status s = CheckPrinterFields(d, field, pin, level); !s.Ok()) return s;
    drawers.insert_or_assign(key, std::move(d));
  }
  return {};
}

// A text that check finds nothing wrong with (an optional problem sentence); null reads as
// absent. A value that is not a text is refused as "expected <expected>, found ...".
[[nodiscard]] Status ReadCheckedText(const YAML::Node& n, const std::string& field,
                                     std::string_view expected,
                                     std::optional<std::string> (*check)(std::string_view),
                                     std::optional<std::string>& out) {
  if (n.IsNull()) {
    out.reset();
    return {};
  }
  if (!n.IsScalar())
    return FieldError(n, field, "expected " + std::string(expected) + ", found " + Describe(n));
  if (auto problem = check(n.Scalar())) return FieldError(n, field, *problem);
  out = n.Scalar();
  return {};
}

// One entry of printer_drawers: key is its id, value its fields. Unlike an allowed drawer's,
// an unknown field is an error: a misspelt one would otherwise leave a printer unreachable.
[[nodiscard]] Status ReadPrinterDrawer(const YAML::Node& key, const YAML::Node& v,
                                       PrinterDrawer& d) {
  const std::string field = "printer_drawers." + d.Id;
  if (Status s = ExpectMap(v, field); !s.Ok()) return s;
  YAML::Node address, serial, baud, flow;
  if (v.IsMap()) {
    for (const auto& e : v) {
      if (!e.first.IsScalar())
        return FieldError(e.first, field,
                          "a field's name must be a text, found " + Describe(e.first));
      const std::string& k = e.first.Scalar();
      const std::string sub = field + "." + k;
      Status s;
      if (k == "name") {
        std::string name;
        s = ReadText(e.second, sub, name);
        d.Name = e.second.IsNull() ? std::nullopt : std::optional(std::move(name));
      } else if (k == "address") {
        address = e.second;
        s = ReadCheckedText(e.second, sub, "host:port", PrinterAddressProblem, d.Address);
      } else if (k == "serial") {
        serial = e.second;
        s = ReadCheckedText(e.second, sub, "the absolute path of a serial device",
                            SerialPathProblem, d.Serial);
      } else if (k == "baud") {
        baud = e.second;
        static const std::string rates = [] {
          std::string text;
          const size_t n = std::size(kSerialRates);
          for (size_t i = 0; i < n; ++i)
            text += (i == 0 ? "" : i + 1 == n ? " or " : ", ") + std::to_string(kSerialRates[i]);
          return text;
        }();
        s = ReadWholeNumber(
            e.second, sub, rates,
            [](int64_t r) {
              return std::find(std::begin(kSerialRates), std::end(kSerialRates), r) !=
                     std::end(kSerialRates);
            },
            d.Baud);
      } else if (k == "flow") {
        flow = e.second;
        s = ReadWord(e.second, sub, kFlowWords, d.Flow);
      } else if (k == "drawer_pin") {
        s = ReadDrawerPin(e.second, sub, d.DrawerPin);
      } else if (k == "open_level") {
        s = ReadWord(e.second, sub, kOpenLevelWords, d.OpenLevel);
      } else {
        s = FieldError(e.first, sub,
                       "unknown field; the fields are name, address, serial, baud, flow, "
                       "drawer_pin and open_level");
      }
      if (!s.Ok()) return s;
    }
  }
  // Exactly one of address and serial; the serial line's settings only with serial.
  if (!d.Address && !d.Serial)
    return FieldError(key, field,
                      "has neither address nor serial: give address (host:port of a network "
                      "printer) or serial (the path of a serial device)");
  if (d.Address && d.Serial)
    return FieldError(
        serial, field + ".serial",
        "\"" + *d.Serial + "\" is given with address \"" + *d.Address +
            "\": give address (a network printer) or serial (a serial one), not both");
  const std::string why =
      " is for a serial printer only, and this drawer's printer is at address \"" +
      d.Address.value_or("") + "\"";
  if (d.Address && d.Baud) return FieldError(baud, field + ".baud", baud.Scalar() + why);
  if (d.Address && d.Flow) return FieldError(flow, field + ".flow", flow.Scalar() + why);
  return {};
}

// The printer_drawers section; null reads as absent, an empty mapping as present and empty.
[[nodiscard]] Status ReadPrinterDrawers(const YAML::Node& n,
                                        std::optional<PrinterDrawers>& drawers) {
  if (Status s = ExpectMap(n, "printer_drawers"); !s.Ok()) return s;
  if (n.IsNull()) {
    drawers.reset();
    return {};
  }
  PrinterDrawers read;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar() || !IsPrinterDrawerId(kv.first.Scalar()))
      return FieldError(kv.first, "printer_drawers",
                        "expected a drawer id (1 to 32 of a-z, 0-9, - and _, beginning with a "
                        "letter or a digit), found " +
                            Describe(kv.first));
    PrinterDrawer d;
    d.Id = kv.first.Scalar();
    if (Status s = ReadPrinterDrawer(kv.first, kv.second, d); !s.Ok()) return s;
    read.insert_or_assign(d.Id, std::move(d));
  }
  drawers = std::move(read);
  return {};
}

[[nodiscard]] Status ReadSecurity(const YAML::Node& n, std::optional<Security>& security) {
  if (Status s = ExpectMap(n, "security"); !s.Ok()) return s;
  if (n.IsNull()) {
    security.reset();
    return {};
  }
  security.emplace();
  for (const auto& kv : n) {
    if (kv.first.IsScalar() && kv.first.Scalar() == "api_key") {
      if (kv.second.IsNull()) {
        security->ApiKey.reset();
        continue;
      }
      std::string key;
      if (Status s = ReadText(kv.second, "security.api_key", key); !s.Ok()) return s;
      security->ApiKey = std::move(key);
    }
  }
  return {};
}

[[nodiscard]] Status ReadRoot(const YAML::Node& root, Config& c) {
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string& k = kv.first.Scalar();
    Status s;
    if (k == "info")
      s = ReadInfo(kv.second, c.Info);
    else if (k == "server")
      s = ReadServer(kv.second, c.Server);
    else if (k == "settings")
      s = ReadSettings(kv.second, c.Settings);
    else if (k == "allowed_cash_drawers")
      s = ReadDrawers(kv.second, c.AllowedCashDrawers);
    else if (k == "printer_drawers")
      s = ReadPrinterDrawers(kv.second, c.PrinterDrawers);
    else if (k == "security")
      s = ReadSecurity(kv.second, c.Security);
    if (!s.Ok()) return s;
  }
  return {};
}

// Counts the documents of the text without building them. yaml-cpp's own loop over documents
// never ends on some broken input (a tag followed by a flow indicator, say): it reports empty
// documents at the same place forever. Such a place is reported as an error here.
common::Result<int> CountDocuments(std::string_view text) {
  class Starts : public YAML::EventHandler {
   public:
    void OnDocumentStart(const YAML::Mark& mark) override { Last = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
    YAML::Mark Last = YAML::Mark::null_mark();
  };
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  Starts starts;
  int count = 0;
  std::optional<int> previous;
  while (parser.HandleNextDocument(starts)) {
    if (previous && *previous == starts.Last.pos)
      return common::Fail("yaml-cpp: error at line " + std::to_string(starts.Last.line + 1) +
                          ", column " + std::to_string(starts.Last.column + 1) +
                          ": the text cannot be read past this point");
    previous = starts.Last.pos;
    ++count;
  }
  return count;
}

}  // namespace

common::Result<Config> UnmarshalConfig(std::string_view text) {
  YAML::Node root;
  try {
    auto count = CountDocuments(text);
    if (!count) return std::unexpected(count.error());
    if (*count > 1)
      return common::Fail("the file holds " + std::to_string(*count) +
                          " YAML documents; only one is allowed");
    if (*count == 0) return Config{};
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // e.what() already carries "yaml-cpp: error at line L, column C: ...".
    return common::Fail(e.what());
  }
  Config c;
  if (root.IsNull()) return c;
  if (!root.IsMap())
    return common::Fail(Where(root) + "the top level must be a mapping, found " + Describe(root));
  try {
    std::set<size_t> seen;
    if (Status s = CheckDuplicates(root, "", seen, 0); !s.Ok()) return std::unexpected(s.Err());
    if (Status s = ReadRoot(root, c); !s.Ok()) return std::unexpected(s.Err());
  } catch (const YAML::Exception& e) {
    return common::Fail(e.what());
  }
  return c;
}

}  // namespace kcd::config
