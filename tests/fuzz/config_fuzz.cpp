// config.yaml text through the reader; whatever it accepts must survive our writer and read
// back as the same file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = kcd::config::UnmarshalConfig(text);
  if (!config) return 0;
  const std::string written = kcd::config::MarshalConfig(*config);
  auto again = kcd::config::UnmarshalConfig(written);
  if (!again || kcd::config::MarshalConfig(*again) != written) __builtin_trap();
  return 0;
}
