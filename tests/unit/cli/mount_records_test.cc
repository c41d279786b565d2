/*
 * Checks what is kept and told about a RAM disk that was still mounted when the system stopped:
 * the sentence shown in a later boot, and the file that carries the record there. The notice is
 * worked out from the record, the last save and the current boot's ID, all passed in, so no test
 * needs a reboot. The store is tested with real files in a temporary folder.
 */
#include <gtest/gtest.h>

#include "cli/mount_records.h"
#include "tests/support/test_support.h"

namespace kelvane::cli {
namespace {

using namespace std::chrono_literals;

// The text must be a valid date, as the parse result is dereferenced directly.
InternetDate at(const char* text) { return *parseInternetDate(text); }

// Takes a new random ID at each call, so a second call gives a different volume with the same name
// and path.
Volume work() {
  VolumeOptions options;
  options.saveToDiskOnUnmount = true;
  return Volume(Uuid::random(), {8, SizeUnit::MB}, "/home/ana/Work", "Work", options, std::nullopt,
                VolumeBackend::tmpfs, false);
}

LatestContentState save(const Volume& v, const char* date, LatestContentSource source) {
  return {1, v.id(), "Work", at(date), source, std::nullopt};
}

// What the next boot tells of a RAM disk that its boot ended with, from
// what was recorded about it then.
TEST(UncleanEndNotice, TellsWhatWasLostSinceTheLastSaveOrThatNothingWas) {
  const Volume v = work();
  const auto periodic = LatestContentSource::periodic;
  // The records below build on one another: a sync at 09:00:00, then a check at 09:30 that saw no
  // change, then one that did.
  MountRecord mounted{"boot-1", at("2026-01-01T08:00:00Z"), at("2026-01-01T08:00:00Z"), false,
                      std::nullopt, std::nullopt};
  MountRecord synced = mounted;
  synced.savedAsOf = at("2026-01-01T09:00:00Z");
  MountRecord checked = synced;
  checked.checkedAt = at("2026-01-01T09:30:00Z");
  MountRecord changed = checked;
  changed.changeSeen = true;
  const std::string head = "'Work' was not unmounted by kelvane before the system stopped";
  struct Case {
    const char* name;
    MountRecord record;
    std::optional<LatestContentState> lastSave;
    std::optional<std::string> notice;
  };
  // A save from before the mount does not count: 2025-12-31T18:00 is earlier than 08:00 the next
  // day, so the wording is that of a volume never saved. The time quoted for a save is its own
  // date, 09:00:05, not the record's savedAsOf, 09:00:00.
  const Case cases[] = {
      {"never saved", mounted, std::nullopt,
       head + ": what was written to it after it was mounted (2026-01-01T08:00:00Z) is lost"},
      {"last saved before this mount", mounted,
       save(v, "2025-12-31T18:00:00Z", LatestContentSource::unmountSave),
       head + ": what was written to it after it was mounted (2026-01-01T08:00:00Z) is lost"},
      {"synced, not checked since", synced, save(v, "2026-01-01T09:00:05Z", periodic),
       head + ": what was written to it after its last save (2026-01-01T09:00:05Z, periodic sync) "
              "is lost"},
      {"synced, checked unchanged", checked, save(v, "2026-01-01T09:00:05Z", periodic),
       head + ", but nothing written before 2026-01-01T09:30:00Z was lost: it had not changed "
              "since its last save (2026-01-01T09:00:05Z, periodic sync) when last checked then"},
      {"a check saw a change", changed, save(v, "2026-01-01T09:00:05Z", periodic),
       head + ": what was written to it after its last save (2026-01-01T09:00:05Z, periodic sync) "
              "is lost"},
      {"mounted, checked unchanged",
       [&] {
         MountRecord r = mounted;
         r.checkedAt = at("2026-01-01T08:10:00Z");
         return r;
       }(),
       std::nullopt,
       head + ", but nothing written before 2026-01-01T08:10:00Z was lost: it had not changed "
              "since it was mounted (2026-01-01T08:00:00Z) when last checked then"},
      // The save of an unmount that went no further: the RAM disk may
      // have been written to again since.
      {"an unmount's save came last", synced,
       save(v, "2026-01-01T10:00:00Z", LatestContentSource::unmountSave),
       head + ": what was written to it after its last save (2026-01-01T10:00:00Z, unmount) is "
              "lost"},
  };
  for (const Case& c : cases) {
    // The record was made in boot-1, so seen from boot-2 a notice is due.
    EXPECT_EQ(uncleanEndNotice(v, c.record, c.lastSave, "boot-2"), c.notice) << c.name;
    // Nothing to tell in the boot it was mounted in.
    EXPECT_EQ(uncleanEndNotice(v, c.record, c.lastSave, "boot-1"), std::nullopt) << c.name;
  }
}

TEST(MountRecordStore, ReadsWhatItWroteAndNothingElse) {
  testing::TempDir dir;
  const auto file = dir / "mounts" / "record.json";
  const Volume v = work();
  const MountRecordStore store;
  MountRecord record{"8c1c7c4e-4a4e-4f57-9d3a-0d5d3b3f6a11", at("2026-01-01T08:00:00Z"),
                     at("2026-01-01T07:59:59Z"), true, at("2026-01-01T08:05:00Z"), std::nullopt};
  // The test does not make the mounts folder, so the write must cope without it.
  store.write(v, record, file);
  EXPECT_EQ(store.read(v, file), record);
  record.mount = MountIdentity{412, true, 98};  // once mounted
  store.write(v, record, file);
  EXPECT_EQ(store.read(v, file), record);
  EXPECT_EQ(store.read(work(), file), std::nullopt);  // another volume's

  // A damaged file reads as no record, without an exception, whether it is empty, of the wrong
  // shape or not JSON.
  for (const char* text : {"", "[]", "{\"bootID\": 1}", "not json"}) {
    testing::writeTextFile(file, text);
    EXPECT_EQ(store.read(v, file), std::nullopt) << text;
  }
  store.remove(file);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace kelvane::cli
