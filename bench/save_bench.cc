// Times a save-to-disk `kelvane unmount` (read-only switch, RAM disk ->
// snapshot -> the folder beneath, through the real helper and rclone)
// against the two `rclone sync` runs it amounts to, with the same arguments
// (a tmpfs to disk, then that copy to another folder), for 10,000 small
// files and for one 1 GB file, and reports kelvane's peak memory and what
// the read-only switch and the call for the folder beneath cost. Each case
// runs five rounds; the medians are reported. Then kelvane's own peak
// memory (VmHWM, rclone's left out) for 1,000 to 100,000 files. Needs root
// and about 3 GB of free disk and 1.1 GB of memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/services/xpc_transport.h"
#include "core/services/xpc_volume_service.h"
#include "core/sync/rclone_arguments.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Measured {
  double seconds;
  long peakKilobytes;  // the program's own peak (VmHWM), its children left out
};

// VmHWM of a running process, or -1.
long highWaterMark(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs a program with `environment` added, its output discarded. The
// high-water mark only grows, so the last one read before the exit is the
// program's peak.
Measured run(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    for (const auto& e : environment) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  long peak = -1;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    peak = std::max(peak, highWaterMark(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), peak};
}

// `count` files of 1 KB, a hundred to a folder.
void fillFiles(const fs::path& root, int count) {
  for (int d = 0; d * 100 < count; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100 && d * 100 + f < count; ++f) {
      std::ofstream(dir / ("f" + std::to_string(f)))
          << std::string(1024, static_cast<char>('a' + f % 26));
    }
  }
}

void fillSmallFiles(const fs::path& root) { fillFiles(root, 10000); }

void fillOneLargeFile(const fs::path& root) {
  std::ofstream out(root / "large.bin", std::ios::binary);
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 1024; ++i) {
    chunk[i % chunk.size()] = static_cast<char>(i);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

// The read-only switch alone: a RAM disk made read-only and writable again
// through the helper, as the save does once (and once more on failure); and
// the call for the folder beneath, which the save makes once.
void reportReadOnlySwitch(const fs::path& root, const std::string& socket,
                          const std::vector<std::string>& env) {
  const std::string path = (root / "home" / "Switch").string();
  run({KELVANE_BINARY, "create", path, "-s", "64M"}, env);
  kelvane::XPCVolumeService service(std::make_shared<kelvane::LiveXPCTransport>(socket, 30.0));
  const kelvane::Volume volume(kelvane::Uuid::random(), {64, kelvane::SizeUnit::MB}, path,
                               std::nullopt, {}, std::nullopt, kelvane::VolumeBackend::tmpfs,
                               false);
  constexpr int rounds = 50;
  try {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      service.setReadOnly(volume, true);
      service.setReadOnly(volume, false);
    }
    const double each = std::chrono::duration<double>(Clock::now() - start).count() / (2 * rounds);
    std::printf("read-only switch through the helper: %.2f ms per call\n", each * 1000);
  } catch (const std::exception& e) {  // a helper that does not know the call
    std::printf("read-only switch through the helper: %s\n", e.what());
  }
  try {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) service.openCoveredFolder(volume);
    const double each = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
    std::printf("the folder beneath through the helper: %.2f ms per call\n", each * 1000);
  } catch (const std::exception& e) {
    std::printf("the folder beneath through the helper: %s\n", e.what());
  }
  run({KELVANE_BINARY, "delete", "--force", path}, env);
}

// A new save-to-disk volume filled by `fill` and unmounted: the unmount's
// time and peak memory. The volume and its data are gone afterwards.
Measured timeSave(const fs::path& root, const std::vector<std::string>& env,
                  const std::function<void(const fs::path&)>& fill) {
  const std::string volume = (root / "home" / "Save").string();
  run({KELVANE_BINARY, "create", volume, "-s", "2G", "--save-on-unmount"}, env);
  fill(volume);
  ::sync();
  const Measured save = run({KELVANE_BINARY, "unmount", volume}, env);
  run({KELVANE_BINARY, "delete", "--force", volume}, env);
  fs::remove_all(root / "data");
  return save;
}

// The same tree, from a tmpfs to disk and from there to another folder, with
// kelvane's own arguments, so that the ratio is what kelvane adds.
double timePlainCopies(const fs::path& root, void (*fill)(const fs::path&)) {
  const fs::path source = root / "plain-source", snapshot = root / "plain-snapshot",
                 destination = root / "plain-destination";
  fs::create_directories(source);
  fs::create_directories(snapshot);
  fs::create_directories(destination);
  ::mount("tmpfs", source.c_str(), "tmpfs", 0, "size=2g");
  fill(source);
  ::sync();
  auto plainSync = [](const fs::path& from, const fs::path& to) {
    std::vector<std::string> args = kelvane::RCloneArguments::syncArguments(
        from.string() + "/", to.string() + "/", kelvane::SyncOptions{});
    args.insert(args.begin(), "/usr/bin/rclone");
    return run(args, {}).seconds;
  };
  const double seconds = plainSync(source, snapshot) + plainSync(snapshot, destination);
  ::umount2(source.c_str(), MNT_DETACH);
  fs::remove_all(source);
  fs::remove_all(snapshot);
  fs::remove_all(destination);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

constexpr int rounds = 5;

// kelvane's own peak memory while it saves trees of more and more files:
// what it keeps of rclone's output must not grow with the tree.
void reportPeakMemoryByTreeSize(const fs::path& root, const std::vector<std::string>& env) {
  for (const int count : {1000, 10000, 100000}) {
    const Measured save = timeSave(root, env, [count](const fs::path& r) { fillFiles(r, count); });
    std::printf("%7d files of 1 KB: kelvane unmount %7.2f s, kelvane's own peak %ld KB\n", count,
                save.seconds, save.peakKilobytes);
  }
}

// Bytes the files below `root` take on disk.
std::uintmax_t diskBytes(const fs::path& root) {
  std::uintmax_t bytes = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      bytes += static_cast<std::uintmax_t>(status.st_blocks) * 512;
    }
  }
  return bytes;
}

