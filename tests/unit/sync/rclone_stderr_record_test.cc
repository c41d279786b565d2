/*
 * Checks that RCloneStderrRecord can drop the middle of a long output without changing what later
 * code concludes from it. Each sample is fed in chunks through append, and the text that remains
 * is compared with the whole output: same classification, same UTF-8 validity, same beginning and
 * same end. Samples up to the combined size of head and tail must come back unchanged.
 */
#include "core/sync/rclone_stderr_record.h"

#include <gtest/gtest.h>

#include <string>

#include "core/sync/rclone_stderr_classifier.h"
#include "platform/unicode.h"

namespace kelvane {
namespace {

// `lines` lines of rclone-like output, with `special` put in at line `at`.
std::string output(int lines, const std::string& filler, const std::string& special = "",
                   int at = -1) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += i == at ? special : filler + std::to_string(i);
    text += '\n';
  }
  return text;
}

std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

RCloneStderrRecord recorded(const std::string& whole, std::size_t chunk) {
  RCloneStderrRecord record;
  for (std::size_t at = 0; at < whole.size(); at += chunk) record.append(whole.substr(at, chunk));
  return record;
}

TEST(RCloneStderrRecord, KeepsWhatTheErrorHandlingReadsInBoundedMemory) {
  // The raw string needs the delimiter j because the text itself contains a parenthesis followed
  // by a quote. At 50 bytes plus a number per line, 40000 lines come to more than two megabytes.
  const std::string info = R"j({"level":"info","msg":"Copied (new)","object":"d/f)j";
  const std::string accent = "\xc3\xa9";  // é: cuts may fall inside it
  struct Case {
    const char* name;
    std::string whole;
  };
  // In the sample from "a" to "b" the leading letter puts each two-byte character at an odd
  // offset, so a cut at an even offset splits one. In the bad byte case, \xe2 opens a three-byte
  // sequence that "(" cannot continue.
  const Case cases[] = {
      {"short, kept whole", "first line\nERROR : Operation not permitted\nlast, unfinished"},
      {"a sign deep in the middle",
       output(40000, info, "ERROR : x: operation NOT permitted (copy)", 20000)},
      {"a line that is not UTF-8 in the middle", output(40000, info, "bad \xff byte", 25000)},
      {"nothing to find", output(40000, info)},
      {"characters across every cut", output(40000, accent + accent + accent)},
      {"one long line cut inside a character at each end", "a" + repeated(accent, 100000) + "b"},
      // Lines longer than a kept line, deep inside: what matters lies past
      // the first lineBytes, or a character straddles them.
      {"a sign far along a long line",
       output(40000, info, std::string(40000, 'p') + " Operation not permitted", 20000)},
      {"a long line with a sign, cut inside a character",
       output(40000, info, "errno -1 " + repeated(accent, 20000), 20000)},
      {"a bad byte far along a long line",
       output(40000, info, repeated(accent, 15000) + "\xe2(" + repeated(accent, 100), 20000)},
      {"a sign on an unfinished last line longer than the tail",
       output(40000, info) + std::string(100000, 'x') + " no such file or directory"},
  };
  for (const auto& c : cases) {
    // 777 is odd and small, so chunk borders fall within lines, signs and two-byte characters.
    for (const std::size_t chunk : {std::size_t{1} << 16, std::size_t{777}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      const RCloneStderrRecord record = recorded(c.whole, chunk);
      const std::string text = record.text();
      EXPECT_EQ(record.totalBytes(), c.whole.size());
      EXPECT_EQ(RCloneStderrClassifier::classify(text), RCloneStderrClassifier::classify(c.whole));
      // Works both ways: a cut must not make valid text invalid, and a bad byte in the dropped
      // part must still leave the kept text invalid.
      EXPECT_EQ(unicode::isValidUtf8(text), unicode::isValidUtf8(c.whole));
      EXPECT_EQ(text.substr(0, 2048), c.whole.substr(0, 2048));  // a marker's excerpt
      if (c.whole.size() <= RCloneStderrRecord::headBytes + RCloneStderrRecord::tailBytes) {
        EXPECT_EQ(text, c.whole);
        continue;
      }
      EXPECT_LT(text.size(), 300000u);
      EXPECT_NE(text.find(" bytes of rclone's output left out ...]\n"), std::string::npos);
      EXPECT_TRUE(text.ends_with(c.whole.substr(c.whole.size() - 60000)));
    }
  }
}

}  // namespace
}  // namespace kelvane
