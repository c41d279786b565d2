/*
 * Derives logger tags from C++ types by demangling the type's name and cutting it down to its last
 * piece.
 */
#include "core/system/logger.h"

#include <cxxabi.h>

#include <cstdlib>

namespace kelvane {

std::string Logger::tagForTypeName(std::string_view name) {
  name = name.substr(0, name.find('<'));
  while (!name.empty()) {
    auto sep = name.rfind("::");
    std::string_view piece = sep == std::string_view::npos ? name : name.substr(sep + 2);
    if (!piece.empty()) return std::string(piece);
    // An empty piece means the name ends in "::"; dropping that separator lets "a::b::" still give
    // "b".
    name = name.substr(0, sep);
  }
  return std::string();
}

std::string Logger::demangledTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : type.name();
  // __cxa_demangle allocates with malloc, so the text is released with free, which accepts null.
  std::free(demangled);
  return out;
}

}  // namespace kelvane
