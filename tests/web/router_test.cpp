// The routing table of the service, as a client sees it, on our router alone.
#include <gtest/gtest.h>

#include "web/router/router.h"

namespace kcd::web::router {
namespace {

// Runs requests through the Router without a connection and checks which route is chosen and what
// it answers. MakeRequest builds the request, Match turns it into a Route, and Answer runs that
// route, whatever its kind, into a Response that can be read. Handlers write their own name as the
// body, so the body tells which pattern won. The tests go from the service's table to wildcards,
// redirects, path helpers, headers and filters.
Request MakeRequest(std::string method, std::string path, std::string query = "") {
  Request req;
  req.Method = std::move(method);
  req.Path = std::move(path);
  req.RawQuery = std::move(query);
  return req;
}

// The answer a route gives to req, whichever kind it is (an asynchronous one answers at once
// here).
Response Answer(const Route& route, const Request& req) {
  Response w;
  std::visit(
      [&](const auto& r) {
        using Kind = std::decay_t<decltype(r)>;
        // The branches are chosen at compile time, so each kind of route is compiled only against
        // the members used in its own branch: a ready answer is copied, the others have a Handler
        // to call.
        if constexpr (std::is_same_v<Kind, AnsweredRoute>) {
          w = r.Answer;
        } else if constexpr (std::is_same_v<Kind, AsyncRoute>) {
          // The reply writes to the local w by reference, so it must come before Handler returns.
          // A later one would write to a variable that is gone, and the caller would have been
          // given an empty answer.
          r.Handler(req, [&](Response got) { w = std::move(got); });
        } else {
          // Inline and offloaded handlers are called the same way and both run here on the calling
          // thread; the difference shows in the route's kind alone.
          r.Handler(w, req);
        }
      },
      route);
  return w;
}

Handler Named(std::string name) {
  // The name is captured by copy because the handler outlives this call.
  return [name](Response& w, const Request&) { w.Write(name); };
}

// The service's own route table, each handler answering with its name.
Router ServiceRouter() {
  Router r;
  // A pattern ending in a slash takes the whole subtree: "/favicon.ico" goes to index and
  // "/till/a/b" to list. One without it takes just that path, so "/till/status/" goes to list and
  // not to status.
  r.Handle("GET /", Named("index"));
  r.Handle("GET /till/", Named("list"));
  r.Handle("GET /till/status", Named("status"), Dispatch::Offload);
  r.Handle("PUT /till/open", Named("open"), Dispatch::Offload);
  return r;
}

struct Case {
  std::string method;
  std::string path;
  std::string query;
  int status;
  std::string handler;   // for routed requests
  std::string location;  // for redirects
  std::string allow;     // for 405
};

TEST(RouterTest, ServiceRouteTable) {
  // GET /till/open reaches list because the exact pattern is for PUT, and DELETE on it is told
  // "GET, HEAD, PUT", the methods of both patterns. "/a/../till" goes to "/till/" in one redirect,
  // not by way of "/till". POST /till gets 405 and no redirect, as the subtree has no POST.
  // Methods are case-sensitive: "get" is refused.
  const Case cases[] = {
      {"GET", "/", "", 200, "index", "", ""},
      {"HEAD", "/", "", 200, "index", "", ""},
      {"GET", "/favicon.ico", "", 200, "index", "", ""},
      {"GET", "/docs", "", 200, "index", "", ""},
      {"GET", "/tillx", "", 200, "index", "", ""},
      {"GET", "/till/", "", 200, "list", "", ""},
      {"GET", "/till/open", "", 200, "list", "", ""},
      {"GET", "/till/status/", "", 200, "list", "", ""},
      {"GET", "/till/a/b", "", 200, "list", "", ""},
      {"GET", "/till/status", "", 200, "status", "", ""},
      {"HEAD", "/till/status", "", 200, "status", "", ""},
      {"PUT", "/till/open", "", 200, "open", "", ""},
      {"GET", "/till", "", 301, "", "/till/", ""},
      {"HEAD", "/till", "", 301, "", "/till/", ""},
      {"GET", "/till", "a=1&b=2", 301, "", "/till/?a=1&b=2", ""},
      {"GET", "/till/./status", "", 301, "", "/till/status", ""},
      {"GET", "//till/status", "x=1", 301, "", "/till/status?x=1", ""},
      {"GET", "/a/../till/", "", 301, "", "/till/", ""},
      {"GET", "/a/../till", "", 301, "", "/till/", ""},
      {"GET", "/till//", "", 301, "", "/till/", ""},
      {"GET", "/../..", "", 301, "", "/", ""},
      {"GET", "/a b", "", 200, "index", "", ""},
      {"GET", "/a/./b c/", "", 301, "", "/a/b%20c/", ""},
      {"POST", "/till/", "", 405, "", "", "GET, HEAD"},
      {"POST", "/till", "", 405, "", "", "GET, HEAD"},
      {"DELETE", "/till/open", "", 405, "", "", "GET, HEAD, PUT"},
      {"PUT", "/till/status", "", 405, "", "", "GET, HEAD"},
      {"PUT", "/", "", 405, "", "", "GET, HEAD"},
      {"get", "/", "", 405, "", "", "GET, HEAD"},
      {"OPTIONS", "/till/open", "", 405, "", "", "GET, HEAD, PUT"},
  };
  Router r = ServiceRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.query.empty() ? "" : "?" + c.query));
    Request req = MakeRequest(c.method, c.path, c.query);
    req.RemoteAddr = "127.0.0.1:1";
    req.Host = "h";
    Route route = r.Match(req);
    Response w = Answer(route, req);
    EXPECT_EQ(w.Status(), c.status);
    if (!c.handler.empty()) {
      // The body alone would not show that a handler wrote it, so the route's kind is checked as
      // well.
      EXPECT_FALSE(std::holds_alternative<AnsweredRoute>(route));
      EXPECT_EQ(w.Body(), c.handler);
    }
    if (c.status == 301) {
      EXPECT_EQ(w.GetHeader("Location").value_or(""), c.location);
      EXPECT_EQ(w.GetHeader("Content-Type").value_or(""), "text/html; charset=utf-8");
      std::string href;  // the location, HTML-escaped
      // Only the ampersand needs escaping in these locations: "/till/?a=1&b=2" has &amp; in the
      // link while the Location header keeps the bare character. The HEAD case expects the same
      // body, so the router does not drop it for that method.
      for (char ch : c.location) href += ch == '&' ? std::string("&amp;") : std::string(1, ch);
      EXPECT_EQ(w.Body(), "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    }
    if (c.status == 405) {
      // HEAD is listed although no pattern names it, because a GET pattern serves HEAD too.
      EXPECT_EQ(w.GetHeader("Allow").value_or(""), c.allow);
      EXPECT_EQ(w.GetHeader("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(w.GetHeader("X-Content-Type-Options").value_or(""), "nosniff");
      EXPECT_EQ(w.Body(), "Method Not Allowed\n");
    }
  }
}

TEST(RouterTest, OnlyDrawerRoutesAreOffloaded) {
  Router r = ServiceRouter();
  auto dispatch = [&](std::string method, std::string path) {
    return r.Match(MakeRequest(method, path)).index();
  };
  // The kind is compared with the index of an empty route of that kind, so the test does not
  // depend on the order of the alternatives in Route.
  EXPECT_EQ(dispatch("GET", "/"), Route(InlineRoute{}).index());
  EXPECT_EQ(dispatch("HEAD", "/till/status"), Route(OffloadRoute{}).index());
  EXPECT_EQ(dispatch("PUT", "/till/open"), Route(OffloadRoute{}).index());
}

TEST(RouterTest, AWildcardSegmentMatchesOneSegmentAndLiteralPatternsWinOverIt) {
  Router r;
  auto named = [](std::string name) {
    return [name](Response& w, const Request&) { w.Write(name); };
  };
  r.Handle("GET /till/", named("list"));
  r.Handle("GET /till/status", named("status"));
  r.Handle("GET /till/{vidpid}/status", named("drawer status"));
  r.Handle("PUT /till/{vidpid}/open", named("drawer open"));
  r.Handle("GET /till/{vidpid}", named("drawer"));
  struct Case {
    std::string method, path, want;  // want: the handler's name, or the answer's status
  };
  // A wildcard takes one whole segment, so a further segment or a trailing slash leaves the
  // request to "/till/". GET on the open path goes there as well, its own pattern being for PUT,
  // whereas PUT on the status path finds GET patterns only and gets 405.
  const Case cases[] = {
      {"GET", "/till/06e5:0001/status", "drawer status"},
      {"HEAD", "/till/06e5:0001/status", "drawer status"},
      {"PUT", "/till/06E5:0001/open", "drawer open"},
      {"GET", "/till/status", "status"},  // the literal beats "{vidpid}"
      {"GET", "/till/06e5:0001", "drawer"},
      {"GET", "/till/06e5:0001/status/more", "list"},  // only the subtree takes it
      {"GET", "/till/06e5:0001/", "list"},
      {"GET", "/till/", "list"},
      {"GET", "/till/06e5:0001/open", "list"},
      {"PUT", "/till/06e5:0001/status", "405"},
      {"PUT", "/till//open", "301"},  // cleaned first: "/till/open" has no PUT route here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req = MakeRequest(c.method, c.path);
    Route route = r.Match(req);
    // The router's own answer has no handler's name to compare, so its status is compared as text
    // with want.
    if (auto* answered = std::get_if<AnsweredRoute>(&route)) {
      EXPECT_EQ(std::to_string(answered->Answer.Status()), c.want);
      continue;
    }
    EXPECT_EQ(Answer(route, req).Body(), c.want);
  }
  // Segments count from zero: "till" is 0 and the drawer's id is 1. A trailing slash adds no empty
  // segment, so "/till/" has no segment 1.
  EXPECT_EQ(PathSegment("/till/06e5:0001/status", 1).value_or("?"), "06e5:0001");
  EXPECT_EQ(PathSegment("/till/x/", 1).value_or("?"), "x");
  EXPECT_FALSE(PathSegment("/till/", 1));
}

TEST(RouterTest, RedirectOfOtherMethodsHasNoBody) {
  Router r = ServiceRouter();
  // The path cleans to "/till/open", which has a PUT route. Unlike the GET and HEAD redirects,
  // this one carries no link and therefore no Content-Type.
  Route route = r.Match(MakeRequest("PUT", "/x/../till/open"));
  ASSERT_TRUE(std::holds_alternative<AnsweredRoute>(route));
  const Response& answer = std::get<AnsweredRoute>(route).Answer;
  EXPECT_EQ(answer.Status(), 301);
  EXPECT_EQ(answer.GetHeader("Location").value_or(""), "/till/open");
  EXPECT_FALSE(answer.GetHeader("Content-Type"));
  EXPECT_EQ(answer.Body(), "");
}

TEST(RouterTest, CleanPathAndDecoding) {
  // A missing leading slash is added and a trailing one is kept. In "/a/../../b" the first ".."
  // removes a, the second has nothing left to remove, and "/b" remains. Three dots are an ordinary
  // name.
  const std::pair<std::string, std::string> clean[] = {
      {"", "/"},         {"/", "/"},           {"a/b", "/a/b"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},  {"/./", "/"},
      {"/..", "/"},      {"/a/...", "/a/..."},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;

  // An escaped slash decodes to a real one. Digits that are not hexadecimal, or an escape cut
  // short, give no value instead of passing through unchanged.
  EXPECT_EQ(DecodePath("/till%2Fstatus").value_or("?"), "/till/status");
  EXPECT_EQ(DecodePath("/%41%62").value_or("?"), "/Ab");
  EXPECT_FALSE(DecodePath("/%zz"));
  EXPECT_FALSE(DecodePath("/%4"));
  // Escaping works on UTF-8 bytes, so ü becomes %C3%BC. Slashes stay, while ? and # are escaped
  // because they would end the path in a URL.
  EXPECT_EQ(EscapePath("/a b/ü?#"), "/a%20b/%C3%BC%3F%23");
}

TEST(RouterTest, HeadersMatchWhateverTheirCase) {
  Request req = MakeRequest("PUT", "/");
  req.Headers = {{"X-API-KEY", "first"}, {"x-api-key", "second"}};
  // The first of two equal names wins, and a name must match in full: "x-api" does not find
  // "x-api-key".
  EXPECT_EQ(req.Header("x-api-key").value_or(""), "first");
  EXPECT_FALSE(req.Header("x-api"));
  Response w;
  w.SetHeader("content-type", "a");
  // Setting a header again under another case replaces its value and adds no second entry.
  w.SetHeader("Content-Type", "b");
  ASSERT_EQ(w.Headers().size(), 1u);
  EXPECT_EQ(w.GetHeader("CONTENT-TYPE").value_or(""), "b");
  w.WriteHeader(404);
  // The first status stays; a later WriteHeader does not change it.
  w.WriteHeader(200);
  EXPECT_EQ(w.Status(), 404);
}

// Filters see every route, the router's own answers included, and change answers however the
// route gives them: inline, offloaded, asynchronous.
TEST(RouterTest, FiltersSeeEveryRouteAndEditEveryKindOfAnswer) {
  Router r = ServiceRouter();
  r.HandleAsync("PUT /till/{vidpid}/open", [](const Request&, Reply reply) {
    Response w;
    w.Write("async");
    reply(std::move(w));
  });
  std::vector<std::string> seen;
  r.Use([&](const Request& req, Route route) {
    // The route is noted as matched, before the second filter can replace it. PatternOf is empty
    // for an answer of the router itself, which leaves nothing after the arrow.
    seen.push_back(req.Method + " " + req.Path + " -> " + std::string(PatternOf(route)));
    return EditAnswers(std::move(route), [](Response& w) { w.SetHeader("X-Edited", "1"); });
  });
  // Filters run in the order they were added. The return type is spelled out because the two
  // returns have different types, Route and AnsweredRoute, and could not be deduced.
  r.Use([](const Request& req, Route route) -> Route {
    if (req.Method != "OPTIONS") return route;
    Response w;
    w.WriteHeader(204);
    return AnsweredRoute{std::move(w)};
  });

  struct Answered {
    std::string path, method, body;
    int status;
  };
  const Answered cases[] = {
      {"/till/status", "GET", "status", 200},  // offloaded
      {"/", "GET", "index", 200},              // inline
      {"/till/1234:5678/open", "PUT", "async", 200},
      {"/till", "GET", "", 301},  // the router's own answers
      {"/till/", "POST", "Method Not Allowed\n", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req = MakeRequest(c.method, c.path);
    Response w = Answer(r.Match(req), req);
    EXPECT_EQ(w.Status(), c.status);
    // The redirect's HTML body is left to the route table test, so its empty body in the cases is
    // not an expectation.
    if (c.status != 301) {
      EXPECT_EQ(w.Body(), c.body);
    }
    EXPECT_EQ(w.GetHeader("X-Edited").value_or(""), "1");
  }
  // One entry per case: the filter runs in Match, and running the route afterwards adds none.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /till/status -> GET /till/status",
                      "GET / -> GET /",
                      "PUT /till/1234:5678/open -> PUT /till/{vidpid}/open",
                      "GET /till -> ",
                      "POST /till/ -> ",
                  }));

  // A later filter may answer in place of the route; the earlier one still saw the route.
  Route preflight = r.Match(MakeRequest("OPTIONS", "/till/open"));
  ASSERT_TRUE(std::holds_alternative<AnsweredRoute>(preflight));
  EXPECT_EQ(std::get<AnsweredRoute>(preflight).Answer.Status(), 204);
  EXPECT_TRUE(PatternOf(preflight).empty());
  EXPECT_EQ(seen.back(), "OPTIONS /till/open -> ");
}

}  // namespace
}  // namespace kcd::web::router
