// Compares, in one run, kelvane's start (`kelvane --version`) with that of
// a program linked with nothing but the C++ runtime, and `kelvane create` +
// `kelvane unmount` of a 64 MB tmpfs (through the real helper on a temporary
// socket) with a plain `mount -t tmpfs` + `umount` of the same size, all run
// as processes. Needs root. Prints the median of each and their ratios.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

#include "platform/spawn.h"

namespace fs = std::filesystem;
using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

void mustRun(const std::string& program, const std::vector<std::string>& args,
             const SpawnOptions& options = {}) {
  SpawnResult r = spawnAndCollect(program, args, options);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed: %s%s\n", program.c_str(), r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fputs("create_unmount_bench needs root\n", stderr);
    return 1;
  }
  const fs::path root = kelvane::bench::temporaryFolder();
  const std::string socket = (root / "helper.sock").string();

  const pid_t helper = kelvane::bench::startHelper(socket);

  const SpawnOptions env{.environment =
                             std::vector<std::string>{"HOME=" + (root / "home").string(),
                                                      "XDG_DATA_HOME=" + (root / "data").string(),
                                                      "RDM_HELPER_SOCKET=" + socket}};
  const int runs = 21;
  std::vector<double> kelvaneMs, plainMs;
  for (int i = 0; i < runs; ++i) {
    const std::string folder = (root / "home" / ("v" + std::to_string(i))).string();
    auto start = Clock::now();
    mustRun(KELVANE_BINARY, {"create", folder, "-s", "64M"}, env);
    mustRun(KELVANE_BINARY, {"unmount", folder}, env);
    kelvaneMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    const std::string plain = (root / ("p" + std::to_string(i))).string();
    fs::create_directory(plain);
    start = Clock::now();
    mustRun("/usr/bin/mount", {"-t", "tmpfs", "-o", "size=64m,nosuid,nodev", "tmpfs", plain});
    mustRun("/usr/bin/umount", {plain});
    plainMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  kelvane::bench::stopHelper(helper);
  fs::remove_all(root);

  // Interleaved, so that a slow spell falls on both.
  std::vector<double> startMs, runtimeOnlyMs;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    mustRun(KELVANE_BINARY, {"--version"});
    startMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    mustRun(RUNTIME_ONLY_BINARY, {});
    runtimeOnlyMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double s = median(startMs), r = median(runtimeOnlyMs);
  std::printf("kelvane --version:                %7.2f ms median of 200\n", s);
  std::printf("a program of the C++ runtime:     %7.2f ms median of 200\n", r);
  std::printf("ratio: %.2f\n", s / r);

  const double k = median(kelvaneMs), p = median(plainMs);
  std::printf("kelvane create + unmount (64 MB): %7.2f ms median of %d\n", k, runs);
  std::printf("mount -t tmpfs + umount (64 MB):  %7.2f ms median of %d\n", p, runs);
  std::printf("ratio: %.2f\n", k / p);
  return 0;
}
