// Failures of talking to the helper, each with the message shown to the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "protocol/helper_exchange.h"  // HelperMessages

namespace kelvane {

// Each case's text is the message it carries.
struct HelperErrorCases {
  struct FullDiskAccessRequired {  // reply code 2
    std::string message;
    bool operator==(const FullDiskAccessRequired&) const = default;
    std::string describe() const { return message; }
  };
  struct ReservedLocation {  // reply code 3
    std::string message;
    bool operator==(const ReservedLocation&) const = default;
    std::string describe() const { return message; }
  };
  struct HelperRefused {  // a reply with a message and any other code
    std::string message;
    bool operator==(const HelperRefused&) const = default;
    std::string describe() const { return message; }
  };
  struct TransportFailure {  // the exchange itself failed
    std::string message;
    bool operator==(const TransportFailure&) const = default;
    std::string describe() const { return message; }
  };
};

class HelperError
    : public CaseError<HelperErrorCases, HelperErrorCases::FullDiskAccessRequired,
                       HelperErrorCases::ReservedLocation, HelperErrorCases::HelperRefused,
                       HelperErrorCases::TransportFailure> {
 public:
  using CaseError::CaseError;
  // The error for a failed reply: code 2 and 3 by kind, anything else refused.
  static HelperError fromReply(std::int64_t code, const std::string& message);

  // {"helper_code": "fda_required" | "reserved_location" | "helper_refused" |
  //  "transport_failure"}
  std::optional<DiagnosticMap> tags() const override;
};

}  // namespace kelvane
