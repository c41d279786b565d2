// The yardstick for kelvane's start: a program that links the C++ runtime
// and nothing else, and does a little with it.
#include <string>

int main(int argc, char**) {
  const std::string text(static_cast<std::size_t>(argc), 'x');
  return text.size() > 100 ? 1 : 0;
}
