// The metrics registry and its text exposition: number and label formatting, the exact text of
// each kind of metric, the rules on names, and counting from many threads.
#include "common/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/service_metrics.h"

namespace kcd::common {
namespace {

// Checks the metrics code mostly through the text it writes: first the formatting helpers, then a
// registry's whole output, its refusals and its counts under threads, and last the service's own
// set of metrics. Metrics come out in the order they were added, and a labelled one gets a line
// for each set of label values used. Each test builds its own registry or ServiceMetrics, so
// counts start from zero and names can be used again.
TEST(MetricsFormat, NumbersAreWrittenAsAParserReadsThem) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {42, "42"},
      {0.1, "0.1"},
      {0.0025, "0.0025"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {1234567.125, "1234567.125"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatMetricValue(c.value), c.text) << c.value;
  EXPECT_EQ(FormatMetricValue(std::nan("")), "NaN");
  // Whatever the value, the text reads back as the same double.
  for (double v : {0.1 + 0.2, 1.0 / 3, 123456789.123456789, 5e-324, 1.7976931348623157e308,
                   std::nextafter(1.0, 2.0)}) {
    const std::string text = FormatMetricValue(v);
    // Exact equality is meant: 0.1 + 0.2 is 0.30000000000000004, and a print of six digits would
    // bring it back as 0.3.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(MetricsFormat, LabelValuesAndHelpAreEscaped) {
  struct Case {
    const char* raw;
    const char* label;
    const char* help;
  };
  // The two escapes differ only in the quote, which would end a label value but means nothing in
  // help text. Escaping the backslash keeps a real line feed, written \n, apart from a backslash
  // followed by an n, written \\n.
  const Case cases[] = {
      {"plain 06e5:0001", "plain 06e5:0001", "plain 06e5:0001"},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\n is not a line feed", R"(\\n is not a line feed)", R"(\\n is not a line feed)"},
      {"tab\tstays", "tab\tstays", "tab\tstays"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.raw), c.label) << c.raw;
    EXPECT_EQ(EscapeHelp(c.raw), c.help) << c.raw;
  }
}

TEST(MetricsRender, EachKindInTheTextFormat) {
  MetricsRegistry registry;
  auto requests = registry.AddCounter("t_requests_total", "Requests \\ with \"quotes\"\nand more.",
                                      {"route", "status"});
  // Without labels there is just one series, known from the start, so it is written as 0 before
  // any count.
  auto plain = registry.AddCounter("t_plain_total", "Never counted.");
  auto gauge = registry.AddGauge("t_connected", "Read at scrape time.");
  auto seconds = registry.AddHistogram("t_seconds", "Durations.", {0.5, 1, 2.5}, {"op"});

  requests->Inc({"GET /till/status", "200"});
  requests->Inc({"GET /till/status", "200"});
  // With picks the one series for these values, in the order the labels were declared, and Add
  // raises it by 5 in one step.
  requests->With({"say \"x\"\n\\", "404"}).Add(5);
  double connected = 3;
  // The reader refers to the local variable, which must live as long as the registry may be
  // rendered with this reader set.
  gauge->SetReader([&] { return connected; });
  // On a bound counts in that bucket (le: less or equal); past the last, only in +Inf.
  for (double v : {0.5, 0.75, 2.5, 7.0}) seconds->Observe({"open"}, v);

  // Buckets are cumulative: 0.5 gives 1 up to 0.5, 0.75 makes 2 up to 1, 2.5 makes 3 up to 2.5,
  // and 7 shows only in +Inf, which equals the count of 4. The sum is 0.5 + 0.75 + 2.5 + 7 =
  // 10.75.
  EXPECT_EQ(registry.Render(),
            "# HELP t_requests_total Requests \\\\ with \"quotes\"\\nand more.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"GET /till/status\",status=\"200\"} 2\n"
            "t_requests_total{route=\"say \\\"x\\\"\\n\\\\\",status=\"404\"} 5\n"
            "# HELP t_plain_total Never counted.\n"
            "# TYPE t_plain_total counter\n"
            "t_plain_total 0\n"
            "# HELP t_connected Read at scrape time.\n"
            "# TYPE t_connected gauge\n"
            "t_connected 3\n"
            "# HELP t_seconds Durations.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{op=\"open\",le=\"0.5\"} 1\n"
            "t_seconds_bucket{op=\"open\",le=\"1\"} 2\n"
            "t_seconds_bucket{op=\"open\",le=\"2.5\"} 3\n"
            "t_seconds_bucket{op=\"open\",le=\"+Inf\"} 4\n"
            "t_seconds_sum{op=\"open\"} 10.75\n"
            "t_seconds_count{op=\"open\"} 4\n");

  // The reader is read at every scrape; once cleared the gauge has no sample.
  connected = 0.25;
  EXPECT_NE(registry.Render().find("\nt_connected 0.25\n"), std::string::npos);
  gauge->ClearReader();
  // The TYPE line followed directly by the next metric's HELP line shows that no sample stands
  // between them.
  EXPECT_NE(registry.Render().find("# TYPE t_connected gauge\n# HELP t_seconds"),
            std::string::npos);
  EXPECT_EQ(plain->Value(), 0u);
  EXPECT_EQ(requests->Value({"GET /till/status", "200"}), 2u);
}

TEST(MetricsRender, HistogramWithoutLabelsAndItsSnapshot) {
  MetricsRegistry registry;
  auto h = registry.AddHistogram("t_h", "H.", {1});
  // Unlike a counter without labels, a histogram without labels has no lines until its first
  // observation.
  EXPECT_EQ(registry.Render(), "# HELP t_h H.\n# TYPE t_h histogram\n");  // nothing observed yet
  h->Observe({}, -1);
  // Infinity lies past every finite bound, so it counts in +Inf alone and turns the sum infinite;
  // -1 falls in the first bucket.
  h->Observe({}, std::numeric_limits<double>::infinity());
  EXPECT_EQ(registry.Render(),
            "# HELP t_h H.\n# TYPE t_h histogram\n"
            "t_h_bucket{le=\"1\"} 1\nt_h_bucket{le=\"+Inf\"} 2\n"
            "t_h_sum +Inf\nt_h_count 2\n");
  auto s = h->Read({});
  // One entry more than there are bounds: the last is the +Inf bucket and equals Count.
  EXPECT_EQ(s.Cumulative, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(s.Count, 2u);
}

TEST(MetricsRegistry, RefusesBadNamesAndWrongLabelCounts) {
  MetricsRegistry registry;
  // Takes the name for the repeated case and has exactly one label, so that no value and two
  // values are both wrong.
  auto counter = registry.AddCounter("ok_total", "", {"a"});
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"name starting with a digit", [&] { registry.AddCounter("1x", ""); }},
      {"name with a dash", [&] { registry.AddGauge("a-b", ""); }},
      {"empty name", [&] { registry.AddGauge("", ""); }},
      {"repeated name", [&] { registry.AddGauge("ok_total", ""); }},
      {"label with a colon", [&] { registry.AddCounter("x_total", "", {"a:b"}); }},
      {"reserved label", [&] { registry.AddCounter("y_total", "", {"__a"}); }},
      {"le on a histogram", [&] { registry.AddHistogram("h", "", {1}, {"le"}); }},
      {"bounds not increasing",
       [&] {
         // Equal bounds are refused too: they must strictly increase.
         registry.AddHistogram("h2", "", {1, 1});
       }},
      {"infinite bound",
       [&] {
         // The +Inf bucket is added to every histogram anyway, so a bound of infinity would write
         // it twice.
         registry.AddHistogram("h3", "", {1, std::numeric_limits<double>::infinity()});
       }},
      {"too few values", [&] { counter->Inc({}); }},
      {"too many values",
       [&] {
         counter->Inc({"x", "y"});
       }},
  };
  for (const Case& c : cases) EXPECT_THROW(c.act(), std::invalid_argument) << c.what;
  // A colon is allowed in a metric name; none of the refused ones was added.
  registry.AddGauge("a:b", "");
  // There is no sample under ok_total either: an Inc refused for its label count leaves no series
  // behind.
  EXPECT_EQ(registry.Render(),
            "# HELP ok_total \n# TYPE ok_total counter\n# HELP a:b \n"
            "# TYPE a:b gauge\n");
}

TEST(MetricsRegistry, CountsFromManyThreadsAddUp) {
  MetricsRegistry registry;
  auto counter = registry.AddCounter("t_total", "", {"who"});
  auto h = registry.AddHistogram("t_seconds", "", {0.5});
  constexpr int kThreads = 4, kEach = 20000;
  {
    // The jthreads join when this block ends, so the totals below are read after the last count.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Threads 0 and 2 share one series and 1 and 3 the other, so each series is raised by
          // two threads at once.
          counter->Inc({t % 2 ? "odd" : "even"});
          // Half the observations fall under the 0.5 bound and half past it: 40000 of the 80000 in
          // the first bucket.
          h->Observe({}, i % 2 ? 1.0 : 0.25);
          // Rendering while others count must neither disturb the counts nor crash.
          if (i % 1000 == 0) (void)registry.Render();
        }
      });
  }
  EXPECT_EQ(counter->Value({"odd"}) + counter->Value({"even"}), uint64_t{kThreads * kEach});
  auto s = h->Read({});
  EXPECT_EQ(s.Count, uint64_t{kThreads * kEach});
  EXPECT_EQ(s.Cumulative[0], uint64_t{kThreads * kEach / 2});
}

