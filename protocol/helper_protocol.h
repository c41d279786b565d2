// The helper protocol: the calls kelvane sends to KelvaneHelper and the
// replies it gets, and their JSON form on the wire (see frame.h).
//
// A call is one JSON object:
//   {"selector": "<wire selector>", "arguments": [...]}
// with these selectors and arguments:
//   mountWithRequest:reply:                                [<mount request>]
//   unmountWithMountPath:reply:                            [mountPath]
//   setReadOnlyWithMountPath:readOnly:reply:               [mountPath, bool]
//   resizeWithMountPath:sizeInMB:reply:                    [mountPath, int]
//   openCoveredFolderWithMountPath:reply:                  [mountPath]
//   pingWithReply:                                         []
//   probeFullDiskAccessWithReply:                          []
//   saveSnapshotWithMountPath:volumeDevice:wholeDevice:dmgPath:reply:
//                                                          [4 strings]
//   savePeriodicSnapshotWithMountPath:dmgPath:reply:       [2 strings]
//   mountDiskImageWithVolumeDevice:mountPath:nobrowse:reply:
//                                                          [string, string, bool]
// The mount request is an object
//   {"$class": "RAMDiskMountRequest", "sizeInMB": <int>,
//    "mountPath": <string>, "volumeName": <string>, "nobrowse": <bool>}
// where a missing "sizeInMB" reads 0 and a missing "nobrowse" false; a
// missing or non-string path or name, another class, a wrong argument type
// or count, an unknown selector, any key not listed here and a string with a
// NUL byte in it reject the whole call. Nothing in a call names a user or process: the helper takes
// the caller's identity from the connection alone.
//
// A reply is one JSON object with the reply block's parameters by name,
// null for absent:
//   mount, openCoveredFolder:
//                     {"mountedPath": s|null, "code": int, "message": s|null}
//   ping:             {}
//   probe:            {"granted": bool, "message": s|null}
//   all other calls:  {"code": int, "message": s|null}
// A reply succeeds exactly when its message is null; the code then is 0.
// After a successful openCoveredFolder reply the connection stays open: the
// folder stays attached until the caller shuts down its side (or dies); the
// helper then detaches it and closes the connection.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace kelvane::protocol {

enum class HelperErrorCode : std::int64_t {
  success = 0,
  failure = 1,
  fullDiskAccessRequired = 2,
  reservedLocation = 3,
};
// nullopt for a value outside 0-3.
std::optional<HelperErrorCode> helperErrorCodeFromRaw(std::int64_t raw);

// RAMDiskMountRequest.
struct MountRequest {
  std::int64_t sizeInMB = 0;
  std::string mountPath;
  std::string volumeName;  // carried, not used by the tmpfs mount
  bool nobrowse = false;
  bool operator==(const MountRequest&) const = default;
};

struct MountCall {
  MountRequest request;
  bool operator==(const MountCall&) const = default;
};
struct UnmountCall {
  std::string mountPath;
  bool operator==(const UnmountCall&) const = default;
};
// Makes a mounted RAM disk read-only, or writable again. While a file on it
// is open for writing the helper refuses, with a message that ends in
// kOpenForWriting.
inline constexpr std::string_view kOpenForWriting = "files on it are open for writing";
// The whole message of every call refused because the helper is stopping
// (for a restart or an upgrade, as a rule): nothing was done.
inline constexpr std::string_view kHelperStopping =
    "KelvaneHelper is restarting; nothing was changed. Try again in a moment.";
// The reason of the refusal when the RAM disk could be made read-only only
// through the mount at the path, not as a whole (which would leave its
// other mounts writable): nothing was changed.
inline constexpr std::string_view kOpenElsewhere =
    "a file on it is open for writing through another mount of it, or was deleted and is still "
    "open";
