#include "core/services/xpc_transport.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/services/helper_error.h"
#include "protocol/helper_exchange.h"

namespace kelvane {

LiveXPCTransport LiveXPCTransport::forService(const std::string& machServiceName,
                                              double timeoutSeconds) {
  const char* override = std::getenv("RDM_HELPER_SOCKET");
  if (override != nullptr && *override != '\0') return LiveXPCTransport(override, timeoutSeconds);
  return LiveXPCTransport("/run/" + machServiceName + ".sock", timeoutSeconds);
}

nlohmann::json LiveXPCTransport::perform(const protocol::HelperCall& call) {
  return exchangeOnce(call, nullptr);
}

nlohmann::json XPCTransport::performHolding(const protocol::HelperCall& call,
                                            UniqueFd& connection) {
  connection.reset();
  return perform(call);
}

nlohmann::json LiveXPCTransport::performHolding(const protocol::HelperCall& call,
                                                UniqueFd& connection) {
  return exchangeOnce(call, &connection);
}

nlohmann::json LiveXPCTransport::exchangeOnce(const protocol::HelperCall& call, UniqueFd* keep) {
  try {
    return protocol::exchange(socketPath_, protocol::encodeCall(call), timeoutSeconds_, keep);
  } catch (const protocol::ExchangeFailure& e) {
    throw HelperError(HelperError::TransportFailure{e.what()});
  }
}

}  // namespace kelvane
