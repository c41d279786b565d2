/*
 * Sorts rclone's error text by searching it for a fixed list of phrases; one match anywhere is
 * enough, whatever its case.
 */
#include "core/sync/rclone_stderr_classifier.h"

#include <string>

#include "platform/unicode.h"

namespace kelvane::RCloneStderrClassifier {

Outcome classify(std::string_view text) {
  const std::string lower = unicode::lowerCased(text);
  for (std::string_view sign : signs) {
    if (lower.find(sign) != std::string::npos) return Outcome::looksLikeEjection;
  }
  return Outcome::unrecognised;
}

}  // namespace kelvane::RCloneStderrClassifier
