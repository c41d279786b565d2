/*
 * Builds the text in two passes: the first escapes the row cells and measures them, the second
 * pads the cells and joins the lines. Widths are taken from the escaped text, because an escape
 * takes more columns than the byte it replaces. Headers are written as given, without escaping.
 */
#include "cli/render_table.h"

#include <algorithm>

#include "platform/unicode.h"

namespace kelvane::cli {
namespace {

// `cell` with its C0 and C1 controls, DEL and backslashes escaped.
std::string shown(const std::string& cell) {
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(cell[i]);
    // C1 controls are U+0080..U+009F, which UTF-8 writes as C2 80..C2 9F.
    const bool c1 = c == 0xC2 && i + 1 < cell.size() &&
                    static_cast<unsigned char>(cell[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(cell[i + 1]) <= 0x9F;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || c1) {
      // A C1 control takes two bytes, so the index moves on to the second, whose value is the code
      // point itself: C2 9B comes out as "\x9b". Without that step the 9B would be copied raw on
      // the next turn.
      const unsigned value = c1 ? static_cast<unsigned char>(cell[++i]) : c;
      const char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[value >> 4];
      out += digits[value & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void appendLine(std::string& out, const std::vector<std::string>& cells,
                const std::vector<std::size_t>& widths) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out += cells[i];
    if (i + 1 < cells.size()) {
      const std::size_t count = unicode::displayWidth(cells[i]);
      // A cell beyond the headers has no column; it gets the two spaces.
      const std::size_t width = i < widths.size() ? widths[i] : count;
      // The count cannot wrap below zero, since a column's width is at least that of each cell in
      // it. In a column 4 wide, a cell of 2 gets 4 spaces.
      out.append(width + 2 - count, ' ');
    }
  }
}

}  // namespace

std::string renderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : rows) {
    cells.emplace_back();
    for (const std::string& cell : row) cells.back().push_back(shown(cell));
  }
  std::vector<std::size_t> widths;
  for (const auto& h : headers) widths.push_back(unicode::displayWidth(h));
  for (const auto& row : cells) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], unicode::displayWidth(row[i]));
    }
  }
  std::string out;
  appendLine(out, headers, widths);
  for (const auto& row : cells) {
    out += '\n';
    appendLine(out, row, widths);
  }
  return out;
}

}  // namespace kelvane::cli
