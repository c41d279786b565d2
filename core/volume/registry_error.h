// The errors of loading and saving the registry.
#pragma once

#include <string>

#include "platform/errors.h"

namespace kelvane {

struct RegistryErrorCases {
  struct LoadFailed {
    std::string reason;
    bool operator==(const LoadFailed&) const = default;
    std::string describe() const;
  };
  struct SaveFailed {
    std::string reason;
    bool operator==(const SaveFailed&) const = default;
    std::string describe() const;
  };
  // The two orphan cases describe the removal of a sync container that no
  // longer belongs to a registered volume. Nothing here performs one yet.
  struct OrphanContainerPurged {
    std::string folder;
    bool operator==(const OrphanContainerPurged&) const = default;
    std::string describe() const;
  };
  struct OrphanContainerPurgeFailed {
    std::string folder;
    std::string reason;
    bool operator==(const OrphanContainerPurgeFailed&) const = default;
    std::string describe() const;
  };
};

class RegistryError
    : public CaseError<RegistryErrorCases, RegistryErrorCases::LoadFailed,
                       RegistryErrorCases::SaveFailed, RegistryErrorCases::OrphanContainerPurged,
                       RegistryErrorCases::OrphanContainerPurgeFailed> {
 public:
  using CaseError::CaseError;
};

}  // namespace kelvane
