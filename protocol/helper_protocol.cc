/*
 * Turns helper calls and replies into JSON values and back, checking the shape of whatever it
 * decodes. The sender passes a HelperCall through encodeCall; the receiver gets it back from
 * decodeCall, answers with an encodeReply overload, and the sender reads that answer with
 * decodeReplyTo, which needs the original call because a reply does not say what kind it is. Calls
 * are read strictly, down to unexpected keys and NUL bytes, while replies are checked only for the
 * fields they need. A shape that breaks the rules ends in a ProtocolError thrown through reject.
 * Nothing here keeps state or does any I/O.
 */
#include "protocol/helper_protocol.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/errors.h"

namespace kelvane::protocol {
namespace {

using nlohmann::json;

// Both directions use these selectors: selectorOf writes them and decodeCall compares against
// them, so changing a text breaks calls between programs built with different versions of it. The
// argument count is the number of colons less one for the reply: kResize has three colons and
// takes two arguments.
constexpr std::string_view kMount = "mountWithRequest:reply:";
constexpr std::string_view kUnmount = "unmountWithMountPath:reply:";
constexpr std::string_view kSetReadOnly = "setReadOnlyWithMountPath:readOnly:reply:";
constexpr std::string_view kResize = "resizeWithMountPath:sizeInMB:reply:";
constexpr std::string_view kOpenCoveredFolder = "openCoveredFolderWithMountPath:reply:";
constexpr std::string_view kPing = "pingWithReply:";
constexpr std::string_view kProbe = "probeFullDiskAccessWithReply:";
constexpr std::string_view kSaveSnapshot =
    "saveSnapshotWithMountPath:volumeDevice:wholeDevice:dmgPath:reply:";
constexpr std::string_view kSavePeriodic = "savePeriodicSnapshotWithMountPath:dmgPath:reply:";
constexpr std::string_view kMountDiskImage =
    "mountDiskImageWithVolumeDevice:mountPath:nobrowse:reply:";
constexpr std::string_view kMountRequestClass = "RAMDiskMountRequest";

// Being noreturn lets decodeCall end in a reject without a return value after it.
[[noreturn]] void reject(const std::string& why) { throw ProtocolError(why); }

// Refuses keys outside the list but does not notice missing ones, so callers test for required
// keys themselves. The object must already be known to be a JSON object.
void onlyKeys(const json& object, std::initializer_list<std::string_view> allowed,
              const std::string& what) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      reject(what + " has an unexpected key \"" + key + "\"");
    }
  }
}

// Every string of a call is a path or a name the system takes as a C
// string, which would end at a NUL: the helper would check one string and
// act on another.
std::string withoutNul(std::string text, const std::string& what) {
  if (text.find('\0') != std::string::npos) reject(what + " contains a NUL byte");
  return text;
}

// The index is not checked here: decodeCall must run expectCount first, because reading past the
// end of a const JSON array is undefined.
std::string stringArgument(const json& arguments, std::size_t i) {
  if (!arguments[i].is_string()) reject("argument " + std::to_string(i) + " is not a string");
  return withoutNul(arguments[i].get<std::string>(), "argument " + std::to_string(i));
}

// Accepts negative numbers and zero, leaving the range to the caller; a number written as 5.0 is a
// float and is refused.
std::int64_t integerValue(const json& value, const char* name) {
  // A JSON integer may be held as unsigned, and one above INT64_MAX would turn negative in the
  // conversion below: 9223372036854775807 passes, 9223372036854775808 is refused. The unsigned
  // test comes first so that a negative value is never read as a huge unsigned one.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
    reject(std::string(name) + " is not a 64-bit integer");
  }
  return value.get<std::int64_t>();
}

// Only JSON true and false pass; 0, 1 and "true" are refused.
bool boolArgument(const json& arguments, std::size_t i) {
  if (!arguments[i].is_boolean()) reject("argument " + std::to_string(i) + " is not a boolean");
  return arguments[i].get<bool>();
}

MountRequest decodeMountRequest(const json& j) {
  if (!j.is_object()) reject("the mount request is not an object");
  onlyKeys(j, {"$class", "sizeInMB", "mountPath", "volumeName", "nobrowse"}, "the mount request");
  // The contains test must come first, since operator[] on a const object requires the key to
  // exist.
  if (!j.contains("$class") || j["$class"] != kMountRequestClass) {
    reject("the mount request is not of class RAMDiskMountRequest");
  }
  MountRequest request;
  // Only an absent key keeps the default of 0; an explicit null counts as present and is refused
  // by integerValue.
  if (j.contains("sizeInMB")) request.sizeInMB = integerValue(j["sizeInMB"], "sizeInMB");
  // Both strings are required and go through the same checks, each written straight into its field
  // of the request. An empty string passes.
  for (auto [key, field] :
       {std::pair{"mountPath", &request.mountPath}, std::pair{"volumeName", &request.volumeName}}) {
    if (!j.contains(key) || !j[key].is_string()) reject(std::string(key) + " is not a string");
    *field = withoutNul(j[key].get<std::string>(), key);
  }
  if (j.contains("nobrowse")) {
    if (!j["nobrowse"].is_boolean()) reject("nobrowse is not a boolean");
    request.nobrowse = j["nobrowse"].get<bool>();
  }
  return request;
}

