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

}  // namespace

void RCloneStderrRecord::append(std::string_view chunk) {
  total_ += chunk.size();
  const std::size_t toHead = std::min(chunk.size(), headBytes - head_.size());
  head_.append(chunk.substr(0, toHead));
  tail_.append(chunk.substr(toHead));
  if (tail_.size() > 2 * tailBytes) tail_.erase(0, tail_.size() - tailBytes);

  while (!chunk.empty()) {
    const std::size_t end = chunk.find('\n');
    const std::string_view part = chunk.substr(0, end);
    const std::size_t room = lineBytes - line_.size();
    line_.append(part.substr(0, room));
    if (part.size() > room) lineCut_ = true;
    if (end == std::string_view::npos) break;
    considerLine(line_, lineCut_);
    line_.clear();
    lineCut_ = false;
    chunk.remove_prefix(end + 1);
  }
}

void RCloneStderrRecord::considerLine(std::string_view line, bool cut) {
  bool keep = false;
  if (!invalidSeen_ && !unicode::isValidUtf8(cut ? withoutCutEnd(line) : line)) {
    invalidSeen_ = keep = true;
  }
  const std::string lower = asciiLowerCased(line);
  for (std::size_t i = 0; i < std::size(RCloneStderrClassifier::signs); ++i) {
    if (!signSeen_[i] && lower.find(RCloneStderrClassifier::signs[i]) != std::string::npos) {
      signSeen_[i] = keep = true;
    }
  }
  if (keep) kept_.emplace_back(line);
}

std::string RCloneStderrRecord::text() const {
  const std::size_t tailKept = std::min(tail_.size(), tailBytes);
  const std::size_t leftOut = total_ - head_.size() - tailKept;
  if (leftOut == 0) return head_ + tail_;
  // Cut where whole characters end, so that the cuts add no bytes that are
  // not UTF-8.
  std::string text(withoutCutEnd(head_));
  if (!text.ends_with('\n')) text += '\n';
  text += "[... " + std::to_string(leftOut) + " bytes of rclone's output left out ...]\n";
  for (const auto& line : kept_) text += line + '\n';
  // The unfinished last line, when it is not in the tail, is looked at too.
  if (!line_.empty()) {
    RCloneStderrRecord last;
    last.considerLine(line_, lineCut_);
    for (const auto& line : last.kept_) text += line + '\n';
  }
  text += withoutCutStart(std::string_view(tail_).substr(tail_.size() - tailKept));
  return text;
}

}  // namespace kelvane
