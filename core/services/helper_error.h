// Failures of talking to the helper, each with the message shown to the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/errors.h"
#include "protocol/helper_exchange.h"  // HelperMessages

namespace kelvane {

class HelperError : public RAMDiskError {
 public:
  struct FullDiskAccessRequired {  // reply code 2
    std::string message;
    bool operator==(const FullDiskAccessRequired&) const = default;
  };
  struct ReservedLocation {  // reply code 3
    std::string message;
    bool operator==(const ReservedLocation&) const = default;
  };
  struct HelperRefused {  // a reply with a message and any other code
    std::string message;
    bool operator==(const HelperRefused&) const = default;
  };
  struct TransportFailure {  // the exchange itself failed
    std::string message;
    bool operator==(const TransportFailure&) const = default;
  };
  using Case =
      std::variant<FullDiskAccessRequired, ReservedLocation, HelperRefused, TransportFailure>;

  explicit HelperError(Case c);
  // The error for a failed reply: code 2 and 3 by kind, anything else refused.
  static HelperError fromReply(std::int64_t code, const std::string& message);

  const Case& errorCase() const { return case_; }
  bool operator==(const HelperError& other) const { return case_ == other.case_; }
  // {"helper_code": "fda_required" | "reserved_location" | "helper_refused" |
  //  "transport_failure"}
  std::optional<DiagnosticMap> tags() const override;

 private:
  Case case_;
};

}  // namespace kelvane