// An absent key and a null both read as nullopt; any other non-string value is an error, not an
// absence.
std::optional<std::string> optionalString(const json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return std::nullopt;
  if (!object[key].is_string()) reject(std::string("reply field ") + key + " is not a string");
  return object[key].get<std::string>();
}

// The code need not be one of the HelperErrorCode values; helperErrorCodeFromRaw makes that
// distinction.
std::int64_t codeOf(const json& object) {
  if (!object.contains("code") || !object["code"].is_number_integer()) {
    reject("reply has no integer code");
  }
  return object["code"].get<std::int64_t>();
}

// Absence is written as an explicit null, so the key still appears in the reply.
json nullable(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

void requireObject(const json& j) {
  if (!j.is_object()) reject("reply is not an object");
}

}  // namespace

std::optional<HelperErrorCode> helperErrorCodeFromRaw(std::int64_t raw) {
  // The bounds must follow the first and last HelperErrorCode values: 3 maps to reservedLocation,
  // 4 gives nullopt.
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<HelperErrorCode>(raw);
}

bool isOpenForWritingRefusal(std::string_view message) {
  // The colon, space and final full stop are part of the match, so "X: files on it are open for
  // writing." counts, but the same text without the full stop does not. Code that composes such a
  // message must keep this form.
  return message.ends_with(": " + std::string(kOpenForWriting) + ".");
}

bool isOpenElsewhereRefusal(std::string_view message) {
  return message.ends_with(": " + std::string(kOpenElsewhere) + ".");
}

// There is no catch-all lambda, so a new call type fails to compile until it is given a selector.
// The views point at constants and outlive the call.
std::string_view selectorOf(const HelperCall& call) {
  return std::visit(Overloaded{
                        [](const MountCall&) { return kMount; },
                        [](const UnmountCall&) { return kUnmount; },
                        [](const SetReadOnlyCall&) { return kSetReadOnly; },
                        [](const ResizeCall&) { return kResize; },
                        [](const OpenCoveredFolderCall&) { return kOpenCoveredFolder; },
                        [](const PingCall&) { return kPing; },
                        [](const ProbeFullDiskAccessCall&) { return kProbe; },
                        [](const SaveSnapshotCall&) { return kSaveSnapshot; },
                        [](const SavePeriodicSnapshotCall&) { return kSavePeriodic; },
                        [](const MountDiskImageCall&) { return kMountDiskImage; },
                    },
                    call);
}

json encodeCall(const HelperCall& call) {
  // The position in each array is the meaning of the argument, so the order must match what
  // decodeCall reads. json::array is spelled out so that one string still becomes a one-element
  // array, and no arguments become [] rather than null, which decodeCall would refuse.
  json arguments =
      std::visit(Overloaded{
                     [](const MountCall& c) {
                       return json::array({{{"$class", kMountRequestClass},
                                            {"sizeInMB", c.request.sizeInMB},
                                            {"mountPath", c.request.mountPath},
                                            {"volumeName", c.request.volumeName},
                                            {"nobrowse", c.request.nobrowse}}});
                     },
                     [](const UnmountCall& c) { return json::array({c.mountPath}); },
                     [](const SetReadOnlyCall& c) {
                       return json::array({c.mountPath, c.readOnly});
                     },
                     [](const ResizeCall& c) {
                       return json::array({c.mountPath, c.sizeInMB});
                     },
                     [](const OpenCoveredFolderCall& c) { return json::array({c.mountPath}); },
                     [](const PingCall&) { return json::array(); },
                     [](const ProbeFullDiskAccessCall&) { return json::array(); },
                     [](const SaveSnapshotCall& c) {
                       return json::array({c.mountPath, c.volumeDevice, c.wholeDevice, c.dmgPath});
                     },
                     [](const SavePeriodicSnapshotCall& c) {
                       return json::array({c.mountPath, c.dmgPath});
                     },
                     [](const MountDiskImageCall& c) {
                       return json::array({c.volumeDevice, c.mountPath, c.nobrowse});
                     },
                 },
                 call);
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array of arrays.
  return {{"selector", selectorOf(call)}, {"arguments", std::move(arguments)}};
}

