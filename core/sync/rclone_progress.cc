/*
 * Turns rclone's JSON log output into progress samples. consumeLines cuts the buffer into lines,
 * parseLine makes a sample of a line that holds a stats object, and the sink passed in receives
 * it. Apart from that path, a Binding makes a sink the current one for its thread, where current()
 * finds it.
 */
#include "core/sync/rclone_progress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kelvane {
namespace {

// Points into the innermost live Binding of this thread; a new thread starts with null and gets
// the ignoring sink.
thread_local const RCloneProgressSink* currentSink = nullptr;

// A JSON number as a 64-bit integer, fractions cut toward zero; true is 1;
// anything else, or nothing, is 0.
// A line of rclone's may hold any number; a sum of two must not overflow.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow needs two operands of the same sign, so the sign of b tells which limit was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t integerOf(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  // Must come before the signed test, which nlohmann also answers with true for unsigned numbers;
  // values above the signed maximum are clamped.
  if (it->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(
        it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double value = std::trunc(it->get<double>());
    if (!(value > -9.2e18 && value < 9.2e18)) return 0;  // NaN or beyond 64 bits
    return static_cast<std::int64_t>(value);
  }
  return 0;
}

}  // namespace

const RCloneProgressSink& RCloneProgressSink::current() {
  static const RCloneProgressSink ignoring;
  return currentSink != nullptr ? *currentSink : ignoring;
}

RCloneProgressSink::Binding::Binding(RCloneProgressSink sink)
    : sink_(std::make_unique<RCloneProgressSink>(std::move(sink))), previous_(currentSink) {
  currentSink = sink_.get();
}

// Restores what was current before, so nested bindings must end in reverse order, on the thread
// that made them.
RCloneProgressSink::Binding::~Binding() { currentSink = previous_; }

bool RCloneStatisticsParser::parseLine(std::string_view line, const RCloneProgressSink& sink) {
  if (line.empty()) return false;
  const nlohmann::json document = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return false;  // also what a parse failure gives
  const auto stats = document.find("stats");
  if (stats == document.end() || !stats->is_object()) return false;

  RCloneSyncStats sample;
  sample.unitsDone = saturatingSum(integerOf(*stats, "transfers"), integerOf(*stats, "checks"));
  sample.unitsTotal =
      saturatingSum(integerOf(*stats, "totalTransfers"), integerOf(*stats, "totalChecks"));
  sample.bytes = integerOf(*stats, "bytes");
  sample.totalBytes = integerOf(*stats, "totalBytes");
  // Units and bytes are added into one measure: 4 of 10 units and 500 of 990 bytes give 504 * 100
  // / 1000, so 50 percent. A total below 1 skips the division.
  const std::int64_t denominator = saturatingSum(sample.unitsTotal, sample.totalBytes);
  if (denominator >= 1) {
    const std::int64_t done = saturatingSum(sample.unitsDone, sample.bytes);
    std::int64_t hundredfold = 0;
    const std::int64_t percent =
        __builtin_mul_overflow(done, 100, &hundredfold)
            ? static_cast<std::int64_t>(static_cast<long double>(done) * 100 / denominator)
            : hundredfold / denominator;
    sample.percent = std::min<std::int64_t>(100, percent);
  }
  if (const auto speed = stats->find("speed"); speed != stats->end() && speed->is_number()) {
    const double value = speed->get<double>();
    if (value >= 0 && value < 1e18) sample.speed = value;
  }
  // A null eta is no number and leaves the default.
  if (const auto eta = stats->find("eta"); eta != stats->end() && eta->is_number()) {
    sample.eta = std::max<std::int64_t>(-1, integerOf(*stats, "eta"));
  }
  sink.onStats(sample);
  return true;
}

void RCloneStatisticsParser::consumeLines(std::string& buffer, const RCloneProgressSink& sink) {
  std::size_t start = 0;
  for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    parseLine(std::string_view(buffer).substr(start, end - start), sink);
  }
  // Keeps an unfinished last line for the next call: "a\nb\nc" parses a and b and leaves c.
  buffer.erase(0, start);
}

}  // namespace kelvane
