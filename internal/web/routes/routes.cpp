/*
 * Answers the drawer list, status, open and documentation page requests. Status and open share one
 * asynchronous path: the handler picks a drawer from a registry snapshot, takes one of the
 * client's places, and submits an operation to that drawer's line, whose callback answers or
 * passes the request on to the watch to wait for the close. The reply function is wrapped along
 * the way, for an open by the audit record and then by the return of the client's place, so later
 * code must answer through the wrapped reply, and once per request. Callbacks hold copies of what
 * they use, because they run after the handler has returned and on other threads. The list and the
 * page are answered within the call itself.
 */
#include "web/routes/routes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace kcd::web::routes {

namespace {

// Here both fields hold the same text, whereas ErrorBody puts the endpoint's own wording in
// "message".
constexpr std::string_view kNoDrawerBody =
    R"({"error": "No cash drawers found", "message": "No cash drawers found"})";

// JsonString adds the quotes around message and escapes it, so texts built from a request or a
// device error can go there. The second argument is pasted between quotes as it is, so it must
// hold nothing that JSON would need escaped; the callers pass fixed texts.
std::string ErrorBody(std::string_view message, std::string_view what) {
  return "{\"error\": " + JsonString(message) + ", \"message\": \"" + std::string(what) + "\"}";
}

// As in ErrorBody, only the first argument is escaped: the state read from the drawer goes there,
// the fixed wording goes in the second.
std::string StatusBody(std::string_view status, std::string_view what) {
  return "{\"status\": " + JsonString(status) + ", \"message\": \"" + std::string(what) + "\"}";
}

// 503 with the endpoint's error shape: the client may try again shortly.
router::Response Unavailable(std::string_view message, std::string_view what) {
  // A new response is built here, so the Content-Type the handler set on its own response has to
  // be set again. The paths that answer this way send nothing to the error queue.
  router::Response w;
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Retry-After", "1");
  w.WriteHeader(503);
  w.Write(ErrorBody(message, what));
  return w;
}

// Sets no Content-Type: both callers have put it on w before they get here.
void AnswerNoDrawer(router::Response& w, const std::shared_ptr<common::ErrorQueue>& errorQueue) {
  errorQueue->Send(common::Error("No cash drawers found"));
  w.WriteHeader(404);
  w.Write(kNoDrawerBody);
}

// The id goes in as it was looked up, in lower case for a path id: "/till/06E5:0009/status" gives
// "cash drawer 06e5:0009 not found". ErrorBody does the escaping later.
std::string NotFoundMessage(std::string_view id) {
  return "cash drawer " + std::string(id) + " not found";
}

// The answer once a drawer's state is known: 200 with the state.
router::Response StateAnswer(router::Response w, std::string_view state, std::string_view what) {
  // w comes in with the handler's Content-Type already on it; only the status and the body are
  // added.
  w.WriteHeader(200);
  w.Write(StatusBody(state, what));
  return w;
}

// The drawer an open attempt is recorded against: the one asked for by the path, until the
// handler picks one.
using AuditedDrawer = std::shared_ptr<std::string>;

// reply, recording the open attempt in audit as it answers: the drawer, the client, the status
// and the state answered or the error. The answer's own JSON says which, whichever way the
// attempt ended.
std::pair<router::Reply, AuditedDrawer> AuditOpen(std::shared_ptr<common::AuditLog> audit,
                                                  Pick pick, const router::Request& r,
                                                  router::Reply reply) {
  // For a path id the name is known at once, in the same lower case the handler looks it up by.
  // For the first drawer it stays empty until the handler assigns it, so an open answered 404
  // because no drawer exists is recorded with an empty name.
  auto drawer = std::make_shared<std::string>(
      pick == Pick::ById ? common::AsciiLower(router::PathSegment(r.Path, 1).value_or("")) : "");
  // The lambda shares the string with the caller and reads it only when the answer is sent, which
  // is how it sees a drawer picked later. The client's address is copied because the request is
  // only borrowed for the handler's call.
  auto audited = [audit = std::move(audit), drawer, client = r.RemoteAddr,
                  reply = std::move(reply)](router::Response w) {
    // The last argument turns parse exceptions off: a body that is not JSON gives a discarded
    // value, is_object() is then false and the result is recorded as empty.
    const auto body = nlohmann::json::parse(w.Body(), nullptr, false);
    const char* field = w.Status() == 200 ? "status" : "error";
    // The contains test must come before the lookup, because operator[] on a const JSON object has
    // no defined result for a missing key.
    const std::string result = body.is_object() && body.contains(field) && body[field].is_string()
                                   ? body[field].get<std::string>()
                                   : std::string();
    // The record is made before the answer is handed on, since w is moved away by the next step.
    audit->Open(*drawer, client, w.Status(), result);
    reply(std::move(w));
  };
  return {std::move(audited), std::move(drawer)};
}

// reply, giving the client's place back as the answer goes (or as it is dropped, its client
// gone).
router::Reply GivingBack(std::shared_ptr<ClientPlaces::Place> place, router::Reply reply) {
  return [place = std::move(place), reply = std::move(reply)](router::Response w) {
    // Released explicitly rather than left to the closure's end, because other copies of this
    // reply, such as the one in the queue's callback, can outlive the answer. Doing it before the
    // reply lets a client send its next request on receiving the answer without the old one still
    // counting.
    place->Release();
    reply(std::move(w));
  };
}

// Status and open share one shape: pick the drawer, one operation through the drawer's line,
// two answers. The answer comes from a drawer-line thread (or, for a wait, the watch's; for a
// request whose client left, the connection's).
router::AsyncHandler DrawerHandler(Pick pick, DrawerAccess drawers, DrawerQueue::Kind kind,
                                   std::string prefix, std::string errorWhat,
                                   std::string successWhat) {
  // The captures are shared by the requests this handler serves and stay const; what belongs to
  // one request lives in the locals below.
  return [=](const router::Request& r, router::Reply reply) {
    AuditedDrawer audited;
    // Done before anything can fail, so a 404 or 503 to an open is recorded too. Without an audit
    // log, audited stays null and reply is left as it was.
    if (kind == DrawerQueue::Kind::Open && drawers.Audit)
      std::tie(reply, audited) = AuditOpen(drawers.Audit, pick, r, std::move(reply));
    // Taken before the request joins the drawer's line, so that time spent queued counts towards
    // the wait's timeout.
    const auto started = std::chrono::steady_clock::now();
    router::Response w;
    w.SetHeader("Content-Type", "application/json");
    const std::shared_ptr<common::ErrorQueue>& errorQueue = drawers.Errors;
    // Captures by reference and moves w and reply away, so it may be used only during this call,
    // with a return straight after it. It must not be kept in a callback.
    auto fail = [&](int status, const std::string& message) {
      errorQueue->Send(common::Error(message));
      w.WriteHeader(status);
      w.Write(ErrorBody(message, errorWhat));
      reply(std::move(w));
    };
    WaitRequest wait;
    // Only status reads the query. For an open, wait keeps its defaults, so Closed is false and
    // the callback below answers without waiting.
    if (kind == DrawerQueue::Kind::Status) {
      auto parsed = ParseWaitQuery(r.RawQuery);
      if (!parsed) return fail(400, parsed.error().Message());
      wait = *parsed;
    }
    // A local copy of the list: narrowing it below leaves the registry as it is.
    auto snapshot = drawers.Registry->GetAllCashDrawers();
    if (pick == Pick::ById) {
      // Drawers are keyed by id in lower case: a USB drawer's vidpid, or the id config.yaml
      // gives a drawer at an address.
      std::string id(router::PathSegment(r.Path, 1).value_or(""));
      // The parameter is unsigned char because std::tolower is undefined for negative values,
      // which a plain char can hold for bytes above 127.
      std::transform(id.begin(), id.end(), id.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Leaves just the drawer asked for, so that front() below serves both ways of picking.
      std::erase_if(snapshot, [&](const CashDrawer& d) { return d.Id != id; });
      if (snapshot.empty()) return fail(404, NotFoundMessage(id));
    } else if (snapshot.empty()) {
      AnswerNoDrawer(w, errorQueue);
      return reply(std::move(w));
    }
    // Taken only once the request is known to be well formed and to name a drawer, so answers of
    // 400 and 404 up to here use no place.
    std::shared_ptr<ClientPlaces::Place> place =
        drawers.Places->Take(r.Client, ClientPlaces::Kind::Request);
    // This reply is not yet wrapped by GivingBack, which is right as no place was obtained. A
    // refused open still reaches the audit log.
    if (!place) return reply(Unavailable("too many requests from this address", errorWhat));
    // Must come before done is built: done copies reply, and a copy made earlier would answer
    // without giving the place back.
    reply = GivingBack(std::move(place), std::move(reply));
    const std::stop_token cancelled = r.Cancelled;
    // The operation and the callback each hold their own copy of the drawer, because snapshot is
    // gone by the time they run.
    CashDrawer first = snapshot.front();
    // Has to happen before Submit: from then on another thread may send the answer and read this
    // string.
    if (audited) *audited = first.Id;
    auto operation = [first, kind](DrawerQueue::Clock::time_point busyUntil) {
      return kind == DrawerQueue::Kind::Open ? first.Open(busyUntil) : first.Status(busyUntil);
    };
    // Copies its surroundings, including the shared pointer behind the errorQueue reference. It is
    // mutable because answering moves w and reply out, so it can answer only once. The handler's
    // own reply stays usable if Submit refuses the request.
    auto done = [=](DrawerQueue::Outcome outcome) mutable {
      // The operation never started, so the outcome must carry an error saying why. Nothing was
      // learned about the drawer, and neither the watch nor the error queue is told.
      if (!outcome.Ran) return reply(Unavailable(outcome.Result.error().Message(), errorWhat));
      const auto& result = outcome.Result;
      const auto& watch = drawers.Watch;
      // Comes before the failure branch so that the watch hears of failed reads as well as
      // successful ones.
      if (watch && kind == DrawerQueue::Kind::Status) watch->Observe(first.Id, result);
      // A failed read or open is answered 404 whatever the cause. The error queue gets the error
      // with the endpoint's prefix, the client gets the bare message.
      if (!result) {
        errorQueue->Send(common::Error::Wrap(prefix, result.error()));
        w.WriteHeader(404);
        w.Write(ErrorBody(result.error().Message(), errorWhat));
        return reply(std::move(w));
      }
      if (watch && kind == DrawerQueue::Kind::Open) watch->Opened(first.Id);
      // Only a drawer that reads "open" is worth waiting for; with any other state, without
      // wait=closed or without a watch, the state just read is the answer.
      if (!wait.Closed || *result != "open" || !watch)
        return reply(StateAnswer(std::move(w), *result, successWhat));
      // Counted from the request's arrival, not from this read: with timeout=30 and 4 seconds
      // spent in the drawer's line, 26 seconds of waiting remain.
      auto deadline = started + std::chrono::seconds(wait.TimeoutSeconds);
      // Holds its own copies of w and reply, so the reply outside it can still answer if the watch
      // does not take the wait.
      auto waited = [w, reply, errorQueue, errorWhat, successWhat,
                     id = first.Id](cashdrawer::repo::WaitOutcome end) mutable {
        using End = cashdrawer::repo::WaitOutcome::Ending;
        switch (end.How) {
          // Running out of time is not an error: both endings answer 200, and the client tells
          // them apart by the state in the body.
          case End::Closed:
          case End::TimedOut:
            return reply(StateAnswer(std::move(w), end.State, successWhat));
          // The drawer disappeared during the wait, which is answered with the same 404 text as an
          // id that was not registered to begin with.
          case End::Gone: {
            const std::string message = NotFoundMessage(id);
            errorQueue->Send(common::Error(message));
            w.WriteHeader(404);
            w.Write(ErrorBody(message, errorWhat));
            return reply(std::move(w));
          }
          case End::Stopped:
            return reply(Unavailable("the service is shutting down", errorWhat));
          case End::Cancelled:  // nobody hears it: it only gives the place back
            return reply(Unavailable("the request was cancelled", errorWhat));
        }
      };
      using Admission = DrawerWatch::WaitAdmission;
      switch (watch->WaitClosed(first.Id, deadline, waited, cancelled)) {
        // The watch now holds the callback and will answer through it; replying here as well would
        // answer twice.
        case Admission::Waiting:
          return;
        case Admission::Gone:
          // Goes through the same callback as a drawer lost during the wait. The state can be
          // empty because the Gone branch does not read it.
          return waited({cashdrawer::repo::WaitOutcome::Ending::Gone, ""});
        case Admission::TooManyWaiting:
          // The state was read but the wait could not be kept, so the client is told to retry
          // rather than given "open" as if the time had run out.
          return reply(Unavailable("too many requests waiting for the cash drawer", errorWhat));
        case Admission::Stopped:
          return reply(Unavailable("the service is shutting down", errorWhat));
      }
    };
    // From a successful Submit on, done owns the answer and may already be running on another
    // thread. The two refusals are answered here through the wrapped reply, so they give the place
    // back too.
    switch (drawers.Queue->Submit(first.Id, kind, operation, done, cancelled)) {
      case DrawerQueue::Admission::Queued:
        return;
      case DrawerQueue::Admission::TooManyWaiting:
        return reply(Unavailable("too many requests waiting for the cash drawer", errorWhat));
      case DrawerQueue::Admission::Stopped:
        return reply(Unavailable("the service is shutting down", errorWhat));
    }
  };
}

}  // namespace

// The count decides between 404 and a list, while the body comes from the snapshot, and the two
// may disagree: a count of 0 answers 404 even if the snapshot holds a drawer, and a count of 1
// with an empty snapshot answers 200 with an empty list. The caller must have set the
// Content-Type.
void WriteDrawerList(router::Response& w, const std::vector<CashDrawer>& snapshot, int64_t count,
                     const std::shared_ptr<common::ErrorQueue>& errorQueue) {
  if (count == 0) return AnswerNoDrawer(w, errorQueue);
  auto text = MarshalCashDrawers(snapshot);
  // Checked before any status is written, so a list that cannot be turned into JSON can still be
  // answered with 500.
  if (!text) {
    errorQueue->Send(common::Error::Wrap(std::string(kListWhat), text.error()));
    w.WriteHeader(500);
    w.Write(ErrorBody(text.error().Message(), kListWhat));
    return;
  }
  w.WriteHeader(200);
  w.Write(*text);
}

router::Handler ListCashDrawers(std::shared_ptr<CashDrawers> cashDrawers,
                                std::shared_ptr<common::ErrorQueue> errorQueue) {
  return [cashDrawers = std::move(cashDrawers), errorQueue = std::move(errorQueue)](
             router::Response& w, const router::Request&) {
    w.SetHeader("Content-Type", "application/json");
    auto snapshot = cashDrawers->GetAllCashDrawers();
    // A second, separate reading: the list may have changed since the snapshot.
    int64_t count = cashDrawers->Size();
    WriteDrawerList(w, snapshot, count, errorQueue);
  };
}

router::AsyncHandler GetCashDrawerStatus(DrawerAccess drawers, Pick pick) {
  // The same text is passed twice: first as the prefix for errors sent to the error queue, then as
  // the "message" of error answers.
  return DrawerHandler(pick, std::move(drawers), DrawerQueue::Kind::Status,
                       std::string(kStatusWhat), std::string(kStatusWhat), "Cash drawer status");
}

router::AsyncHandler OpenCashDrawer(DrawerAccess drawers, Pick pick) {
  // The Open kind is also what turns on the audit record and leaves the query unread.
  return DrawerHandler(pick, std::move(drawers), DrawerQueue::Kind::Open, std::string(kOpenWhat),
                       std::string(kOpenWhat), "Cash drawer opened");
}

std::string RouteMessage(std::string_view pattern) {
  if (pattern == "GET /till/") return std::string(kListWhat);
  if (pattern == "GET /till/events") return std::string(kEventsWhat);
  // The prefix and the ending may share a slash, so one test covers both forms: "GET /till/status"
  // matches with its second slash counted in both, and "GET /till/{vidpid}/status" matches with
  // two separate ones.
  if (pattern.starts_with("GET /till/") && pattern.ends_with("/status"))
    return std::string(kStatusWhat);
  if (pattern.starts_with("PUT /till/") && pattern.ends_with("/open"))
    return std::string(kOpenWhat);
  return "Forbidden";
}

// Collects both values first and checks them afterwards, so the order of the parameters does not
// matter: "timeout=45&wait=closed" gives Closed true and 45 seconds. Names and values are compared
// as sent, without percent-decoding, so "wait=%63losed" is refused. An empty query gives the
// defaults.
common::Result<WaitRequest> ParseWaitQuery(std::string_view rawQuery) {
  WaitRequest wait;
  std::optional<std::string_view> waitValue;
  std::optional<std::string_view> timeoutValue;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // The npos test is needed to end the loop: npos + 1 wraps to 0, and substr(0) would hand back
    // the same text forever.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Points at the variable for this key, so one duplicate check and one assignment serve both
    // parameters.
    std::optional<std::string_view>* slot = key == "wait"      ? &waitValue
                                            : key == "timeout" ? &timeoutValue
                                                               : nullptr;
    if (!slot) continue;  // other parameters are not ours
    // Tests whether a value was stored, not what it is, so a repeat is refused even when both are
    // equal or the first was empty, as in "wait&wait=closed".
    if (*slot) return common::Fail("parameter " + std::string(key) + " given more than once");
    *slot = value;
  }
  if (waitValue) {
    if (*waitValue != "closed")
      return common::Fail("invalid parameter wait: " + std::string(*waitValue) +
                          " (the only value is closed)");
    wait.Closed = true;
  }
  if (timeoutValue) {
    const std::string_view t = *timeoutValue;
    // Limiting the text to three digits means std::stoi can neither throw nor overflow. Signs,
    // blanks and an empty value fail the test and become 0, which the range check below refuses;
    // "030" passes as 30.
    const bool digits =
        !t.empty() && t.size() <= 3 && t.find_first_not_of("0123456789") == std::string_view::npos;
    const int seconds = digits ? std::stoi(std::string(t)) : 0;
    if (seconds < 1 || seconds > 300)
      return common::Fail("invalid parameter timeout: " + std::string(t) +
                          " (whole seconds from 1 to 300)");
    // Checked after the range, so "timeout=0" on its own is reported as an invalid timeout rather
    // than as one lacking wait=closed.
    if (!wait.Closed) return common::Fail("parameter timeout needs wait=closed");
    wait.TimeoutSeconds = seconds;
  }
  return wait;
}

