/*
 * Turns the text a user typed into a registered volume, a free path or an unknown reference. Names
 * with the ramdisk prefix are matched against the given list alone, while other text is normalized
 * first and compared with mount paths. requireRegisteredVolume builds on resolve and turns both
 * other outcomes into the end of the command.
 */
#include "cli/volume_ref.h"

#include "cli/cli_context.h"
#include "cli/terminal.h"
#include "platform/path_text.h"
#include "platform/unicode.h"
#include "platform/user_folders.h"

namespace kelvane::cli {
namespace {

std::string expandTilde(std::string_view text) {
  if (!text.starts_with('~')) return std::string(text);
  auto slash = text.find('/');
  // For "~bob/x" the slash is at 4, so the user is the 3 characters "bob" and the rest keeps its
  // slash, "/x".
  std::string_view user = text.substr(1, slash == std::string_view::npos ? text.npos : slash - 1);
  std::string_view rest = slash == std::string_view::npos ? "" : text.substr(slash);
  auto home =
      user.empty() ? userfolders::homeDirectory() : userfolders::homeDirectoryOf(std::string(user));
  if (!home) return std::string(text);  // an unknown user: left as typed
  return *home + std::string(rest);
}

}  // namespace

std::string VolumeRef::normalizePath(std::string_view text) {
  std::string path = expandTilde(text);
  // A "~user" that could not be expanded has no leading slash, so it lands under the working
  // folder.
  if (!path.starts_with('/')) path = userfolders::currentDirectory() + "/" + path;
  return standardizedPath(path);
}

ResolvedRef VolumeRef::resolve(std::string_view ref, const std::vector<Volume>& volumes) {
  // The bare prefix without a name is treated as a path.
  if (ref.starts_with(kRamdiskURLPrefix) && ref.size() > kRamdiskURLPrefix.size()) {
    std::string_view name = ref.substr(kRamdiskURLPrefix.size());
    for (const auto& v : volumes) {
      if (v.customName() && unicode::caseInsensitiveEqual(*v.customName(), name)) {
        return RegisteredRef{v};
      }
    }
    // A second pass, so that a custom name late in the list still beats a folder name early in it.
    for (const auto& v : volumes) {
      if (unicode::caseInsensitiveEqual(lastPathComponent(v.mountPath()), name)) {
        return RegisteredRef{v};
      }
    }
    return UnknownRef{std::string(ref)};
  }
  std::string path = normalizePath(ref);
  for (const auto& v : volumes) {
    if (unicode::canonicallyEqual(v.mountPath(), path)) return RegisteredRef{v};
  }
  return FreePathRef{path};
}

Volume requireRegisteredVolume(const CLIContext& context, std::string_view ref) {
  ResolvedRef resolved = VolumeRef::resolve(ref, context.volumes);
  if (auto* registered = std::get_if<RegisteredRef>(&resolved)) return registered->volume;
  failCommand(
      VolumeRefResolutionError(VolumeRefResolutionError::NotFound{std::string(ref)}).description());
}

}  // namespace kelvane::cli
