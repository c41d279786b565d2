/*
 * Narrows a view over the caller's text, copying once on return.
 */
#include "protocol/normalized_path.h"

namespace kelvane {

std::string normalizedPath(std::string_view path) {
  while (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace kelvane
