// kelvane's frame, list and info, run as a user would against a registry
// written by hand and, as root, real tmpfs mounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/kelvane_runner.h"

namespace kelvane::e2e {
namespace {

constexpr long long MiB = 1048576;

// One registry record, written by hand rather than by the program's encoder.
std::string record(const std::string& id, const std::string& mountPath, int value,
                   const std::string& unit, const std::string& extra = "") {
  // The extra text lands between size and options, so it must bring its own trailing comma, as in
  // "backend": "apfs", with the comma included. Nothing is escaped here: ids, paths and names must
  // already be valid inside a JSON string.
  return R"({"id": ")" + id + R"(", "mountPath": ")" + mountPath + R"(", "size": {"value": )" +
         std::to_string(value) + R"(, "unit": ")" + unit + R"("}, )" + extra +
         R"("options": {"mountAtLaunch": false, "saveToDiskOnUnmount": false,
          "nobrowse": false, "disableSpotlight": false, "disableFSEvents": false,
          "periodicSyncEnabled": false, "periodicSyncIntervalMinutes": 0,
          "syncUpdateModtimeOnDestination": false, "syncUseChecksum": false}})";
}

std::string registry(const std::vector<std::string>& records) {
  std::string text = R"({"version": 1, "volumes": [)";
  // The separator goes before each record but the first, and an empty list gives a valid registry
  // with no volumes.
  for (std::size_t i = 0; i < records.size(); ++i) text += (i ? ", " : "") + records[i];
  return text + "]}";
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in; from a
// helper, the test body would carry on.
#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root"

TEST(Frame, HelpVersionAndUsageErrors) {
  UserHome user;
  // Running without arguments counts as asking for help: status 0, text on standard output,
  // nothing on standard error. A bare "help" further down must print exactly the same text.
  Result help = user.kelvane({});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Manage RAM disks from the terminal.\n")) << help.out;
  EXPECT_NE(help.out.find("list"), std::string::npos);
  EXPECT_NE(help.out.find("Show detailed information about a single RAM disk."), std::string::npos);
  EXPECT_EQ(help.err, "");

  Result version = user.kelvane({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "0.1.0\n");

  Result listHelp = user.kelvane({"list", "--help"});
  EXPECT_EQ(listHelp.status, 0);
  EXPECT_NE(listHelp.out.find("Pass --all to include every entry in registry.json."),
            std::string::npos);
  EXPECT_NE(listHelp.out.find("Print every log line (debug + info + warning + error) to stderr."),
            std::string::npos);

  Result helpInfo = user.kelvane({"help", "info"});
  EXPECT_EQ(helpInfo.status, 0);
  EXPECT_NE(helpInfo.out.find("\nUsage: kelvane info [OPTIONS] REF\n"), std::string::npos)
      << helpInfo.out;
  EXPECT_EQ(user.kelvane({"help"}).out, help.out);

  struct UsageCase {
    std::vector<std::string> args;
    const char* err;
  };
  // Each error names the command whose usage applies. An unknown word in first place is reported
  // against kelvane itself, while an unknown word after help is reported against help, with its
  // own wording.
  const UsageCase usage[] = {
      {{"list", "--bogus"},
       "Error: The following argument was not expected: --bogus\n"
       "Usage: kelvane list [OPTIONS]\n"
       "See 'kelvane list --help' for more information.\n"},
      {{"info"},
       "Error: REF is required\n"
       "Usage: kelvane info [OPTIONS] REF\n"
       "See 'kelvane info --help' for more information.\n"},
      {{"frobnicate"},
       "Error: The following argument was not expected: frobnicate\n"
       "Usage: kelvane [OPTIONS] [SUBCOMMAND]\n"
       "See 'kelvane --help' for more information.\n"},
      {{"help", "nope"},
       "Error: unknown subcommand 'nope'\n"
       "Usage: kelvane help [OPTIONS] [SUBCOMMAND]\n"
       "See 'kelvane help --help' for more information.\n"},
  };
  for (const auto& c : usage) {
    Result r = user.kelvane(c.args);
    // 64 is EX_USAGE from sysexits.h, which sets a badly typed command line apart from the status
    // 1 that the other tests expect when a well-formed command fails.
    EXPECT_EQ(r.status, 64) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(user.registryFile()));  // nothing was written
}

// Each switch of create shows the default it really has, in both forms of
// asking for help, and no "{false}" that reads like one.
TEST(Frame, CreateHelpShowsEachSwitchsRealDefault) {
  UserHome user;
  for (const std::vector<std::string>& ask :
       {std::vector<std::string>{"create", "--help"}, std::vector<std::string>{"help", "create"}}) {
    Result help = user.kelvane(ask);
    EXPECT_EQ(help.status, 0);
    for (const char* misleading : {"{false}", "{true}", "=on", "=off"}) {
      EXPECT_EQ(help.out.find(misleading), std::string::npos) << misleading << "\n" << help.out;
    }
    const std::pair<std::string, std::string> switches[] = {
        {"--save-on-unmount,--no-save-on-unmount", "off"},
        {"--mount-at-launch,--no-mount-at-launch", "off"},
        {"--periodic-sync,--no-periodic-sync", "off"},
        {"--checksum,--no-checksum", "on"},
    };
    for (const auto& [names, value] : switches) {
      const auto at = help.out.find("  " + names);
      ASSERT_NE(at, std::string::npos) << names << "\n" << help.out;
      const std::string entry = help.out.substr(at, help.out.find("\n  -", at + 1) - at);
      EXPECT_NE(entry.find("Default: " + value + "."), std::string::npos) << entry;
    }
  }
}

// A registry that does not exist is an ordinary first run, not an error: the header is printed
// alone and standard error stays empty. With --debug the same run must show lower log levels too,
// without changing standard output.
TEST(List, MissingRegistryIsSilentAndDebugShowsEveryLevel) {
  UserHome user;
  Result r = user.kelvane({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "URL  SIZE  STATE  MOUNT PATH\n");
  EXPECT_EQ(r.err, "");

  Result debug = user.kelvane({"list", "--all", "--debug"});
  EXPECT_EQ(debug.out, "URL  SIZE  STATE  MOUNT PATH\n");
  EXPECT_NE(debug.err.find("[rdm] debug: "), std::string::npos) << debug.err;
  EXPECT_NE(debug.err.find("[rdm] info: "), std::string::npos) << debug.err;
}

// A registry that cannot be read: logged twice, then read as empty, and
// never overwritten. A FIFO in its place must not hang the command.
TEST(List, UnreadableRegistryLogsTwoLinesAndActsEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: a FIFO
    std::string reason;
  };
  const Case cases[] = {
      {"a key missing", R"({"volumes": []})", "missing key \"version\""},
      {"a number out of range", R"({"version": 1e999, "volumes": []})",
       "not valid JSON: number overflow parsing '1e999'"},
      {"a FIFO", std::nullopt, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome user;
    if (c.text) {
      user.writeRegistry(*c.text);
    } else {
      std::filesystem::create_directories(user.registryFile().parent_path());
      ASSERT_EQ(::mkfifo(user.registryFile().c_str(), 0600), 0);
    }
    const std::string reason = "Failed to load volume registry: " + c.reason;
    const std::string logged =
        "[rdm] error: registry load failed at " + user.registryFile().string() + ": " + reason +
        "\n" + "[rdm] error: Failed to load registry: " + reason + ". Starting with empty list.\n";

    Result list = user.kelvane({"list", "--all"});
    EXPECT_EQ(list.status, 1);  // an empty list it cannot vouch for
    EXPECT_EQ(list.out, "URL  SIZE  STATE  MOUNT PATH\n");
    EXPECT_EQ(list.err, logged);

    Result info = user.kelvane({"info", "ramdisk://x"});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err, logged + "rdm: no volume matches 'ramdisk://x' in the registry\n");

    Result create = user.kelvane({"create", "~/New", "-s", "8M"});
    EXPECT_EQ(create.status, 1);
    EXPECT_EQ(create.err, logged + "rdm: the registry at " + user.registryFile().string() +
                              " could not be read; refusing to overwrite it (repair or move the "
                              "file first)\n");
    if (c.text) {
      EXPECT_EQ(testing::readTextFile(user.registryFile()), *c.text);  // untouched
    } else {
      struct stat info {};
      EXPECT_EQ(::lstat(user.registryFile().c_str(), &info), 0);
      EXPECT_TRUE(S_ISFIFO(info.st_mode));
    }
  }
}

TEST(List, ShowsMountedVolumesOrAllInRegistryOrder) {
  REQUIRE_ROOT();
  UserHome user;
  const std::string a = (user.home() / "Alpha").string();
  const std::string b = (user.home() / "Beta").string();
  const std::string c = (user.home() / "Gamma").string();
  user.writeRegistry(registry({
      record("00000000-0000-0000-0000-00000000000A", a, 512, "MB"),
      record("00000000-0000-0000-0000-00000000000B", b + "/", 1, "GB",
             R"("customName": "Bé 🚀", "backend": "tmpfs", )"),
      record("00000000-0000-0000-0000-00000000000C", c, 64, "MB", R"("backend": "apfs", )"),
  }));
  std::filesystem::create_directories(a);
  Tmpfs mounted(b, 1024);

  Result list = user.kelvane({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  // clang-format off
  EXPECT_EQ(list.out,
            "URL              SIZE  STATE    MOUNT PATH\n"
            "ramdisk://Bé 🚀  1 GB  mounted  " + b + "\n");  // 🚀 takes two columns
  // clang-format on

  Result all = user.kelvane({"list", "--all"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  // clang-format off
  EXPECT_EQ(all.out,
            "URL              SIZE    STATE      MOUNT PATH\n"
            "ramdisk://Alpha  512 MB  unmounted  " + a + "\n" +
            "ramdisk://Bé 🚀  1 GB    mounted    " + b + "\n" +  // 15 columns, 2 spaces
            "ramdisk://Gamma  64 MB   unmounted  " + c + "\n");
  // clang-format on
}

TEST(Info, MountedVolumeShowsRealCapacityAsTableAndJSON) {
  REQUIRE_ROOT();
  UserHome user;
  const std::string path = (user.home() / "Scratch").string();
  user.writeRegistry(registry({record("5D1C0B7E-9A0F-4C3B-8E2D-1F2A3B4C5D6E", path, 768, "MB",
                                      R"("customName": "Scratch", "future key": [1], )")}));
  Tmpfs mounted(path, 768);
  fillFile(path + "/data.bin", 256 * MiB);

  // clang-format off
  const std::string table =
      "FIELD             VALUE\n"
      "url               ramdisk://Scratch\n"
      "name              Scratch\n"
      "mount-path        " + path + "\n" +
      "size              768 MB\n"
      "backend           tmpfs\n"
      "state             mounted\n"
      "usage             256 MB / 768 MB (33% used)\n"
      "free              512 MB\n"
      "mount-at-launch   no\n"
      "save-on-unmount   no\n"
      "checksum          no\n"
      "nobrowse          no\n"
      "disable-fsevents  no\n"
      "periodic-sync     no\n";
  // clang-format on
  // The same volume by path, by a path from home with a trailing slash, and
  // by name in another letter case.
  for (const std::string& ref :
       {path, std::string("~/Scratch/"), std::string("ramdisk://scratch")}) {
    Result r = user.kelvane({"info", ref});
    EXPECT_EQ(r.status, 0) << ref << r.err;
    EXPECT_EQ(r.err, "") << ref;
    EXPECT_EQ(r.out, table) << ref;
  }

  std::string escaped;
  for (char ch : path) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
  Result json = user.kelvane({"info", path, "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  // clang-format off
  EXPECT_EQ(json.out, R"({
  "backend": "tmpfs",
  "capacity": {
    "freeBytes": 536870912,
    "percentUsed": 33,
    "totalBytes": 805306368,
    "usedBytes": 268435456
  },
  "folderBehindSnapshot": false,
  "mountPath": ")" + escaped + R"(",
  "mounted": true,
  "name": "Scratch",
  "options": {
    "disableFSEvents": false,
    "mountAtLaunch": false,
    "nobrowse": false,
    "periodicSyncEnabled": false,
    "periodicSyncIntervalMinutes": 0,
    "saveToDiskOnUnmount": false,
    "syncUseChecksum": false
  },
  "readOnly": false,
  "restoreIncomplete": false,
  "size": "768 MB",
  "sizeInMB": 768,
  "url": "ramdisk:\/\/Scratch"
}
)");
  // clang-format on
}

TEST(Info, LargeVolumeInGigabytesAndUnmountedVolumeWithoutCapacity) {
  REQUIRE_ROOT();
  UserHome user;
  const std::string big = (user.home() / "Big").string();
  const std::string idle = (user.home() / "Idle").string();
  user.writeRegistry(registry({
      record("00000000-0000-0000-0000-000000000001", big, 2, "GB"),
      record("00000000-0000-0000-0000-000000000002", idle, 3, "GB"),
  }));
  Tmpfs mounted(big, 2048);
  // 100 MB of 2048 is 4.88%, shown as 5, so percentages round to the nearest number rather than
  // down. In gigabytes it is 0.098, shown as 0.1, and the 1948 MB left are 1.90, shown as 1.9.
  fillFile(big + "/f", 100 * MiB);

  Result r = user.kelvane({"info", "ramdisk://Big"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nusage             0.1 GB / 2.0 GB (5% used)\nfree              1.9 GB\n"),
            std::string::npos)
      << r.out;

  // The folder exists but nothing is mounted on it, so it must count as unmounted. Figures from
  // the file system below it would be misleading, hence no capacity key at all instead of zeros.
  std::filesystem::create_directories(idle);
  Result json = user.kelvane({"info", idle, "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out.find("capacity"), std::string::npos) << json.out;
  // 3 GB is 3 * 1024 = 3072 MB: the registry's units are binary.
  EXPECT_NE(json.out.find("\"sizeInMB\": 3072,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"mounted\": false,"), std::string::npos) << json.out;
  Result table = user.kelvane({"info", idle});
  // Matching across the line break shows that usage and free are left out: the state row is
  // followed directly by mount-at-launch.
  EXPECT_NE(table.out.find("state             unmounted\nmount-at-launch"), std::string::npos)
      << table.out;
}

TEST(Info, AnUnknownReferenceIsQuotedAsTyped) {
  UserHome user;
  user.writeRegistry(registry({record("00000000-0000-0000-0000-000000000001", "/srv/a", 1, "GB")}));
  // The references are a name, a relative path that could be shortened, and the registered path in
  // another letter case. The message must repeat each unchanged, without resolving "./a/../b/".
  // The last one also shows that paths are compared with case, whereas the mounted volume test
  // finds a name without it.
  for (const std::string& ref :
       {std::string("ramdisk://Nope"), std::string("./a/../b/"), std::string("/srv/A")}) {
    Result r = user.kelvane({"info", ref});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "rdm: no volume matches '" + ref + "' in the registry\n");
  }
  // A trailing slash makes no difference to a path reference. This needs no root, since an
  // unmounted volume is found from its registry record alone.
  Result found = user.kelvane({"info", "/srv/a/"});
  EXPECT_EQ(found.status, 0);
  EXPECT_NE(found.out.find("state             unmounted\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::e2e
