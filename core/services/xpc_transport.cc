/*
 * Sends one call to the helper over its socket and hands back the decoded reply. The live perform
 * and performHolding both end in exchangeOnce and differ only in whether the open connection is
 * passed out. Exchange and decoding failures leave as the same error case, so callers handle both
 * alike.
 */
#include "core/services/xpc_transport.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/services/helper_error.h"
#include "protocol/helper_exchange.h"

namespace kelvane {

LiveXPCTransport LiveXPCTransport::forService(const std::string& machServiceName,
                                              double timeoutSeconds) {
  const char* override = std::getenv("RDM_HELPER_SOCKET");
  // An empty variable counts as unset. For the name "x.helper" the default is /run/x.helper.sock.
  if (override != nullptr && *override != '\0') return LiveXPCTransport(override, timeoutSeconds);
  return LiveXPCTransport("/run/" + machServiceName + ".sock", timeoutSeconds);
}

protocol::HelperReply LiveXPCTransport::perform(const protocol::HelperCall& call) {
  return exchangeOnce(call, nullptr);
}

protocol::HelperReply XPCTransport::performHolding(const protocol::HelperCall& call,
                                                   UniqueFd& connection) {
  // Clears a descriptor left from earlier use, which could pass for a hold on this call.
  connection.reset();
  return perform(call);
}

protocol::HelperReply LiveXPCTransport::performHolding(const protocol::HelperCall& call,
                                                       UniqueFd& connection) {
  return exchangeOnce(call, &connection);
}

protocol::HelperReply LiveXPCTransport::exchangeOnce(const protocol::HelperCall& call,
                                                     UniqueFd* keep) {
  nlohmann::json reply;
  try {
    reply = protocol::exchange(socketPath_, protocol::encodeCall(call), timeoutSeconds_, keep);
  } catch (const protocol::ExchangeFailure& e) {
    throw HelperError(HelperError::TransportFailure{e.what()});
  }
  // A reply that does not decode comes from a helper that does not speak
  // this protocol: a failure of the transport, like any other.
  try {
    return protocol::decodeReplyTo(call, reply);
  } catch (const protocol::ProtocolError& e) {
    // The exchange has succeeded by now and may have filled keep; closing it stops the caller from
    // holding a connection for a failed call.
    if (keep != nullptr) keep->reset();
    throw HelperError(HelperError::TransportFailure{HelperMessages::kConnectionFailedPrefix +
                                                    std::string(e.what())});
  }
}

}  // namespace kelvane
