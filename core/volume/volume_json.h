// The JSON form of the volume record, as stored in registry.json.
//
//   {
//     "backend": "tmpfs" | "apfs" | "hfsplus",
//     "customName": "Scratch",                 (only when present)
//     "id": "5D1C...-...",                     (canonical UUID, upper case)
//     "isCaseSensitive": false,
//     "mountPath": "/home/ana/Scratch",
//     "mountPathBookmark": "AAEC",             (Base64, only when present)
//     "options": {nine keys of VolumeOptions},
//     "size": {"unit": "MB" | "GB", "value": 512}
//   }
//
// Reading: unknown keys are ignored. "customName", "mountPathBookmark",
// "backend" and "isCaseSensitive" are optional (null reads as missing); every
// other key is required and of the type shown. The backend reads leniently:
// exactly "apfs" or "hfsplus" gives that backend, any other text tmpfs.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/volume/volume.h"

namespace kelvane {

nlohmann::json toJSON(const VolumeSize& size);
nlohmann::json toJSON(const VolumeOptions& options);
nlohmann::json toJSON(const Volume& volume);

// Each throws DecodingError; `codingPath` names the value in its messages.
SizeUnit sizeUnitFromJSON(const nlohmann::json& json, const std::string& codingPath = "");
VolumeBackend volumeBackendFromJSON(const nlohmann::json& json, const std::string& codingPath = "");
VolumeSize volumeSizeFromJSON(const nlohmann::json& json, const std::string& codingPath = "");
VolumeOptions volumeOptionsFromJSON(const nlohmann::json& json, const std::string& codingPath = "");
Volume volumeFromJSON(const nlohmann::json& json, const std::string& codingPath = "");

}  // namespace kelvane
