#include <sys/random.h>

#include <cerrno>
#include <string>

#include "common/os.h"
#include "config/config_internal.h"

namespace kcd::config {

common::Status SystemRandom(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error("reading the system's random source: " + common::ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

common::Result<std::string> GenerateApiKey(const RandomSource& random) {
  uint8_t buf[32] = {};
  // Without the system's source there is no key: one made from anything guessable (the time,
  // say) would let whoever guesses it open the drawers.
  if (common::Status s = random(std::span<uint8_t>(buf, sizeof buf)); !s.Ok())
    return std::unexpected(common::Error::Wrap("cannot make an API key", s.Err()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(64);
  for (uint8_t b : buf) {
    key += kHex[b >> 4];
    key += kHex[b & 0x0f];
  }
  return key;
}

common::Result<std::string> GenerateApiKey() { return GenerateApiKey(SystemRandom); }

}  // namespace kcd::config
