// The seam between the client and the helper: send one call, get its reply.
#pragma once

#include <memory>
#include <string>

#include "core/system/logger.h"
#include "platform/unique_fd.h"
#include "protocol/helper_protocol.h"

namespace kelvane {

class XPCTransport {
 public:
  virtual ~XPCTransport() = default;
  // The helper's reply to `call`, of the kind that answers it
  // (protocol::decodeReplyTo). Throws HelperError::TransportFailure when the
  // exchange fails or the reply is not of that kind.
  virtual protocol::HelperReply perform(const protocol::HelperCall& call) = 0;
  // The same, for a call whose reply leaves something in place for as long
  // as the connection lasts: the open connection goes to `connection`, and
  // closing it lets go. A transport that cannot hold one leaves it empty.
  virtual protocol::HelperReply performHolding(const protocol::HelperCall& call,
                                               UniqueFd& connection);
};

// One connection per call to the helper's Unix-domain socket, on the calling
// thread, with a time limit on the whole exchange (protocol::exchange; its
// failures become HelperError::TransportFailure with the same texts, and a
// reply that does not decode one with HelperMessages::kConnectionFailedPrefix
// and the reason).
class LiveXPCTransport final : public XPCTransport {
 public:
  LiveXPCTransport(std::string socketPath, double timeoutSeconds)
      : socketPath_(std::move(socketPath)), timeoutSeconds_(timeoutSeconds) {}

  // The helper of `machServiceName`: its socket under /run, or the path in
  // RDM_HELPER_SOCKET when that is set and not empty.
  static LiveXPCTransport forService(const std::string& machServiceName, double timeoutSeconds);

  const std::string& socketPath() const { return socketPath_; }
  double timeoutSeconds() const { return timeoutSeconds_; }
  // Each call, with its arguments, its reply (or failure) and its time, at
  // debug severity (kelvane --debug).
  void traceTo(std::shared_ptr<Logger> logger) { trace_ = std::move(logger); }

  protocol::HelperReply perform(const protocol::HelperCall& call) override;
  protocol::HelperReply performHolding(const protocol::HelperCall& call,
                                       UniqueFd& connection) override;

 private:
  protocol::HelperReply exchangeOnce(const protocol::HelperCall& call, UniqueFd* keep);

  std::string socketPath_;
  double timeoutSeconds_;
  std::shared_ptr<Logger> trace_;
};

}  // namespace kelvane
