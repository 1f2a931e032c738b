// Metrics and their Prometheus text exposition (format 0.0.4): counters with a fixed set of
// label names, values read by a callback at scrape time (gauges, and counters the system keeps
// for us such as CPU time), and histograms with fixed buckets. Each distinct set of label values
// is a series kept for the life of the process, so label values come only from the service's
// own small sets (route patterns, vidpids of allowed drawers, fixed words, status codes), never
// from what a client sends. Calls nothing outside the standard library.
// Threads: metrics are added before the first scrape, on the thread that builds the service;
// counting, observing, setting readers and Render may then run on any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"

namespace kcd::common {

// The Content-Type of a Render answer.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// One value per label name of the metric, in the order the names were given.
using LabelValues = std::vector<std::string>;

// A number as the exposition writes it: the shortest text that reads back as the same double
// ("0.25", "1e+21"), "+Inf", "-Inf" or "NaN"; independent of the process locale.
std::string FormatMetricValue(double value);
// A label value between its double quotes: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);

// What every metric shares: its name, HELP text, type and label names.
class Metric {
 public:
  virtual ~Metric() = default;
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  const std::string& Name() const { return name_; }
  // Appends the "# HELP", "# TYPE" and sample lines.
  void Render(std::string& out) const;

 protected:
  Metric(std::string name, std::string help, std::string_view type,
         std::vector<std::string> labelNames);
  // Appends the sample lines.
  virtual void RenderSamples(std::string& out) const = 0;
  // "name{a="x",b="y"} value\n"; extra is one more label (le) already written as `le="0.5"`.
  void AppendSample(std::string& out, std::string_view suffix, const LabelValues& values,
                    std::string_view extra, std::string_view value) const;
  // Throws std::invalid_argument unless values has one value per label name.
  void CheckArity(const LabelValues& values) const;
  std::size_t LabelCount() const { return labelNames_.size(); }

 private:
  const std::string name_;
  const std::string help_;
  const std::string type_;
  const std::vector<std::string> labelNames_;
};

// Counts that only go up, one per set of label values; a series shows once it is first used
// (an unlabelled counter shows 0 from the start).
class Counter final : public Metric {
 public:
  // One series. The reference stays valid for the life of the counter, so a hot path may keep
  // it and count without a lookup.
  class Series {
   public:
    void Add(uint64_t n = 1) { count_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Value() const { return count_.load(std::memory_order_relaxed); }

   private:
    std::atomic<uint64_t> count_{0};
  };

  Counter(std::string name, std::string help, std::vector<std::string> labelNames);

  Series& With(const LabelValues& values) EXCLUDES(mu_);
  void Inc(const LabelValues& values = {}) { With(values).Add(); }
  // 0 for a series never counted.
  uint64_t Value(const LabelValues& values = {}) const EXCLUDES(mu_);

 private:
  void RenderSamples(std::string& out) const override EXCLUDES(mu_);

  mutable Mutex mu_;
  std::map<LabelValues, std::unique_ptr<Series>> series_ GUARDED_BY(mu_);
};

// One sample a reader gives at scrape time.
struct MetricSample {
  LabelValues Labels;
  double Value = 0;
};

// Values read by a callback at scrape time: a gauge, or a counter the system keeps (CPU time).
// Without a reader it shows no sample.
class ReadMetric final : public Metric {
 public:
  using Reader = std::function<std::vector<MetricSample>()>;

  ReadMetric(std::string name, std::string help, std::string_view type,
             std::vector<std::string> labelNames);

  // Replaces the reader. Returns once no scrape runs the old reader any more, so an owner may
  // clear the reader of its own state in its destructor. The reader runs on the scraping
  // thread and must not wait long, nor add metrics or render.
  void SetReader(Reader read) EXCLUDES(mu_);
  // For a metric without labels: one sample of this value.
  void SetReader(std::function<double()> read) EXCLUDES(mu_);
  void ClearReader() EXCLUDES(mu_) { SetReader(Reader()); }

 private:
  void RenderSamples(std::string& out) const override EXCLUDES(mu_);

  mutable Mutex mu_;
  Reader read_ GUARDED_BY(mu_);
};

// Observations counted into fixed buckets, per set of label values: the cumulative
// "_bucket{le=...}" counts up to "+Inf", "_sum" and "_count".
class Histogram final : public Metric {
 public:
  struct Snapshot {
    std::vector<uint64_t> Cumulative;  // one per bound, then +Inf (equal to Count)
    uint64_t Count = 0;
    double Sum = 0;
  };

  // bounds: the buckets' upper bounds, increasing and finite (+Inf is always added).
  Histogram(std::string name, std::string help, std::vector<double> bounds,
            std::vector<std::string> labelNames);

  void Observe(const LabelValues& values, double value) EXCLUDES(mu_);
  // What the series holds now; all zero for one never observed.
  Snapshot Read(const LabelValues& values) const EXCLUDES(mu_);
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  struct Series {
    std::vector<uint64_t> Buckets;  // per bound, not cumulative; the last one is +Inf
    uint64_t Count = 0;
    double Sum = 0;
  };
  Snapshot SnapshotOf(const Series& series) const;
  void RenderSamples(std::string& out) const override EXCLUDES(mu_);

  const std::vector<double> bounds_;
  const std::vector<std::string> les_;  // `le="..."` for each bound, then +Inf
  mutable Mutex mu_;
  std::map<LabelValues, Series> series_ GUARDED_BY(mu_);
};

// The metrics of a process, rendered in the order they were added.
class MetricsRegistry {
 public:
  // Names follow Prometheus' rules ([a-zA-Z_:][a-zA-Z0-9_:]*, label names without ":" and not
  // starting with "__"); a bad or repeated name throws std::invalid_argument.
  std::shared_ptr<Counter> AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labelNames = {}) EXCLUDES(mu_);
  std::shared_ptr<ReadMetric> AddGauge(std::string name, std::string help,
                                       std::vector<std::string> labelNames = {}) EXCLUDES(mu_);
  // A counter whose value is read at scrape time (one the system keeps, as CPU time).
  std::shared_ptr<ReadMetric> AddReadCounter(std::string name, std::string help) EXCLUDES(mu_);
  std::shared_ptr<Histogram> AddHistogram(std::string name, std::string help,
                                          std::vector<double> bounds,
                                          std::vector<std::string> labelNames = {}) EXCLUDES(mu_);

  // Every metric in the text exposition format 0.0.4.
  std::string Render() const EXCLUDES(mu_);

 private:
  template <class T>
  std::shared_ptr<T> Add(std::shared_ptr<T> metric) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_ GUARDED_BY(mu_);
};

}  // namespace kcd::common