HelperCall decodeCall(const json& j) {
  if (!j.is_object()) reject("the call is not an object");
  onlyKeys(j, {"selector", "arguments"}, "the call");
  if (!j.contains("selector") || !j["selector"].is_string()) reject("the call has no selector");
  if (!j.contains("arguments") || !j["arguments"].is_array()) reject("the call has no arguments");
  const std::string selector = j["selector"].get<std::string>();
  const json& a = j["arguments"];
  // Must run before any argument is read; it refuses extra arguments as well as missing ones.
  auto expectCount = [&](std::size_t n) {
    if (a.size() != n) reject(selector + " takes " + std::to_string(n) + " arguments");
  };
  if (selector == kMount) {
    expectCount(1);
    return MountCall{decodeMountRequest(a[0])};
  }
  if (selector == kUnmount) {
    expectCount(1);
    return UnmountCall{stringArgument(a, 0)};
  }
  if (selector == kSetReadOnly) {
    expectCount(2);
    return SetReadOnlyCall{stringArgument(a, 0), boolArgument(a, 1)};
  }
  if (selector == kResize) {
    expectCount(2);
    return ResizeCall{stringArgument(a, 0), integerValue(a[1], "sizeInMB")};
  }
  if (selector == kOpenCoveredFolder) {
    expectCount(1);
    return OpenCoveredFolderCall{stringArgument(a, 0)};
  }
  if (selector == kPing) {
    expectCount(0);
    return PingCall{};
  }
  if (selector == kProbe) {
    expectCount(0);
    return ProbeFullDiskAccessCall{};
  }
  if (selector == kSaveSnapshot) {
    expectCount(4);
    // Four strings in a row: the compiler would not notice two being swapped, so keep the order
    // the same here, in encodeCall and in the struct.
    return SaveSnapshotCall{stringArgument(a, 0), stringArgument(a, 1), stringArgument(a, 2),
                            stringArgument(a, 3)};
  }
  if (selector == kSavePeriodic) {
    expectCount(2);
    return SavePeriodicSnapshotCall{stringArgument(a, 0), stringArgument(a, 1)};
  }
  if (selector == kMountDiskImage) {
    expectCount(3);
    // Here the device comes first and the mount path second, unlike the other calls with a mount
    // path, which start with it.
    return MountDiskImageCall{stringArgument(a, 0), stringArgument(a, 1), boolArgument(a, 2)};
  }
  reject("unknown selector \"" + selector + "\"");
}

json encodeReply(const MountReply& r) {
  return {
      {"mountedPath", nullable(r.mountedPath)}, {"code", r.code}, {"message", nullable(r.message)}};
}
json encodeReply(const CodeReply& r) {
  return {{"code", r.code}, {"message", nullable(r.message)}};
}
json encodeReply(const ProbeReply& r) {
  return {{"granted", r.granted}, {"message", nullable(r.message)}};
}
// An empty object rather than null, because decodePingReply accepts only an object.
json encodeReply(const PingReply&) { return json::object(); }

MountReply decodeMountReply(const json& j) {
  requireObject(j);
  // Extra keys in a reply are ignored, unlike in a call. Whether code and message agree is not
  // checked either: a non-zero code with a null message decodes normally.
  return MountReply{optionalString(j, "mountedPath"), codeOf(j), optionalString(j, "message")};
}

CodeReply decodeCodeReply(const json& j) {
  requireObject(j);
  return CodeReply{codeOf(j), optionalString(j, "message")};
}

ProbeReply decodeProbeReply(const json& j) {
  requireObject(j);
  if (!j.contains("granted") || !j["granted"].is_boolean()) reject("reply has no granted flag");
  return ProbeReply{j["granted"].get<bool>(), optionalString(j, "message")};
}

PingReply decodePingReply(const json& j) {
  requireObject(j);
  return PingReply{};
}

// The catch-all lambda takes the calls answered by a CodeReply, the named ones being preferred as
// exact matches. A new call type therefore compiles without a change here and is read as a
// CodeReply, so add a lambda if its reply differs. Each lambda names HelperReply as its result
// because std::visit needs one common return type.
HelperReply decodeReplyTo(const HelperCall& call, const json& j) {
  return std::visit(
      Overloaded{
          [&](const MountCall&) -> HelperReply { return decodeMountReply(j); },
          [&](const OpenCoveredFolderCall&) -> HelperReply { return decodeMountReply(j); },
          [&](const ProbeFullDiskAccessCall&) -> HelperReply { return decodeProbeReply(j); },
          [&](const PingCall&) -> HelperReply { return decodePingReply(j); },
          [&](const auto&) -> HelperReply { return decodeCodeReply(j); },
      },
      call);
}

}  // namespace kelvane::protocol