std::string BaseAddress(const router::Request& r) {
  std::string base = r.Tls ? "https://" : "http://";
  std::string_view host = r.Host;
  // Has to come before host.front(), which is undefined on an empty view.
  if (host.empty() || r.Port == 0) return base.append(host);
  // The name the client used, with the port of the listener it came through.
  const auto close = host.front() == '[' ? host.find(']') : host.npos;
  // A bracketed IPv6 host is cut after its bracket, since its first colon lies inside the address:
  // "[::1]:8080" keeps "[::1]", where a search for the colon would leave only "[". A name without
  // a port has no colon and is kept whole.
  host = host.substr(0, close != host.npos ? close + 1 : host.find(':'));
  return base.append(host).append(":").append(std::to_string(r.Port));
}

std::string IndexPage(std::string_view base) {
  // The address goes in once: the page's size does not grow with the Host a client sends.
  static constexpr std::string_view kBefore = R"(<!DOCTYPE html>
<html lang="en">
<head>
    <title>Kestrovane CashDrawer API</title>
    <style>
        body { font-family: Arial, sans-serif; max-width: 800px; margin: 40px auto; padding: 0 20px; }
        code { background: #f4f4f4; padding: 2px 5px; border-radius: 3px; }
        .endpoint { margin-bottom: 30px; }
        .note { color: #888; font-size: 12px; }
        p {margin: 5px 0;}
    </style>
</head>
<body>
    <h1>Kestrovane CashDrawer API Documentation</h1>
    <p>Every path below is under <code>)";
  // Has to start by closing the code element that kBefore leaves open, as the address is placed
  // between the two.
  static constexpr std::string_view kAfter = R"(</code>.</p>

    <div class="endpoint">
        <h2>List Cash Drawers</h2>
        <p><code>GET <a href="/till/" target="_blank">/till/</a></code></p>
        <p>Returns a list of all available cash drawers.</p>
    </div>

    <div class="endpoint">
        <h2>Get Cash Drawer Status</h2>
        <p><code>GET <a href="/till/status" target="_blank">/till/status</a></code></p>
        <p>Returns the current status of the first available cash drawer.</p>
    </div>

    <div class="endpoint">
        <h2>Open Cash Drawer</h2>
        <p><code>PUT /till/open</code></p>
        <p>Opens the first available cash drawer and returns its status.</p>
        <p class="note">Requires a valid API key in the header: <code>x-api-key: YOUR_API_KEY</code></p>
    </div>

    <div class="endpoint">
        <h2>Get Cash Drawer Status by vidpid</h2>
        <p><code>GET /till/{vidpid}/status</code></p>
        <p>Returns the current status of the cash drawer with that vendor and product id, for example <code>06e5:0001</code> (as listed by <code>/till/</code>), or of the drawer behind a network or serial printer with that id in config.yaml (<code>/till/bar/status</code>).</p>
        <p class="note">A vidpid that is not connected, or an id that is not configured, answers 404.</p>
    </div>

    <div class="endpoint">
        <h2>Open Cash Drawer by vidpid</h2>
        <p><code>PUT /till/{vidpid}/open</code></p>
        <p>Opens the cash drawer with that vendor and product id, or the one behind the printer with that id, and returns its status.</p>
        <p class="note">Requires a valid API key in the header: <code>x-api-key: YOUR_API_KEY</code></p>
    </div>

    <div class="endpoint">
        <h2>Wait Until Closed</h2>
        <p><code>GET <a href="/till/status?wait=closed&amp;timeout=30" target="_blank">/till/status?wait=closed&amp;timeout=30</a></code></p>
        <p>Answers as soon as the drawer reads closed, or after the timeout (whole seconds from 1 to 300, default 30) with its status then.</p>
        <p class="note">Works the same on <code>/till/{vidpid}/status</code>.</p>
    </div>

    <div class="endpoint">
        <h2>Follow Drawer Events</h2>
        <p><code>GET <a href="/till/events" target="_blank">/till/events</a></code></p>
        <p>A Server-Sent Events stream: first the last known state of each drawer, then every change.</p>
        <p class="note">Each <code>drawer</code> event carries JSON with <code>id</code> (and <code>vidpid</code> on USB), <code>name</code>, <code>state</code> (connected, open, closed, disconnected or alarm) and <code>time</code>; try it with <code>curl -N</code>.</p>
    </div>

    <div class="endpoint">
        <h2>Left-Open Alarm</h2>
        <p>Set <code>open_alarm_seconds</code> under <code>settings:</code> in config.yaml: a drawer that stays open that long gives an <code>alarm</code> event, a line in the activity log and a tray notification.</p>
    </div>

    <div class="endpoint">
        <h2>OpenAPI Description</h2>
        <p><code>GET <a href="/openapi.json" target="_blank">/openapi.json</a></code></p>
        <p>The OpenAPI 3.1 description of every route above, for generating clients.</p>
    </div>

    <div class="endpoint">
        <h2>Health</h2>
        <p><code>GET <a href="/healthz" target="_blank">/healthz</a></code></p>
        <p>200 <code>{"status": "ok", "usb_monitor": "running", "drawers": 1}</code> while the USB monitor runs; 503 with <code>"status": "degraded"</code> and the monitor's state (starting, restarting or stopped) otherwise. While the API also listens over TLS, <code>"tls_port"</code> names that port.</p>
    </div>

    <div class="endpoint">
        <h2>Metrics</h2>
        <p><code>GET <a href="/metrics" target="_blank">/metrics</a></code></p>
        <p>The service's metrics in the Prometheus text format: drawers, drawer operations, HTTP requests and the requests refused before any route, log lines, the USB monitor and the process.</p>
    </div>

    <div class="endpoint">
        <h2>The API Key over TLS</h2>
        <p>Where the service also listens over TLS (<code>tls_port</code> under <code>server:</code> in config.yaml; <code>/healthz</code> names it), send <code>x-api-key</code> there only. With <code>key_over_tls_only: true</code> beside it, a request that carries the key on the plain port is answered 403, whatever the key, and nothing is done; reads without the key are served on both ports.</p>
    </div>
</body>
</html>
)";
  std::string page;
  // The exact final size is reserved up front, so the three appends need no further allocation.
  page.reserve(kBefore.size() + base.size() + kAfter.size());
  page.append(kBefore).append(base).append(kAfter);
  return page;
}

// The page is put together for each request because the address in it depends on that request's
// Host and listener.
router::Handler ServeIndex() {
  return [](router::Response& w, const router::Request& r) {
    w.SetHeader("Content-Type", "text/html");
    std::string page = IndexPage(BaseAddress(r));
    w.WriteHeader(200);
    w.Write(page);
  };
}

}  // namespace kcd::web::routes
