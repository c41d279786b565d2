#include "platform/boot_id.h"

#include <fstream>

namespace kelvane {

std::string currentBootID() {
  // The same for the whole run: read once, however many volumes ask.
  static const std::string id = [] {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(file, line);
    return line;
  }();
  return id;
}

}  // namespace kelvane
