// The pieces behind LoadConfig, open to the tests. Everything here runs on the calling thread
// and keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace kcd::config {

// Reads and parses path. A missing file, or a missing folder on its path, gives
// generateNewConfig() and no error; any other read failure or parse failure is an error
// whose message names the path (and the line and column where the parser knows them).
[[nodiscard]] common::Result<Config> ReadConfig(const std::filesystem::path& path);

// Fills the buffer completely, or says why it could not.
using RandomSource = std::function<common::Status(std::span<uint8_t>)>;
// The system's random source (getrandom).
common::Status SystemRandom(std::span<uint8_t> buf);

// 64 lower-case hex digits from 32 bytes of the system's random source. When the
// source fails there is no key: the error says why ("cannot make an API key: ...").
[[nodiscard]] common::Result<std::string> GenerateApiKey();
// The same, with the random source supplied by the caller.
[[nodiscard]] common::Result<std::string> GenerateApiKey(const RandomSource& random);

// The built-in defaults, with a freshly generated API key. Logs "Generating new config".
[[nodiscard]] common::Result<Config> GenerateNewConfig(const RandomSource& random);

// LoadConfig with the random source that new keys are made from.
[[nodiscard]] common::Result<Config> LoadConfig(const std::filesystem::path& path,
                                                const RandomSource& random);

// Writes the record to path. Logs "Saving config to <path>" and then replaces the file
// atomically: a temporary file in the same folder is written, flushed to disk, and renamed
// over the target, so a failed or interrupted write leaves the previous file whole and no
// temporary file behind. A symbolic link at path is kept; the file it points to is replaced.
// The new file has permission bits 0600, since it holds the API key.
[[nodiscard]] common::Status SaveConfig(const Config& config, const std::filesystem::path& path);

// The YAML text of the record, as saveConfig writes it (block style, four-space indent,
// natural order of the drawer keys, quoting only where a plain scalar would read back as
// something else).
std::string MarshalConfig(const Config& config);

// Parses YAML text into a record. Errors carry the line and column where known.
[[nodiscard]] common::Result<Config> UnmarshalConfig(std::string_view text);

// How one text value is written after "key: " at the given indent (of the key). Exposed so
// the writer's quoting can be tested over many texts.
std::string FormatTextValue(const std::string& text, int indent);

// How one mapping key is written (without the colon).
std::string FormatKey(const std::string& key);

// The checks on a printer drawer's texts, the reader's and the tests'.
// Whether text is an id: 1 to 32 of a-z, 0-9, - and _, beginning with a letter or a digit.
bool IsPrinterDrawerId(std::string_view text);
// The next two give nullopt when the text is good, or why it is not: a sentence that quotes
// the text, to follow "field: ".
// A network printer's address, host:port: an IPv4 address (dotted quad), [IPv6], or a host name
// (letters, digits, - and ., labels of 1 to 63 not beginning or ending with -, at most 253 in
// all; not a number inet_aton would take), and a port from 1 to 65535 without leading zeros.
std::optional<std::string> PrinterAddressProblem(std::string_view text);
// A serial device: an absolute path, not a folder ("/", or ending with /), with no control
// characters.
std::optional<std::string> SerialPathProblem(std::string_view text);

// The words config.yaml gives a drawer's protocol and open level, a serial line's flow control,
// and a switch, one for each value; the reader takes exactly these, and the writer writes them.
template <typename E>
struct Word {
  E Value;
  std::string_view Text;
};
inline constexpr Word<DrawerProtocol> kProtocolWords[] = {{DrawerProtocol::Direct, "direct"},
                                                          {DrawerProtocol::EscPos, "escpos"}};
inline constexpr Word<OpenLevel> kOpenLevelWords[] = {{OpenLevel::High, "high"},
                                                      {OpenLevel::Low, "low"}};
inline constexpr Word<bool> kSwitchWords[] = {{true, "true"}, {false, "false"}};
inline constexpr Word<SerialFlow> kFlowWords[] = {
    {SerialFlow::None, "none"}, {SerialFlow::RtsCts, "rtscts"}, {SerialFlow::XonXoff, "xonxoff"}};

// The word for value among words.
template <typename E, std::size_t N>
constexpr std::string_view WordFor(const Word<E> (&words)[N], E value) {
  for (const Word<E>& w : words)
    if (w.Value == value) return w.Text;
  return {};
}

}  // namespace kcd::config
