// Any text as a JSON string: always valid JSON, one string, with <, > and & never raw.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "web/routes/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = kcd::web::routes::JsonString(text);
  if (quoted.find_first_of("<>&") != std::string::npos) __builtin_trap();
  auto parsed = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_string()) __builtin_trap();
  return 0;
}