TEST(ServiceMetrics, RouterAnswersCountAsUnmatchedAndTheMonitorStateIsOneHot) {
  ServiceMetrics metrics;
  // An empty route is counted under the label "unmatched".
  metrics.CountHttpRequest("", 404, std::chrono::milliseconds(2));
  metrics.CountHttpRequest("GET /till/status", 200, std::chrono::milliseconds(3));
  EXPECT_EQ(metrics.HttpRequests().Value({"unmatched", "404"}), 1u);
  EXPECT_EQ(metrics.HttpRequests().Value({"GET /till/status", "200"}), 1u);
  // 2 ms is recorded in seconds, and as the only observation under this label it is the whole sum.
  EXPECT_EQ(metrics.HttpRequestSeconds().Read({"unmatched"}).Sum, 0.002);

  metrics.SetUsbMonitorState(UsbMonitorState::Restarting);
  const std::string text = metrics.Render();
  // Every state has a line, the inactive ones at 0, and the log and restart counters are there
  // before anything was counted.
  for (const char* line :
       {"kcd_usb_monitor_state{state=\"starting\"} 0\n",
        "kcd_usb_monitor_state{state=\"running\"} 0\n",
        "kcd_usb_monitor_state{state=\"restarting\"} 1\n",
        "kcd_usb_monitor_state{state=\"stopped\"} 0\n", "kcd_log_lines_total{level=\"error\"} 0\n",
        "kcd_log_lines_total{level=\"info\"} 0\n", "kcd_usb_monitor_restarts_total 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

// The process's open descriptors, as rendered.
double RenderedOpenFds(const ServiceMetrics& metrics) {
  const std::string text = metrics.Render();
  // The leading line feed keeps the search off the HELP and TYPE lines, where the name follows
  // other words.
  const std::string name = "\nprocess_open_fds ";
  const auto at = text.find(name);
  // No count can be -1, so a missing metric fails the first check of the test below.
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + name.size(), nullptr);
}

TEST(ServiceMetrics, OpenFdsCountsEveryDescriptorTheProcessHolds) {
  ServiceMetrics metrics;
  // Taken through the same render as the later figures, so descriptors the reading itself may hold
  // weigh equally in each. Nothing else may open or close one in between, as the comparisons are
  // exact.
  const double before = RenderedOpenFds(metrics);
  ASSERT_GE(before, 3);  // the standard three at least
  // More than one read of the descriptor folder holds.
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int pair[2];
    ASSERT_EQ(::pipe(pair), 0);
    fds.insert(fds.end(), {pair[0], pair[1]});
  }
  // 200 pipes with two ends each make 400 more.
  EXPECT_EQ(RenderedOpenFds(metrics), before + 400);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(RenderedOpenFds(metrics), before);
}

}  // namespace
}  // namespace kcd::common
