#include "core/sync/rclone_stderr_record.h"

#include <algorithm>

#include "platform/unicode.h"

namespace kelvane {
namespace {

// The signs are plain ASCII, and lower-casing anything else never makes one
// (no character lowers into their letters but through a combining mark), so
// lower-casing ASCII alone finds exactly what the classifier finds.
std::string asciiLowerCased(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `text` without a character cut off at its end.
std::string_view withoutCutEnd(std::string_view text) {
  std::size_t lead = text.size();
  for (int i = 0; i < 4 && lead > 0; ++i) {
    if (!isContinuation(text[--lead])) break;
  }
  if (lead == text.size()) return text;
  const unsigned char first = static_cast<unsigned char>(text[lead]);
  const std::size_t length = first < 0x80 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
  return lead + length > text.size() ? text.substr(0, lead) : text;
}

// `text` without a character cut off at its start.
std::string_view withoutCutStart(std::string_view text) {
  for (int i = 0; i < 3 && !text.empty() && isContinuation(text.front()); ++i) {
    text.remove_prefix(1);
  }
  return text;
}

// Where the first byte that is not UTF-8 lies in `bytes`, which has one:
// the longest prefix whose whole characters are UTF-8, found by halving.
std::size_t firstInvalidPlace(std::string_view bytes) {
  std::size_t valid = 0, invalid = bytes.size();
  while (invalid - valid > 1) {
    const std::size_t middle = valid + (invalid - valid) / 2;
    if (unicode::isValidUtf8(withoutCutEnd(bytes.substr(0, middle)))) {
      valid = middle;
    } else {
      invalid = middle;
    }
  }
  return valid;
}

// Up to `around` bytes either side of [at, at + length).
std::string placeAround(std::string_view bytes, std::size_t at, std::size_t length) {
  constexpr std::size_t around = 64;
  const std::size_t from = at > around ? at - around : 0;
  return std::string(bytes.substr(from, at - from + length + around));
}

std::size_t longestSign() {
  std::size_t longest = 0;
  for (std::string_view sign : RCloneStderrClassifier::signs)
    longest = std::max(longest, sign.size());
  return longest;
}

}  // namespace

void RCloneStderrRecord::append(std::string_view chunk) {
  total_ += chunk.size();
  const std::size_t toHead = std::min(chunk.size(), headBytes - head_.size());
  head_.append(chunk.substr(0, toHead));
  tail_.append(chunk.substr(toHead));
  if (tail_.size() > 2 * tailBytes) tail_.erase(0, tail_.size() - tailBytes);

  while (!chunk.empty()) {
    const std::size_t end = chunk.find('\n');
    takeLinePart(chunk.substr(0, end));
    if (end == std::string_view::npos) break;
    endLine();
    chunk.remove_prefix(end + 1);
  }
}

void RCloneStderrRecord::takeLinePart(std::string_view part) {
  const std::size_t room = lineBytes - line_.start.size();
  line_.start.append(part.substr(0, room));
  if (part.size() > room) line_.cut = true;

  const std::string joined = line_.carry + std::string(part);
  const std::string lower = asciiLowerCased(joined);  // the same length
  for (std::size_t i = 0; i < signCount; ++i) {
    if (line_.signs[i]) continue;
    const std::size_t at = lower.find(RCloneStderrClassifier::signs[i]);
    if (at == std::string::npos) continue;
    line_.signs[i] = true;
    line_.signPlaces[i] = placeAround(joined, at, RCloneStderrClassifier::signs[i].size());
  }
  line_.carry = joined.substr(joined.size() - std::min(joined.size(), longestSign() - 1));

  const std::string bytes = line_.utf8Carry + std::string(part);
  const std::string_view whole = withoutCutEnd(bytes);
  if (!line_.invalid && !unicode::isValidUtf8(whole)) {
    line_.invalid = true;
    line_.invalidPlace = placeAround(whole, firstInvalidPlace(whole), 1);
  }
  line_.utf8Carry = bytes.substr(whole.size());
}

void RCloneStderrRecord::endLine() {
  if (!line_.utf8Carry.empty() && !line_.invalid) {  // a character cut off by the line feed
    line_.invalid = true;
    line_.invalidPlace = line_.utf8Carry;
  }
  std::string kept(line_.cut ? withoutCutEnd(line_.start) : std::string_view(line_.start));
  bool keep = false;
  for (std::size_t i = 0; i < signCount; ++i) {
    if (!line_.signs[i] || signSeen_[i]) continue;
    signSeen_[i] = keep = true;
    if (asciiLowerCased(kept).find(RCloneStderrClassifier::signs[i]) == std::string::npos) {
      kept += " [...] " + std::string(withoutCutEnd(withoutCutStart(line_.signPlaces[i])));
    }
  }
  if (line_.invalid && !invalidSeen_) {
    invalidSeen_ = keep = true;
    if (unicode::isValidUtf8(kept)) kept += " [...] " + line_.invalidPlace;
  }
  if (keep) kept_.push_back(std::move(kept));
  line_ = Line{};
}

std::string RCloneStderrRecord::text() const {
  const std::size_t tailKept = std::min(tail_.size(), tailBytes);
  const std::size_t leftOut = total_ - head_.size() - tailKept;
  if (leftOut == 0) return head_ + tail_;
  // The unfinished last line counts as if it had ended.
  RCloneStderrRecord ended = *this;
  if (!ended.line_.start.empty()) ended.endLine();
  // Cut where whole characters end, so that the cuts add no bytes that are
  // not UTF-8.
  std::string text(withoutCutEnd(head_));
  if (!text.ends_with('\n')) text += '\n';
  text += "[... " + std::to_string(leftOut) + " bytes of rclone's output left out ...]\n";
  for (const auto& line : ended.kept_) text += line + '\n';
  text += withoutCutStart(std::string_view(tail_).substr(tail_.size() - tailKept));
  return text;
}

}  // namespace kelvane
