/*
 * Registers the service's metrics and feeds them in two ways. Events such as requests and drawer
 * operations are added to counters and histograms as they happen, while process figures and the
 * USB monitor's state come from readers that look up the current value at scrape time. The process
 * readers parse /proc or ask the kernel, and give an empty sample list when a figure cannot be
 * had, so a failure does not show up as zero. The constructor ties it together: it adds the
 * metrics to the registry first, then attaches the readers this file supplies.
 */
#include "common/service_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "common/os.h"

namespace kcd::common {

namespace {

// Drawer operations take a few milliseconds; a drawer that does not answer, the 5 s transfer
// bound.
const std::vector<double> kDrawerOperationBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10};
// Requests run from well under a millisecond (the page) to minutes (a wait for the drawer to be
// shut, up to 300 s).
const std::vector<double> kHttpRequestBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

double Seconds(std::chrono::steady_clock::duration d) {
  // A floating-point duration keeps the fraction: 2500 microseconds become 0.0025.
  return std::chrono::duration<double>(d).count();
}

std::optional<std::string> ReadWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read until the end of the stream, not by size, because files in /proc commonly report a size
  // of 0.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<double> ParseNumber(std::string_view text) {
  unsigned long long value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits must come first, so a leading space or minus sign gives nullopt, as does a value too
  // large for the type. Text after the digits is ignored, which lets BootTime pass the whole rest
  // of its file: "1700000000\nprocesses 5" gives 1700000000.
  if (err != std::errc() || end == text.data()) return std::nullopt;
  return static_cast<double>(value);
}

// The figures of /proc/self/stat the process metrics need.
struct ProcessStat {
  // User and system time together, already converted from clock ticks, unlike StartTicks.
  double CpuSeconds = 0;
  double StartTicks = 0;  // since boot
  double VirtualBytes = 0;
  // Converted from pages, so it has the same unit as VirtualBytes.
  double ResidentBytes = 0;
};

std::optional<ProcessStat> ReadProcessStat() {
  auto text = ReadWholeFile("/proc/self/stat");
  if (!text) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold spaces or parentheses itself;
  // the fields after its last ")" start with field 3.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  // For "42 (a) b) S 1 ..." the last parenthesis is the one after b, which leaves " S 1 ...". The
  // views collected below point into text and are valid only while it lives.
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    // The last field may have no separator after it; substr would throw if given npos, so that
    // case ends the loop with an empty view.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto field = [&](std::size_t number) -> std::optional<double> {
    // Fields are numbered from 1 as in the proc manual and the list starts at field 3, so field 14
    // is at index 11. Callers must not ask for a number below 3, as the unsigned subtraction would
    // wrap.
    if (number - 3 >= fields.size()) return std::nullopt;
    return ParseNumber(fields[number - 3]);
  };
  auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  // One missing or unreadable field discards the whole set, so callers never see a partly filled
  // ProcessStat.
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // At 100 ticks per second, 150 user and 50 system ticks give 2 seconds; 256 resident pages of
  // 4096 bytes give 1048576 bytes.
  return ProcessStat{(*utime + *stime) / ticks, *start, *vsize, *rss * page};
}

std::optional<double> BootTime() {
  auto text = ReadWholeFile("/proc/stat");
  if (!text) return std::nullopt;
  // The leading newline makes the name match only at the start of a line. The 7 added below is the
  // length of this search text, newline and trailing space included.
  auto at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return ParseNumber(std::string_view(*text).substr(at + 7));
}

// A process figure, or no sample when /proc could not be read.
ReadMetric::Reader FromStat(double (*pick)(const ProcessStat&)) {
  // The reader holds just a function pointer, so pick must be a lambda without captures. Each call
  // parses /proc/self/stat afresh, which means metrics built this way come from separate reads
  // within one scrape.
  return [pick] {
    std::vector<MetricSample> samples;
    if (auto stat = ReadProcessStat()) samples.push_back({{}, pick(*stat)});
    return samples;
  };
}

std::vector<MetricSample> StartTime() {
  // Boot time and start ticks do not change: read once.
  static const std::optional<double> start = []() -> std::optional<double> {
    auto boot = BootTime();
    auto stat = ReadProcessStat();
    if (!boot || !stat) return std::nullopt;
    // A boot time of 1700000000 and a start 12345 ticks later, at 100 ticks per second, give
    // 1700000123.45.
    return *boot + stat->StartTicks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }();
  if (!start) return {};
  return {{{}, *start}};
}

