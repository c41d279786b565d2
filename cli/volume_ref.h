// How the user names a volume: by its folder's path or as ramdisk://name.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/volume/volume.h"
#include "platform/errors.h"

namespace kelvane::cli {

struct CLIContext;

// What a reference turned out to name.
struct RegisteredRef {
  Volume volume;
  bool operator==(const RegisteredRef&) const = default;
};
struct FreePathRef {
  std::string path;  // normalized
  bool operator==(const FreePathRef&) const = default;
};
struct UnknownRef {
  std::string originalRef;  // as typed
  bool operator==(const UnknownRef&) const = default;
};
using ResolvedRef = std::variant<RegisteredRef, FreePathRef, UnknownRef>;

struct VolumeRefResolutionErrorCases {
  struct NotFound {
    std::string ref;
    bool operator==(const NotFound&) const = default;
    std::string describe() const { return "no volume matches '" + ref + "' in the registry"; }
  };
};

class VolumeRefResolutionError
    : public CaseError<VolumeRefResolutionErrorCases, VolumeRefResolutionErrorCases::NotFound> {
 public:
  using CaseError::CaseError;
};

namespace VolumeRef {

// Expands a leading "~" or "~user", makes the path absolute against the
// working folder, and standardizes it: repeated "/" collapse, "." goes, ".."
// removes the component before it, no trailing "/". Touches no file.
std::string normalizePath(std::string_view text);

// "ramdisk://NAME" (NAME not empty): the first volume whose custom name
// equals NAME ignoring case, else the first whose folder's base name does,
// else UnknownRef. Anything else is a path: the first volume whose mount
// path equals normalizePath(ref) (canonical equivalence, case-sensitive),
// else FreePathRef. Never fails.
ResolvedRef resolve(std::string_view ref, const std::vector<Volume>& volumes);

}  // namespace VolumeRef

// The registered volume `ref` names, or the command ends with
// "rdm: no volume matches '<ref as typed>' in the registry" and status 1.
Volume requireRegisteredVolume(const CLIContext& context, std::string_view ref);

}  // namespace kelvane::cli
