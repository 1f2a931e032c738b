/*
 * Turns each open attempt or key refusal into one text of blank-separated fields and sends it to
 * the bounded queue, which rings the shared notifier.
 */
#include "common/audit.h"

namespace kcd::common {

namespace {

// A field other fields follow: never empty, never with a blank in it.
std::string Word(std::string_view text) {
  if (text.empty()) return "-";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ')
      out += "\\x20";
    else
      out += c;
  }
  return out;
}

}  // namespace

AuditLog::AuditLog(std::shared_ptr<Notifier> changes)
    : changes_(std::move(changes)),
      texts_(std::make_shared<LogQueue>(kAuditQueueCapacity, changes_)) {}

void AuditLog::Open(std::string_view drawer, std::string_view client, int status,
                    std::string_view result) {
  // The result goes last and as it stands: no field follows it, so its blanks shift nothing. A
  // drawer "a b" is written a\x20b.
  texts_->Send("open " + Word(drawer) + " " + Word(client) + " " + std::to_string(status) + " " +
               std::string(result));
}

void AuditLog::KeyRefused(std::string_view client, int status, std::string_view method,
                          std::string_view path) {
  texts_->Send("refused " + Word(client) + " " + std::to_string(status) + " " + Word(method) + " " +
               std::string(path));
}

}  // namespace kcd::common
