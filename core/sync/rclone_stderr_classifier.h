// What rclone's error output says about why a copy failed.
#pragma once

#include <string_view>

namespace kelvane::RCloneStderrClassifier {

enum class Outcome {
  looksLikeEjection,  // the disk (or the destination's writability) went away
  unrecognised,
};

// looksLikeEjection when the lower-cased text contains "errno -1",
// "operation not permitted", "no such file or directory" or "not deleting
// files as there were io errors".
Outcome classify(std::string_view text);

// The signs classify looks for, lower-cased.
inline constexpr std::string_view signs[] = {"errno -1", "operation not permitted",
                                             "no such file or directory",
                                             "not deleting files as there were io errors"};

}  // namespace kelvane::RCloneStderrClassifier
