// Starts a program as systemd starts a service whose descriptor store
// holds descriptors:
//
//   kelvane_with_fds NAME=FD... -- PROGRAM ARG...
//
// Each FD is put at 3, 4, ... in the order given; LISTEN_FDS,
// LISTEN_FDNAMES and LISTEN_PID (this process's, which exec keeps) are set,
// and PROGRAM runs in its place.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, int>> given;
  int i = 1;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) {
    const std::string word = argv[i];
    const auto equals = word.find('=');
    if (equals == std::string::npos) return 64;
    given.emplace_back(word.substr(0, equals), std::atoi(word.c_str() + equals + 1));
  }
  if (i + 1 >= argc) {
    std::fputs("usage: kelvane_with_fds NAME=FD... -- PROGRAM ARG...\n", stderr);
    return 64;
  }
  // Out of the way first, so that moving one down cannot overwrite another.
  std::vector<int> moved;
  for (const auto& [name, fd] : given) moved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
  std::string names;
  for (std::size_t k = 0; k < given.size(); ++k) {
    if (moved[k] < 0 || ::dup2(moved[k], static_cast<int>(3 + k)) < 0) {
      std::perror("kelvane_with_fds");
      return 71;
    }
    names += (k > 0 ? ":" : "") + given[k].first;
  }
  ::setenv("LISTEN_FDS", std::to_string(given.size()).c_str(), 1);
  ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::execv(argv[i + 1], argv + i + 1);
  std::perror(argv[i + 1]);
  return 127;
}
