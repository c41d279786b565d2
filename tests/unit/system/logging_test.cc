/*
 * Checks the loggers and the records that carry error details. Tags are cut from type names, first
 * on plain strings and then through scoped<T>() on real types. What a CLILogger prints is captured
 * by handing it the write end of a pipe and comparing the whole text. The last test covers
 * equality of error records and the merging of context values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/cli_logger.h"
#include "platform/errors.h"
#include "core/system/logger.h"

namespace outer::inner {
template <class T>
struct Wrapper {};
struct Plain {};
}  // namespace outer::inner

namespace kelvane {
namespace {

TEST(Logger, TagsDerivedFromTypeNames) {
  // Template arguments must go before the last :: is looked for; otherwise the third name would
  // yield "b>>" instead of "Wrapper". A trailing :: is dropped too.
  const std::pair<const char*, const char*> cases[] = {
      {"kelvane::VolumeRegistry", "VolumeRegistry"},
      {"M::Wrapper<int>", "Wrapper"},
      {"Wrapper<std::map<int, a::b>>", "Wrapper"},
      {"a::b::", "b"},
      {"Plain", "Plain"},
  };
  for (const auto& [name, tag] : cases) EXPECT_EQ(Logger::tagForTypeName(name), tag) << name;

  cli::CLILogger base("rdm", LogSeverity::debug);
  auto wrapper = std::dynamic_pointer_cast<cli::CLILogger>(
      base.scoped<outer::inner::Wrapper<std::pair<int, outer::inner::Plain>>>());
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->tag(), "Wrapper");
  auto plain = std::dynamic_pointer_cast<cli::CLILogger>(base.scoped<outer::inner::Plain>());
  EXPECT_EQ(plain->tag(), "Plain");
}

TEST(Logger, NoopLoggerStaysNoopWhenScoped) {
  NoopLogger noop;
  auto twice = noop.scoped("a")->scoped("b");
  EXPECT_NE(dynamic_cast<NoopLogger*>(twice.get()), nullptr);
  twice->fatal("dropped");  // must not fail
}

// What a CLILogger writes, read back from a pipe.
std::string linesWrittenBy(const std::function<void(int fd)>& writer) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // The writer finishes before anything is read, so its output has to fit in the pipe's buffer or
  // the write would block for good.
  writer(fds[1]);
  // With the write end still open, the read loop would wait forever instead of seeing the end of
  // the data.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  return out;
}

TEST(CLILogger, FormatsAndFiltersBySeverity) {
  auto emitAll = [](Logger& logger) {
    logger.debug("d");
    logger.info("i");
    // The metadata does not appear in the expected line, which holds only the message.
    logger.warning("w", LogPrivacy::public_, LogMetadata{{"exitCode", std::int64_t{3}}});
    logger.error("e");
    logger.fatal("f");
  };
  EXPECT_EQ(linesWrittenBy([&](int fd) {
              cli::CLILogger logger("rdm", LogSeverity::debug, fd);
              emitAll(logger);
            }),
            "[rdm] debug: d\n[rdm] info: i\n[rdm] warn: w\n[rdm] error: e\n[rdm] fatal: f\n");
  EXPECT_EQ(linesWrittenBy([&](int fd) {
              cli::CLILogger logger("rdm", LogSeverity::error, fd);
              emitAll(logger);
              // A scoped copy has its own tag and the same minimum.
              emitAll(*logger.scoped("RCloneRunner"));
            }),
            "[rdm] error: e\n[rdm] fatal: f\n[RCloneRunner] error: e\n[RCloneRunner] fatal: f\n");
}

TEST(ErrorRecords, EqualityAndUseCaseContext) {
  ErrorAttachment a{"rclone-error.log", "text/plain", std::string("abc\0", 4)};
  ErrorAttachment b = a;
  EXPECT_EQ(a, b);
  // The changed byte sits past "abc", so a comparison of C strings would miss it.
  b.body[3] = '\1';
  EXPECT_NE(a, b);

  ErrorContext plain = ErrorContext::useCase("unmount");
  EXPECT_EQ(plain, (ErrorContext{"useCase", {{"name", std::string("unmount")}}}));
  // A detail passed under "name" wins over the use case's own name: "save" replaces "unmount".
  ErrorContext renamed = ErrorContext::useCase(
      "unmount", {{"name", std::string("save")}, {"attempt", std::int64_t{2}}});
  EXPECT_EQ(renamed.value.at("name"), DiagnosticValue(std::string("save")));
  EXPECT_EQ(renamed.value.at("attempt"), DiagnosticValue(std::int64_t{2}));
  EXPECT_NE(plain, renamed);
}

}  // namespace
}  // namespace kelvane
