#include "platform/json_text.h"

#include <nlohmann/json.hpp>

namespace kelvane {

std::string toJSONText(const nlohmann::json& value) {
  const std::string plain = value.dump(2);
  // "/" is never part of JSON syntax, numbers or literals, so every "/" in
  // the text stands inside a string and can be escaped in place.
  std::string out;
  out.reserve(plain.size() + plain.size() / 16);
  for (char c : plain) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kelvane
