// Our own request and response types and the method-and-path router that serves them.
// Nothing here knows the HTTP library: the server turns each parsed request into a
// Request, runs the router, and writes the Response it got back. Calls nothing outside common.
// Threads: routes are added before the server starts; Match then runs on any I/O thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kcd::web::router {

using HeaderField = std::pair<std::string, std::string>;

// A request's header fields in arrival order, names as received. They are kept in one text with
// small offsets, so a header block of many tiny fields costs little more than its own bytes.
class HeaderFields {
 public:
  HeaderFields() = default;
  HeaderFields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  void Add(std::string_view name, std::string_view value);
  // The value of the first field with this name, in any letter case.
  std::optional<std::string_view> Find(std::string_view name) const;
  std::size_t Size() const { return refs_.size(); }
  std::string_view Name(std::size_t i) const;
  std::string_view Value(std::size_t i) const;
  // Bytes of names and values held.
  std::size_t TextSize() const { return text_.size(); }

 private:
  struct Ref {
    uint32_t Offset;  // name, then value, one after the other in text_
    uint32_t NameSize;
    uint32_t ValueSize;
  };
  std::string text_;
  std::vector<Ref> refs_;
};

// One parsed request. Filled by the server before any handler runs; handlers only read it.
struct Request {
  std::string Method;      // as received, case kept ("GET", "PUT", ...)
  std::string Path;        // percent-decoded, without the query string
  std::string RawQuery;    // after "?", undecoded; empty when none
  std::string RemoteAddr;  // "ip:port" of the client as the server saw it
  std::string Host;        // the "Host" header value; empty when there was none
  // The listener the request came through: whether it speaks TLS, and its port (0 when the
  // request came through no listener).
  bool Tls = false;
  uint16_t Port = 0;
  HeaderFields Headers;
  // Where the client's places are counted: its IPv4 address ("192.0.2.1"), or the /64 of its
  // IPv6 address ("2001:db8:1:2::/64"). Loopback clients count like any other.
  std::string Client;
  // Asked to stop when the client leaves (or the connection is closed) before the request is
  // answered: an asynchronous handler's wait may end early; its answer is then dropped.
  std::stop_token Cancelled;

  // The first value of a header; names match whatever their letter case.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// The sending end of a streamed answer, handed to StreamBody::Start. Any thread; it may be kept
// after the connection and the server are gone, and then takes nothing.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Queues bytes to go out after those queued before, in order; empty bytes send nothing. False
  // once the connection has ended or was dropped (the stream should stop sending), and then the
  // bytes are discarded. Never blocks: a client that lets too much wait unread is dropped
  // instead (ServerLimits::StreamBacklogBytes).
  virtual bool Send(std::string bytes) = 0;
};

// A body sent in pieces for as long as the connection lasts (server-sent events). The server
// holds it while the connection is open; it holds the sink, which does not keep the connection.
// Start and Stop run on an I/O thread and must not wait.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  // The status line and headers went out; send through sink from now on. Called once.
  virtual void Start(std::shared_ptr<StreamSink> sink) = 0;
  // The connection ended (client gone, dropped for not reading, server shutting down); called
  // once, after Start, or without Start when the stream never got going: the head could not be
  // written, the request was HEAD (it gets the head only), or the server was already shutting
  // down. The sink takes nothing more afterwards. A body whose answer arrives after the server
  // was destroyed is dropped without either call.
  virtual void Stop() = 0;
};

// What a handler answers. The whole body is held and sent in one piece when the handler
// returns, which suits this service's small bodies; an answer that goes on (server-sent events)
// carries a StreamBody instead.
class Response {
 public:
  // Replaces every header of that name (letter case ignored).
  void SetHeader(std::string_view name, std::string value);
  std::optional<std::string_view> GetHeader(std::string_view name) const;
  // Only the first call counts; writing the body without it answers 200.
  void WriteHeader(int status);
  void Write(std::string_view bytes);
  // Makes this a streamed answer: the status and headers go out first (Content-Length and
  // Transfer-Encoding are the server's), then whatever stream sends, until the connection ends.
  // Such a connection serves no further request. Bytes given to Write are not sent.
  void SetStream(std::shared_ptr<StreamBody> stream) { stream_ = std::move(stream); }

  int Status() const { return status_.value_or(200); }
  const std::vector<HeaderField>& Headers() const { return headers_; }
  const std::string& Body() const { return body_; }
  // Null for an answer with a whole body.
  const std::shared_ptr<StreamBody>& Stream() const { return stream_; }

