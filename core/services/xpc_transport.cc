#include "core/services/xpc_transport.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/services/continuation_latch.h"
#include "core/services/helper_error.h"
#include "platform/unique_fd.h"
#include "protocol/frame.h"

namespace kelvane {
namespace {

using nlohmann::json;

std::exception_ptr transportFailure(std::string message) {
  return std::make_exception_ptr(HelperError(HelperError::TransportFailure{std::move(message)}));
}

// A connected socket, or nothing when the helper is not there.
UniqueFd connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return UniqueFd();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return UniqueFd();
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

// The exchange: send the call, read the reply. Every outcome goes to the latch.
void exchange(int fd, const json& call, protocol::Deadline deadline,
              ContinuationLatch<json>& latch) {
  using protocol::FrameError;
  try {
    protocol::writeFrame(fd, call, deadline);
  } catch (const FrameError& e) {
    latch.resume(transportFailure(HelperMessages::kConnectionFailedPrefix + std::string(e.what())));
    return;
  }
  try {
    latch.resume(protocol::readFrame(fd, deadline));
  } catch (const FrameError& e) {
    if (e.kind == FrameError::Kind::timedOut) return;  // the time limit speaks for itself
    if (e.kind == FrameError::Kind::closed || e.kind == FrameError::Kind::io) {
      latch.resume(transportFailure(HelperMessages::kNotResponding));
    } else {
      latch.resume(
          transportFailure(HelperMessages::kConnectionFailedPrefix + std::string(e.what())));
    }
  } catch (const std::exception& e) {
    // An exception that left this thread would end the program.
    latch.resume(transportFailure(HelperMessages::kConnectionFailedPrefix + std::string(e.what())));
  }
}

}  // namespace

LiveXPCTransport LiveXPCTransport::forService(const std::string& machServiceName,
                                              double timeoutSeconds) {
  const char* override = std::getenv("RDM_HELPER_SOCKET");
  if (override != nullptr && *override != '\0') return LiveXPCTransport(override, timeoutSeconds);
  return LiveXPCTransport("/run/" + machServiceName + ".sock", timeoutSeconds);
}

json LiveXPCTransport::perform(const protocol::HelperCall& call) {
  return exchangeOnce(call, nullptr);
}

json XPCTransport::performHolding(const protocol::HelperCall& call, UniqueFd& connection) {
  connection.reset();
  return perform(call);
}

json LiveXPCTransport::performHolding(const protocol::HelperCall& call, UniqueFd& connection) {
  return exchangeOnce(call, &connection);
}

json LiveXPCTransport::exchangeOnce(const protocol::HelperCall& call, UniqueFd* keep) {
  UniqueFd connection = connectTo(socketPath_);
  if (!connection) {
    throw HelperError(HelperError::TransportFailure{HelperMessages::kUnavailable});
  }
  const auto limit = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(timeoutSeconds_));
  ContinuationLatch<json> latch;
  const json message = protocol::encodeCall(call);
  std::thread worker([&, fd = connection.get()] {
    exchange(fd, message, limit + std::chrono::seconds(1), latch);
  });
  // Whatever won, the exchange ends here. Out of time, shutting the socket
  // down wakes the worker if it still waits; otherwise the worker has
  // answered and ends by itself, and a connection that is to be kept stays
  // open.
  if (!latch.waitUntil(limit)) {
    latch.resume(transportFailure(HelperMessages::timedOut(timeoutSeconds_)));
    ::shutdown(connection.get(), SHUT_RDWR);
  }
  worker.join();
  json reply = latch.take();
  if (keep != nullptr) *keep = std::move(connection);
  return reply;
}

}  // namespace kelvane
