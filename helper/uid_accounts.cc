/*
 * Charges a uid to the account that holds it in a subordinate range. The one-argument accountOf
 * reads the whole file, has it parsed into ranges in file order, and lets the other overload
 * search them, so where ranges overlap the earlier line decides.
 */
#include "helper/uid_accounts.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/user_folders.h"

namespace kelvane::helper {
namespace {

// The whole text must be digits that fit uid_t: "1000x", "-1", an empty field or an overflowing
// value gives nullopt.
std::optional<uid_t> number(std::string_view text) {
  uid_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<SubordinateRange> parseSubordinateRanges(
    std::string_view text,
    const std::function<std::optional<uid_t>(const std::string&)>& uidOfName) {
  std::vector<SubordinateRange> ranges;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Without a final line feed this lands one past the size, which ends the loop.
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const auto first = line.find(':');
    // A missing first colon is carried over as npos, so one test rejects both cases.
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string owner(line.substr(0, first));
    const auto from = number(line.substr(first + 1, second - first - 1));
    const auto count = number(line.substr(second + 1));
    std::optional<uid_t> ownerUid = number(owner);
    if (!ownerUid) ownerUid = uidOfName(owner);
    if (!from || !count || !ownerUid) continue;
    ranges.push_back({*ownerUid, *from, *count});
  }
  return ranges;
}

// Subtracting the start avoids overflow in start + count: 100000 with count 65536 holds 165535
// (65535 < 65536) but not 165536.
uid_t accountOf(const std::vector<SubordinateRange>& ranges, uid_t uid) {
  for (const auto& range : ranges) {
    // Root's ranges (rootless containers of root's) hold users, not root:
    // none of them is served as root is.
    if (uid >= range.start && uid - range.start < range.count && range.owner != 0) {
      return range.owner;
    }
  }
  return uid;
}

std::string& subordinateUidFile() {
  static std::string path = "/etc/subuid";
  return path;
}

void useSubordinateUidFile(std::string path) { subordinateUidFile() = std::move(path); }

uid_t accountOf(uid_t uid) {
  // Decided before the file is read, so no line in it can assign uid 0 to another account.
  if (uid == 0) return 0;
  std::ifstream file(subordinateUidFile());
  if (!file) return uid;
  std::stringstream text;
  text << file.rdbuf();
  return accountOf(parseSubordinateRanges(text.str(), userfolders::userIdOf), uid);
}

}  // namespace kelvane::helper
