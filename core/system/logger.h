// How core code logs: through an injected Logger, never to a stream of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "platform/errors.h"

namespace kelvane {

// In severity order: loggers that filter compare with <.
enum class LogSeverity { debug, info, warning, error, fatal };

// private_ marks a message that may carry personal data (paths, tool
// output); public_ one that does not. (The underscores avoid the keywords.)
enum class LogPrivacy { public_, private_ };

using LogMetadata = DiagnosticMap;

// Implementations must be safe to call from any thread and never fail.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual void log(LogSeverity severity, std::string_view message, LogPrivacy privacy,
                   const std::optional<LogMetadata>& metadata) = 0;

  // A logger that tags its messages with `tag` and keeps every other setting.
  std::shared_ptr<Logger> scoped(std::string_view tag) const { return makeScoped(tag); }

  // scoped() with the tag derived from T's name (see tagForTypeName).
  template <class T>
  std::shared_ptr<Logger> scoped() const {
    return scoped(tagForTypeName(demangledTypeName(typeid(T))));
  }

  void debug(std::string_view message, LogPrivacy privacy = LogPrivacy::private_,
             const std::optional<LogMetadata>& metadata = std::nullopt) {
    log(LogSeverity::debug, message, privacy, metadata);
  }
  void info(std::string_view message, LogPrivacy privacy = LogPrivacy::private_,
            const std::optional<LogMetadata>& metadata = std::nullopt) {
    log(LogSeverity::info, message, privacy, metadata);
  }
  void warning(std::string_view message, LogPrivacy privacy = LogPrivacy::private_,
               const std::optional<LogMetadata>& metadata = std::nullopt) {
    log(LogSeverity::warning, message, privacy, metadata);
  }
  void error(std::string_view message, LogPrivacy privacy = LogPrivacy::private_,
             const std::optional<LogMetadata>& metadata = std::nullopt) {
    log(LogSeverity::error, message, privacy, metadata);
  }
  void fatal(std::string_view message, LogPrivacy privacy = LogPrivacy::private_,
             const std::optional<LogMetadata>& metadata = std::nullopt) {
    log(LogSeverity::fatal, message, privacy, metadata);
  }

  // The tag of a fully qualified type name: cut at the first "<" (template
  // arguments), then the last non-empty "::" piece. "kelvane::Wrapper<int>"
  // gives "Wrapper".
  static std::string tagForTypeName(std::string_view qualifiedName);
  static std::string demangledTypeName(const std::type_info& type);

 protected:
  virtual std::shared_ptr<Logger> makeScoped(std::string_view tag) const = 0;
};

// Discards everything; scoped copies are NoopLoggers too.
class NoopLogger final : public Logger {
 public:
  void log(LogSeverity, std::string_view, LogPrivacy, const std::optional<LogMetadata>&) override {}

 protected:
  std::shared_ptr<Logger> makeScoped(std::string_view) const override {
    return std::make_shared<NoopLogger>();
  }
};

}  // namespace kelvane
