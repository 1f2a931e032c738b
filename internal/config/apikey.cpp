#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "config/config_internal.h"

namespace kcd::config {

namespace {

bool OsRandom(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string GenerateApiKey(const RandomSource& random, const NanoClock& clock) {
  uint8_t buf[32] = {};
  if (!random(std::span<uint8_t>(buf, sizeof buf))) {
    // A weak key is better than no service: without the OS source the key is the digest of
    // the current time, which the owner can still replace by editing the file.
    std::string text = std::to_string(clock());
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), buf, &len, EVP_sha256(), nullptr);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(64);
  for (uint8_t b : buf) {
    key += kHex[b >> 4];
    key += kHex[b & 0x0f];
  }
  return key;
}

std::string GenerateApiKey() { return GenerateApiKey(OsRandom, NowNanos); }

}  // namespace kcd::config
