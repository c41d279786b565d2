/*
 * Turns a caller's path string into a pinned folder and its facts, or into a refusal. The text is
 * checked first, then the path is resolved under the caller's identity, and later questions go to
 * the pinned descriptor. Errors from the system are translated here into messages that start with
 * the texts in PathUse.
 */
#include "helper/caller_paths.h"

#include <climits>
#include <string_view>

#include "helper/helper_log.h"
#include "protocol/platform_texts.h"

namespace kelvane::helper {
namespace {

// Checks whole components, so "/a/..b" passes and "/a/../b" does not. Empty names, as in "/",
// "/a//b" or a trailing slash, pass too.
bool isPlainAbsolute(const std::string& path) {
  if (!path.starts_with('/')) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view name = std::string_view(path).substr(start, end - start);
    if (name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

void requirePlainPath(const PathUse& use, const std::string& path) {
  // The calls refuse NUL bytes already; the system would stop at the first.
  if (path.find('\0') != std::string::npos) throw refuse(use.what, "the path contains a NUL byte");
  if (!isPlainAbsolute(path)) {
    throw refuse(use.what, "the path must be absolute, without \".\" or \"..\" components");
  }
  // PATH_MAX counts the closing NUL, so the longest path accepted is one byte shorter.
  if (path.size() >= PATH_MAX) {
    // Named by its start: the reply must stay far below a frame's size.
    std::string what = use.what;
    if (const auto at = what.rfind(path); at != std::string::npos) {
      // Steps back over UTF-8 continuation bytes: if byte 256 is the second of a two-byte
      // character, keep becomes 255 and that character is dropped whole. The index is in range
      // because the path has at least PATH_MAX bytes.
      std::size_t keep = 256;
      while (keep > 0 && (static_cast<unsigned char>(path[keep]) & 0xc0) == 0x80) --keep;
      what.replace(at, path.size(), path.substr(0, keep) + "[...]");
    }
    throw refuse(what, "the path is longer than " + std::to_string(PATH_MAX - 1) + " bytes");
  }
}

PinnedDirectory pinAs(const PeerCredentials& peer, const std::string& path, bool createMissing,
                      mode_t mode) {
  if (peer.uid == 0) return pinDirectory(path, createMissing, mode);
  // Must stay in scope until pinDirectory returns.
  ScopedFsIdentity identity(peer.uid, peer.gid);
  return pinDirectory(path, createMissing, mode);
}

PinnedDirectory pinFor(const PathUse& use, const PeerCredentials& peer, const std::string& path,
                       bool createMissing, mode_t mode) {
  requirePlainPath(use, path);
  try {
    PinnedDirectory pinned = pinAs(peer, path, createMissing, mode);
    // One line for all the folders one call made, however deep the path.
    if (pinned.created.size() == 1) {
      logAction("createDirectory: created " + pinned.created.front());
    } else if (!pinned.created.empty()) {
      logAction("createDirectory: created " + std::to_string(pinned.created.size()) +
                " folders, from " + pinned.created.front() + " to " + pinned.created.back());
    }
    return pinned;
  } catch (const PinError& e) {
    // A denial names e.path(), the folder that failed, which may be a parent of the one asked for.
    if (e.step == PinError::Step::create && (e.code() == EACCES || e.code() == EPERM)) {
      throw Refusal{protocol::HelperErrorCode::failure,
                    PlatformTexts::createDirectoryDenied(e.path(), e.description()).onLinux};
    }
    // ELOOP and ENOTDIR fall through to the general refusal, even when they arise while creating.
    if (e.step == PinError::Step::create && e.code() != ELOOP && e.code() != ENOTDIR) {
      throw Refusal{protocol::HelperErrorCode::failure,
                    use.creationFailed + ": " + e.description()};
    }
    throw refuse(use.what, reasonFor(e));
  } catch (const SystemError& e) {  // the switch of identity did not take
    throw refuse(use.what, reasonFor(e));
  }
}

DirectoryFacts factsFor(const PathUse& use, const PinnedDirectory& pinned,
                        const std::string& path) {
  try {
    return directoryFacts(pinned.fd.get(), path);
  } catch (const SystemError& e) {
    throw refuse(use.what, reasonFor(e));
  }
}

}  // namespace kelvane::helper
