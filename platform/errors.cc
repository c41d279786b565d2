/*
 * Seeds a context with the name, then assigns the extras over it; insert would not overwrite.
 */
#include "platform/errors.h"

namespace kelvane {

ErrorContext ErrorContext::useCase(const std::string& name, const DiagnosticMap& extra) {
  ErrorContext context{"useCase", {{"name", name}}};
  for (const auto& [key, value] : extra) context.value[key] = value;
  return context;
}

}  // namespace kelvane
