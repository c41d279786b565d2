/*
 * Fills a troff template for the manual page from the live command tree. The tree is made to
 * declare its commands first; then one subsection is rendered for each of them, with the help
 * command last, and the template is copied line by line with its placeholders replaced.
 * Descriptions, option names and help texts pass through one escaping function, while the troff
 * macros around them are written raw.
 */
#include "cli/manual_page.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "cli/command_definition.h"
#include "cli/root_command.h"

namespace kelvane::cli {
namespace {

// "-s, --size SIZE" in bold and italics.
std::string optionNames(const CLI::Option* option) {
  std::string names;
  for (const std::string& name : option->get_snames()) {
    names += (names.empty() ? "" : ", ") + std::string("\\fB") + troffText("-" + name) + "\\fR";
  }
  for (const std::string& name : option->get_lnames()) {
    names += (names.empty() ? "" : ", ") + std::string("\\fB") + troffText("--" + name) + "\\fR";
  }
  // A flag expects a minimum of 0 items, so it gets no value name.
  if (option->get_items_expected_min() > 0) {
    names += " \\fI" + troffText(option->get_type_name()) + "\\fR";
  }
  return names;
}

// The discussion's paragraphs; indented lines keep their lines.
std::string discussion(const std::string& text) {
  std::ostringstream out;
  std::istringstream lines(text);
  bool verbatim = false;
  bool paragraph = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      paragraph = true;
      continue;
    }
    const bool indented = line.starts_with(' ');
    // A blank line writes nothing itself, so several in a row still give one .PP and trailing ones
    // give none. A change between indented and plain lines also enters here, but without a .PP.
    // The lines "a", "", " b", "c" give .PP, a, .PP, .nf, " b", .fi, c.
    if (paragraph || indented != verbatim) {
      if (verbatim) out << ".fi\n";
      out << (paragraph ? ".PP\n" : "");
      if (indented) out << ".nf\n";
      verbatim = indented;
      paragraph = false;
    }
    out << troffText(line) << "\n";
  }
  // Text that ends indented would otherwise leave no-fill mode on for the next command's section.
  if (verbatim) out << ".fi\n";
  return out.str();
}

std::string commandSection(const CLI::App& command) {
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(command.get_formatter());
  // Arguments first, then options, as the synopsis reads.
  std::vector<const CLI::Option*> options = allOptions(command);
  // Stable, because the order among the arguments is the order in which they are typed.
  std::stable_partition(options.begin(), options.end(),
                        [](const CLI::Option* option) { return option->get_positional(); });
  std::ostringstream out;
  out << ".SS " << command.get_name() << "\n";
  out << ".B kelvane " << troffText(command.get_name()) << "\n";
  out << "[\\fIOPTIONS\\fR]";
  for (const CLI::Option* option : options) {
    if (!option->get_positional()) continue;
    const std::string name = "\\fI" + troffText(option->get_name()) + "\\fR";
    out << " " << (option->get_required() ? name : "[" + name + "]");
  }
  out << "\n.PP\n" << troffText(command.get_description()) << "\n";
  for (const CLI::Option* option : options) {
    if (option->get_lnames().empty() && option->get_snames().empty() && !option->get_positional()) {
      continue;
    }
    if (option->get_group().empty()) continue;  // hidden from help, so from here too
    out << ".TP\n"
        << (option->get_positional() ? "\\fI" + troffText(option->get_name()) + "\\fR"
                                     : optionNames(option))
        << "\n";
    // The cast above gives null for a formatter of another type; the plain description then stands
    // in.
    const std::string text =
        formatter ? formatter->make_option_desc(option) : option->get_description();
    out << troffText(text) << "\n";
  }
  std::string footer = command.get_footer();
  out << discussion(footer);
  return out.str();
}

}  // namespace

std::string troffText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      default:
        out += c;
    }
  }
  // A leading quote needs no such guard, as it has already become \(aq. The text ".a-b" comes out
  // as "\&.a\-b".
  if (out.starts_with('.')) out.insert(0, "\\&");
  return out;
}

std::string fillManualPage(const std::string& page, CommandTree& tree) {
  tree.declareAll();
  std::string commands;
  for (const DeclaredCommand& command : tree.commands()) commands += commandSection(*command.app);
  commands += commandSection(tree.help());

  std::ostringstream out;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line == "@COMMANDS@") {
      out << commands;
      continue;
    }
    // The search restarts at the line's beginning after each replacement, and 9 is the
    // placeholder's length.
    for (auto at = line.find("@VERSION@"); at != std::string::npos; at = line.find("@VERSION@")) {
      line.replace(at, 9, KELVANE_VERSION);
    }
    out << line << "\n";
  }
  return out.str();
}

}  // namespace kelvane::cli