 private:
  std::optional<int> status_;
  std::vector<HeaderField> headers_;
  std::string body_;
  std::shared_ptr<StreamBody> stream_;
};

using Handler = std::function<void(Response&, const Request&)>;
// Gives the answer to a request; called exactly once, from any thread.
using Reply = std::function<void(Response)>;
// A handler that starts work and answers later through reply. It runs on an I/O thread and must
// not wait.
using AsyncHandler = std::function<void(const Request&, Reply reply)>;
// A request filter: wraps the next handler.
using Filter = std::function<Handler(Handler)>;

// Where the server runs a route's handler.
enum class Dispatch {
  Inline,   // on the I/O thread: quick work that never waits on a device
  Offload,  // on the server's small pool of threads: the handler may wait a little (on a lock)
  Async,    // on the I/O thread, answering later through its reply (drawer operations)
};

// What the router made of a request, one of four kinds.
// The router's own answer (redirect, 404, 405) or one a RouteFilter gave instead of routing;
// it runs no filter.
struct AnsweredRoute {
  Response Answer;
};
// A registered route. Pattern is the pattern that matched, "METHOD /path" as registered (it
// points into the router, which is not changed while it serves).
struct InlineRoute {  // Dispatch::Inline
  router::Handler Handler;
  std::string_view Pattern;
};
struct OffloadRoute {  // Dispatch::Offload
  router::Handler Handler;
  std::string_view Pattern;
};
struct AsyncRoute {  // Dispatch::Async
  router::AsyncHandler Handler;
  std::string_view Pattern;
};
using Route = std::variant<AnsweredRoute, InlineRoute, OffloadRoute, AsyncRoute>;

// The pattern of a registered route; empty for an answered one.
std::string_view PatternOf(const Route& route);

// Stands in front of every route the router gives, its own answers included: returns the
// route to take instead (the same one, one whose answers it changes, or an answer of its own).
// Runs on the I/O thread inside Match and must not wait.
using RouteFilter = std::function<Route(const Request&, Route)>;

// The route with edit run on each of its answers before the server writes it, whichever way
// the route answers (the router's own answer, a handler, an asynchronous reply). edit runs
// where the answer is made, on any thread.
Route EditAnswers(Route route, std::function<void(Response&)> edit);

// Method-and-path patterns. A path ending in "/" matches its whole subtree, any other path
// only itself; a "{name}" segment matches any one non-empty segment (the handler reads it from
// the path: PathSegment). Among the patterns that match, a single path beats a subtree, then
// fewer "{name}" segments win, then the longest path. A GET pattern also
// serves HEAD. Built once before serving; Match may then run on many threads at once.
class Router {
 public:
  // pattern is "METHOD /path". A second registration of the same pattern replaces the first.
  void Handle(std::string_view pattern, Handler handler, Dispatch dispatch = Dispatch::Inline);
  void HandleAsync(std::string_view pattern, AsyncHandler handler);

  // Adds a filter that every route Match gives passes through, in the order they were added.
  void Use(RouteFilter filter);

  Route Match(const Request& request) const;

  // Every registered pattern, "METHOD /path" as it was given, in the order of registration.
  std::vector<std::string> Patterns() const;

 private:
  struct Entry {
    std::string Method;
    std::string Path;
    router::Handler Handler;
    router::Dispatch Dispatch;
    router::AsyncHandler Async;
    std::size_t Wildcards = 0;  // "{name}" segments in Path
    std::string Pattern;        // "METHOD /path"
  };
  const Entry* Find(std::string_view method, std::string_view path) const;
  Route MatchRoute(const Request& request) const;
  std::vector<std::string> AllowedMethods(std::string_view path) const;

  std::vector<Entry> entries_;
  std::vector<RouteFilter> filters_;
};

// The index-th "/"-separated segment of a path after its leading "/" ("/till/x/status", 1 gives
// "x"); nullopt past the end.
std::optional<std::string_view> PathSegment(std::string_view path, std::size_t index);

// path.Clean-style cleaning for request paths: one leading "/", no "." or ".." segments,
// no doubled slashes, and a trailing slash kept when the input had one.
std::string CleanPath(std::string_view path);

// Percent-decodes a request path; nullopt on a malformed escape.
std::optional<std::string> DecodePath(std::string_view raw);

// Escapes a decoded path for a Location header (letters, digits and -_.~$&+,/:;=@ stay).
std::string EscapePath(std::string_view path);

// The redirect answer: 301-style status with Location; GET and HEAD get the short HTML note.
Response Redirect(const Request& request, std::string location, int status);

}  // namespace kcd::web::router
