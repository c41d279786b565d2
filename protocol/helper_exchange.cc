#include "protocol/helper_exchange.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/unix_socket.h"
#include "protocol/frame.h"

namespace kelvane {

std::string HelperMessages::timedOut(double timeoutSeconds) {
  return "Helper did not respond within " + std::to_string(static_cast<long long>(timeoutSeconds)) +
         "s. The helper may be crash-looping on launch. Check Console.app for a crash report "
         "from \"KelvaneHelper\" -- a Launch Constraint Violation usually requires removing the "
         "app from Login Items & Extensions and rebooting.";
}

namespace protocol {

nlohmann::json exchange(const std::string& socketPath, const nlohmann::json& call,
                        double timeoutSeconds, UniqueFd* keep) {
  UniqueFd connection = unixsocket::connectTo(socketPath);
  if (!connection) throw ExchangeFailure(HelperMessages::kUnavailable);
  const Deadline deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(timeoutSeconds));
  try {
    writeFrame(connection.get(), call, deadline);
  } catch (const FrameError& e) {
    if (e.kind == FrameError::Kind::timedOut) {
      throw ExchangeFailure(HelperMessages::timedOut(timeoutSeconds));
    }
    throw ExchangeFailure(HelperMessages::kConnectionFailedPrefix + std::string(e.what()));
  }
  nlohmann::json reply;
  try {
    reply = readFrame(connection.get(), deadline);
  } catch (const FrameError& e) {
    switch (e.kind) {
      case FrameError::Kind::timedOut:
        throw ExchangeFailure(HelperMessages::timedOut(timeoutSeconds));
      case FrameError::Kind::closed:
      case FrameError::Kind::io:
        throw ExchangeFailure(HelperMessages::kNotResponding);
      case FrameError::Kind::tooLarge:
      case FrameError::Kind::notJSON:
        break;
    }
    throw ExchangeFailure(HelperMessages::kConnectionFailedPrefix + std::string(e.what()));
  }
  if (keep != nullptr) *keep = std::move(connection);
  return reply;
}

}  // namespace protocol
}  // namespace kelvane
