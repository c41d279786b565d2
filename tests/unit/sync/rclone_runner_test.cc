/*
 * Checks how an rclone command line is built, how a run is started, and how the way it ends
 * becomes a plain return, a CancellationError or a SyncError. The first tests compare argument
 * lists and paths without running anything. The next hands the runner an in-memory process runner
 * that records the call and returns a chosen SpawnResult. The rest run a real shell script in
 * rclone's place and read back the files it and the runner leave. Progress does not come back from
 * runSync: it goes to the RCloneProgressSink bound in the scope around the call.
 */
#include "core/sync/rclone_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "core/sync/rclone_progress.h"
#include "core/sync/sync_error.h"
#include "core/system/cancellation.h"
#include "platform/system_error.h"
#include "protocol/platform_texts.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readTextFile;
using testing::writeTextFile;
using Strings = std::vector<std::string>;

TEST(RCloneArguments, FixedPartsAndOptions) {
  // The second argument is the processor count, passed in so that the expected lists do not depend
  // on the machine.
  const Strings both = RCloneArguments::commonFlags({true, true}, 4);
  EXPECT_EQ(Strings(both.begin(), both.begin() + 11),
            (Strings{"--create-empty-src-dirs", "--links", "--log-level", "INFO", "--use-mmap",
                     "--transfers", "2", "--stats", "250ms", "--use-json-log", "--checksum"}));
  EXPECT_EQ(std::count(both.begin(), both.end(), "--no-update-modtime"), 0);

  const Strings neither = RCloneArguments::commonFlags({false, false}, 4);
  // 32 is 12 flags and values followed by ten "--exclude" pairs, so from index 12 on each even
  // index holds the flag and the next one its pattern. A new flag before the excludes shifts the
  // fixed indexes used here and below.
  ASSERT_EQ(neither.size(), 32u);
  EXPECT_EQ(Strings(neither.begin() + 9, neither.begin() + 12),
            (Strings{"--use-json-log", "--no-update-dir-modtime", "--no-update-modtime"}));
  EXPECT_EQ(Strings(neither.end() - 2, neither.end()), (Strings{"--exclude", ".com.apple.*"}));
  for (std::size_t i = 12; i < neither.size(); i += 2) EXPECT_EQ(neither[i], "--exclude");
  // A folder takes two patterns, one for the name itself and one for what lies below it. Stepping
  // back to trashes - 1 stays in range because other flags come first.
  const auto trashes = std::find(neither.begin(), neither.end(), ".Trashes");
  ASSERT_NE(trashes, neither.end());
  EXPECT_EQ(Strings(trashes - 1, trashes + 3),
            (Strings{"--exclude", ".Trashes", "--exclude", ".Trashes/**"}));
  for (const auto& name : {".DS_Store", ".VolumeIcon.icns", ".metadata_never_index"}) {
    EXPECT_EQ(std::count(neither.begin(), neither.end(), name), 1) << name;
  }

  SyncOptions bounded;
  // The "B" suffix matters: rclone reads a bare size as KiB, so 8388608 without it would allow 8
  // GiB instead of 8 MiB.
  bounded.maxTransferBytes = 8388608;
  const Strings capped = RCloneArguments::commonFlags(bounded, 4);
  const auto cap = std::find(capped.begin(), capped.end(), "--max-transfer");
  ASSERT_NE(cap, capped.end());
  EXPECT_EQ(*(cap + 1), "8388608B");
  EXPECT_EQ(std::count(neither.begin(), neither.end(), "--max-transfer"), 0);

  // The expected values are half the processors, rounded down, for the counts below 8 (7 gives 3),
  // and two fewer than the processors from 8 on (8 gives 6, 10 gives 8). Both sides of the step
  // are listed. Index 6 is the value after "--transfers".
  for (const auto& [processors, transfers] :
       {std::pair{1L, "0"}, {4L, "2"}, {7L, "3"}, {8L, "6"}, {10L, "8"}}) {
    EXPECT_EQ(RCloneArguments::commonFlags({}, processors)[6], transfers) << processors;
  }

  // The verb, the two paths and the verb's own flag come before the common flags, whose first
  // entry is "--create-empty-src-dirs".
  const Strings copy = RCloneArguments::copyIgnoreExistingArguments("/a/", "/b/", {});
  EXPECT_EQ(Strings(copy.begin(), copy.begin() + 5),
            (Strings{"copy", "/a/", "/b/", "--ignore-existing", "--create-empty-src-dirs"}));
  const Strings sync = RCloneArguments::syncArguments("/a/", "/b/", {});
  EXPECT_EQ(Strings(sync.begin(), sync.begin() + 5),
            (Strings{"sync", "/a/", "/b/", "--delete-before", "--create-empty-src-dirs"}));
  EXPECT_EQ(RCloneArguments::listArguments("/x/"), (Strings{"lsf", "/x/", "--max-depth", "1"}));
}

