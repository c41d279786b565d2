// A log file that is appended to for the length of one run and kept under
// a size: opened at the first chunk and held open (a run may append
// thousands of times), and emptied before a chunk once it has grown past
// the limit. Every failure is ignored: a log must never fail the run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/unique_fd.h"

namespace kelvane {

class BoundedLogFile {
 public:
  BoundedLogFile(std::filesystem::path path, std::size_t maxBytes)
      : path_(std::move(path)), maxBytes_(maxBytes) {}
  const std::filesystem::path& path() const { return path_; }
  void append(std::string_view chunk);

 private:
  std::filesystem::path path_;
  std::size_t maxBytes_;
  UniqueFd fd_;
  bool opened_ = false;
  std::size_t size_ = 0;
};

}  // namespace kelvane
