#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/system/process_paths.h"
#include "core/system/process_terminator.h"
#include "platform/bounded_log_file.h"
#include "platform/process_runner.h"
#include "platform/spawn.h"
#include "platform/system_error.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

ProcessResult sh(const std::string& script) {
  return SystemProcessRunner().run("/bin/sh", {"-c", script});
}

TEST(SystemProcessRunner, TrimsOutputAndReportsTheExitStatus) {
  ProcessResult r = sh("printf '  hello\\n'; printf '\\t oops \\n\\n' >&2; exit 3");
  EXPECT_EQ(r, (ProcessResult{3, "hello", "oops"}));
  // Unicode spaces are trimmed too; inner white space stays.
  EXPECT_EQ(sh("printf '\\342\\200\\203a  b\\302\\205'").stdout, "a  b");
  // Bytes that are not UTF-8 read as "".
  EXPECT_EQ(sh("printf 'ok\\377'; printf 'fine' >&2"), (ProcessResult{0, "", "fine"}));
  // Killed by a signal: the status is the signal's number.
  EXPECT_EQ(sh("kill -9 $$").exitCode, SIGKILL);
}

TEST(SystemProcessRunner, DrainsMegabytesOnBothStreamsWhileTheChildRuns) {
  // Each stream alone is far past a pipe's buffer; the child blocks forever
  // unless both are read at once.
  ProcessResult r =
      sh("head -c 6000000 /dev/zero | tr '\\0' e >&2; "
         "head -c 5000000 /dev/zero | tr '\\0' o; "
         "head -c 1000000 /dev/zero | tr '\\0' e >&2");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdout.size(), 5000000u);
  EXPECT_EQ(r.stderr.size(), 7000000u);
  EXPECT_EQ(r.stdout.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.stderr.find_first_not_of('e'), std::string::npos);
}

TEST(SystemProcessRunner, DoesNotWaitForADescendantHoldingThePipes) {
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = sh("sleep 20 & echo started");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r, (ProcessResult{0, "started", ""}));
}

TEST(Spawn, AStreamedRunHandsOnEachStreamAndReadsLinesInBatches) {
  // Twenty lines 5 ms apart: read as they come, that is about twenty chunks;
  // with a 300 ms pause after each chunk, the first line and then the rest.
  std::string out, err;
  int errChunks = 0;
  SpawnOptions options;
  options.readPause = 300ms;
  const SpawnResult r = runStreaming(
      "/bin/sh", {"-c", "echo out; for i in $(seq 20); do echo line$i >&2; sleep 0.005; done"},
      options,
      {[&](std::string_view b) { out += b; },
       [&](std::string_view b) {
         err += b;
         ++errChunks;
       }});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(out, "out\n");
  std::string expected;
  for (int i = 1; i <= 20; ++i) expected += "line" + std::to_string(i) + "\n";
  EXPECT_EQ(err, expected);
  EXPECT_LE(errChunks, 3);
  EXPECT_TRUE(r.out.empty());  // handed on, not kept

  // Input to a child whose output goes nowhere is still fed and closed.
  SpawnOptions input;
  input.input = "x";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runStreaming("/bin/cat", {}, input, {}).status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Spawn, AStopRequestTerminatesAStreamedRun) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "requested before the start" : "requested while it runs");
    std::stop_source source;
    if (before) source.request_stop();
    std::thread requester([&] {
      if (before) return;
      std::this_thread::sleep_for(200ms);
      source.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    // The child has closed its outputs, so only the stop request can end
    // the wait early.
    const SpawnResult r =
        runStreaming("/bin/sh", {"-c", "exec sleep 20 >/dev/null 2>&1"}, {},
                     {[](std::string_view) {}, [](std::string_view) {}}, source.get_token());
    requester.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, SIGTERM);
  }
}

