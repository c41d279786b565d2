/*
 * Sends a call to the helper as JSON over a Unix-domain socket and reports exchange and decoding
 * failures as TransportFailure. Both live entry points run through exchangeOnce and differ only in
 * whether they pass a place for the open connection. The object holds just the path, time limit
 * and optional logger, so no connection is carried from one call to the next.
 */
#include "core/services/xpc_transport.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/services/helper_error.h"
#include "protocol/helper_exchange.h"

namespace kelvane {

LiveXPCTransport LiveXPCTransport::forService(const std::string& machServiceName,
                                              double timeoutSeconds) {
  // The override replaces the whole path, so machServiceName is then ignored; otherwise "demo"
  // gives /run/demo.sock.
  const char* override = std::getenv("RDM_HELPER_SOCKET");
  if (override != nullptr && *override != '\0') return LiveXPCTransport(override, timeoutSeconds);
  return LiveXPCTransport("/run/" + machServiceName + ".sock", timeoutSeconds);
}

protocol::HelperReply LiveXPCTransport::perform(const protocol::HelperCall& call) {
  return exchangeOnce(call, nullptr);
}

protocol::HelperReply XPCTransport::performHolding(const protocol::HelperCall& call,
                                                   UniqueFd& connection) {
  // Drops whatever the caller passed in, so an old connection is not mistaken for one held by this
  // call.
  connection.reset();
  return perform(call);
}

protocol::HelperReply LiveXPCTransport::performHolding(const protocol::HelperCall& call,
                                                       UniqueFd& connection) {
  return exchangeOnce(call, &connection);
}

namespace {

// "12 ms", for a trace line.
std::string millisecondsSince(std::chrono::steady_clock::time_point start) {
  // The cast truncates: 12.9 ms reads "12 ms".
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count()) +
         " ms";
}

}  // namespace

protocol::HelperReply LiveXPCTransport::exchangeOnce(const protocol::HelperCall& call,
                                                     UniqueFd* keep) {
  const auto start = std::chrono::steady_clock::now();
  const nlohmann::json request = protocol::encodeCall(call);
  const auto traced = [&](const std::string& outcome) {
    // Without a logger this returns before the JSON is dumped.
    if (!trace_) return;
    trace_->debug("helper call " + request.dump() + " at " + socketPath_ + ": " + outcome + " (" +
                  millisecondsSince(start) + ")");
  };
  nlohmann::json reply;
  try {
    reply = protocol::exchange(socketPath_, request, timeoutSeconds_, keep);
  } catch (const protocol::ExchangeFailure& e) {
    traced(std::string("failed: ") + e.what());
    throw HelperError(HelperError::TransportFailure{e.what()});
  }
  traced("reply " + reply.dump());
  // A reply that does not decode comes from a helper that does not speak
  // this protocol: a failure of the transport, like any other.
  try {
    return protocol::decodeReplyTo(call, reply);
  } catch (const protocol::ProtocolError& e) {
    // The exchange may already have stored the connection; closing it here keeps the caller from
    // holding one after the throw.
    if (keep != nullptr) keep->reset();
    throw HelperError(HelperError::TransportFailure{HelperMessages::kConnectionFailedPrefix +
                                                    std::string(e.what())});
  }
}

}  // namespace kelvane
