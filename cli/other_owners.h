// Root's RAM disks over folders that other users control. Whoever owns a
// folder, or a folder above it, or may write in one that is not sticky, can
// put anything there (files, links to /etc/shadow) or put another folder in
// its place; root's next mount would take that into root's RAM disk, and
// root's programs would trust it. So root's kelvane refuses such a folder,
// naming who controls it, unless root asked for it when the volume was
// created (an administrator may want a RAM disk over a service account's
// folder). That choice is kept in kelvane's own file, beside the registry,
// whose format stays as it is:
//
//   <support>/other-owners.json
//   {"version": 1, "volumes": {"<UUID>": {"allowed": "uid:1001"}}}
//
// "uid:N" (that user owns it), "gid:N" (that group may write in it),
// "everyone" (every user may) or "acl" (its access list names others). It allows the one named, for
// that volume only; a folder that comes to be controlled by another since is refused again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/volume/volume.h"

namespace kelvane::cli {

inline constexpr const char* kAllowOtherOwnerFlag = "--allow-other-owner";

// The outermost of `folder` and the folders above it that someone other
// than root controls (looked at without following links; the walk ends at
// the first that is missing), and who, as the file above writes it.
// nullopt when root alone controls all of
// them. A folder that cannot be looked at, and a symbolic link, count as
// controlled by someone unknown ("unknown", never allowed).
struct OtherOwner {
  std::filesystem::path folder;
  std::string key;
  // What a refusal says of `folder`: "belongs to user bob (uid 1001), who
  // could put anything into root's RAM disk there".
  std::string clause;
};
std::optional<OtherOwner> otherOwnerOf(const std::filesystem::path& folder);

// Makes the folders of `folder` that are missing, one at a time and never
// through a symbolic link (a link on the way stops it); failures are left
// for the look that follows to find.
void makeMissingFolders(const std::filesystem::path& folder);

// Ends the command (status 1) when the caller is root and `folder` has
// another owner (otherOwnerOf) that `volume`'s choice does not allow;
// `creating` words the refusal for create, which takes the flag. For a
// user, when `folder` is there but is not a folder of hers (another user
// made it where hers was, in a /tmp cleaned at boot, say): the helper would
// refuse to mount there, and a restore must not first copy what that user
// put there into her snapshot.
void requireOwnFolder(const std::filesystem::path& folder, const std::optional<Volume>& volume,
                      bool creating);

// Keeps the choice that `volume` may be over a folder that `other`
// controls. Throws SystemError.
void allowOtherOwner(const Volume& volume, const OtherOwner& other);

}  // namespace kelvane::cli