// Counts the entries of /proc/self/fd (its own descriptor among them) with open, getdents64
// and close rather than opendir: ThreadSanitizer sees closedir close a descriptor whose opening
// it never saw, and takes the number's earlier owner on another thread for a race.
std::vector<MetricSample> OpenFds() {
  UniqueFd dir(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return {};
  double count = 0;
  alignas(8) char buffer[4096];
  for (;;) {
    // Returns the number of bytes filled with whole records, 0 at the end of the folder. A process
    // with many descriptors takes several rounds.
    const long n = ::syscall(SYS_getdents64, dir.Get(), buffer, sizeof buffer);
    // An error midway drops the count so far, since a partial figure would look like a real one.
    if (n < 0) return {};
    if (n == 0) break;
    for (long at = 0; at < n;) {
      dirent64 entry;
      // Records vary in length, so just the fixed part before the name is copied; copying a full
      // dirent64 could read past the buffer. The name is looked at in the buffer itself.
      std::memcpy(&entry, buffer + at, offsetof(dirent64, d_name));
      // Skips "." and ".."; descriptor entries are named by their digits.
      if (buffer[at + offsetof(dirent64, d_name)] != '.') ++count;
      at += entry.d_reclen;
    }
  }
  return {{{}, count}};
}

std::vector<MetricSample> MaxFds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  // The soft limit is the one reported, as it is what open runs into. Without a limit the sample
  // is infinity, not the large integer that RLIM_INFINITY is defined as.
  double value = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                                 : static_cast<double>(limit.rlim_cur);
  return {{{}, value}};
}

}  // namespace

std::string_view UsbMonitorStateName(UsbMonitorState state) {
  switch (state) {
    case UsbMonitorState::Starting:
      return "starting";
    case UsbMonitorState::Running:
      return "running";
    case UsbMonitorState::Restarting:
      return "restarting";
    case UsbMonitorState::Stopped:
      return "stopped";
  }
  // Reached only by a value outside the enumerators. With no default above, the compiler can warn
  // when a new state lacks a case.
  return "unknown";
}

