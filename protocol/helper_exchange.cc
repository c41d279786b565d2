/*
 * Performs one request and reply with the helper and translates low-level failures into texts for
 * the user. exchange connects, writes the call and reads the reply, with one deadline covering
 * both transfers. Each FrameError is caught and rethrown as an ExchangeFailure whose text depends
 * on the error's kind and on whether sending or reading failed.
 */
#include "protocol/helper_exchange.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/unix_socket.h"
#include "protocol/frame.h"
#include "protocol/platform_texts.h"

namespace kelvane {

std::string HelperMessages::unavailable() { return PlatformTexts::helperUnavailable().onLinux; }
std::string HelperMessages::notResponding() { return PlatformTexts::helperNotResponding().onLinux; }
std::string HelperMessages::timedOut(double timeoutSeconds) {
  return PlatformTexts::helperTimedOut(timeoutSeconds).onLinux;
}

namespace protocol {

nlohmann::json exchange(const std::string& socketPath, const nlohmann::json& call,
                        double timeoutSeconds, UniqueFd* keep) {
  UniqueFd connection = unixsocket::connectTo(socketPath);
  if (!connection) throw ExchangeFailure(HelperMessages::unavailable());
  // The cast goes from fractional seconds to whole clock ticks, so a limit of 2.5 keeps its half
  // second.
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
      // A peer that closes partway through its reply also ends up here, as does a failed read.
      case FrameError::Kind::io:
        throw ExchangeFailure(HelperMessages::notResponding());
      case FrameError::Kind::tooLarge:
      case FrameError::Kind::notJSON:
        // Leaves the switch for the throw below, which passes on the frame error's own text.
        break;
    }
    throw ExchangeFailure(HelperMessages::kConnectionFailedPrefix + std::string(e.what()));
  }
  // Handed over only after a whole reply has been read, so a failed exchange leaves *keep as it
  // was.
  if (keep != nullptr) *keep = std::move(connection);
  return reply;
}

}  // namespace protocol
}  // namespace kelvane
