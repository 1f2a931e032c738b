// The writer of config.yaml. yaml-cpp's emitter quotes too little (true, 1:20 and dates come
// out plain) and lays out maps its own way, so the text is built here, byte by byte.
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_internal.h"

namespace kcd::config {

namespace {

// YAML allows at most 1024 characters in an implicit "key:" (the quotes count); longer keys
// take the explicit "? key" form. A little slack keeps multi-byte characters safe.
constexpr size_t kMaxImplicitKey = 1000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [0-9][0-9_]* style runs. Returns the end of the run (i if none).
size_t SkipDigits(std::string_view s, size_t i, bool (*ok)(char)) {
  while (i < s.size() && (ok(s[i]) || s[i] == '_')) ++i;
  return i;
}

bool IsBin(char c) { return c == '0' || c == '1'; }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsDec(char c) { return IsDigit(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

size_t SkipSign(std::string_view s) { return (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0; }

// (:[0-5]?[0-9])+ from i; returns the end, or npos when there is not at least one group.
size_t SkipSexagesimalTail(std::string_view s, size_t i) {
  size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    size_t j = i + 1;
    if (j < s.size() && IsDigit(s[j])) {
      if (j + 1 < s.size() && IsDigit(s[j + 1])) {
        if (s[j] > '5') return std::string_view::npos;
        j += 2;
      } else {
        j += 1;
      }
    } else {
      return std::string_view::npos;
    }
    i = j;
    ++groups;
  }
  return groups ? i : std::string_view::npos;
}

// Integers in the YAML 1.1 and 1.2 forms: decimal, 0b, 0o, 0x, leading-zero octal,
// underscores, and base 60 (190:20:30).
bool LooksLikeInt(std::string_view s) {
  size_t i = SkipSign(s);
  std::string_view b = s.substr(i);
  if (b.size() > 2 && b[0] == '0') {
    bool (*ok)(char) = nullptr;
    if (b[1] == 'b') ok = IsBin;
    if (b[1] == 'o') ok = IsOct;
    if (b[1] == 'x') ok = IsHex;
    if (ok) return SkipDigits(b, 2, ok) == b.size();
  }
  if (b.empty() || !IsDigit(b[0])) return false;
  size_t end = SkipDigits(b, 0, IsDec);
  if (end == b.size()) return true;
  return SkipSexagesimalTail(b, end) == b.size();
}

// Floats in the YAML 1.1 and 1.2 forms: 1.5, .5, 1., 1e3, 1.5E-3, 1_000.5, .inf, .nan,
// and base 60 with a fraction (190:20:30.15).
bool LooksLikeFloat(std::string_view s) {
  size_t i = SkipSign(s);
  std::string_view b = s.substr(i);
  for (std::string_view w : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})
    if (b == w) return true;
  if (b.empty() || !(IsDigit(b[0]) || b[0] == '.')) return false;
  size_t j = SkipDigits(b, 0, IsDec);
  bool digits = j > 0;
  if (digits) {
    size_t sx = SkipSexagesimalTail(b, j);
    if (sx != std::string_view::npos && sx < b.size() && b[sx] == '.')
      return SkipDigits(b, sx + 1, IsDec) == b.size();
  }
  if (j < b.size() && b[j] == '.') {
    size_t k = SkipDigits(b, j + 1, IsDec);
    digits = digits || k > j + 1;
    j = k;
  }
  if (!digits) return false;
  if (j < b.size() && (b[j] == 'e' || b[j] == 'E')) {
    size_t k = j + 1;
    if (k < b.size() && (b[k] == '+' || b[k] == '-')) ++k;
    size_t e = k;
    while (e < b.size() && IsDigit(b[e])) ++e;
    if (e == k) return false;
    j = e;
  }
  return j == b.size();
}

// Dates and time stamps: 2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10 -5.
bool LooksLikeTimestamp(std::string_view s) {
  auto digitsAt = [&](size_t i, size_t n) {
    if (i + n > s.size()) return false;
    for (size_t k = 0; k < n; ++k)
      if (!IsDigit(s[i + k])) return false;
    return true;
  };
  if (!digitsAt(0, 4) || s.size() < 8 || s[4] != '-') return false;
  size_t i = 5;
  if (!digitsAt(i, 1)) return false;
  i += digitsAt(i, 2) ? 2 : 1;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!digitsAt(i, 1)) return false;
  i += digitsAt(i, 2) ? 2 : 1;
  // Whatever follows a date that starts like a time makes a reader try a time stamp.
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

// True when a YAML reader would take the plain scalar for something other than a text:
// a null, a boolean (with the YAML 1.1 yes/no/on/off forms), a number, a date, or a merge key.
bool ResolvesToNonText(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "~",  "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "y",  "Y",    "yes",  "Yes",  "YES",  "n",    "N",    "no",    "No",    "NO",
      "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "="};
  for (std::string_view w : kWords)
    if (s == w) return true;
  return LooksLikeInt(s) || LooksLikeFloat(s) || LooksLikeTimestamp(s);
}

// Line breaks outside ASCII that readers treat as line ends, and the byte-order mark.
bool HasSpecialUnicode(std::string_view s) {
  return s.find("\xC2\x85") != std::string_view::npos ||
         s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos ||
         s.find("\xEF\xBB\xBF") != std::string_view::npos;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether the text can stand as a plain scalar at all, leaving aside what it resolves to.
bool PlainSyntaxOk(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t') return false;
  if (s.back() == ':') return false;
  if (s.starts_with("...")) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsControl(c)) return false;
    if (c == ':' && i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) return false;
    if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
  }
  return !HasSpecialUnicode(s);
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x1b:
        out += "\\e";
        continue;
      default:
        break;
    }
    if (IsControl(c)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      continue;
    }
    std::string_view rest = s.substr(i);
    if (rest.starts_with("\xC2\x85")) {
      // Not \N: yaml-cpp reads that back as the lone byte 0x85, not as U+0085.
      out += "\\x85";
      i += 1;
    } else if (rest.starts_with("\xE2\x80\xA8")) {
      out += "\\L";
      i += 2;
    } else if (rest.starts_with("\xE2\x80\xA9")) {
      out += "\\P";
      i += 2;
    } else if (rest.starts_with("\xEF\xBB\xBF")) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Reads a one-pair document back and checks that the value is the text, written in the
// expected style. A last guard against a corner of the plain or literal syntax that the
// rules above missed: when in doubt the writer falls back to double quotes.
bool ReadsBackAs(const std::string& doc, const std::string& text, bool asKey, bool plain) {
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(doc);
    if (docs.size() != 1 || !docs[0].IsMap() || docs[0].size() != 1) return false;
    auto it = docs[0].begin();
    YAML::Node n = asKey ? it->first : it->second;  // a copy: *it is a temporary
    if (!n.IsScalar() || n.Scalar() != text) return false;
    return plain ? n.Tag() == "?" : n.Tag() == "!";
  } catch (const YAML::Exception&) {
    return false;
  }
}

std::string LiteralBlock(const std::string& text, int indent) {
  std::string out = "|-\n";
  std::string pad(static_cast<size_t>(indent + 4), ' ');
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start,
                          (nl == std::string::npos ? text.size() : nl) - start);
    if (!line.empty()) {
      out += pad;
      out += line;
    }
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

bool LiteralCandidate(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  // A first line starting with a space would set the block's indentation; a last line feed
  // would be cut off by the |- chomping; other control characters need escapes.
  if (s.front() == ' ' || s.front() == '\t' || s.back() == '\n') return false;
  for (unsigned char c : s)
    if (c != '\n' && IsControl(c)) return false;
  return !HasSpecialUnicode(s);
}

void WriteLine(std::string& out, int indent, std::string_view key, std::string_view value) {
  out.append(static_cast<size_t>(indent), ' ');
  out += key;
  out += ':';
  if (!value.empty()) {
    out += ' ';
    out += value;
  }
  out += '\n';
}

void WriteText(std::string& out, int indent, std::string_view key, const std::string& text) {
  WriteLine(out, indent, key, FormatTextValue(text, indent));
}

// The key line of an entry of a top-level section, at indent 4.
void WriteEntryKey(std::string& out, const std::string& key) {
  std::string form = FormatKey(key);
  if (form.size() > kMaxImplicitKey) {
    // A key as long as this must be written as an explicit "? key" entry.
    out += "    ? " + form + "\n    :\n";
  } else {
    WriteLine(out, 4, form, "");
  }
}

}  // namespace

