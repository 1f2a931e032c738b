/*
 * Turns a request's method and path into a Route, with the header, path and answer helpers this
 * needs. Match has MatchRoute clean the path and pick an entry, or make the router's own redirect,
 * 404 or 405, and then passes the result through the filters. EditAnswers lets a filter change
 * answers that do not exist yet. Routes carry copies of the handlers but views of the pattern text
 * in entries_, so registration has to be finished before the first Match.
 */
#include "web/router/router.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace kcd::web::router {

namespace {

bool IsWildcard(std::string_view segment) {
  // The size test keeps "{}" a literal segment: a wildcard needs at least one character between
  // its braces.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The "/"-separated segments of a path or pattern after its leading "/", and whether it ends
// in "/" (a subtree pattern; a path naming a folder).
struct Segments {
  std::vector<std::string_view> Parts;
  bool Trailing = false;
};
Segments Split(std::string_view path) {
  Segments out;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with('/')) {
    out.Trailing = true;
    path.remove_suffix(1);
  }
  while (!path.empty()) {
    auto slash = path.find('/');
    out.Parts.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

// A pattern's "{name}" segment matches any one non-empty segment of the path.
bool Matches(std::string_view pattern, std::string_view path) {
  // Without a "{" plain text comparison will do: "/tree/" takes "/tree/" and "/tree/a" but not
  // "/tree".
  if (pattern.find('{') == std::string_view::npos) {
    if (!pattern.empty() && pattern.back() == '/') return path.starts_with(pattern);
    return path == pattern;
  }
  Segments want = Split(pattern), got = Split(path);
  if (got.Parts.size() < want.Parts.size()) return false;
  for (std::size_t i = 0; i < want.Parts.size(); ++i) {
    if (IsWildcard(want.Parts[i]) ? got.Parts[i].empty() : got.Parts[i] != want.Parts[i])
      return false;
  }
  if (!want.Trailing) return got.Parts.size() == want.Parts.size() && !got.Trailing;
  // The pattern's own segments have matched, and something must follow them, if only the slash:
  // "/till/{id}/" takes "/till/x/" and "/till/x/y" but not "/till/x".
  return got.Parts.size() > want.Parts.size() || got.Trailing;
}

std::size_t Wildcards(std::string_view pattern) {
  auto parts = Split(pattern).Parts;
  return static_cast<std::size_t>(std::count_if(parts.begin(), parts.end(), IsWildcard));
}

// The answer matches the request: HEAD is served by GET patterns.
bool MethodServes(std::string_view patternMethod, std::string_view method) {
  return patternMethod == method || (patternMethod == "GET" && method == "HEAD");
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  // A single pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HeaderFields::HeaderFields(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) Add(name, value);
}

void HeaderFields::Add(std::string_view name, std::string_view value) {
  // The offset is taken before the appends, so it marks where the name starts. Adding "Host" with
  // "a" and then "Accept" with "b" gives the text "HostaAcceptb" and the refs {0, 4, 1} and {5, 6,
  // 1}. Growing the text can move it, so views from Find, Name or Value hold only until the next
  // Add.
  refs_.push_back(Ref{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(name.size()),
                      static_cast<uint32_t>(value.size())});
  text_.append(name);
  text_.append(value);
}

std::optional<std::string_view> HeaderFields::Find(std::string_view name) const {
  for (std::size_t i = 0; i < refs_.size(); ++i)
    if (common::EqualsIgnoreAsciiCase(Name(i), name)) return Value(i);
  return std::nullopt;
}

std::string_view HeaderFields::Name(std::size_t i) const {
  return std::string_view(text_).substr(refs_[i].Offset, refs_[i].NameSize);
}

std::string_view HeaderFields::Value(std::size_t i) const {
  return std::string_view(text_).substr(refs_[i].Offset + refs_[i].NameSize, refs_[i].ValueSize);
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  return Headers.Find(name);
}

std::optional<std::string_view> PathSegment(std::string_view path, std::size_t index) {
  auto parts = Split(path).Parts;
  if (index >= parts.size()) return std::nullopt;
  return parts[index];
}

void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers_, [&](const router::HeaderField& h) {
    return common::EqualsIgnoreAsciiCase(h.first, name);
  });
  headers_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Response::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (common::EqualsIgnoreAsciiCase(k, name)) return std::string_view(v);
  return std::nullopt;
}

void Response::WriteHeader(int status) {
  if (!status_) status_ = status;
}

void Response::Write(std::string_view bytes) {
  if (!status_) status_ = 200;
  body_.append(bytes);
}

void Router::Handle(std::string_view pattern, Handler handler, Dispatch dispatch) {
  auto space = pattern.find(' ');
  std::string method(pattern.substr(0, space));
  // The path must not be empty, because Find and MatchRoute read its last character.
  std::string path(pattern.substr(space + 1));
  // A replaced pattern is erased and appended anew, so the entry just made is the last one.
  // HandleAsync relies on this when it fills in back().
  std::erase_if(entries_, [&](const Entry& e) { return e.Method == method && e.Path == path; });
  std::size_t wildcards = Wildcards(path);
  std::string whole = method + " " + path;
  entries_.push_back(Entry{std::move(method),
                           std::move(path),
                           std::move(handler),
                           dispatch,
                           {},
                           wildcards,
                           std::move(whole)});
}

void Router::HandleAsync(std::string_view pattern, AsyncHandler handler) {
  Handle(pattern, {}, Dispatch::Async);
  entries_.back().Async = std::move(handler);
}

const Router::Entry* Router::Find(std::string_view method, std::string_view path) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    if (!MethodServes(e.Method, method) || !Matches(e.Path, path)) continue;
    // The more specific wins: a single path over a subtree, then fewer wildcards (a literal
    // segment), then the longer path; on a tie the pattern naming the method itself beats
    // GET-for-HEAD.
    if (!best) {
      best = &e;
      continue;
    }
    // For "/till/x" the single path "/till/{id}" beats the subtree "/till/", and a literal
    // "/till/x" beats "/till/{id}" with 0 wildcards against 1, whichever was registered first.
    bool mineTree = e.Path.back() == '/', theirTree = best->Path.back() == '/';
    if (mineTree != theirTree) {
      if (!mineTree) best = &e;
    } else if (e.Wildcards != best->Wildcards) {
      if (e.Wildcards < best->Wildcards) best = &e;
    } else if (e.Path.size() > best->Path.size() ||
               (e.Path.size() == best->Path.size() && e.Method == method)) {
      best = &e;
    }
  }
  return best;
}