// `kelvane sync` of a mounted volume of 10,000 small files that nothing
// changed since its last save, against one rclone sync between a tmpfs and
// a folder that holds the same tree already; and the disk the sync
// container takes once two syncs have filled both of its generations.
void reportUnchangedSync(const fs::path& root, const std::vector<std::string>& env) {
  const std::string volume = (root / "home" / "Quiet").string();
  run({KELVANE_BINARY, "create", volume, "-s", "256M", "--save-on-unmount"}, env);
  fillSmallFiles(volume);
  run({KELVANE_BINARY, "sync", volume}, env);
  std::vector<double> syncs;
  for (int round = 0; round < rounds; ++round) {
    syncs.push_back(run({KELVANE_BINARY, "sync", volume}, env).seconds);
  }
  std::uintmax_t snapshotBytes = 0, containerBytes = 0;
  for (const auto& entry : fs::directory_iterator(root / "data" / "Kelvane" / "sync")) {
    snapshotBytes += diskBytes(entry.path() / "latest-content" / "snapshot");
    containerBytes += diskBytes(entry.path());
  }
  run({KELVANE_BINARY, "delete", "--force", volume}, env);
  fs::remove_all(root / "data");

  const fs::path source = root / "plain-source", destination = root / "plain-destination";
  fs::create_directories(source);
  fs::create_directories(destination);
  ::mount("tmpfs", source.c_str(), "tmpfs", 0, "size=256m");
  fillSmallFiles(source);
  std::vector<std::string> args = kelvane::RCloneArguments::syncArguments(
      source.string() + "/", destination.string() + "/", kelvane::SyncOptions{});
  args.insert(args.begin(), "/usr/bin/rclone");
  run(args, {});
  std::vector<double> plains;
  for (int round = 0; round < rounds; ++round) plains.push_back(run(args, {}).seconds);
  ::umount2(source.c_str(), MNT_DETACH);
  fs::remove_all(source);
  fs::remove_all(destination);
  std::printf(
      "sync of an unchanged volume of 10,000 files: kelvane sync %.2f s, one rclone sync %.2f s "
      "(medians of %d)\n",
      median(syncs), median(plains), rounds);
  std::printf("its sync container on disk: %.1f MB, of which the snapshot %.1f MB\n",
              static_cast<double>(containerBytes) / 1048576,
              static_cast<double>(snapshotBytes) / 1048576);
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fputs("save_bench needs root\n", stderr);
    return 1;
  }
  const fs::path root = kelvane::bench::temporaryFolder();
  const std::string socket = (root / "helper.sock").string();
  const pid_t helper = kelvane::bench::startHelper(socket);
  const std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                        "XDG_DATA_HOME=" + (root / "data").string(),
                                        "RDM_HELPER_SOCKET=" + socket};

  struct Case {
    const char* name;
    void (*fill)(const fs::path&);
  };
  for (const Case& c :
       {Case{"10,000 files of 1 KB", fillSmallFiles}, Case{"one 1 GB file", fillOneLargeFile}}) {
    // Rounds alternate between kelvane and the plain copies, so that a slow
    // spell of the disk or of the machine falls on both; the medians are
    // compared.
    std::vector<double> saves, plains, ratios;
    long peakKilobytes = 0;
    for (int round = 0; round < rounds; ++round) {
      const Measured save = timeSave(root, env, c.fill);
      const double plain = timePlainCopies(root, c.fill);
      saves.push_back(save.seconds);
      plains.push_back(plain);
      ratios.push_back(save.seconds / plain);
      peakKilobytes = std::max(peakKilobytes, save.peakKilobytes);
    }
    std::printf(
        "%-22s kelvane unmount %7.2f s (own peak %ld KB)   two rclone syncs %7.2f s   "
        "ratio %.2f (median of %d; rounds:",
        c.name, median(saves), peakKilobytes, median(plains), median(ratios), rounds);
    for (const double r : ratios) std::printf(" %.2f", r);
    std::printf(")\n");
  }
  reportUnchangedSync(root, env);
  reportPeakMemoryByTreeSize(root, env);
  reportReadOnlySwitch(root, socket, env);
  kelvane::bench::stopHelper(helper);
  fs::remove_all(root);
  return 0;
}
