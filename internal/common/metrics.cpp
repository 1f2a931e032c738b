/*
 * Keeps counters, callback-read values and fixed-bucket histograms, and writes them out as
 * Prometheus text. The registry renders its metrics one after another; each writes its HELP and
 * TYPE lines, then its own samples through AppendSample. Counters and histograms map label values
 * to series under their own mutex, so their samples come out sorted by label values, while a read
 * metric holds only its callback. Bad names, bounds or label counts throw std::invalid_argument.
 */
#include "common/metrics.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/text.h"

namespace kcd::common {

namespace {

// With label set the rules are tighter: "a:b" passes as a metric name but not as a label name, and
// a leading "__" is refused.
bool ValidName(std::string_view name, bool label) {
  if (name.empty() || IsAsciiDigit(name.front())) return false;
  if (label && name.starts_with("__")) return false;
  for (unsigned char c : name)
    if (!IsAsciiAlnum(c) && c != '_' && (label || c != ':')) return false;
  return true;
}

std::string FormatCount(uint64_t n) {
  // The largest uint64_t has 20 digits, so to_chars always has room and its error code needs no
  // check.
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, n).ptr;
  return std::string(text, end);
}

// Backslash and line feed escaped, and the double quote when quotes is set.
std::string Escape(std::string_view text, bool quotes) {
  // One pass over the source, so an added backslash is never escaped again: with quotes set, a"b
  // becomes a\"b, without it the text is unchanged.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || (quotes && c == '"')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string FormatMetricValue(double value) {
  // Handled before to_chars, which would spell these "nan" and "inf" rather than as the exposition
  // format does.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters, so this cannot overflow.
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }

std::string EscapeHelp(std::string_view help) { return Escape(help, false); }

Metric::Metric(std::string name, std::string help, std::string_view type,
               std::vector<std::string> labelNames)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      labelNames_(std::move(labelNames)) {
  // Checks the members, since the parameters have been moved from. "le" is refused for every
  // metric type because histograms add that label themselves.
  if (!ValidName(name_, false)) throw std::invalid_argument("bad metric name: " + name_);
  for (const auto& label : labelNames_)
    if (!ValidName(label, true) || label == "le")
      throw std::invalid_argument("bad label name for " + name_ + ": " + label);
}

void Metric::Render(std::string& out) const {
  out += "# HELP " + name_ + " " + EscapeHelp(help_) + "\n";
  out += "# TYPE " + name_ + " " + type_ + "\n";
  RenderSamples(out);
}

// Indexes the label names by position in values, so callers must have checked the count first.
// Suffix "_bucket", one label a with value x and extra le="0.5" give name_bucket{a="x",le="0.5"};
// with neither labels nor extra the braces are left out.
void Metric::AppendSample(std::string& out, std::string_view suffix, const LabelValues& values,
                          std::string_view extra, std::string_view value) const {
  out += name_;
  out += suffix;
  if (!values.empty() || !extra.empty()) {
    out += '{';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += labelNames_[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
    }
    if (!extra.empty()) {
      if (!values.empty()) out += ',';
      out += extra;
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

void Metric::CheckArity(const LabelValues& values) const {
  if (values.size() != labelNames_.size())
    throw std::invalid_argument(name_ + " takes " + std::to_string(labelNames_.size()) +
                                " label values, not " + std::to_string(values.size()));
}

Counter::Counter(std::string name, std::string help, std::vector<std::string> labelNames)
    : Metric(std::move(name), std::move(help), "counter", std::move(labelNames)) {
  // Creates the single series now, so that a scrape before the first count shows 0 instead of no
  // sample.
  if (LabelCount() == 0) (void)With({});
}

Counter::Series& Counter::With(const LabelValues& values) {
  CheckArity(values);
  MutexLock lock(mu_);
  // A new key starts as a null pointer and is filled below. Series are never erased, so the
  // returned reference outlives the lock, and counting through it touches only the atomic.
  auto& series = series_[values];
  if (!series) series = std::make_unique<Series>();
  return *series;
}

uint64_t Counter::Value(const LabelValues& values) const {
  CheckArity(values);
  MutexLock lock(mu_);
  // Uses find, not operator[], so asking for a value never makes a series appear in the output.
  auto it = series_.find(values);
  return it == series_.end() ? 0 : it->second->Value();
}

void Counter::RenderSamples(std::string& out) const {
  MutexLock lock(mu_);
  for (const auto& [values, series] : series_)
    AppendSample(out, "", values, "", FormatCount(series->Value()));
}

ReadMetric::ReadMetric(std::string name, std::string help, std::string_view type,
                       std::vector<std::string> labelNames)
    : Metric(std::move(name), std::move(help), type, std::move(labelNames)) {}

void ReadMetric::SetReader(Reader read) {
  MutexLock lock(mu_);
  read_ = std::move(read);
}

void ReadMetric::SetReader(std::function<double()> read) {
  // An empty function must become an empty Reader; wrapped in the lambda below it would look set,
  // and calling it at scrape time would throw.
  if (!read) return SetReader(Reader());
  SetReader(Reader([read = std::move(read)] {
    return std::vector<MetricSample>{MetricSample{{}, read()}};
  }));
}

void ReadMetric::RenderSamples(std::string& out) const {
  // Held while the reader runs: SetReader(nullptr) waits for a scrape still reading.
  MutexLock lock(mu_);
  if (!read_) return;
  for (const MetricSample& sample : read_()) {
    // The label count is known only once the reader has answered, so a mismatch throws out of
    // Render.
    CheckArity(sample.Labels);
    AppendSample(out, "", sample.Labels, "", FormatMetricValue(sample.Value));
  }
}

namespace {

// Written once per histogram and reused by each scrape: bounds 0.25 and 1 give le="0.25", le="1"
// and le="+Inf".
std::vector<std::string> LeLabels(const std::vector<double>& bounds) {
  std::vector<std::string> les;
  for (double bound : bounds) les.push_back("le=\"" + FormatMetricValue(bound) + "\"");
  les.push_back("le=\"+Inf\"");
  return les;
}

}  // namespace

Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds,
                     std::vector<std::string> labelNames)
    : Metric(std::move(name), std::move(help), "histogram", std::move(labelNames)),
      bounds_(std::move(bounds)),
      les_(LeLabels(bounds_)) {
  // Bounds must rise strictly, so 1, 1 is refused as well as 2, 1; NaN and infinities fail the
  // finite test.
  for (std::size_t i = 0; i < bounds_.size(); ++i)
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1]))
      throw std::invalid_argument(Name() + ": bucket bounds must increase and be finite");
}

