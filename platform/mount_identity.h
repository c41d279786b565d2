// What identifies a mount to its owner wherever it is: the mount's number
// in the mount table and the device of its file system, which a rename of
// the folder it covers (or of any folder above) does not change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvane {

struct MountIdentity {
  std::uint64_t mountID = 0;  // as /proc/self/mountinfo numbers it
  std::uint64_t device = 0;   // st_dev of the file system mounted there
  bool operator==(const MountIdentity&) const = default;
};

// The identity of the mount whose root is at `path` (no link followed);
// nullopt when `path` is no mount's root or cannot be examined.
std::optional<MountIdentity> mountRootIdentity(const std::filesystem::path& path);

// Where the mount `identity` is now, among this namespace's mounts of a
// file system of `fileSystemType` with `source`: the mount point of the
// entry with that number, when its root still has that device; nullopt
// when there is none.
std::optional<std::string> whereIsMount(const MountIdentity& identity,
                                        const std::string& fileSystemType,
                                        const std::string& source);

}  // namespace kelvane
