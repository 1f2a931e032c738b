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

#include "common/error.h"

namespace kcd::config {

struct Info {
  std::string Name;
  std::string Description;
  std::string Author;
  std::string License;
  std::string Version;
};

struct Server {
  int64_t Port = 0;
  std::string Host;
};

// The longest a drawer may be set to stay open before its alarm: a year.
inline constexpr int64_t kMaxOpenAlarmSeconds = int64_t{86400} * 365;

struct Settings {
  int64_t TimerIntervalMs = 0;
  // Seconds a drawer may stay open before the left-open alarm is raised, 0 to
  // kMaxOpenAlarmSeconds. Absent or 0: no alarm. Written back only when present, so a file
  // without it keeps its bytes.
  std::optional<int64_t> OpenAlarmSeconds = std::nullopt;
};

// An allowed drawer. The map key (vidpid) is what matches a device; Vidpid is only kept.
struct CashDrawer {
  std::string Vidpid;
  std::string Name;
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

struct Config {
  config::Info Info;
  config::Server Server;
  config::Settings Settings;
  config::AllowedCashDrawers AllowedCashDrawers;
  std::optional<config::Security> Security;
};

// Reads path (creating the defaults when it is missing), makes sure an API key is present,
// and writes the file back. On success Security and its ApiKey are present.
[[nodiscard]] common::Result<Config> LoadConfig(const std::filesystem::path& path);

}  // namespace kcd::config
