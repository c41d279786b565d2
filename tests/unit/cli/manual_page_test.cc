/*
 * Checks how the manual page is made: plain text is escaped for troff, and the command tree's help
 * is written in place of the placeholders of a template.
 */
#include "cli/manual_page.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/root_command.h"

namespace kelvane::cli {
namespace {

// The escapes keep troff from acting on the text: a hyphen becomes \-, a backslash \e, and a
// leading dot gets \& so that the line is not read as a request.
TEST(ManualPage, TroffTextPrintsAsWritten) {
  const struct {
    std::string text, troff;
  } cases[] = {
      {"plain words", "plain words"},
      {"--skip-save", "\\-\\-skip\\-save"},
      {"C:\\dir", "C:\\edir"},
      {".hidden is a request line", "\\&.hidden is a request line"},
      {"'quoted' `code`", "\\(aqquoted\\(aq \\(gacode\\(ga"},
  };
  for (const auto& c : cases) EXPECT_EQ(troffText(c.text), c.troff);
}

TEST(ManualPage, FillsTheTemplate) {
  CommandTree tree;
  // Text around the placeholders must survive unchanged, up to the closing section.
  const std::string page = fillManualPage(
      ".TH K 1 \"\" \"Kelvane @VERSION@\"\n.SH COMMANDS\n@COMMANDS@\n.SH END\n", tree);
  EXPECT_TRUE(page.starts_with(".TH K 1 \"\" \"Kelvane " KELVANE_TEST_VERSION
                               "\"\n.SH COMMANDS\n.SS list\n"))
      << page;
  EXPECT_TRUE(
      page.ends_with(".SS help\n.B kelvane help\n[\\fIOPTIONS\\fR] [\\fISUBCOMMAND\\fR]\n"
                     ".PP\nShow help for kelvane or one of its subcommands.\n"
                     ".TP\n\\fISUBCOMMAND\\fR\nThe subcommand to show help for.\n"
                     ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrint this help message and exit\n"
                     ".SH END\n"))
      << page;
  // An indented block of a discussion keeps its lines.
  EXPECT_NE(page.find(".nf\n  save\\-on\\-unmount: off"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::cli
