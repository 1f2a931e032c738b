#include "web/middleware/middleware.h"

#include <openssl/crypto.h>

namespace kcd::web::middleware {

router::Handler LogRequest(common::LogChan logChan, router::Handler next) {
  return [logChan = std::move(logChan), next = std::move(next)](router::Response& w, const router::Request& r) {
    std::string line;
    line.reserve(r.Method.size() + r.Path.size() + r.RemoteAddr.size() + 4);
    line += '[';
    line += r.Method;
    line += "] ";
    line += r.Path;
    line += ' ';
    line += r.RemoteAddr;
    logChan->Send(std::move(line));
    next(w, r);
  };
}

namespace {

// The length is not secret (it shows in the key format); the content is.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

router::Handler CheckApiKey(const config::Config& config, common::ErrorChan errorChan, router::Handler next) {
  return [&config, errorChan = std::move(errorChan), next = std::move(next)](router::Response& w,
                                                                            const router::Request& r) {
    w.SetHeader("Content-Type", "application/json");
    if (!config.Security || !config.Security->ApiKey) {
      errorChan->Send(common::Error("API key not configured"));
      w.WriteHeader(500);
      w.Write(R"({"error": "Internal Server Error", "message": "API key not configured"})");
      return;
    }
    auto key = r.Header("x-api-key");
    if (!key || key->empty()) {
      errorChan->Send(common::Error("Unauthorized: missing API key from " + r.RemoteAddr));
      w.WriteHeader(401);
      w.Write(R"({"error": "Unauthorized", "message": "Missing API key"})");
      return;
    }
    if (!ConstantTimeEquals(*key, *config.Security->ApiKey)) {
      errorChan->Send(common::Error("Unauthorized: invalid API key from " + r.RemoteAddr));
      w.WriteHeader(401);
      w.Write(R"({"error": "Unauthorized", "message": "Invalid API key"})");
      return;
    }
    next(w, r);
  };
}

}  // namespace kcd::web::middleware
