#include "platform/boot_id.h"

#include <fstream>

namespace kelvane {

std::string currentBootID() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(file, id)) return "";
  return id;
}

}  // namespace kelvane
