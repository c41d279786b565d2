// One call to the helper, as the client makes it: a fresh connection to the
// helper's socket, the call sent, the reply read, all on the calling thread
// with every wait bounded by one time limit.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>

#include "platform/unique_fd.h"

namespace kelvane {

// The texts of the exchange's failures, as the user sees them (from
// protocol/platform_texts.h).
namespace HelperMessages {
std::string unavailable();
std::string notResponding();
inline constexpr const char* kConnectionFailedPrefix = "XPC connection failed: ";
// "Helper did not respond within <whole seconds>s. ..."
std::string timedOut(double timeoutSeconds);
}  // namespace HelperMessages

namespace protocol {

// A failed exchange; what() is one of the HelperMessages texts.
class ExchangeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends `call` to the helper listening at `socketPath` and returns its reply
// object, within `timeoutSeconds` from the connect. When `keep` is given,
// the open connection goes there (the helper holds something for as long as
// it stays open); otherwise it is closed. Throws ExchangeFailure:
//   socket missing or refusing           HelperMessages::unavailable()
//   closed before a reply                HelperMessages::notResponding()
//   the call could not be sent           "XPC connection failed: " + reason
//   a reply that is not of the protocol  "XPC connection failed: " + reason
//   no reply in time                     HelperMessages::timedOut(timeoutSeconds)
nlohmann::json exchange(const std::string& socketPath, const nlohmann::json& call,
                        double timeoutSeconds, UniqueFd* keep = nullptr);

}  // namespace protocol
}  // namespace kelvane