TEST(BoundedLogFile, ALogPastTheLimitIsEmptiedBeforeTheNextChunk) {
  testing::TempDir temp;
  const std::filesystem::path log = temp / "run.log";
  constexpr std::size_t limit = 1000;
  {
    BoundedLogFile file(log, limit);
    file.append("first ");
    file.append("second");
  }
  EXPECT_EQ(testing::readTextFile(log), "first second");
  {
    testing::writeTextFile(log, std::string(2000, 'x'));  // left by an earlier run
    BoundedLogFile file(log, limit);
    file.append("chunk");
    EXPECT_EQ(testing::readTextFile(log), "chunk");
  }
  {
    testing::writeTextFile(log, std::string(limit, 'y'));  // at the limit: kept
    BoundedLogFile file(log, limit);
    file.append("z");
    EXPECT_EQ(std::filesystem::file_size(log), limit + 1);
    file.append(std::string(100, 'w'));  // grown past it within one run
    EXPECT_EQ(testing::readTextFile(log), std::string(100, 'w'));
  }
  BoundedLogFile(temp / "missing" / "x.log", limit).append("ignored");  // no failure
}

TEST(Spawn, StandardInputIsFedAndClosed) {
  // Input larger than a pipe's buffer reaches the child whole.
  const std::string big(300000, 'i');
  SpawnResult r = spawnAndCollect("/usr/bin/wc", {"-c"}, SpawnOptions{.input = big});
  EXPECT_EQ(r.out, "300000\n");
  // "" is end of file at once.
  EXPECT_EQ(spawnAndCollect("/bin/sh", {"-c", "read line; echo \"[$line] $?\""},
                            SpawnOptions{.input = ""})
                .out,
            "[] 1\n");
  // A child that exits without reading does not take this process down.
  SpawnResult early = spawnAndCollect("/bin/true", {}, SpawnOptions{.input = big});
  EXPECT_EQ(early.status, 0);
}

TEST(SystemProcessRunner, AProgramThatCannotBeLaunchedIsAnError) {
  testing::TempDir temp;
  testing::writeTextFile(temp / "plain", "#!/bin/sh\necho hi\n");
  std::filesystem::permissions(temp / "plain", std::filesystem::perms(0644));
  testing::writeTextFile(temp / "garbage", "\x7f\x01 not a program");
  std::filesystem::permissions(temp / "garbage", std::filesystem::perms(0755));
  const std::pair<std::string, int> cases[] = {
      {"/nonexistent/tool", ENOENT},
      {(temp / "plain").string(), EACCES},  // no execute bit, even for root
      {(temp / "garbage").string(), ENOEXEC},
  };
  for (const auto& [path, code] : cases) {
    try {
      SystemProcessRunner().run(path, {});
      ADD_FAILURE() << path << " ran";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.code(), code) << path;
      EXPECT_EQ(e.operation(), "launch");
      EXPECT_EQ(e.path(), path);
    }
  }
}

TEST(Spawn, RunsAsAnotherUserWithNothingInherited) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  // Left open without close-on-exec, as a careless caller might.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string script =
      "echo $(id -u) $(id -g) $(id -G) $(umask); ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; "
      "env | grep -v '^PWD=' | sort";
  SpawnOptions confined{.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                        .user = SpawnOptions::User{65534, 65534},
                        .umask = 077,
                        .closeOtherDescriptors = true};
  SpawnResult r = spawnAndCollect("/bin/sh", {"-c", script}, confined);
  EXPECT_EQ(r.status, 0) << r.err;
  // 3 is ls's own listing of the folder.
  EXPECT_EQ(r.out, "65534 65534 65534 0077\n0 1 2 3 \nPATH=/usr/bin:/bin\n");

  // Without the options the descriptor and root's identity reach the child.
  SpawnResult plain = spawnAndCollect("/bin/sh", {"-c", "id -u; ls /proc/self/fd"});
  EXPECT_EQ(plain.out.substr(0, 2), "0\n");
  EXPECT_NE(plain.out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << plain.out;
  close(leaked);

  // Failures before exec are launch errors: a missing program, and one the
  // user may not run (root could).
  testing::TempDir temp;
  testing::writeTextFile(temp / "private", "#!/bin/sh\necho hi\n");
  std::filesystem::permissions(temp / "private", std::filesystem::perms(0700));
  const std::pair<std::string, int> cases[] = {
      {"/nonexistent/tool", ENOENT},
      {(temp / "private").string(), EACCES},
  };
  for (const auto& [path, code] : cases) {
    try {
      spawnAndCollect(path, {}, confined);
      ADD_FAILURE() << path << " ran";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.code(), code) << path;
      EXPECT_EQ(e.operation(), "launch");
    }
  }
}