std::string FormatTextValue(const std::string& text, int indent) {
  if (PlainSyntaxOk(text) && !ResolvesToNonText(text) &&
      ReadsBackAs("k: " + text + "\n", text, false, true))
    return text;
  if (LiteralCandidate(text)) {
    std::string block = LiteralBlock(text, indent);
    // The check runs at indent 0: the block's lines sit four spaces in either way.
    if (ReadsBackAs("k: " + LiteralBlock(text, 0) + "\n", text, false, false)) return block;
  }
  return DoubleQuoted(text);
}

std::string FormatKey(const std::string& key) {
  std::string doc = key.size() > kMaxImplicitKey ? "? " + key + "\n: x\n" : key + ": x\n";
  if (PlainSyntaxOk(key) && !ResolvesToNonText(key) && ReadsBackAs(doc, key, true, true))
    return key;
  return DoubleQuoted(key);
}

bool NaturalLess::operator()(const std::string& a, const std::string& b) const {
  // Texts are compared as runs: a run of digits by its numeric value (any length, leading
  // zeros aside), any other byte by its value. A digit run sorts where a digit byte would.
  // Texts that tie ("a01", "a1") fall back to plain byte order, so no two keys are equal.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      size_t si = i, sj = j;
      while (si < ei && a[si] == '0') ++si;
      while (sj < ej && b[sj] == '0') ++sj;
      std::string_view na(a.data() + si, ei - si), nb(b.data() + sj, ej - sj);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (int c = na.compare(nb); c != 0) return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  return a < b;
}

