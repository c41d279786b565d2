/*
 * Builds each text on first use in a function-local static, so initialisation is thread-safe and
 * the returned reference stays valid until static destruction. The plist name and socket path
 * derive from machServiceName(), so they change with the application identifier.
 */
#include "protocol/helper_identity.h"

namespace kelvane::HelperIdentity {

const std::string& machServiceName() {
  static const std::string name = std::string(applicationIdentifier) + ".helper";
  return name;
}

const std::string& launchdPlistName() {
  static const std::string name = machServiceName() + ".plist";
  return name;
}

const std::string& codeSigningRequirement() {
  static const std::string requirement =
      "identifier \"" + std::string(applicationIdentifier) +
      "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
      std::string(teamIdentifier) + "\"";
  return requirement;
}

const std::string& defaultSocketPath() {
  static const std::string path = "/run/" + machServiceName() + ".sock";
  return path;
}

}  // namespace kelvane::HelperIdentity