std::vector<std::string> Router::AllowedMethods(std::string_view path) const {
  std::vector<std::string> methods;
  for (const auto& e : entries_) {
    if (!Matches(e.Path, path)) continue;
    methods.push_back(e.Method);
    if (e.Method == "GET") methods.push_back("HEAD");
  }
  // unique drops only neighbours, so the sort must come first. Duplicates arise when several
  // patterns match the path, or when GET and HEAD are both registered. The sort also fixes the
  // order in the Allow header.
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  return methods;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> patterns;
  for (const auto& e : entries_) patterns.push_back(e.Pattern);
  return patterns;
}

void Router::Use(RouteFilter filter) { filters_.push_back(std::move(filter)); }

Route Router::Match(const Request& request) const {
  Route route = MatchRoute(request);
  // Each filter gets what the one before it returned, so an edit added later runs after the
  // earlier ones and sees the answer they left.
  for (const RouteFilter& filter : filters_) route = filter(request, std::move(route));
  return route;
}

std::string_view PatternOf(const Route& route) {
  return std::visit(
      [](const auto& r) -> std::string_view {
        // AnsweredRoute has no Pattern member, so the choice must be made at compile time.
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, AnsweredRoute>) {
          return {};
        } else {
          return r.Pattern;
        }
      },
      route);
}

Route EditAnswers(Route route, std::function<void(Response&)> edit) {
  if (auto* answered = std::get_if<AnsweredRoute>(&route)) {
    // This answer already exists, so edit runs at once, on the calling thread.
    edit(answered->Answer);
  } else if (auto* async = std::get_if<AsyncRoute>(&route)) {
    async->Handler = [next = std::move(async->Handler), edit = std::move(edit)](
                         const Request& request, Reply reply) {
      // The reply may come after the handler has returned and the route is gone, so it keeps its
      // own copy of edit.
      next(request, [reply = std::move(reply), edit](Response w) {
        edit(w);
        reply(std::move(w));
      });
    };
  } else {
    auto wrap = [&edit](Handler next) {
      // edit is moved out of the enclosing function here, so wrap can be used only once. That
      // holds because a Route is of one kind and at most one of the two tests below succeeds.
      return [next = std::move(next), edit = std::move(edit)](Response& w, const Request& request) {
        next(w, request);
        edit(w);
      };
    };
    if (auto* inlined = std::get_if<InlineRoute>(&route)) inlined->Handler = wrap(inlined->Handler);
    if (auto* offload = std::get_if<OffloadRoute>(&route))
      offload->Handler = wrap(offload->Handler);
  }
  return route;
}

