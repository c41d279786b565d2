// rclone's progress: its JSON log (one object per line on standard error)
// carries a "stats" object every 250 ms, which becomes an RCloneSyncStats
// handed to the progress sink in effect, between the start and the end of
// each run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane {

struct RCloneSyncStats {
  std::int64_t unitsDone = 0;   // "transfers" + "checks"
  std::int64_t unitsTotal = 0;  // "totalTransfers" + "totalChecks"
  std::int64_t bytes = 0;       // "bytes"
  std::int64_t totalBytes = 0;  // "totalBytes"
  std::int64_t percent = -1;    // 0-100 over files and bytes together; -1 when unknown
  double speed = 0;             // "speed", bytes a second
  std::int64_t eta = -1;        // "eta", seconds left; -1 when rclone cannot tell (null)
  bool operator==(const RCloneSyncStats&) const = default;
};

// Who hears about progress. May be called from a background thread.
struct RCloneProgressSink {
  std::function<void(const RCloneSyncStats&)> onStats = [](const RCloneSyncStats&) {};
  // A run from `source` to `destination` begins; its stats follow.
  std::function<void(const std::string& source, const std::string& destination)> onStart =
      [](const std::string&, const std::string&) {};
  // The run has ended, however it ended.
  std::function<void()> onEnd = [] {};

  // The sink in effect on this thread: the ignoring one unless a Binding is
  // alive. The runner reads it once when a sync starts, so work started
  // inside a binding reports to that binding's sink.
  static const RCloneProgressSink& current();

  // Makes `sink` the current one for the life of the object (nestable).
  class Binding {
   public:
    explicit Binding(RCloneProgressSink sink);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    std::unique_ptr<RCloneProgressSink> sink_;
    const RCloneProgressSink* previous_;
  };
};

namespace RCloneStatisticsParser {

// One line without its line feed. A JSON object with a "stats" object gives
// exactly one call to the sink, and true (a statistics line); anything else
// is ignored, and false. Never fails.
bool parseLine(std::string_view line, const RCloneProgressSink& sink);

// Takes every complete line from the front of `buffer` and parses it; the
// bytes after the last line feed stay for the next chunk.
void consumeLines(std::string& buffer, const RCloneProgressSink& sink);

}  // namespace RCloneStatisticsParser
}  // namespace kelvane
