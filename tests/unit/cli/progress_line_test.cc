/*
 * Tests the two parts of a progress line: the word for the current step, chosen from the copy's
 * destination and from which side is mounted, and the figures after it, which appear once known
 * and are cut to the terminal.
 */
#include "cli/progress_line.h"

#include <gtest/gtest.h>

namespace kelvane::cli {
namespace {

TEST(ProgressLine, NamesTheStepFromWhereACopyGoes) {
  const std::string support = "/home/ana/.local/share/Kelvane";
  const std::string snapshot = support + "/sync/Work-1234/latest-content/snapshot";
  struct Case {
    std::string destination;
    bool sourceMounted, destinationMounted;
    std::string step;
  };
  // A destination inside the support folder's sync folder means a save if the source is mounted,
  // and a read of a folder if it is not.
  const Case cases[] = {
      {snapshot, true, false, "saving to snapshot"},
      {snapshot + "/", true, false, "saving to snapshot"},
      {snapshot, false, false, "reading the folder"},
      {"/home/ana/Work", false, true, "restoring"},
      {support + "/covered/1234", false, true, "writing the folder"},  // attached: a mount too
      {"/home/ana/Work", false, false, "writing the folder"},
      {"/home/ana/sync/x", true, false, "writing the folder"},  // not the support folder's sync
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copyStep(c.destination, c.sourceMounted, c.destinationMounted, support), c.step)
        << c.destination;
  }
}

TEST(ProgressLine, ShowsWhatIsKnownAndFitsTheTerminal) {
  struct Case {
    const char* name;
    RCloneSyncStats stats;
    std::size_t width;
    std::string text;
  };
  // Units are decimal, so 1000 bytes print as 1.0 KB, and 3725 seconds become 1:02:05. At width 30
  // the text keeps 29 characters, one less than the width.
  const Case cases[] = {
      {"nothing known yet", {}, 80, "restoring"},
      {"everything",
       {120, 10000, 1'234'000'000, 3'400'000'000, 36, 85'300'000, 26},
       120,
       "restoring  1.2 GB of 3.4 GB  120 of 10000 files  85.3 MB/s  0:26 left"},
      {"small numbers",
       {0, 1, 999, 1000, 0, 12, 3725},
       120,
       "restoring  999 B of 1.0 KB  0 of 1 files  12 B/s  1:02:05 left"},
      {"cut to the width",
       {120, 10000, 1'234'000'000, 3'400'000'000, 36, 85'300'000, 26},
       30,
       "restoring  1.2 GB of 3.4 GB  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressText("restoring", c.stats, c.width), c.text) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::cli
