// How the helper takes a path from a caller: only in the form every client
// sends, resolved with the caller's own rights, and refused with a message
// that names the path and the reason.
#pragma once

#include <sys/types.h>

#include <string>

#include "helper/peer_credentials.h"
#include "helper/refusal.h"
#include "platform/mount_system.h"

namespace kelvane::helper {

// How a method names the path it was given, in its refusals.
struct PathUse {
  // Begins every refusal: "Cannot mount RAM disk at /x".
  std::string what;
  // A missing folder could not be made for a reason other than a denial:
  // "Failed to create mount point directory /x" (the error's text follows).
  std::string creationFailed;
};

// Absolute, without "." or ".." components or a NUL byte, and shorter than
// PATH_MAX (the system's own tools cannot act on a longer one). Throws
// Refusal.
void requirePlainPath(const PathUse& use, const std::string& path);

// pinDirectory under the caller's file-system identity, so that lookups and
// the folders made on the way are the caller's (root's need no switch).
// Throws PinError.
PinnedDirectory pinAs(const PeerCredentials& peer, const std::string& path, bool createMissing,
                      mode_t mode = 0755);

// requirePlainPath, then pinAs with its failures as refusals: a folder the
// caller may not make is "Cannot create directory at <folder>: <reason>.",
// another failure to make one is use.creationFailed + ": " + the error's
// text, and a failure to resolve is use.what + ": " + reasonFor(error) + ".".
PinnedDirectory pinFor(const PathUse& use, const PeerCredentials& peer, const std::string& path,
                       bool createMissing, mode_t mode = 0755);

// directoryFacts, its failure a refusal.
DirectoryFacts factsFor(const PathUse& use, const PinnedDirectory& pinned, const std::string& path);

}  // namespace kelvane::helper
