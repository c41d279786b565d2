/*
 * Checks the volume model, its JSON form and the small value types beneath it. Most JSON tests
 * start from one valid record and change a single key, so a failure points at that key. Decoding
 * is lenient about an unknown backend word, null optionals and extra keys, and strict about types
 * and required keys, naming the path to the fault. The model tests pin the rules that Volume keeps
 * on construction and in its setters, which decoded records must satisfy as well.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/system/base64.h"
#include "core/system/decoding_error.h"
#include "core/volume/volume.h"
#include "core/volume/volume_json.h"

namespace kelvane {
namespace {

using nlohmann::json;

const char* kId = "5D1C0B7E-9A0F-4C3B-8E2D-1F2A3B4C5D6E";

// The option keys of a valid record, with mixed values so that a decoder returning one constant
// for the flags would not match them all.
json options() {
  return {{"mountAtLaunch", false},
          {"saveToDiskOnUnmount", true},
          {"nobrowse", false},
          {"disableSpotlight", true},
          {"disableFSEvents", false},
          {"periodicSyncEnabled", true},
          {"periodicSyncIntervalMinutes", 15},
          {"syncUpdateModtimeOnDestination", false},
          {"syncUseChecksum", true}};
}

// Leaves out backend, isCaseSensitive, customName and mountPathBookmark, which makes it the base
// for testing their defaults.
json record() {
  return {{"id", kId},
          {"size", {{"value", 512}, {"unit", "MB"}}},
          {"mountPath", "/home/ana/Scratch"},
          {"options", options()}};
}

// Takes the record by value and returns the changed copy, so calls can be nested to set several
// keys. It reaches top-level keys only; nested ones are edited in place.
json with(json j, const std::string& key, json value) {
  j[key] = std::move(value);
  return j;
}

TEST(VolumeJSON, DecodesValidRecordsWithTheirInvariants) {
  struct Case {
    const char* name;
    json input;
    const char* mountPath;
    VolumeBackend backend;
    bool caseSensitive;
  };
  // An unknown backend word falls back to tmpfs, and tmpfs in turn forces the case flag off: "zfs"
  // with true decodes to tmpfs with false. Slashes are trimmed from the end of the path, but a
  // lone one stays because it is the root.
  const Case cases[] = {
      {"no backend, no case flag", record(), "/home/ana/Scratch", VolumeBackend::tmpfs, false},
      {"trailing slashes go", with(record(), "mountPath", "/Volumes/Work//"), "/Volumes/Work",
       VolumeBackend::tmpfs, false},
      {"lone slash stays", with(record(), "mountPath", "/"), "/", VolumeBackend::tmpfs, false},
      {"relative stays relative", with(record(), "mountPath", "RAM/"), "RAM", VolumeBackend::tmpfs,
       false},
      {"upper-case APFS reads as tmpfs, flag forced off",
       with(with(record(), "backend", "APFS"), "isCaseSensitive", true), "/home/ana/Scratch",
       VolumeBackend::tmpfs, false},
      {"unknown backend word reads as tmpfs",
       with(with(record(), "backend", "zfs"), "isCaseSensitive", true), "/home/ana/Scratch",
       VolumeBackend::tmpfs, false},
      {"hfsplus keeps its flag",
       with(with(record(), "backend", "hfsplus"), "isCaseSensitive", true), "/home/ana/Scratch",
       VolumeBackend::hfsplus, true},
      {"apfs", with(record(), "backend", "apfs"), "/home/ana/Scratch", VolumeBackend::apfs, false},
      {"null backend and flag",
       with(with(record(), "backend", nullptr), "isCaseSensitive", nullptr), "/home/ana/Scratch",
       VolumeBackend::tmpfs, false},
      {"unknown keys ignored", with(record(), "future", {1, 2}), "/home/ana/Scratch",
       VolumeBackend::tmpfs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v = volumeFromJSON(c.input);
    EXPECT_EQ(v.mountPath(), c.mountPath);
    EXPECT_EQ(v.backend(), c.backend);
    EXPECT_EQ(v.isCaseSensitive(), c.caseSensitive);
    // These fields are the same in each case, which shows that the changed key did not disturb the
    // others.
    EXPECT_EQ(v.id().text(), kId);
    EXPECT_EQ(v.size(), (VolumeSize{512, SizeUnit::MB}));
    EXPECT_EQ(v.options().periodicSyncIntervalMinutes, 15);
    EXPECT_TRUE(v.options().syncUseChecksum);
  }
}

TEST(VolumeJSON, RejectsInvalidRecordsSayingWhere) {
  json noChecksum = record();
  noChecksum["options"].erase("syncUseChecksum");
  json lowerUnit = with(record(), "size", {{"value", 1}, {"unit", "gb"}});
  json floatValue = with(record(), "size", {{"value", 1.5}, {"unit", "GB"}});
  // JSON keeps booleans and numbers apart, while C++ converts between them silently. This record
  // and the next one make sure that neither passes for the other.
  json boolAsNumber = record();
  boolAsNumber["options"]["nobrowse"] = 1;
  json intAsBool = record();
  intAsBool["options"]["periodicSyncIntervalMinutes"] = true;
  json noSize = record();
  noSize.erase("size");

  struct Case {
    const char* name;
    json input;
    const char* description;
  };
  // The text ends in the dotted path of the faulty value, or of the object that lacks the key. At
  // the top level there is no such path, so a missing "size" has no "at" part.
  const Case cases[] = {
      {"missing option key", noChecksum, "missing key \"syncUseChecksum\" at options"},
      {"units are case-sensitive", lowerUnit, "unknown size unit \"gb\" at size.unit"},
      {"size value must be an integer", floatValue, "expected a 64-bit integer at size.value"},
      {"boolean option given a number", boolAsNumber, "expected a boolean at options.nobrowse"},
      {"interval given a boolean", intAsBool,
       "expected a 64-bit integer at options.periodicSyncIntervalMinutes"},
      {"missing size", noSize, "missing key \"size\""},
      {"bad UUID", with(record(), "id", "not-a-uuid"), "invalid UUID \"not-a-uuid\" at id"},
      {"backend of the wrong type", with(record(), "backend", 3), "expected a string at backend"},
      {"custom name of the wrong type", with(record(), "customName", false),
       "expected a string at customName"},
      {"bookmark not Base64", with(record(), "mountPathBookmark", "@@@"),
       "invalid Base64 at mountPathBookmark"},
      {"not an object", json::array(), "expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      volumeFromJSON(c.input);
      // Reached only if nothing was thrown; without it an accepted bad record would pass
      // unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.description(), c.description);
    }
  }
}

TEST(VolumeJSON, StandaloneUnitAndBackendTakeExactTextOnly) {
  EXPECT_EQ(sizeUnitFromJSON("GB"), SizeUnit::GB);
  EXPECT_EQ(volumeBackendFromJSON("hfsplus"), VolumeBackend::hfsplus);
  EXPECT_THROW(sizeUnitFromJSON("mb"), DecodingError);
  // Stricter than a whole record, where the same "APFS" is read as tmpfs.
  EXPECT_THROW(volumeBackendFromJSON("APFS"), DecodingError);
  EXPECT_EQ(volumeBackendFromText("tmpfs"), VolumeBackend::tmpfs);
  EXPECT_EQ(volumeBackendFromText("Tmpfs"), std::nullopt);
}

TEST(VolumeJSON, EncodeThenDecodeGivesAnEqualVolume) {
  // 16 bytes counted by hand, given explicitly because the first is NUL. Some of them are not
  // valid UTF-8, which a JSON string could not hold without Base64.
  const std::string bookmark("\x00\x01\xfe\xff bookmark/+=", 16);
  // Uses apfs so that the case flag may be true; on tmpfs it would be reset and the round trip
  // would prove less.
  Volume v(*Uuid::parse(kId), {3, SizeUnit::GB}, "/data/Fast", std::string("Fast 🚀"),
           VolumeOptions{true, true, true, true, true, true, 30, true, true}, bookmark,
           VolumeBackend::apfs, true);
  json j = toJSON(v);
  EXPECT_EQ(j["id"], kId);
  EXPECT_EQ(j["mountPathBookmark"], base64::encode(bookmark));
  EXPECT_EQ(volumeFromJSON(j), v);

  Volume plain(*Uuid::parse(kId), {1, SizeUnit::MB}, "/x", std::nullopt, {}, std::nullopt,
               VolumeBackend::tmpfs, false);
  json p = toJSON(plain);
  // Absent optionals are left out of the object, not written as null, though the decoder takes
  // null for a backend too.
  EXPECT_FALSE(p.contains("customName"));
  EXPECT_FALSE(p.contains("mountPathBookmark"));
  EXPECT_EQ(volumeFromJSON(p), plain);
}

TEST(Volume, InvariantsHoldOnConstructionAndAssignment) {
  // Asks for a case-sensitive tmpfs with slashes at the end of its path; the constructor corrects
  // both instead of failing.
  Volume v(Uuid(), {1, SizeUnit::MB}, "/a/b//", std::nullopt, {}, std::nullopt,
           VolumeBackend::tmpfs, true);
  EXPECT_EQ(v.mountPath(), "/a/b");
  EXPECT_FALSE(v.isCaseSensitive());
  v.setMountPath("//");
  EXPECT_EQ(v.mountPath(), "/");
  // The backend has to change first, since the flag cannot be true while it is tmpfs.
  v.setBackend(VolumeBackend::apfs);
  v.setCaseSensitive(true);
  EXPECT_TRUE(v.isCaseSensitive());
  // Going back to tmpfs must clear the flag set above, or the pair would break the rule.
  v.setBackend(VolumeBackend::tmpfs);
  EXPECT_FALSE(v.isCaseSensitive());
}

TEST(Volume, DerivedValues) {
  auto make = [](std::string path, std::optional<std::string> name) {
    return Volume(Uuid(), {2, SizeUnit::GB}, std::move(path), std::move(name), {}, std::nullopt,
                  VolumeBackend::tmpfs, false);
  };
  EXPECT_EQ(make("/Users/ana/Scratch", std::nullopt).displayName(), "Scratch");
  // An empty custom name counts as none, so the last path component is used.
  EXPECT_EQ(make("/Users/ana/Scratch", std::string()).displayName(), "Scratch");
  EXPECT_EQ(make("/Users/ana/Scratch", std::string("Fast")).displayName(), "Fast");
  EXPECT_EQ(make("/", std::nullopt).displayName(), "/");
  EXPECT_EQ(make("/Users/ana/Scratch", std::nullopt).ramdiskURL(), "ramdisk://Scratch");
  // The display name goes in as it is, with neither the space nor the slash percent-encoded.
  EXPECT_EQ(make("/a/b", std::string("x y/z")).ramdiskURL(), "ramdisk://x y/z");

  EXPECT_EQ((VolumeSize{2, SizeUnit::GB}).displayText(), "2 GB");
  EXPECT_EQ((VolumeSize{512, SizeUnit::MB}).displayText(), "512 MB");
  EXPECT_EQ((VolumeSize{2, SizeUnit::GB}).sizeInMB(), 2048);
  EXPECT_EQ((VolumeSize{INT64_MAX, SizeUnit::MB}).sizeInMB(), INT64_MAX);
  // INT64_MAX / 1024 + 1 is 2^53, and times 1024 that is 2^63, one more than the type holds. The
  // result is empty instead of wrapping round.
  EXPECT_EQ((VolumeSize{INT64_MAX / 1024 + 1, SizeUnit::GB}).sizeInMB(), std::nullopt);
  // Equality compares value and unit as stored, so equal amounts in different units differ.
  EXPECT_NE((VolumeSize{1, SizeUnit::GB}), (VolumeSize{1024, SizeUnit::MB}));
}

TEST(Volume, SystemEntriesAreExactAndCaseSensitive) {
  // Two rules apply: six exact names, and anything starting with ".com.apple." including the final
  // dot, which is why ".com.apple" fails. The whole string is matched, so a path with a folder in
  // front is no system entry.
  const std::pair<const char*, bool> cases[] = {
      {".DS_Store", true},
      {".fseventsd", true},
      {".Trashes", true},
      {".Spotlight-V100", true},
      {".VolumeIcon.icns", true},
      {".metadata_never_index", true},
      {".com.apple.timemachine", true},
      {".com.apple.", true},
      {".ds_store", false},
      {".COM.APPLE.x", false},
      {"notes.txt", false},
      {"sub/.DS_Store", false},
      {".com.apple", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(isSystemEntry(name), expected) << name;
  // Counts the exact names only; the prefix is not in this list.
  EXPECT_EQ(systemEntryNames().size(), 6u);
}

TEST(Uuid, ParsesCanonicalFormOnlyAndWritesUpperCase) {
  auto id = Uuid::parse("5d1c0b7e-9a0f-4c3b-8e2d-1f2a3b4c5d6e");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), kId);
  // In order: empty, no dashes, one digit short, a non-hex digit at the end, and a plus sign where
  // a dash belongs.
  for (const char* bad :
       {"", "5d1c0b7e9a0f4c3b8e2d1f2a3b4c5d6e", "5d1c0b7e-9a0f-4c3b-8e2d-1f2a3b4c5d6",
        "5d1c0b7e-9a0f-4c3b-8e2d-1f2a3b4c5d6g", "5d1c0b7e+9a0f-4c3b-8e2d-1f2a3b4c5d6e"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
}

TEST(Base64, KnownVectorsAndRejections) {
  // The lengths cover each padding case. The last vector yields the six-bit values 62, 63 and 60,
  // which pins + and / as the final two letters of the alphabet.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64::encode(plain), encoded);
    EXPECT_EQ(base64::decode(encoded), plain);
  }
  // Missing or misplaced padding is refused. A bad character after a valid group fails the whole
  // input, so "Zm9v!A==" does not give back "foo".
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "=Zm9"}) {
    EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kelvane