Route Router::MatchRoute(const Request& request) const {
  const std::string path = CleanPath(request.Path);
  const Entry* entry = Find(request.Method, path);

  // "/tree" whose subtree pattern exists (and nothing takes "/tree" itself) goes to "/tree/".
  bool exact = entry && (entry->Path.back() != '/' || entry->Path == path);
  // A wider subtree such as "/" may already match "/tree", so having an entry is not enough to
  // skip this. Coming before the redirect for unclean paths, it takes "//tree" to "/tree/" in one
  // step.
  if (!exact && path.back() != '/') {
    std::string withSlash = path + "/";
    const Entry* other = Find(request.Method, withSlash);
    if (other && other->Path == withSlash) {
      std::string location = EscapePath(withSlash);
      if (!request.RawQuery.empty()) location += "?" + request.RawQuery;
      return AnsweredRoute{Redirect(request, std::move(location), 301)};
    }
  }
  // The entry was found by the cleaned path, but a handler reads request.Path, so the two must
  // agree before a route is given. The query goes back as received, since it was not decoded.
  if (path != request.Path) {
    std::string location = EscapePath(path);
    if (!request.RawQuery.empty()) location += "?" + request.RawQuery;
    return AnsweredRoute{Redirect(request, std::move(location), 301)};
  }
  if (entry) {
    switch (entry->Dispatch) {
      case Dispatch::Inline:
        // The handler is copied, so a filter can wrap it without touching the table that other
        // threads read.
        return InlineRoute{entry->Handler, entry->Pattern};
      case Dispatch::Offload:
        return OffloadRoute{entry->Handler, entry->Pattern};
      case Dispatch::Async:
        return AsyncRoute{entry->Async, entry->Pattern};
    }
  }

  Response answer;
  // No entry serves this method, so the patterns that match the path under other methods decide:
  // none gives 404, some give 405 with a list such as "GET, HEAD, PUT".
  auto methods = AllowedMethods(path);
  if (methods.empty()) {
    answer.SetHeader("Content-Type", "text/plain; charset=utf-8");
    answer.SetHeader("X-Content-Type-Options", "nosniff");
    answer.WriteHeader(404);
    answer.Write("404 page not found\n");
    return AnsweredRoute{std::move(answer)};
  }
  std::string allow;
  for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
  answer.SetHeader("Allow", std::move(allow));
  answer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  answer.SetHeader("X-Content-Type-Options", "nosniff");
  answer.WriteHeader(405);
  answer.Write("Method Not Allowed\n");
  return AnsweredRoute{std::move(answer)};
}

// Keeps the segments as a stack: ".." drops the last one and does nothing at the root.
// "/a/./b//../c/" keeps a and b, drops b and adds c, which gives "/a/c/". The result starts with a
// single slash, so a redirect to it cannot be read as "//host".
std::string CleanPath(std::string_view p) {
  std::string in = p.empty() || p.front() != '/' ? "/" + std::string(p) : std::string(p);
  std::vector<std::string_view> segments;
  std::string_view rest(in);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (in.back() == '/') out += '/';
  return out;
}

std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Two digits must follow the "%". In "%4" both i + 2 and the size are 2, so it is malformed,
    // while "%41" passes and gives 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, since a negative char would give an index outside kHex. The byte 0xC3 splits
  // into 12 and 3 and becomes "%C3". A "?" in the path is escaped too, so it does not start a
  // query.
  for (unsigned char c : path) {
    if (common::IsAsciiAlnum(c) ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Response Redirect(const Request& request, std::string location, int status) {
  Response answer;
  std::string body;
  if (request.Method == "GET" || request.Method == "HEAD") {
    answer.SetHeader("Content-Type", "text/html; charset=utf-8");
    // Reads location before the SetHeader below moves it away.
    body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  answer.SetHeader("Location", std::move(location));
  answer.WriteHeader(status);
  if (!body.empty()) answer.Write(body);
  return answer;
}

}  // namespace kcd::web::router
