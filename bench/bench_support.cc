/*
 * Sets up and tears down what a benchmark run needs: a private folder tree, and a helper process
 * that is stopped with the pid its start returned.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kelvane::bench {

std::filesystem::path temporaryFolder() {
  // mkdtemp replaces the trailing X's in place, so this has to be a writable string, and it holds
  // the real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::filesystem::create_directories(std::filesystem::path(pattern) / "home");
  return pattern;
}

pid_t startHelper(const std::string& socket) {
  const pid_t helper = ::fork();
  if (helper == 0) {
    // Only standard error is redirected; standard output stays the benchmark's own.
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDERR_FILENO);
    ::execl(KELVANE_HELPER_BINARY, KELVANE_HELPER_BINARY, "--socket", socket.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  while (!std::filesystem::exists(socket))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return helper;
}

void stopHelper(pid_t helper) {
  ::kill(helper, SIGTERM);
  ::waitpid(helper, nullptr, 0);
}

}  // namespace kelvane::bench
