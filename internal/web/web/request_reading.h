// How the server reads one request and what it answers before routing, shared by the
// connections of HttpServer and by the socket-free exchange. Private to this folder: it holds
// Beast types.
// Threads: a parser belongs to one connection; the functions run on that connection's loop.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/router/router.h"
#include "web/web/http_server.h"

namespace kcd::web {

namespace beast = boost::beast;
namespace http = beast::http;

// A connection's read buffer holds the header block and one read beyond it; reads fail when a
// client sends more without letting the parser finish (an endless chunk line, say).
constexpr std::size_t kBufferSlack = 64 * 1024;

// A request parser with its own field storage: Beast's basic_fields refuses a single field
// of 64 KiB or more by throwing, while a header block of up to 1 MiB made of one long field is
// a request we serve. The body is read and dropped (no handler reads it), but every byte of it
// counts against the body limit: chunk extensions and trailer fields too.
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(const ServerLimits& limits) : bodyLimit_(limits.BodyBytes) {
    header_limit(static_cast<std::uint32_t>(limits.HeaderBytes));
    body_limit(limits.BodyBytes);
  }

  std::string Method;
  std::string Target;
  int Version = 11;
  router::HeaderFields Fields;
  int HostCount = 0;

 private:
  void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText,
                       int v, beast::error_code&) override {
    Method.assign(methodText.data(), methodText.size());
    Target.assign(targetText.data(), targetText.size());
    Version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (headerDone_) {  // a trailer field of a chunked body
      Count(nameText.size() + value.size(), ec);
      return;
    }
    if (name == http::field::host) ++HostCount;
    Fields.Add(std::string_view(nameText.data(), nameText.size()),
               std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                            beast::error_code& ec) override {
    Count(extensions.size(), ec);
    if (!ec) Count(size, ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  void Count(std::uint64_t bytes, beast::error_code& ec) {
    if (bytes > bodyLimit_ - std::min<std::uint64_t>(bodySeen_, bodyLimit_)) {
      ec = http::error::body_limit;
      return;
    }
    bodySeen_ += bytes;
  }

  const std::uint64_t bodyLimit_;
  std::uint64_t bodySeen_ = 0;
  bool headerDone_ = false;
};

// An answer the server gives by itself, before any route runs; the connection closes after.
struct Refusal {
  int Status;
  std::string Body;
};

// The refusal for a failed read (408 when it timed out, 413, 431, 400), or none when the
// client went away and the connection just closes.
std::optional<Refusal> RefusalForReadError(const beast::error_code& ec, bool timedOut, bool inBody);

// The router's request from a parsed one (its method, fields and text are moved out), or the
// refusal for a bad Host header, a missing one on HTTP/1.1, or a target that is no path.
std::variant<router::Request, Refusal> ToRouterRequest(RequestParser& parser,
                                                       const std::string& remoteAddr);

// The HTTP answer for a handler's response, its Content-Length set. For HEAD only its header
// is sent (its base()), which keeps the length of the GET body.
http::response<http::string_body> ToHttpResponse(router::Response response, int version,
                                                 bool keepAlive);
// The head of a streamed answer: the handler's status and headers, "Connection: close", no
// Content-Length, and "Transfer-Encoding: chunked" on HTTP/1.1 (on HTTP/1.0 the body ends with
// the connection).
http::response<http::empty_body> ToHttpStreamHead(const router::Response& response, int version);
// Appends bytes a stream sent as they go on the wire: one chunk when chunked, else as they are.
// Empty bytes append nothing (an empty chunk would end the body).
void AppendStreamPiece(std::string& wire, std::string_view bytes, bool chunked);
// The chunk that ends a chunked body.
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// A refusal as plain text, with "Connection: close" and the headers given.
http::response<http::string_body> ToHttpRefusal(const Refusal& refusal,
                                                const std::vector<router::HeaderField>& headers);
// For an answer with status the server gives without a route to a request with these fields
// (as far as they arrived): counts it with hooks and returns the headers they add.
std::vector<router::HeaderField> RunRefusalHooks(const RefusalHooks& hooks,
                                                 const router::HeaderFields& request, int status);

}  // namespace kcd::web
