#include "cli/cli_context.h"

namespace kelvane::cli {

CLIContext::CLIContext(bool debug)
    : logger(std::make_shared<CLILogger>("rdm", debug ? LogSeverity::debug : LogSeverity::error)),
      registry(VolumeRegistry::defaultDirectory(),
               [logger = logger](const RegistryError& error, const std::string& operation,
                                 const std::string& filePath) {
                 logger->error("registry " + operation + " failed at " + filePath + ": " +
                               error.description());
               }) {
  try {
    volumes = registry.load();
    logger->debug("loaded " + std::to_string(volumes.size()) + " volume(s) from " +
                  registry.fileURL().string());
  } catch (const RegistryError& error) {
    logger->error("Failed to load registry: " + error.description() +
                  ". Starting with empty list.");
    volumes.clear();
  }
}

}  // namespace kelvane::cli