// A child that never ends on its own, in each way a caller can arrange: it
// sleeps, it stops itself, it closes its output first, it leaves a child
// of its own holding the pipes. The time limit ends each, with its group.
TEST(Spawn, ATimeLimitEndsAChildThatHangsAndItsGroup) {
  testing::TempDir temp;
  const std::string survivor = (temp / "survivor").string();
  const std::pair<const char*, std::string> cases[] = {
      {"sleeps", "sleep 30"},
      {"stops itself", "kill -STOP $$"},
      {"closes its output and stops", "exec >&- 2>&-; kill -STOP $$"},
      {"leaves a grandchild behind", "(sleep 3; touch " + survivor + ") & kill -STOP $$"},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    const auto start = std::chrono::steady_clock::now();
    SpawnOptions options;
    options.timeLimit = std::chrono::milliseconds(300);
    const SpawnResult result = spawnAndCollect("/bin/sh", {"-c", script}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.status, SIGKILL);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(std::filesystem::exists(survivor)) << "the grandchild outlived the limit";

  SpawnOptions quick;
  quick.timeLimit = std::chrono::seconds(10);
  const SpawnResult done = spawnAndCollect("/bin/echo", {"hi"}, quick);
  EXPECT_FALSE(done.timedOut);
  EXPECT_EQ(done.out, "hi\n");
}

TEST(Spawn, AnOutputLimitKeepsTheStartOfEachStream) {
  SpawnOptions options;
  options.outputLimit = 1000;
  const SpawnResult flood = spawnAndCollect(
      "/bin/sh", {"-c", "yes out | head -c 5000000; yes err | head -c 3000000 >&2; echo done"},
      options);
  EXPECT_EQ(flood.status, 0);
  EXPECT_TRUE(flood.truncated);
  EXPECT_EQ(flood.out.size(), 1000u);
  EXPECT_EQ(flood.err.size(), 1000u);
  EXPECT_TRUE(flood.out.starts_with("out\nout\n"));
  const SpawnResult small = spawnAndCollect("/bin/echo", {"hi"}, options);
  EXPECT_FALSE(small.truncated);
  EXPECT_EQ(small.out, "hi\n");
}

TEST(ProcessTerminator, WaitsUntilProcessesAreGoneOrTheTimeIsUp) {
  ProcessTerminator terminator(10ms);
  // A pid far above pid_max names no process: done at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(terminator.waitForExit({99999999}, 5s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // A child that ignores SIGTERM survives it and is returned after the timeout.
  // The pipe tells the parent when the child ignores SIGTERM.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t stubborn = fork();
  if (stubborn == 0) {
    signal(SIGTERM, SIG_IGN);
    (void)!write(ready[1], "r", 1);
    for (;;) pause();
  }
  ASSERT_GT(stubborn, 0);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(terminator.sendSignal({stubborn, 99999999}, SIGTERM).empty());
  EXPECT_EQ(terminator.waitForExit({stubborn}, 200ms), std::vector<pid_t>{stubborn});

  // Once it is killed and reaped it no longer counts as alive.
  kill(stubborn, SIGKILL);
  waitpid(stubborn, nullptr, 0);
  EXPECT_TRUE(terminator.waitForExit({stubborn}, 5s).empty());
}

TEST(ProcessPaths, ExecutablePathOfAProcess) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(ProcessExecutablePath::path(getpid()), std::string(self));
  EXPECT_EQ(ProcessExecutablePath::path(99999999), std::nullopt);
}

TEST(ProcessPaths, EnclosingBundle) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/Applications/Tool.app/Contents/MacOS/tool", "/Applications/Tool.app"},
      {"/Applications/Tool.app", "/Applications/Tool.app"},
      {"/A.app/B.app/x", "/A.app"},
      {"//Applications//Tool.app//Contents", "/Applications/Tool.app"},
      {"rel/Tool.app/x", "rel/Tool.app"},
      {"/usr/bin/tool", std::nullopt},
      {"/Applications/Tool.apps/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(AppBundlePath::enclosingBundle(path), expected) << path;
  }
}

}  // namespace
}  // namespace kelvane
