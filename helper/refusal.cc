/*
 * Turns refusals, system errors and step outcomes into the texts and reply structs that end a
 * call. refuse and reasonFor supply the wording while checks run; the reply functions then copy
 * code and message into a protocol struct. Those that report a refusal or failure also log it, so
 * each should be called once per outcome.
 */
#include "helper/refusal.h"

#include <cerrno>

#include "helper/helper_log.h"

namespace kelvane::helper {

using protocol::HelperErrorCode;

Refusal refuse(const std::string& what, const std::string& reason) {
  // The colon and the full stop are added here, so a reason is passed without end punctuation.
  return Refusal{HelperErrorCode::failure, what + ": " + reason + "."};
}

std::string reasonFor(const SystemError& error) {
  switch (error.code()) {
    case ELOOP:
      return "the path contains a symbolic link";
    case ENOTDIR:
      return "the path is not a directory";
    case ENAMETOOLONG:
      return "the path is too long";
    default:
      return error.description();
  }
}

protocol::CodeReply codeReplyFor(const char* method, const Refusal& refusal) {
  logError(std::string(method) + " refused: " + refusal.message);
  return protocol::CodeReply{static_cast<std::int64_t>(refusal.code), refusal.message};
}

protocol::MountReply mountReplyFor(const char* method, const Refusal& refusal) {
  logError(std::string(method) + " refused: " + refusal.message);
  return protocol::MountReply{std::nullopt, static_cast<std::int64_t>(refusal.code),
                              refusal.message};
}

protocol::CodeReply succeeded() {
  return protocol::CodeReply{static_cast<std::int64_t>(HelperErrorCode::success), std::nullopt};
}

protocol::CodeReply failed(std::string message) {
  // Logged first, because the return below moves the text out of message.
  logError(message);
  return protocol::CodeReply{static_cast<std::int64_t>(HelperErrorCode::failure),
                             std::move(message)};
}

}  // namespace kelvane::helper