TEST(RCloneRunner, LogFolderIsTheVolumesContainer) {
  testing::ScopedEnv xdg("XDG_DATA_HOME", "/d");
  const std::string container = "/d/Kelvane/sync/Scratch-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  // Each case is source, destination and expected log folder. The container is found at either end
  // of the copy, and also when the path is spelled with "." and ".." and lacks the final slash.
  // The sync root itself is not a container, and a relative path never matches, so both give
  // nullopt.
  const std::tuple<std::string, std::string, std::optional<fs::path>> cases[] = {
      {"/Users/a/Folder/", container + "/latest-content/snapshot/", fs::path(container)},
      {container + "/latest-content/snapshot/", "/Users/a/Folder/", fs::path(container)},
      {container + "/./latest-content/../latest-content/snapshot", "/x", fs::path(container)},
      {"/Users/a/Folder/", "/Users/a/Other/", std::nullopt},
      {"/d/Kelvane/sync/", "/d/Kelvane/", std::nullopt},
      {"relative/sync", "/", std::nullopt},
  };
  for (const auto& [source, destination, expected] : cases) {
    EXPECT_EQ(RCloneRunner::defaultLogDirectoryResolver(source, destination), expected) << source;
  }
}

// rclone through the process seam: how the runner starts it, and what it
// makes of each way a run can end.
TEST(RCloneRunner, RunsRCloneThroughTheSeam) {
  // What the fake does with a run: it passes errChunks to the stderr handler in order, then
  // returns result. With launches false it throws before any output.
  struct Outcome {
    std::vector<std::string> errChunks;
    SpawnResult result;
    bool launches = true;
  };
  // status is an exit code, or the signal's number when signaled is true: ended(SIGKILL, true,
  // false) is what yields "signal 9" below.
  auto ended = [](int status, bool signaled, bool stopped) {
    SpawnResult result;
    result.status = status;
    result.signaled = signaled;
    result.stopped = stopped;
    return result;
  };
  // Stands in for the real process runner and keeps what it was given, so the checks can look at
  // it after runSync has returned or thrown.
  struct FakeProcesses : StreamingProcessRunner {
    Outcome outcome;
    std::vector<Strings> calls;
    SpawnOptions options;
    bool stoppable = false;
    SpawnResult run(const std::string& path, const Strings& arguments, const SpawnOptions& o,
                    const OutputHandlers& handlers, std::stop_token stop) override {
      // The path goes in front, so that a recorded call compares as one complete command line. It
      // is recorded before the launch can fail, which is why a run that cannot start still counts
      // as one call.
      Strings call = arguments;
      call.insert(call.begin(), path);
      calls.push_back(call);
      options = o;
      // A default stop_token can never be stopped, so this tells whether the caller's token was
      // passed on.
      stoppable = stop.stop_possible();
      if (!outcome.launches) throw errnoError(EACCES, "launch", path);
      for (const auto& chunk : outcome.errChunks) handlers.err(chunk);
      return outcome.result;
    }
  };
  struct Case {
    const char* name;
    Outcome outcome;
    std::vector<int> percents;  // progress seen
    std::string failure;        // "" for success
  };
  // In the first case neither chunk is valid JSON alone; joined they make one line, and 5 of 10
  // bytes is 50 percent. In the second, stopped outranks the exit status 0, which would otherwise
  // read as success.
  const Case cases[] = {
      {"a stats line split across chunks",
       {{R"({"stats":{"bytes":5,)", "\"totalBytes\":10}}\n"}, {}},
       {50},
       ""},
      {"stopped, though rclone then exited 0", {{}, ended(0, false, true)}, {}, "cancelled"},
      {"ended by a signal",
       {{}, ended(SIGKILL, true, false)},
       {},
       "Sync failed: rclone was killed (signal 9) before it finished"},
      {"cannot be started", {{}, {}, false}, {}, "Sync failed: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto processes = std::make_shared<FakeProcesses>();
    processes->outcome = c.outcome;
    // The predicate accepts a path that need not exist, and the resolver gives no log folder, so
    // the failures expected above end without naming a log.
    const RCloneRunner runner(
        "/opt/rclone", [](const std::string&) { return true; }, NoopLogger(),
        [](const std::string&, const std::string&) { return std::nullopt; }, processes);
    std::vector<int> percents;
    std::vector<std::string> bracket;  // every run's start and end, whatever its outcome
    std::string failure;
    // Never asked to stop: the cancelled case comes from the fake's result. The source is here so
    // that its token can be stopped in principle, which the last check reads.
    std::stop_source stop;
    {
      RCloneProgressSink::Binding bind(RCloneProgressSink{
          [&](const RCloneSyncStats& s) { percents.push_back(static_cast<int>(s.percent)); },
          [&](const std::string& from, const std::string& to) {
            bracket.push_back("start " + from + " " + to + " after " +
                              std::to_string(percents.size()));
          },
          [&] { bracket.push_back("end after " + std::to_string(percents.size())); }});
      // A launch error must arrive as a SyncError. Had the runner let the system error through,
      // neither handler would be meant for it.
      try {
        runner.runSync("/a/", "/b/", {}, RCloneRunner::TransferVerb::sync, stop.get_token());
      } catch (const CancellationError&) {
        failure = "cancelled";
      } catch (const SyncError& e) {
        failure = e.description();
      }
    }
    EXPECT_EQ(percents, c.percents);
    // The counts prove the order: the start is told before the first sample and the end after the
    // last. The split line gives "after 0" and "end after 1"; the failed launch still gets both,
    // with 0 and 0.
    EXPECT_EQ(bracket,
              (std::vector<std::string>{"start /a/ /b/ after 0",
                                        "end after " + std::to_string(c.percents.size())}));
    EXPECT_EQ(failure, c.failure);
    ASSERT_EQ(processes->calls.size(), 1u);
    Strings expected = RCloneArguments::syncArguments("/a/", "/b/", {});
    expected.insert(expected.begin(), "/opt/rclone");
    EXPECT_EQ(processes->calls[0], expected);
    EXPECT_TRUE(processes->options.dieWithParent);
    EXPECT_EQ(processes->options.readPause,
              std::chrono::milliseconds(RCloneRunner::batchMilliseconds));
    EXPECT_TRUE(processes->stoppable);
  }
}

// A fake rclone: a shell script that records its arguments and does what the
// test says, in a container below a support folder of its own.
class FakeRClone : public ::testing::Test {
 protected:
  // The path must have the form data folder, Kelvane, sync, name and UUID, because the runner
  // derives the log folder from it. With another shape, the log files read below would not be
  // written here.
  void SetUp() override {
    container = temp / "data" / "Kelvane" / "sync" / "Vol-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    fs::create_directories(container / "latest-content" / "snapshot");
    fs::create_directories(temp / "source");
  }
  // The arguments are written one per line, replacing those of the run before, and then body
  // decides the output and the exit status. The file is executed directly through its "#!" line,
  // so it needs the execute bits.
  void script(const std::string& body) {
    writeTextFile(temp / "rclone", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " +
                                       (temp / "args").string() + "\n" + body + "\n");
    fs::permissions(temp / "rclone", fs::perms(0755));
  }
  // Uses the default log folder resolver and real processes. Passing nullopt selects the script,
  // not a missing rclone, so tests without an executable construct RCloneRunner themselves.
  RCloneRunner runner(std::optional<std::string> executable = std::nullopt) {
    return RCloneRunner(
        executable ? executable : (temp / "rclone").string(),
        [](const std::string& p) { return fs::exists(p); }, NoopLogger());
  }
  std::string source() const { return (temp / "source").string() + "/"; }
  std::string snapshot() const {
    return (container / "latest-content" / "snapshot").string() + "/";
  }
  // Only SyncError is caught; another exception ends the test. When nothing is thrown the failure
  // is recorded and an empty error returned, so that the caller's checks still run.
  SyncError failureOf(const std::function<void()>& run) {
    try {
      run();
    } catch (const SyncError& e) {
      return e;
    }
    ADD_FAILURE() << "no SyncError";
    return SyncError(SyncError::SyncFailed{"", std::nullopt, std::nullopt});
  }

  // The order of these members matters: xdg's initializer uses temp, so temp must be declared
  // first.
  testing::TempDir temp;
  testing::ScopedEnv xdg{"XDG_DATA_HOME", (temp / "data").string()};
  fs::path container;
};

TEST_F(FakeRClone, ASuccessfulRunReportsProgressAndKeepsLogs) {
  script(R"(echo out-line
printf '%s\n' '{"level":"info","msg":"start"}' '{"stats":{"bytes":5,"totalBytes":10}}' >&2
printf '%s' '{"stats":{"bytes":10,"totalBytes":10}}' >&2
exit 0)");
  std::vector<RCloneSyncStats> samples;
  {
    // Only the statistics callback is given, so the run also has to work without the start and end
    // ones.
    RCloneProgressSink::Binding bind(
        RCloneProgressSink{[&](const RCloneSyncStats& s) { samples.push_back(s); }});
    runner().runSync(source(), snapshot(), {false, true}, RCloneRunner::TransferVerb::sync);
  }
  ASSERT_EQ(samples.size(), 2u);  // the last line had no line feed
  EXPECT_EQ(samples[0].percent, 50);
  EXPECT_EQ(samples[1].percent, 100);
  // Built from the same options as the run, then joined in the script's format of one argument per
  // line.
  Strings expectedArgs = RCloneArguments::syncArguments(source(), snapshot(), {false, true});
  std::string joined;
  for (const auto& a : expectedArgs) joined += a + "\n";
  EXPECT_EQ(readTextFile(temp / "args"), joined);
  EXPECT_EQ(readTextFile(container / "rclone.log"), "out-line\n");
  // The log keeps what rclone said, not its statistics.
  EXPECT_EQ(readTextFile(container / "rclone-error.log"),
            "{\"level\":\"info\",\"msg\":\"start\"}\n");
}

// A failure says its cause in one line: a full disk with the disk and the
// room, else the first file rclone could not copy, else its last word.
TEST_F(FakeRClone, AFailureSaysWhyAndWhereTheLogIs) {
  const std::string log = "; rclone's output is in " + (container / "rclone-error.log").string();
  // The first case has two errors: the one naming a file wins over the later summary. An object of
  // type "*local.Fs" is not a file and is left out of the cause. A plain text line loses its
  // leading date and time.
  const struct {
    const char* name;
    std::string stderrLines;
    std::string cause;  // between "exit code 6" and the log
  } kCases[] = {
      {"a file that failed",
       R"({"level":"error","msg":"Failed to copy: permission denied","object":"a/b","objectType":"*local.Object"})"
       "\n"
       R"({"level":"error","msg":"Attempt 1/1 failed with 1 errors"})",
       ": a/b: Failed to copy: permission denied"},
      {"an error that names no file",
       R"({"level":"error","msg":"not deleting files","object":"Local file system at /x","objectType":"*local.Fs"})",
       ": not deleting files"},
      {"only rclone's last word", "2026/12/31 21:39:35 Failed to sync: directory not found",
       ": Failed to sync: directory not found"},
      // (rclone says "can't copy", which the fake's quoting cannot hold.)
      {"a file written while it was read",
       R"J({"level":"error","msg":"Failed to copy: source file is being updated (size changed from 10 to 20)","object":"log.txt","objectType":"*local.Object"})J",
       ": log.txt changed while it was copied (Failed to copy: source file is being updated "
       "(size changed from 10 to 20))"},
      {"nothing said", "", ""},
};
for (const auto& c : kCases) {
  SCOPED_TRACE(c.name);
  // The line feed is a real one inside the shell's quotes, and printf prints it as such. In the
  // last case stderr therefore holds one empty line, which must not count as a cause.
  script("printf '%s\n' '" + c.stderrLines + "' >&2; exit 6");
  // The cases share one container, so a cause taken from an earlier run's log would show up in a
  // later message.
  SyncError failed = failureOf(
      [&] { runner().runSync(source(), snapshot(), {}, RCloneRunner::TransferVerb::sync); });
  EXPECT_EQ(failed.description(), "Sync failed: exit code 6" + c.cause + log);
}
// A full disk names the disk, its room and what the copy needs.
script(
    R"(printf '%s\n' '{"level":"error","msg":"Failed to copy: write x: no space left on device","object":"x","objectType":"*local.Object"}' >&2; exit 6)");
// 3 * 1048576 bytes in the source, with nothing in the snapshot, is the "3 MB" expected below.
writeTextFile(temp / "source" / "data", std::string(3 * 1048576, 'x'));
const std::string text =
    failureOf([&] {
      runner().runSync(source(), snapshot(), {}, RCloneRunner::TransferVerb::sync);
    }).description();
// The mount point and the free room differ between machines, so only the fixed parts around them
// are compared.
EXPECT_TRUE(text.starts_with("Sync failed: exit code 6: no space left on /")) << text;
EXPECT_NE(text.find(", which holds " + snapshot() + ": "), std::string::npos) << text;
EXPECT_NE(text.find(" MB free, and the copy needs up to 3 MB" + log), std::string::npos) << text;
}

TEST_F(FakeRClone, FailuresBecomeSyncErrors) {
  script("printf 'ERROR : x: Operation not permitted\\n' >&2; exit 3");
  SyncError failed = failureOf([&] {
    runner().runSync(source(), snapshot(), {}, RCloneRunner::TransferVerb::copyIgnoreExisting);
  });
  EXPECT_EQ(failed.description(),
            "Sync failed: exit code 3: ERROR : x: Operation not permitted; "
            "rclone's output is in " +
                (container / "rclone-error.log").string());
  // The description takes the line without its line feed, while the attachment keeps the output as
  // it came.
  EXPECT_EQ(failed.tags(), (DiagnosticMap{{"exit_code", std::int64_t{3}}}));
  EXPECT_EQ(failed.attachment()->body, "ERROR : x: Operation not permitted\n");
  EXPECT_EQ(readTextFile(temp / "args").substr(0, 5), "copy\n");

  // The same output with the source gone: the disk went away.
  fs::remove(temp / "source");
  // The script is unchanged and still exits 3; only the missing source folder turns the failure
  // into Interrupted.
  SyncError interrupted = failureOf(
      [&] { runner().runSync(source(), snapshot(), {}, RCloneRunner::TransferVerb::sync); });
  EXPECT_TRUE(std::holds_alternative<SyncError::Interrupted>(interrupted.errorCase()));
  EXPECT_EQ(interrupted.attachment()->body, "ERROR : x: Operation not permitted\n");

  script("exit 1");
  SyncError silent = failureOf(
      [&] { runner().runSync(source(), snapshot(), {}, RCloneRunner::TransferVerb::sync); });
  EXPECT_EQ(silent.attachment()->body, "");  // present, and empty

  // The source folder is still missing, yet a run without a usable executable, here and in the
  // next check, is reported by its own reason and not as an interruption.
  EXPECT_EQ(failureOf([&] {
              RCloneRunner(
                  std::nullopt, [](const std::string&) { return true; }, NoopLogger())
                  .runSync(source(), snapshot(), {}, RCloneRunner::TransferVerb::sync);
            }).description(),
            "Sync failed: " + PlatformTexts::rcloneNotInBundle().onLinux);
  EXPECT_EQ(failureOf([&] {
              runner((temp / "nothing-here").string())
                  .runSync(source(), snapshot(), {}, RCloneRunner::TransferVerb::sync);
            }).description(),
            "Sync failed: No such file or directory");
}

TEST_F(FakeRClone, ListTopLevelRunsLsfAndNeverFails) {
  // Output on stderr and exit status 4 must not throw: an exception escaping listTopLevel would
  // fail the test.
  script("echo listed; echo noise >&2; exit 4");
  runner().listTopLevel("/some/folder/");
  EXPECT_EQ(readTextFile(temp / "args"), "lsf\n/some/folder/\n--max-depth\n1\n");
  // The script writes this file anew on each run, so removing it lets its absence prove that
  // neither of the next two calls started anything.
  fs::remove(temp / "args");
  RCloneRunner(
      std::nullopt, [](const std::string&) { return true; }, NoopLogger())
      .listTopLevel("/x/");
  runner((temp / "missing").string()).listTopLevel("/x/");
  EXPECT_FALSE(fs::exists(temp / "args"));  // nothing ran
}

TEST_F(FakeRClone, AStopRequestEndsTheRunAsCancelled) {
  // The marker is created before the sleep, so it shows that the script was started.
  script("touch " + (temp / "started").string() + "; sleep 30; exit 0");
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(runner().runSync(source(), snapshot(), {}, RCloneRunner::TransferVerb::sync,
                                stopped.get_token()),
               CancellationError);
  EXPECT_FALSE(fs::exists(temp / "started"));  // never launched

  std::stop_source stop;
  // Waiting for the marker makes the stop arrive during the run; an earlier one would only repeat
  // the case above.
  std::thread stopper([&] {
    while (!fs::exists(temp / "started")) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(runner().runSync(source(), snapshot(), {}, RCloneRunner::TransferVerb::sync,
                                stop.get_token()),
               CancellationError);
  // The limit lies well below the script's 30 seconds of sleep, so waiting for it to finish by
  // itself would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // rclone was terminated
  stopper.join();
}

}  // namespace
}  // namespace kelvane
