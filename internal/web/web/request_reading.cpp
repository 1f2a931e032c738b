/*
 * Translates between the HTTP library's messages and the router's requests and responses. On the
 * way in, a failed read or a bad head becomes a Refusal, and a good head a router Request. On the
 * way out, an answer is either one whole message or a stream head followed by framed pieces. The
 * chunked flag given to AppendStreamPiece has to agree with the head, which is chunked from
 * version 11 up.
 */
#include "web/web/request_reading.h"

#include <charconv>
#include <string_view>

namespace kcd::web {

// The timeout is tested first because the error code of a read that was cut short need not tell
// why it ended.
std::optional<Refusal> RefusalForReadError(const beast::error_code& ec, bool timedOut,
                                           bool inBody) {
  if (timedOut) return Refusal{408, "408 Request Timeout"};
  if (ec == http::error::header_limit) return Refusal{431, "431 Request Header Fields Too Large"};
  if (ec == http::error::body_limit) return Refusal{413, "413 Request Entity Too Large"};
  // The same error means two things: a full buffer is a body too large or a head too large,
  // depending on the phase.
  if (ec == http::error::buffer_overflow) {
    if (inBody) return Refusal{413, "413 Request Entity Too Large"};
    return Refusal{431, "431 Request Header Fields Too Large"};
  }
  // Other errors of the library's own category are malformed input; socket errors belong to other
  // categories and get no answer.
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return Refusal{400, "400 Bad Request"};
  return std::nullopt;  // the client went away, or we closed it
}

std::variant<router::Request, Refusal> ToRouterRequest(RequestParser& parser,
                                                       const std::string& remoteAddr) {
  if (parser.HostCount > 1) return Refusal{400, "400 Bad Request: too many Host headers"};
  router::Request req;
  if (auto host = parser.Fields.Find("host")) {
    if (host->empty() || !ValidHostValue(*host))
      return Refusal{400, "400 Bad Request: malformed Host header"};
    req.Host = std::string(*host);
  }
  // An HTTP/1.0 request without Host passes, with req.Host left empty.
  if (parser.Version == 11 && parser.HostCount == 0)
    return Refusal{400, "400 Bad Request: missing required Host header"};
  const std::string& target = parser.Target;
  if (target.empty() || target.front() != '/') return Refusal{400, "400 Bad Request"};
  // The query is cut off before decoding, so an encoded %3F stays in the path; "/a%20b?x=1"
  // decodes only "/a%20b" and keeps "x=1" raw.
  auto query = target.find('?');
  auto path = router::DecodePath(std::string_view(target).substr(0, query));
  if (!path) return Refusal{400, "400 Bad Request"};
  req.Path = std::move(*path);
  if (query != std::string::npos) req.RawQuery = target.substr(query + 1);
  // Moved only after the last check, so a refused request still has its fields in the parser.
  req.Method = std::move(parser.Method);
  req.RemoteAddr = remoteAddr;
  req.Headers = std::move(parser.Fields);
  return req;
}

http::response<http::string_body> ToHttpResponse(router::Response response, int version,
                                                 bool keepAlive) {
  http::response<http::string_body> res(static_cast<http::status>(response.Status()), version);
  // insert keeps repeated names, such as several Set-Cookie lines, where set would leave only the
  // last.
  for (const auto& [name, value] : response.Headers()) res.insert(name, value);
  res.body() = response.Body();
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

http::response<http::empty_body> ToHttpStreamHead(const router::Response& response, int version) {
  http::response<http::empty_body> res(static_cast<http::status>(response.Status()), version);
  for (const auto& [name, value] : response.Headers()) res.insert(name, value);
  // The body's length is not known yet, so framing headers from the handler are dropped before the
  // server picks its own.
  res.erase(http::field::content_length);
  res.erase(http::field::transfer_encoding);
  if (version >= 11) res.chunked(true);
  res.set(http::field::connection, "close");
  return res;
}

void AppendStreamPiece(std::string& wire, std::string_view bytes, bool chunked) {
  // An empty piece would be written as "0", which is the last chunk and would end the stream
  // early.
  if (bytes.empty()) return;
  if (!chunked) {
    wire.append(bytes);
    return;
  }
  // Two hex digits for each byte of size_t, plus one spare; 300 bytes are announced as "12c".
  char size[2 * sizeof(std::size_t) + 1];
  auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
  (void)ec;  // the buffer holds any size
  wire.append(size, end);
  wire.append("\r\n");
  wire.append(bytes);
  wire.append("\r\n");
}

http::response<http::string_body> ToHttpRefusal(const Refusal& refusal,
                                                const std::vector<router::HeaderField>& headers) {
  http::response<http::string_body> res(static_cast<http::status>(refusal.Status), 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  // A hook's header replaces one of the same name set above; Content-Length is computed afterwards
  // from the body.
  for (const auto& [name, value] : headers) res.set(name, value);
  res.body() = refusal.Body;
  res.prepare_payload();
  return res;
}

std::vector<router::HeaderField> RunRefusalHooks(const RefusalHooks& hooks,
                                                 const router::HeaderFields& request, int status) {
  if (hooks.Count) hooks.Count(status);
  if (!hooks.Headers) return {};
  return hooks.Headers(request);
}

}  // namespace kcd::web
