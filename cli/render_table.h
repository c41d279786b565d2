// The plain-text table of list and info.
#pragma once

#include <string>
#include <vector>

namespace kelvane::cli {

// Column i is as wide as the widest of header i and cell i of every row,
// counted in the columns a terminal gives them (unicode::displayWidth: a
// CJK character or an emoji takes two). Every cell but a line's last is
// padded with spaces to that width plus two; the last is written as it is,
// so no line ends in spaces. Cells are never cut, but a control character
// in one (a line feed or a tab in a folder's name) is written as an escape
// ("\n", "\t", "\x1b"), and a backslash as "\\", so that every row is
// one line and its columns stay aligned. The header line, then one line
// per row, joined by line feeds, with none after the last line. A row may
// have fewer cells than there are headers.
std::string renderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows);

}  // namespace kelvane::cli
