// Protocol text helpers that ignore the process locale (Qt sets it from the environment), and
// the description of a caught exception. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kcd::common {

constexpr bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool IsAsciiAlnum(unsigned char c) { return IsAsciiDigit(c) || IsAsciiAlpha(c); }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string AsciiLower(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// "0x%02x" of one byte.
std::string HexByte(uint8_t value);

// Inside a catch block: the caught exception's text (what(), an Error's message, or
// "unknown exception").
std::string CurrentExceptionText();

}  // namespace kcd::common