std::string MarshalConfig(const Config& c) {
  std::string out;
  WriteLine(out, 0, "info", "");
  WriteText(out, 4, "name", c.Info.Name);
  WriteText(out, 4, "description", c.Info.Description);
  WriteText(out, 4, "author", c.Info.Author);
  WriteText(out, 4, "license", c.Info.License);
  WriteText(out, 4, "version", c.Info.Version);
  WriteLine(out, 0, "server", "");
  WriteLine(out, 4, "port", std::to_string(c.Server.Port));
  WriteText(out, 4, "host", c.Server.Host);
  // Only a file that set it gets it back: the defaults' bytes stay as they always were.
  if (const auto& origins = c.Server.AllowedOrigins) {
    if (origins->Any) {
      WriteText(out, 4, "allowed_origins", "*");
    } else if (origins->Origins.empty()) {
      WriteLine(out, 4, "allowed_origins", "[]");
    } else {
      WriteLine(out, 4, "allowed_origins", "");
      for (const std::string& origin : origins->Origins)
        out += "        - " + FormatTextValue(origin, 8) + "\n";
    }
  }
  // The same for the TLS listener's fields.
  if (c.Server.TlsPort) WriteLine(out, 4, "tls_port", std::to_string(*c.Server.TlsPort));
  if (c.Server.TlsCert) WriteText(out, 4, "tls_cert", *c.Server.TlsCert);
  if (c.Server.TlsKey) WriteText(out, 4, "tls_key", *c.Server.TlsKey);
  if (c.Server.KeyOverTlsOnly)
    WriteLine(out, 4, "key_over_tls_only", WordFor(kSwitchWords, *c.Server.KeyOverTlsOnly));
  WriteLine(out, 0, "settings", "");
  WriteLine(out, 4, "timer_interval_ms", std::to_string(c.Settings.TimerIntervalMs));
  // Only a file that set it gets the line: the defaults' bytes stay as they always were.
  if (c.Settings.OpenAlarmSeconds)
    WriteLine(out, 4, "open_alarm_seconds", std::to_string(*c.Settings.OpenAlarmSeconds));
  if (c.AllowedCashDrawers.empty()) {
    WriteLine(out, 0, "allowed_cash_drawers", "{}");
  } else {
    WriteLine(out, 0, "allowed_cash_drawers", "");
    for (const auto& [key, drawer] : c.AllowedCashDrawers) {
      WriteEntryKey(out, key);
      WriteText(out, 8, "vidpid", drawer.Vidpid);
      WriteText(out, 8, "name", drawer.Name);
      // Each only when the file had it, default or not: an entry without them keeps its bytes.
      if (drawer.Protocol) WriteLine(out, 8, "protocol", WordFor(kProtocolWords, *drawer.Protocol));
      if (drawer.DrawerPin) WriteLine(out, 8, "drawer_pin", std::to_string(*drawer.DrawerPin));
      if (drawer.OpenLevel)
        WriteLine(out, 8, "open_level", WordFor(kOpenLevelWords, *drawer.OpenLevel));
    }
  }
  // Only a file that has the section gets it back, and each field only when the entry has it,
  // default or not: a file without them keeps its bytes.
  if (const auto& printers = c.PrinterDrawers) {
    if (printers->empty()) {
      WriteLine(out, 0, "printer_drawers", "{}");
    } else {
      WriteLine(out, 0, "printer_drawers", "");
      for (const auto& [id, drawer] : *printers) {
        WriteEntryKey(out, id);
        if (drawer.Name) WriteText(out, 8, "name", *drawer.Name);
        if (drawer.Address) WriteText(out, 8, "address", *drawer.Address);
        if (drawer.Serial) WriteText(out, 8, "serial", *drawer.Serial);
        if (drawer.Baud) WriteLine(out, 8, "baud", std::to_string(*drawer.Baud));
        if (drawer.Flow) WriteLine(out, 8, "flow", WordFor(kFlowWords, *drawer.Flow));
        if (drawer.DrawerPin) WriteLine(out, 8, "drawer_pin", std::to_string(*drawer.DrawerPin));
        if (drawer.OpenLevel)
          WriteLine(out, 8, "open_level", WordFor(kOpenLevelWords, *drawer.OpenLevel));
      }
    }
  }
  // Absent values are written as null so that they read back absent, not empty.
  if (!c.Security) {
    WriteLine(out, 0, "security", "null");
  } else {
    WriteLine(out, 0, "security", "");
    if (c.Security->ApiKey)
      WriteText(out, 4, "api_key", *c.Security->ApiKey);
    else
      WriteLine(out, 4, "api_key", "null");
  }
  return out;
}

}  // namespace kcd::config
