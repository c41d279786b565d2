#include "cli/volume_ref.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/user_folders.h"
#include "tests/support/test_support.h"

namespace kelvane::cli {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// Changes the working folder for the scope.
class ScopedCwd {
 public:
  // The old folder is read before the change, as the destructor needs it to go back.
  explicit ScopedCwd(const std::filesystem::path& to) : from_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ScopedCwd() { std::filesystem::current_path(from_); }

 private:
  std::filesystem::path from_;
};

Volume volume(int n, std::string path, std::optional<std::string> name = std::nullopt) {
  std::array<std::uint8_t, 16> bytes{};
  // Puts the number in the last byte of the id, so volumes with different numbers from 0 to 255
  // compare unequal.
  bytes[15] = static_cast<std::uint8_t>(n);
  return Volume(Uuid(bytes), {1, SizeUnit::GB}, std::move(path), std::move(name), {}, std::nullopt,
                VolumeBackend::tmpfs, false);
}

TEST(VolumeRef, NormalizePath) {
  ScopedEnv home("HOME", "/home/ana");
  TempDir temp;
  // Declared after temp, so it is destroyed first and the process has left the folder by the time
  // TempDir goes.
  ScopedCwd cwd(temp.path());
  // Read back from the system rather than taken from temp, because the system may report the
  // folder with links resolved.
  const std::string here = std::filesystem::current_path().string();
  const std::string root = userfolders::homeDirectoryOf("root").value_or("/root");
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/ana"},
      {"~/RAM", "/home/ana/RAM"},
      {"~/RAM/", "/home/ana/RAM"},
      {"~root/x", root + "/x"},
      {"~no-such-user-here/x", here + "/~no-such-user-here/x"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},
      {"/", "/"},
      {"RAM", here + "/RAM"},
      {"./RAM/", here + "/RAM"},
      {"../up", temp.path().parent_path().string() + "/up"},
      {"ramdisk://", here + "/ramdisk:"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(VolumeRef::normalizePath(text), expected) << text;
  }
}

TEST(VolumeRef, RamdiskNamesPreferCustomNamesThenFolderNamesInRegistryOrder) {
  const std::vector<Volume> volumes = {
      volume(1, "/data/scratch"),                       // folder named scratch, first
      volume(2, "/data/work", std::string("Scratch")),  // custom name Scratch, later
      volume(3, "/data/Work2", std::string("Fast")),
      volume(4, "/data/fast"),
      volume(5, "/data/other", std::string("scratch")),
      volume(6, "/data/Größe"),
  };
  struct Case {
    const char* ref;
    ResolvedRef expected;
  };
  // For scratch, volume 1 matches by folder and comes first, but volumes 2 and 5 match by custom
  // name; 2 wins as the earlier of those.
  const Case cases[] = {
      {"ramdisk://scratch", RegisteredRef{volumes[1]}},  // custom name wins, earlier first
      {"ramdisk://SCRATCH", RegisteredRef{volumes[1]}},
      {"ramdisk://fast", RegisteredRef{volumes[2]}},
      {"ramdisk://work", RegisteredRef{volumes[1]}},  // folder base name despite a custom name
      {"ramdisk://work2", RegisteredRef{volumes[2]}},
      {"ramdisk://GRÖSSE", RegisteredRef{volumes[5]}},            // full case folding
      {"ramdisk://gro\u0308\u00dfe", RegisteredRef{volumes[5]}},  // decomposed ö
      {"ramdisk://nothing", UnknownRef{"ramdisk://nothing"}},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeRef::resolve(c.ref, volumes), c.expected) << c.ref;
}

TEST(VolumeRef, PathsMatchByCanonicalEquivalenceAndCase) {
  ScopedEnv home("HOME", "/home/ana");
  // Makes the relative reference ana/RAM/ lead to /home/ana/RAM.
  ScopedCwd cwd("/home");
  const std::vector<Volume> volumes = {
      volume(1, "/home/ana/RAM"),
      volume(2, "/home/ana/Caf\u00e9"),
  };
  struct Case {
    const char* ref;
    ResolvedRef expected;
  };
  // A path differing only in case is another path, so /home/ana/ram is free, while the two ways of
  // encoding é name the same one.
  const Case cases[] = {
      {"~/RAM", RegisteredRef{volumes[0]}},
      {"ana/RAM/", RegisteredRef{volumes[0]}},
      {"/home/ana/RAM", RegisteredRef{volumes[0]}},
      {"/home/ana/./x/../RAM//", RegisteredRef{volumes[0]}},
      {"/home/ana/ram", FreePathRef{"/home/ana/ram"}},
      {"/home/ana/Cafe\u0301", RegisteredRef{volumes[1]}},
      {"ramdisk://", FreePathRef{"/home/ramdisk:"}},
      {"RAMDISK://ana/RAM", FreePathRef{"/home/RAMDISK:/ana/RAM"}},  // prefix is case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeRef::resolve(c.ref, volumes), c.expected) << c.ref;
}

}  // namespace
}  // namespace kelvane::cli
