// Times `kelvane list --all` over registries of 100, 1,000 and 10,000
// volumes, each with a real folder, and prints the median of several runs
// and the time per volume. The time should grow linearly with the count.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/volume/volume_registry.h"
#include "platform/spawn.h"

namespace fs = std::filesystem;
using namespace kelvane;

namespace {

// Writes `n` big-endian into the last eight bytes, so every index gets its own id, the same on
// every run: 258 sets bytes[14] to 1 and bytes[15] to 2, the rest staying zero.
Uuid uuidFor(std::size_t n) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return Uuid(bytes);
}

double medianMilliseconds(const fs::path& root, int runs) {
  const std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                        "XDG_DATA_HOME=" + (root / "data").string()};
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    SpawnResult r =
        spawnAndCollect(KELVANE_BINARY, {"list", "--all"}, SpawnOptions{.environment = env});
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Output on standard error counts as a failure even with status 0: kelvane logs an unreadable
    // registry there and goes on with an empty list, which would pass for a very fast run.
    if (r.status != 0 || !r.err.empty()) {
      std::fprintf(stderr, "kelvane failed: %s\n", r.err.c_str());
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
  }
  std::sort(times.begin(), times.end());
  // The middle of the sorted times: index 4 of 9 runs. An even count would give the upper of the
  // two middle values.
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const fs::path root = kelvane::bench::temporaryFolder();

  std::printf("%8s  %12s  %14s\n", "volumes", "median ms", "us per volume");
  for (std::size_t count : {100, 1000, 10000}) {
    // Folders and registry of the previous count go first, so that each round measures its own
    // volumes alone.
    fs::remove_all(root / "home");
    fs::remove_all(root / "data");
    std::vector<Volume> volumes;
    volumes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path folder = root / "home" / ("RAM-" + std::to_string(i));
      fs::create_directories(folder);
      volumes.emplace_back(uuidFor(i), VolumeSize{512, SizeUnit::MB}, folder.string(), std::nullopt,
                           VolumeOptions{}, std::nullopt, VolumeBackend::tmpfs, false);
    }
    // This has to be the folder the child works out from XDG_DATA_HOME, or it would find no
    // volumes to list.
    VolumeRegistry(root / "data" / "Kelvane").save(volumes);
    const double ms = medianMilliseconds(root, 9);
    // Milliseconds become microseconds before the division: 50 ms for 1,000 volumes prints 50.00.
    // Process start is included, so it weighs most on the smallest count.
    std::printf("%8zu  %12.2f  %14.2f\n", count, ms, ms * 1000.0 / static_cast<double>(count));
  }
  fs::remove_all(root);
  return 0;
}