// Members are initialized in the order the class declares them, not the order written here.
// registry_ must therefore stay declared first, and logLines_ before infoLines_ and errorLines_,
// which are references to its two series that CountLogLine adds to directly.
ServiceMetrics::ServiceMetrics()
    : drawersConnected_(registry_.AddGauge(
          "kcd_drawers_connected",
          "Cash drawers registered now: connected and allowed in config.yaml, and those "
          "behind printers at an address.")),
      drawerOpenSeconds_(registry_.AddGauge(
          "kcd_drawer_open_seconds",
          "How long each cash drawer has read open without a break, in seconds, 0 when it last "
          "read closed; from the last reads of the drawer (no sample before its first read, nor "
          "while a printer at an address cannot be reached); label vidpid holds the id of a "
          "drawer at an address.",
          {"vidpid"})),
      drawerOperations_(registry_.AddCounter(
          "kcd_drawer_operations_total",
          "Operations run on cash drawers (API requests and the service's own reads), by "
          "drawer vidpid (the id of a drawer at an address), operation (open, status) and "
          "result (ok, error).",
          {"vidpid", "operation", "result"})),
      drawerOperationSeconds_(registry_.AddHistogram(
          "kcd_drawer_operation_duration_seconds",
          "Time one operation on a cash drawer took, in seconds, by operation (open, status).",
          kDrawerOperationBounds, {"operation"})),
      httpRequests_(registry_.AddCounter(
          "kcd_http_requests_total",
          "HTTP requests answered, by route pattern (\"unmatched\" for the router's own "
          "redirects, 404 and 405 answers) and status code.",
          {"route", "status"})),
      httpRequestSeconds_(registry_.AddHistogram(
          "kcd_http_request_duration_seconds",
          "Time from routing an HTTP request to its answer, in seconds, by route pattern.",
          kHttpRequestBounds, {"route"})),
      httpRefusals_(registry_.AddCounter(
          "kcd_http_refusals_total",
          "HTTP requests the server answered by itself without running a route, by status code: "
          "400 malformed, 408 too slow, 413 body too large, 431 header too large, 503 too many "
          "requests waiting. Not in kcd_http_requests_total.",
          {"status"})),
      tlsHandshakeFailures_(registry_.AddCounter(
          "kcd_tls_handshake_failures_total",
          "TLS handshakes on the TLS port that did not complete: bytes that are not TLS, a "
          "client that refused the certificate or left, a handshake slower than the request "
          "bound.")),
      clientConnectionsRefused_(registry_.AddCounter(
          "kcd_http_client_connections_refused_total",
          "HTTP connections closed as they came, on either port, because their client (an IPv4 "
          "address, or an IPv6 /64) already held 64 open.")),
      openConnections_(
          registry_.AddGauge("kcd_http_open_connections", "HTTP connections open now.")),
      logLines_(registry_.AddCounter("kcd_log_lines_total",
                                     "Lines written to the activity log, by level (info, error).",
                                     {"level"})),
      infoLines_(logLines_->With({"info"})),
      errorLines_(logLines_->With({"error"})),
      usbMonitorRestarts_(
          registry_.AddCounter("kcd_usb_monitor_restarts_total",
                               "Times the USB monitor started again after a failed run.")),
      usbMonitorStates_(registry_.AddGauge(
          "kcd_usb_monitor_state",
          "The USB monitor's state: 1 for the current one of starting, running, restarting and "
          "stopped, 0 for the others.",
          {"state"})) {
  // The reader keeps a pointer to this object, which is one reason it must not be copied, and it
  // must not run once the object is gone.
  usbMonitorStates_->SetReader([this] {
    // Loaded once, before the loop, so that exactly one sample is 1 even if the monitor changes
    // state during the scrape.
    const UsbMonitorState now = GetUsbMonitorState();
    std::vector<MetricSample> samples;
    // A new state has to be added to this list too, or it would have no sample. While restarting,
    // the values are 0, 0, 1, 0.
    for (auto state : {UsbMonitorState::Starting, UsbMonitorState::Running,
                       UsbMonitorState::Restarting, UsbMonitorState::Stopped})
      samples.push_back({{std::string(UsbMonitorStateName(state))}, state == now ? 1.0 : 0.0});
    return samples;
  });
  // Named as Prometheus' client libraries name them.
  registry_
      .AddReadCounter("process_cpu_seconds_total",
                      "Total user and system CPU time spent in seconds.")
      ->SetReader(FromStat([](const ProcessStat& s) { return s.CpuSeconds; }));
  // Memory use can fall, so it is a gauge, whereas the CPU time above only grows and is a counter.
  registry_.AddGauge("process_resident_memory_bytes", "Resident memory size in bytes.")
      ->SetReader(FromStat([](const ProcessStat& s) { return s.ResidentBytes; }));
  registry_.AddGauge("process_virtual_memory_bytes", "Virtual memory size in bytes.")
      ->SetReader(FromStat([](const ProcessStat& s) { return s.VirtualBytes; }));
  registry_.AddGauge("process_open_fds", "Number of open file descriptors.")
      ->SetReader(ReadMetric::Reader(OpenFds));
  registry_.AddGauge("process_max_fds", "Maximum number of open file descriptors.")
      ->SetReader(ReadMetric::Reader(MaxFds));
  registry_
      .AddGauge("process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.")
      ->SetReader(ReadMetric::Reader(StartTime));
}

void ServiceMetrics::CountDrawerOperation(std::string_view vidpid, std::string_view operation,
                                          bool ok, std::chrono::steady_clock::duration took) {
  // Label values go by position and must follow the order of the names given at registration:
  // vidpid, operation, result.
  drawerOperations_->Inc({std::string(vidpid), std::string(operation), ok ? "ok" : "error"});
  // Failed operations are timed as well. The histogram has no drawer label, so its number of
  // series does not grow with the drawers.
  drawerOperationSeconds_->Observe({std::string(operation)}, Seconds(took));
}

void ServiceMetrics::CountHttpRequest(std::string_view route, int status,
                                      std::chrono::steady_clock::duration took) {
  // An empty route with status 404 is counted under "unmatched" and "404". The label is copied for
  // the counter and moved only into the histogram call, so the two calls cannot simply be swapped.
  std::string label(route.empty() ? kUnmatchedRoute : route);
  httpRequests_->Inc({label, std::to_string(status)});
  httpRequestSeconds_->Observe({std::move(label)}, Seconds(took));
}

}  // namespace kcd::common
