/*
 * Lays out a text table in two passes: padding even the header line needs the widths of every row.
 */
#include "cli/render_table.h"

#include <algorithm>

#include "platform/unicode.h"

namespace kelvane::cli {
namespace {

void appendLine(std::string& out, const std::vector<std::string>& cells,
                const std::vector<std::size_t>& widths) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out += cells[i];
    if (i + 1 < cells.size()) {
      const std::size_t count = unicode::graphemeCount(cells[i]);
      // A cell beyond the headers has no column; it gets the two spaces.
      const std::size_t width = i < widths.size() ? widths[i] : count;
      // A width of 6 and a cell of 4 give 4 spaces; a width below count - 2 would wrap around,
      // which measuring every row first prevents.
      out.append(width + 2 - count, ' ');
    }
  }
}

}  // namespace

std::string renderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& h : headers) widths.push_back(unicode::graphemeCount(h));
  for (const auto& row : rows) {
    // Only columns with a header are measured, so cells past them widen nothing.
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], unicode::graphemeCount(row[i]));
    }
  }
  std::string out;
  appendLine(out, headers, widths);
  for (const auto& row : rows) {
    out += '\n';
    appendLine(out, row, widths);
  }
  return out;
}

}  // namespace kelvane::cli
