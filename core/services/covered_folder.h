// The folder that a mounted RAM disk covers, reachable at a path of its own
// while the RAM disk stays mounted over it (see platform/covered_folder.h).
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace kelvane {

// Reachable at path() for as long as this lives: the helper keeps the folder
// attached there while `connection` stays open. Letting go shuts the
// connection down and waits (a few seconds at most) until the helper has
// closed its side, that is, detached the folder; when the program dies
// instead, the helper sees the connection go and detaches it all the same.
class CoveredFolder {
 public:
  CoveredFolder(std::string path, UniqueFd connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}
  CoveredFolder(CoveredFolder&&) = default;
  CoveredFolder& operator=(CoveredFolder&&) = default;
  ~CoveredFolder();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd connection_;
};

}  // namespace kelvane
