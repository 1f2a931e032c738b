/*
 * Byte-by-byte text helpers: case folding that changes only A to Z, escaping and shortening of
 * text for log lines, and the text of a caught exception.
 */
#include "common/text.h"

#include <exception>

#include "common/error.h"

namespace kcd::common {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string LogSafe(std::string_view text) {
  std::string_view body = text;
  bool ownLineFeed = body.ends_with('\n');
  if (ownLineFeed) body.remove_suffix(1);
  std::size_t cut = body.size();
  if (cut > kLogTextLimit) {
    // body[cut] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx) the
    // cut moves back, so a character straddling the limit is dropped whole.
    cut = kLogTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(cut + 32);
  for (unsigned char c : body.substr(0, cut)) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  // The count includes a removed line feed: 3000 bytes and a line feed give 3001.
  if (cut < body.size()) out += "... (" + std::to_string(text.size()) + " bytes in all)";
  if (ownLineFeed) out += '\n';
  return out;
}

std::string HexByte(uint8_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {'0', 'x', kDigits[value >> 4], kDigits[value & 0xf]};
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception being handled to sort it by type; with none, this ends in
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Message();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace kcd::common
