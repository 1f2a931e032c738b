// Protocol text helpers that ignore the process locale (Qt sets it from the environment), and
// the description of a caught exception. Any thread.
#pragma once

#include <cstddef>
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

// A text as it may stand in one activity-log line: a text longer than kLogTextLimit bytes is
// cut there (at a character boundary) with a note of its full length, and every control
// character (below 0x20, and 0x7F) is written as \xNN, so no text can start a line of its own.
// One line feed at the very end, which some of the service's own texts carry, is kept.
inline constexpr std::size_t kLogTextLimit = 2048;
std::string LogSafe(std::string_view text);

// "0x%02x" of one byte.
std::string HexByte(uint8_t value);

// Inside a catch block: the caught exception's text (what(), an Error's message, or
// "unknown exception").
std::string CurrentExceptionText();

}  // namespace kcd::common