// Whether a refusal's message gives kOpenForWriting (or kOpenElsewhere) as
// its reason (a path in the message that merely contains the words does
// not count).
bool isOpenForWritingRefusal(std::string_view message);
bool isOpenElsewhereRefusal(std::string_view message);
struct SetReadOnlyCall {
  std::string mountPath;
  bool readOnly = true;
  bool operator==(const SetReadOnlyCall&) const = default;
};
// Gives a mounted RAM disk a new size, keeping what it holds. Authorised
// as unmount is; the size follows the rules of a mount, and may not be less
// than what the RAM disk holds.
struct ResizeCall {
  std::string mountPath;
  std::int64_t sizeInMB = 0;
  bool operator==(const ResizeCall&) const = default;
};
// Attaches the folder that the caller's RAM disk at mountPath covers where
// the helper chooses (a folder of root's that only the caller may pass
// through), for as long as the connection lasts, and replies with that
// path as mountedPath: the save's copy back goes there while the RAM disk,
// read-only, still answers at its own path. Only for a RAM disk the helper
// mounted for the caller; the covered folder must be the caller's, the
// very one the RAM disk was mounted on, with nothing mounted inside it.
struct OpenCoveredFolderCall {
  std::string mountPath;
  bool operator==(const OpenCoveredFolderCall&) const = default;
};
struct PingCall {
  bool operator==(const PingCall&) const = default;
};
struct ProbeFullDiskAccessCall {
  bool operator==(const ProbeFullDiskAccessCall&) const = default;
};
struct SaveSnapshotCall {
  std::string mountPath, volumeDevice, wholeDevice, dmgPath;
  bool operator==(const SaveSnapshotCall&) const = default;
};
struct SavePeriodicSnapshotCall {
  std::string mountPath, dmgPath;
  bool operator==(const SavePeriodicSnapshotCall&) const = default;
};
struct MountDiskImageCall {
  std::string volumeDevice, mountPath;
  bool nobrowse = false;
  bool operator==(const MountDiskImageCall&) const = default;
};
using HelperCall = std::variant<MountCall, UnmountCall, SetReadOnlyCall, ResizeCall,
                                OpenCoveredFolderCall, PingCall, ProbeFullDiskAccessCall,
                                SaveSnapshotCall, SavePeriodicSnapshotCall, MountDiskImageCall>;

std::string_view selectorOf(const HelperCall& call);

// A message that does not follow the protocol; what() says why (for logs).
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

nlohmann::json encodeCall(const HelperCall& call);
HelperCall decodeCall(const nlohmann::json& json);  // throws ProtocolError

struct MountReply {
  std::optional<std::string> mountedPath;
  std::int64_t code = 0;
  std::optional<std::string> message;
  bool operator==(const MountReply&) const = default;
};
struct CodeReply {
  std::int64_t code = 0;
  std::optional<std::string> message;
  bool operator==(const CodeReply&) const = default;
};
struct ProbeReply {
  bool granted = false;
  std::optional<std::string> message;
  bool operator==(const ProbeReply&) const = default;
};
struct PingReply {
  bool operator==(const PingReply&) const = default;
};

nlohmann::json encodeReply(const MountReply& reply);
nlohmann::json encodeReply(const CodeReply& reply);
nlohmann::json encodeReply(const ProbeReply& reply);
nlohmann::json encodeReply(const PingReply& reply);

// Each throws ProtocolError for a reply of the wrong shape.
MountReply decodeMountReply(const nlohmann::json& json);
CodeReply decodeCodeReply(const nlohmann::json& json);
ProbeReply decodeProbeReply(const nlohmann::json& json);
PingReply decodePingReply(const nlohmann::json& json);

// A reply as the client reads it: of the kind that answers its call.
using HelperReply = std::variant<MountReply, CodeReply, ProbeReply, PingReply>;
// `json` decoded as the reply to `call`: a MountReply for a MountCall and an
// OpenCoveredFolderCall, a
// ProbeReply for a ProbeFullDiskAccessCall, a PingReply for a PingCall and
// a CodeReply for every other call. Throws ProtocolError.
HelperReply decodeReplyTo(const HelperCall& call, const nlohmann::json& json);

}  // namespace kelvane::protocol
