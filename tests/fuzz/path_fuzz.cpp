// Request paths: decoding, cleaning and escaping never fail on any bytes, cleaning is settled
// after one pass, and an escaped path decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/router/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kcd::web::router;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = CleanPath(raw);
  if (cleaned.empty() || cleaned.front() != '/' || CleanPath(cleaned) != cleaned) __builtin_trap();
  if (auto decoded = DecodePath(raw)) {
    auto back = DecodePath(EscapePath(*decoded));
    if (!back || *back != *decoded) __builtin_trap();
  }
  return 0;
}
