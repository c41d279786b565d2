/*
 * Sorts a failed reply into an error case by its code, keeping the message, and gives the held
 * case a short code for diagnostics.
 */
#include "core/services/helper_error.h"

namespace kelvane {
HelperError HelperError::fromReply(std::int64_t code, const std::string& message) {
  if (code == 2) return HelperError(FullDiskAccessRequired{message});
  if (code == 3) return HelperError(ReservedLocation{message});
  // Any other code, 0 included, ends here, so an unfamiliar code still yields an error with its
  // message.
  return HelperError(HelperRefused{message});
}

std::optional<DiagnosticMap> HelperError::tags() const {
  const char* code = std::visit(Overloaded{
                                    [](const FullDiskAccessRequired&) { return "fda_required"; },
                                    [](const ReservedLocation&) { return "reserved_location"; },
                                    [](const HelperRefused&) { return "helper_refused"; },
                                    [](const TransportFailure&) { return "transport_failure"; },
                                },
                                errorCase());
  return DiagnosticMap{{"helper_code", std::string(code)}};
}

}  // namespace kelvane
