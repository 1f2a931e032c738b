// The drawer events stream: each connection is a follower of the drawer watch, and what the
// watch tells it goes out as server-sent events.
#include <ctime>
#include <deque>

#include "common/mutex.h"
#include "web/routes/routes.h"

namespace kcd::web::routes {

namespace {

constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

// UTC, RFC 3339 with milliseconds: "2026-12-16T21:04:05.123Z".
std::string FormatEventTime(std::chrono::system_clock::time_point t) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis % 1000));
  return text;
}

// One follower's stream. Events the watch tells before the connection has sent the head wait
// here, in order, and go out first.
class EventStream : public router::StreamBody {
 public:
  void Start(std::shared_ptr<router::StreamSink> sink) override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    for (auto& text : early_) sink->Send(std::move(text));
    early_.clear();
    sink_ = std::move(sink);
  }

  // The connection ended: the watch stops telling this stream.
  void Stop() override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    stopped_ = true;
    sink_.reset();
    early_.clear();
    subscription_.reset();
    place_.reset();
  }

  // The watch calls this under its lock, one text at a time.
  void Send(std::string text) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    if (stopped_) return;
    if (sink_) {
      sink_->Send(std::move(text));
      return;
    }
    // Before the head went out: the snapshot of every drawer, or a change meanwhile. A
    // connection that never starts keeps at most this many.
    if (early_.size() < kMaxEarly) early_.push_back(std::move(text));
  }

  void Keep(std::unique_ptr<DrawerWatch::Subscription> subscription,
            std::unique_ptr<ClientPlaces::Place> place) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    if (stopped_) return;
    subscription_ = std::move(subscription);
    place_ = std::move(place);
  }

 private:
  static constexpr std::size_t kMaxEarly = 256;

  common::Mutex mu_;
  std::shared_ptr<router::StreamSink> sink_ GUARDED_BY(mu_);
  std::deque<std::string> early_ GUARDED_BY(mu_);
  std::unique_ptr<DrawerWatch::Subscription> subscription_ GUARDED_BY(mu_);
  std::unique_ptr<ClientPlaces::Place> place_ GUARDED_BY(mu_);  // the client's, until Stop
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::string FormatDrawerEvent(const cashdrawer::repo::DrawerEvent& event) {
  // Every drawer has an id; a USB drawer's is its vidpid, which it also keeps as "vidpid".
  std::string text = "id: " + std::to_string(event.Id) + "\nevent: drawer\ndata: {";
  if (!event.Vidpid.empty()) text += "\"vidpid\": " + JsonString(event.Vidpid) + ", ";
  text += "\"id\": " + JsonString(event.DrawerId.empty() ? event.Vidpid : event.DrawerId);
  text += ", \"name\": " + JsonString(event.Name);
  text += ", \"state\": " + JsonString(event.State);
  text += ", \"time\": \"" + FormatEventTime(event.Time) + "\"}\n\n";
  return text;
}

router::Handler StreamDrawerEvents(std::shared_ptr<DrawerWatch> watch,
                                   std::shared_ptr<common::ErrorQueue> errorQueue,
                                   std::shared_ptr<ClientPlaces> places) {
  return [watch = std::move(watch), errorQueue = std::move(errorQueue), places = std::move(places)](
             router::Response& w, const router::Request& r) {
    auto refuse = [&w](const std::string& message, std::string retryAfter) {
      w.SetHeader("Content-Type", "application/json");
      w.SetHeader("Retry-After", std::move(retryAfter));
      w.WriteHeader(503);
      w.Write("{\"error\": " + JsonString(message) + ", \"message\": \"" +
              std::string(kEventsWhat) + "\"}");
    };
    auto place = places->Take(r.Client, ClientPlaces::Kind::Stream);
    if (!place) return refuse("too many requests from this address", "1");
    auto stream = std::make_shared<EventStream>();
    std::weak_ptr<EventStream> weak = stream;
    auto subscription = watch->Subscribe({
        .Event =
            [weak](const cashdrawer::repo::DrawerEvent& event) {
              if (auto s = weak.lock()) s->Send(FormatDrawerEvent(event));
            },
        .KeepAlive =
            [weak] {
              if (auto s = weak.lock()) s->Send(std::string(kKeepAlive));
            },
        .Follows = true,
    });
    if (!subscription) {
      const std::string message = "too many clients following cash drawer events";
      errorQueue->Send(common::Error(message));
      return refuse(message, "5");
    }
    stream->Keep(std::move(subscription), std::move(place));
    w.SetHeader("Content-Type", "text/event-stream");
    w.SetHeader("Cache-Control", "no-cache");
    // Proxies that buffer answers would hold the events back.
    w.SetHeader("X-Accel-Buffering", "no");
    w.WriteHeader(200);
    w.SetStream(std::move(stream));
  };
}

}  // namespace kcd::web::routes
