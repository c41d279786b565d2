// The errors of loading and saving the registry.
#pragma once

#include <string>
#include <variant>

#include "platform/errors.h"

namespace kelvane {

class RegistryError : public RAMDiskError {
 public:
  struct LoadFailed {
    std::string reason;
    bool operator==(const LoadFailed&) const = default;
  };
  struct SaveFailed {
    std::string reason;
    bool operator==(const SaveFailed&) const = default;
  };
  // The two orphan cases describe the removal of a sync container that no
  // longer belongs to a registered volume. Nothing here performs one yet.
  struct OrphanContainerPurged {
    std::string folder;
    bool operator==(const OrphanContainerPurged&) const = default;
  };
  struct OrphanContainerPurgeFailed {
    std::string folder;
    std::string reason;
    bool operator==(const OrphanContainerPurgeFailed&) const = default;
  };
  using Case =
      std::variant<LoadFailed, SaveFailed, OrphanContainerPurged, OrphanContainerPurgeFailed>;

  explicit RegistryError(Case c);
  const Case& errorCase() const { return case_; }
  bool operator==(const RegistryError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

}  // namespace kelvane
