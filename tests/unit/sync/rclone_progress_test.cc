/*
 * Checks how rclone's output turns into progress samples and sync errors. The statistics parser
 * takes JSON log lines, singly or from a growing buffer, and passes a sample to a sink for each
 * line that holds usable statistics. The sink can be handed over directly or found through the
 * binding of the current thread. The other tests cover the classifier that looks for signs of an
 * ejected disk in error output, and the texts, tags and attachments of SyncError.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/sync/rclone_progress.h"
#include "core/sync/rclone_stderr_classifier.h"
#include "core/sync/sync_error.h"
#include "protocol/platform_texts.h"

namespace kelvane {
namespace {

// A sink that keeps every sample.
struct Recorder {
  std::vector<RCloneSyncStats> samples;
  // The sink keeps a pointer to this recorder, so the recorder must outlive it and stay where it
  // is.
  RCloneProgressSink sink() {
    return RCloneProgressSink{[this](const RCloneSyncStats& s) { samples.push_back(s); }};
  }
};

// Checks count together with transfers, and the percentage is taken over items and bytes added up:
// (2 + 600) * 100 / (4 + 1000) is 59.96, cut to 59. With both totals at zero it is -1, and it is
// capped at 100. Text counts as 0, true as 1, and fractions are cut, so the mixed row gives (1 +
// 0) * 100 / (2 + 7) = 11. Sums that overflow stay at INT64_MAX. A negative speed becomes 0, and
// an unknown or negative time left becomes -1.
TEST(RCloneStatisticsParser, StatsLines) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<RCloneSyncStats> expected;
  };
  const Case cases[] = {
      {"a log line", R"({"level":"info","msg":"x"})", std::nullopt},
      {"not JSON", "Transferred: 5", std::nullopt},
      {"not an object", "[1,2]", std::nullopt},
      {"stats not an object", R"({"stats": 5})", std::nullopt},
      {"empty", "", std::nullopt},
      {"empty stats", R"({"stats": {}})", RCloneSyncStats{0, 0, 0, 0, -1}},
      {"counts and bytes mixed",
       R"({"stats": {"transfers": 2, "totalTransfers": 4, "bytes": 600, "totalBytes": 1000}})",
       RCloneSyncStats{2, 4, 600, 1000, 59}},
      {"checks only",
       R"({"stats": {"totalBytes": 0, "totalTransfers": 0, "totalChecks": 1, "checks": 1}})",
       RCloneSyncStats{1, 1, 0, 0, 100}},
      {"bytes past the total", R"({"stats": {"bytes": 5000, "totalBytes": 1000}})",
       RCloneSyncStats{0, 0, 5000, 1000, 100}},
      {"text, booleans and fractions",
       R"({"stats": {"bytes": "12", "transfers": true, "totalTransfers": 2.9, "totalBytes": 7.5}})",
       RCloneSyncStats{1, 2, 0, 7, 11}},
      {"numbers whose sums overflow",
       R"({"stats": {"transfers": 9223372036854775807, "checks": 9223372036854775807,
           "bytes": 9223372036854775807, "totalTransfers": 9223372036854775807,
           "totalChecks": 1, "totalBytes": 9223372036854775807}})",
       RCloneSyncStats{INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, 100}},
      {"a number out of range", R"({"stats": {"bytes": 1e999}})", std::nullopt},
      {"rate and time left",
       R"({"stats": {"bytes": 10, "totalBytes": 20, "speed": 1500000.5, "eta": 7}})",
       RCloneSyncStats{0, 0, 10, 20, 50, 1500000.5, 7}},
      {"time left not known yet", R"({"stats": {"speed": 0, "eta": null}})",
       RCloneSyncStats{0, 0, 0, 0, -1, 0, -1}},
      {"a rate or time that cannot be", R"({"stats": {"speed": -3, "eta": -9}})",
       RCloneSyncStats{0, 0, 0, 0, -1, 0, -1}},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    RCloneStatisticsParser::parseLine(c.line, recorder.sink());
    if (c.expected) {
      // Fatal, because the next line reads the first sample.
      ASSERT_EQ(recorder.samples.size(), 1u) << c.name;
      EXPECT_EQ(recorder.samples[0], *c.expected) << c.name;
    } else {
      EXPECT_TRUE(recorder.samples.empty()) << c.name;
    }
  }
}

// A chunk of output may end in the middle of a line. Complete lines are removed from the buffer,
// including the info line that yields no sample, and the unfinished rest stays. The caller must
// therefore append the next chunk to the same buffer.
TEST(RCloneStatisticsParser, KeepsTheUnfinishedLineForTheNextChunk) {
  Recorder recorder;
  std::string buffer = "{\"stats\":{\"bytes\":1}}\n{\"level\":\"info\"}\n{\"stats\":{\"by";
  RCloneStatisticsParser::consumeLines(buffer, recorder.sink());
  EXPECT_EQ(recorder.samples.size(), 1u);
  EXPECT_EQ(buffer, "{\"stats\":{\"by");
  buffer += "tes\":2}}\n";
  RCloneStatisticsParser::consumeLines(buffer, recorder.sink());
  ASSERT_EQ(recorder.samples.size(), 2u);
  EXPECT_EQ(recorder.samples[1].bytes, 2);
  EXPECT_EQ(buffer, "");
}

// Bindings nest: the inner one takes over for its block, and the outer one is back in force when
// it ends. Each recorder must finish with exactly one sample, so a line parsed under the wrong
// binding shows up in the counts.
TEST(RCloneProgressSink, ABindingHoldsForItsScopeOnItsThread) {
  Recorder outer, inner;
  RCloneStatisticsParser::parseLine(R"({"stats":{}})", RCloneProgressSink::current());  // ignored
  {
    RCloneProgressSink::Binding bindOuter(outer.sink());
    {
      RCloneProgressSink::Binding bindInner(inner.sink());
      RCloneStatisticsParser::parseLine(R"({"stats":{}})", RCloneProgressSink::current());
    }
    RCloneStatisticsParser::parseLine(R"({"stats":{}})", RCloneProgressSink::current());
    // The outer binding is still alive while this thread runs, but it belongs to the thread that
    // made it. The sample is dropped here and does not reach the outer recorder.
    std::thread other([] {
      RCloneStatisticsParser::parseLine(R"({"stats":{}})", RCloneProgressSink::current());
    });
    // Joining inside the block ensures that the outer binding really was in force during the other
    // thread's work.
    other.join();
  }
  RCloneStatisticsParser::parseLine(R"({"stats":{}})", RCloneProgressSink::current());
  EXPECT_EQ(inner.samples.size(), 1u);
  EXPECT_EQ(outer.samples.size(), 1u);
}

// Letter case is ignored, as the capitals in the first row show. A plain "permission denied" is
// not taken as a sign of ejection, and neither is empty output.
TEST(RCloneStderrClassifier, EjectionSigns) {
  using RCloneStderrClassifier::Outcome;
  const std::pair<const char*, Outcome> cases[] = {
      {"ERROR : a.txt: Failed to copy: OPERATION NOT PERMITTED", Outcome::looksLikeEjection},
      {"open /Volumes/RAM/x: no such file or directory", Outcome::looksLikeEjection},
      {"read: errno -1", Outcome::looksLikeEjection},
      {"Not deleting files as there were IO errors", Outcome::looksLikeEjection},
      {"open x: permission denied", Outcome::unrecognised},
      {"", Outcome::unrecognised},
  };
  for (const auto& [text, outcome] : cases) {
    EXPECT_EQ(RCloneStderrClassifier::classify(text), outcome) << text;
  }
}

TEST(SyncError, TextsTagsAndAttachments) {
  const SyncError failed(SyncError::SyncFailed{"disk full", 23, std::string("raw\nerr ")});
  EXPECT_EQ(failed.description(), "Sync failed: disk full");
  EXPECT_EQ(failed.tags(), (DiagnosticMap{{"exit_code", std::int64_t{23}}}));
  // The raw output is attached unchanged, with its line break and trailing space.
  EXPECT_EQ(failed.attachment(),
            (ErrorAttachment{"rclone-error.log", "text/plain", std::string("raw\nerr ")}));
  // Equality looks at the message and not at the exit code or the raw output, so errors that
  // differ only in those compare equal.
  EXPECT_EQ(failed, SyncError(SyncError::SyncFailed{"disk full", std::nullopt, std::nullopt}));
  EXPECT_NE(failed, SyncError(SyncError::SyncFailed{"other", 23, std::nullopt}));
  // Without an exit code there are no tags at all, not an empty map.
  EXPECT_EQ(SyncError(SyncError::SyncFailed{"x", std::nullopt, std::nullopt}).tags(), std::nullopt);

  const SyncError interrupted(SyncError::Interrupted{std::nullopt});
  EXPECT_EQ(interrupted.description(), PlatformTexts::syncInterrupted().onLinux);
  EXPECT_EQ(interrupted.attachment(), std::nullopt);
  // Output that was captured but empty still gives an attachment; only nullopt gives none.
  EXPECT_EQ(SyncError(SyncError::Interrupted{std::string()}).attachment(),
            (ErrorAttachment{"rclone-error.log", "text/plain", ""}));

  EXPECT_EQ(SyncError(SyncError::PartialSave{std::nullopt}).description(),
            "Your latest changes were saved to Kelvane's internal snapshot, but copying them into "
            "your folder failed, so the folder may hold some of them beside its previous "
            "contents. Your data is safe \u2014 it will be restored automatically the next time "
            "you mount this disk.");
  // The optional detail goes in brackets after "failed", and the rest of the text stays the same.
  EXPECT_EQ(
      SyncError(SyncError::PartialSave{std::nullopt, "exit code 1: x: no room"}).description(),
      "Your latest changes were saved to Kelvane's internal snapshot, but copying them into "
      "your folder failed (exit code 1: x: no room), so the folder may hold some of them "
      "beside its previous contents. Your data is safe \u2014 it will be restored "
      "automatically the next time you mount this disk.");
  // The path is held by the error but must not show in what it reports: the description speaks
  // only of an internal path, and there are no tags and no attachment.
  const SyncError preserved(SyncError::PartialSaveDataPreserved{"/secret/path"});
  EXPECT_EQ(preserved.description(),
            "The disk was removed, but its last save could not be written to your folder, which "
            "still has its previous contents.\nYour files are safely preserved in an internal "
            "path.");
  EXPECT_EQ(preserved.attachment(), std::nullopt);
  EXPECT_EQ(preserved.tags(), std::nullopt);
}

}  // namespace
}  // namespace kelvane
