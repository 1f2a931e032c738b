#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/os.h"
#include "common/stdlog.h"
#include "common/text.h"
#include "config/config_internal.h"

namespace kcd::config {

namespace {

using common::Error;

constexpr size_t kMaxConfigBytes = size_t{16} << 20;

// Where the text really goes: a symbolic link at path is followed (through chains of links,
// relative ones resolved against the link's folder) so that the link itself is kept.
std::filesystem::path ResolveTarget(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec)) || ec) return p;
    std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;  // A loop: the write below fails with ELOOP-like errors of its own.
}

[[nodiscard]] common::Status WriteFileAtomically(const std::filesystem::path& path,
                                                 const std::string& text) {
  auto fail = [&](std::string what, int err) {
    return Error("Error writing config file " + path.string() + ": " + what + ": " +
                 common::ErrnoText(err));
  };
  std::filesystem::path target = ResolveTarget(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  common::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.Get() < 0) return fail("creating a temporary file in " + dir.string(), errno);
  // From here on the temporary file is removed on every way out but the rename.
  struct Unlinker {
    std::string name;
    bool armed = true;
    ~Unlinker() {
      if (armed) ::unlink(name.c_str());
    }
  } unlinker{tmpl};

  if (::fchmod(fd.Get(), 0600) != 0) return fail("setting the permissions", errno);
  if (int err = common::WriteAll(fd.Get(), text)) return fail("writing", err);
  if (::fsync(fd.Get()) != 0) return fail("flushing", errno);
  if (fd.Close() != 0) return fail("closing", errno);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail("replacing the file", errno);
  unlinker.armed = false;
  // The rename is only durable once the folder's entry is on disk.
  common::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() < 0) return fail("opening the folder", errno);
  if (::fsync(dirFd.Get()) != 0 && errno != EINVAL) return fail("flushing the folder", errno);
  return {};
}

// %v of a Security record: the address of the stored key text, never the key itself.
std::string DescribeSecurity(const Security& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "&{%p}", static_cast<const void*>(&*s.ApiKey));
  return buf;
}

}  // namespace

namespace {

AllowedCashDrawers DefaultAllowedCashDrawers() {
  AllowedCashDrawers allowed;
  for (const char* key : {"06e5:0001", "06e5:0002", "06e5:0003", "06e5:0004", "06e5:0005"})
    allowed.emplace(key, CashDrawer{key, "M-S Cash Drawer M-S Cash Drawer USB Device"});
  return allowed;
}

}  // namespace

common::Result<Config> GenerateNewConfig(const RandomSource& random) {
  common::LogStd("Generating new config");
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
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    int err = errno;
    // ENOENT covers both the file and a folder on its path.
    if (err == ENOENT) return std::nullopt;
    return common::Fail("Error reading config file " + path.string() + ": " +
                        common::ErrnoText(err));
  }
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail("Error reading config file " + path.string() + ": " +
                          common::ErrnoText(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A settings file is a few hundred bytes; something this big is not one (or never ends).
    if (text.size() > kMaxConfigBytes)
      return common::Fail("Error reading config file " + path.string() + ": larger than " +
                          std::to_string(kMaxConfigBytes >> 20) + " MiB");
  }
  return text;
}

// The record of text, or the defaults when there was no file.
common::Result<Config> ParseConfigText(const std::filesystem::path& path,
                                       const std::optional<std::string>& text,
                                       const RandomSource& random) {
  if (!text) return GenerateNewConfig(random);
  auto parsed = UnmarshalConfig(*text);
  if (!parsed)
    return std::unexpected(
        Error::Wrap("Error parsing config file " + path.string(), parsed.error()));
  return parsed;
}

common::Status SaveConfigText(const std::string& text, const std::filesystem::path& path) {
  common::LogStd("Saving config to " + path.string() + "\n");
  return WriteFileAtomically(path, text);
}

}  // namespace

common::Result<Config> ReadConfig(const std::filesystem::path& path) {
  auto text = ReadConfigText(path);
  if (!text) return std::unexpected(text.error());
  return ParseConfigText(path, *text, SystemRandom);
}

common::Result<AllowedCashDrawers> ReadAllowedCashDrawers(const std::filesystem::path& path) {
  auto text = ReadConfigText(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return DefaultAllowedCashDrawers();
  auto parsed = UnmarshalConfig(**text);
  if (!parsed)
    return std::unexpected(
        Error::Wrap("Error parsing config file " + path.string(), parsed.error()));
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
  if (*text == out) return config;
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
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = authority.substr(colon + 1);
    if (colon == 0 || port.empty() || port.size() > 5) return problem;
    for (char c : port)
      if (!IsAsciiDigit(c)) return problem;
  }
  return std::nullopt;
}

bool AllowedOrigins::Allows(std::string_view origin) const {
  if (Any) return true;
  for (const std::string& allowed : Origins)
    if (allowed == "*" || common::EqualsIgnoreAsciiCase(allowed, origin)) return true;
  return false;
}

}  // namespace kcd::config
