/*
 * Tests when a periodic sync is due: both periodic sync and saving to disk must be on, and the
 * last save must be missing, at least one interval old, or dated in the future.
 */
#include <gtest/gtest.h>

#include "cli/sync_command.h"

namespace kelvane::cli {
namespace {

using namespace std::chrono_literals;

Volume volumeWith(bool periodic, bool save, std::int64_t minutes) {
  VolumeOptions options;
  options.periodicSyncEnabled = periodic;
  options.saveToDiskOnUnmount = save;
  options.periodicSyncIntervalMinutes = minutes;
  return Volume(Uuid::random(), {8, SizeUnit::MB}, "/home/ana/RAM", std::nullopt, options,
                std::nullopt, VolumeBackend::tmpfs, false);
}

TEST(PeriodicSync, DueOnceTheIntervalHasPassedSinceTheLastSave) {
  const auto now = std::chrono::system_clock::now();
  // Rounds down to whole seconds, so a save is never younger than asked for: ago(15min) is 15
  // minutes old or up to a second more, which makes the boundary case due. A negative span gives a
  // date after now.
  const auto ago = [&](std::chrono::seconds s) {
    return std::optional<InternetDate>(std::chrono::floor<std::chrono::seconds>(now - s));
  };
  struct Case {
    const char* name;
    Volume volume;
    std::optional<InternetDate> lastSave;
    bool due;
  };
  const Case cases[] = {
      {"periodic sync off", volumeWith(false, true, 15), std::nullopt, false},
      {"no save to disk", volumeWith(true, false, 15), std::nullopt, false},
      {"never saved", volumeWith(true, true, 15), std::nullopt, true},
      {"saved within the interval", volumeWith(true, true, 15), ago(14min), false},
      {"interval passed", volumeWith(true, true, 15), ago(15min), true},
      {"an interval of 0 counts as a minute", volumeWith(true, true, 0), ago(30s), false},
      {"a minute after, with 0", volumeWith(true, true, 0), ago(61s), true},
      {"a save dated after now", volumeWith(true, true, 15), ago(-60min), true},
  };
  // The same now is used for the dates and the call, so slow runs can't shift a case.
  for (const Case& c : cases)
    EXPECT_EQ(periodicSyncDue(c.volume, c.lastSave, now), c.due) << c.name;
}

}  // namespace
}  // namespace kelvane::cli