// With bounds 0.1, 0.5 and 1, a value of 0.5 lands in bucket 1 and 2 lands in bucket 3, the +Inf
// one. The negated comparison sends NaN there too, as it compares false with every bound.
void Histogram::Observe(const LabelValues& values, double value) {
  CheckArity(values);
  // The first bucket whose bound is at least value (le: less than or equal); +Inf past them.
  std::size_t bucket = 0;
  while (bucket < bounds_.size() && !(value <= bounds_[bucket])) ++bucket;
  MutexLock lock(mu_);
  Series& series = series_[values];
  // Empty buckets mark a series just created by the lookup; the extra slot is for +Inf.
  if (series.Buckets.empty()) series.Buckets.assign(bounds_.size() + 1, 0);
  ++series.Buckets[bucket];
  ++series.Count;
  series.Sum += value;
}

Histogram::Snapshot Histogram::SnapshotOf(const Series& series) const {
  Snapshot s;
  s.Count = series.Count;
  s.Sum = series.Sum;
  uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Turns per-bucket counts into running totals: 2, 0, 1 becomes 2, 2, 3. The empty buckets of a
    // series never observed count as zeros.
    running += series.Buckets.empty() ? 0 : series.Buckets[i];
    s.Cumulative.push_back(running);
  }
  return s;
}

Histogram::Snapshot Histogram::Read(const LabelValues& values) const {
  CheckArity(values);
  MutexLock lock(mu_);
  auto it = series_.find(values);
  return SnapshotOf(it == series_.end() ? Series{} : it->second);
}

void Histogram::RenderSamples(std::string& out) const {
  MutexLock lock(mu_);
  for (const auto& [values, series] : series_) {
    Snapshot s = SnapshotOf(series);
    // Cumulative and les_ both hold one entry per bound plus +Inf, so one index serves both.
    for (std::size_t i = 0; i < s.Cumulative.size(); ++i)
      AppendSample(out, "_bucket", values, les_[i], FormatCount(s.Cumulative[i]));
    AppendSample(out, "_sum", values, "", FormatMetricValue(s.Sum));
    AppendSample(out, "_count", values, "", FormatCount(s.Count));
  }
}

// The registry and the caller share one object: kept here as a Metric, returned as its own type.
// The name check and the insertion happen under one lock, so two threads cannot both add the same
// name.
template <class T>
std::shared_ptr<T> MetricsRegistry::Add(std::shared_ptr<T> metric) {
  MutexLock lock(mu_);
  for (const auto& m : metrics_)
    if (m->Name() == metric->Name())
      throw std::invalid_argument("metric added twice: " + metric->Name());
  metrics_.push_back(metric);
  return metric;
}

std::shared_ptr<Counter> MetricsRegistry::AddCounter(std::string name, std::string help,
                                                     std::vector<std::string> labelNames) {
  return Add(std::make_shared<Counter>(std::move(name), std::move(help), std::move(labelNames)));
}

std::shared_ptr<ReadMetric> MetricsRegistry::AddGauge(std::string name, std::string help,
                                                      std::vector<std::string> labelNames) {
  return Add(std::make_shared<ReadMetric>(std::move(name), std::move(help), "gauge",
                                          std::move(labelNames)));
}

std::shared_ptr<ReadMetric> MetricsRegistry::AddReadCounter(std::string name, std::string help) {
  return Add(std::make_shared<ReadMetric>(std::move(name), std::move(help), "counter",
                                          std::vector<std::string>{}));
}

std::shared_ptr<Histogram> MetricsRegistry::AddHistogram(std::string name, std::string help,
                                                         std::vector<double> bounds,
                                                         std::vector<std::string> labelNames) {
  return Add(std::make_shared<Histogram>(std::move(name), std::move(help), std::move(bounds),
                                         std::move(labelNames)));
}

std::string MetricsRegistry::Render() const {
  std::vector<std::shared_ptr<Metric>> metrics;
  {
    // Only the pointers are copied under the lock. Rendering runs after its release, so a slow
    // reader callback does not hold up the registry, and the copies keep the metrics alive
    // meanwhile.
    MutexLock lock(mu_);
    metrics = metrics_;
  }
  std::string out;
  out.reserve(4096);
  for (const auto& metric : metrics) metric->Render(out);
  return out;
}

}  // namespace kcd::common
