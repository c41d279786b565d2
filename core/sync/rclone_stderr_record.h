// What a run keeps of rclone's standard error, in memory that does not grow
// with the tree: rclone writes a line for every file, so a copy of a
// million files writes hundreds of megabytes.
//
// Kept: the first headBytes and the last tailBytes, and the lines the error
// handling looks for in between: the first line that carries each of the
// classifier's signs, and the first line that is not UTF-8. So
// RCloneStderrClassifier::classify and the UTF-8 check give the same answer
// for text() as for everything rclone wrote, and its start (the marker's
// excerpt) is the same. Lines are looked at whole, however long; a kept
// line is its first lineBytes, and when what it was kept for lies further
// on, the bytes around that place after " [...] ".
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/rclone_stderr_classifier.h"

namespace kelvane {

class RCloneStderrRecord {
 public:
  static constexpr std::size_t headBytes = 65536;
  static constexpr std::size_t tailBytes = 65536;
  static constexpr std::size_t lineBytes = 16384;

  void append(std::string_view chunk);

  // All of it while it fits; otherwise the head, the kept lines and the
  // tail, with a line in between that says how much was left out:
  //   "[... N bytes of rclone's output left out ...]\n"
  std::string text() const;
  std::size_t totalBytes() const { return total_; }

 private:
  static constexpr std::size_t signCount = std::size(RCloneStderrClassifier::signs);

  // What is known of the line being written, taken in parts.
  struct Line {
    std::string start;      // its first lineBytes
    bool cut = false;       // longer than that
    std::string carry;      // its last bytes, enough to hold a sign split across parts
    std::string utf8Carry;  // the bytes of a character not complete yet
    bool invalid = false;
    std::string invalidPlace;  // the bytes around the first that is not UTF-8
    bool signs[signCount] = {};
    std::string signPlaces[signCount];  // the bytes around each sign
  };
  void takeLinePart(std::string_view part);
  void endLine();

  std::string head_;
  std::string tail_;  // the last bytes after the head, at most 2 * tailBytes
  Line line_;
  std::vector<std::string> kept_;
  bool signSeen_[std::size(RCloneStderrClassifier::signs)] = {};
  bool invalidSeen_ = false;
  std::size_t total_ = 0;
};

}  // namespace kelvane
