// Root's RAM disks over folders of other users. Whoever owns a folder, or
// a folder above it, can put anything there (files, links to /etc/shadow)
// or put another folder in its place; root's next mount would take that
// into root's RAM disk, and root's programs would trust it. So root's
// kelvane refuses such a folder, naming its owner, unless root asked for
// it when the volume was created (an administrator may want a RAM disk over
// a service account's folder). That choice is kept in kelvane's own file,
// beside the registry, whose format stays as it is:
//
//   <support>/other-owners.json
//   {"version": 1, "volumes": {"<UUID>": {"owner": 1001}}}
//
// It allows the one owner named, for that volume only; a folder that comes
// to belong to another user since is refused again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/volume/volume.h"

namespace kelvane::cli {

inline constexpr const char* kAllowOtherOwnerFlag = "--allow-other-owner";

// The outermost of `folder` and the folders above it that a user other
// than root owns (looked at without following links; a missing one owns
// nothing), and that user; nullopt when root owns all of them.
struct OtherOwner {
  std::filesystem::path folder;
  uid_t owner = 0;
};
std::optional<OtherOwner> otherOwnerOf(const std::filesystem::path& folder);

// Ends the command (status 1) when the caller is root and `folder` has
// another owner (otherOwnerOf) that `volume`'s choice does not allow;
// `creating` words the refusal for create, which takes the flag.
void requireOwnFolder(const std::filesystem::path& folder, const std::optional<Volume>& volume,
                      bool creating);

// Keeps the choice that `volume` may be over `owner`'s folder. Throws
// SystemError.
void allowOtherOwner(const Volume& volume, uid_t owner);

}  // namespace kelvane::cli
