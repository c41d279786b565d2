// How the helper says no. A check that ends a call throws a Refusal; the
// method turns it into its reply (code and message, no mounted path) and
// logs it. The codes are the protocol's own (HelperErrorCode): failure for
// every refusal but a reserved location.
#pragma once

#include <exception>
#include <string>

#include "platform/system_error.h"
#include "protocol/helper_protocol.h"

namespace kelvane::helper {

// A std::exception too, so that one a method failed to catch still ends
// only its call, with a log line.
struct Refusal : std::exception {
  Refusal(protocol::HelperErrorCode code, std::string message)
      : code(code), message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }
  protocol::HelperErrorCode code = protocol::HelperErrorCode::failure;
  std::string message;
};

// A refusal with code failure: what + ": " + reason + ".", e.g. "Cannot
// mount RAM disk at /x: the folder belongs to another user."
Refusal refuse(const std::string& what, const std::string& reason);

// Why a path could not be used, decided on the errno alone: a symbolic
// link (ELOOP), not a directory (ENOTDIR), too long (ENAMETOOLONG), else
// the system's text (strerror).
std::string reasonFor(const SystemError& error);

// The replies of a refusal, logged at error level with the method's name.
protocol::CodeReply codeReplyFor(const char* method, const Refusal& refusal);
protocol::MountReply mountReplyFor(const char* method, const Refusal& refusal);

// The success reply, and the failure reply of a step that ran (a tool or a
// system call), with the step's own text.
protocol::CodeReply succeeded();
protocol::CodeReply failed(std::string message);

}  // namespace kelvane::helper
