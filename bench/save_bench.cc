// Times a save-to-disk `kelvane unmount` (RAM disk -> snapshot -> folder,
// through the real helper and rclone) against one plain `rclone sync` of
// the same tree from a tmpfs to disk, for 10,000 small files and for one
// 1 GB file, and reports kelvane's peak memory. Needs root and about 3 GB
// of free disk and 1.1 GB of memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Measured {
  double seconds;
  long peakKilobytes;
};

// Runs a program with `environment` added, its output discarded.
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
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
}

void fillSmallFiles(const fs::path& root) {
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      std::ofstream(dir / ("f" + std::to_string(f)))
          << std::string(1024, static_cast<char>('a' + f % 26));
    }
  }
}

void fillOneLargeFile(const fs::path& root) {
  std::ofstream out(root / "large.bin", std::ios::binary);
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 1024; ++i) {
    chunk[i % chunk.size()] = static_cast<char>(i);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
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
    const std::string volume = (root / "home" / "Save").string();
    run({KELVANE_BINARY, "create", volume, "-s", "2G", "--save-on-unmount"}, env);
    c.fill(volume);
    const Measured save = run({KELVANE_BINARY, "unmount", volume}, env);

    // The same tree, once, from a tmpfs to disk.
    const fs::path source = root / "plain-source", destination = root / "plain-destination";
    fs::create_directories(source);
    fs::create_directories(destination);
    ::mount("tmpfs", source.c_str(), "tmpfs", 0, "size=2g");
    c.fill(source);
    const Measured plain = run({"/usr/bin/rclone", "sync", source.string() + "/",
                                destination.string() + "/", "--links", "--create-empty-src-dirs"},
                               {});
    ::umount2(source.c_str(), MNT_DETACH);

    std::printf("%-22s kelvane unmount %7.2f s (peak %ld KB)   rclone sync %7.2f s   ratio %.2f\n",
                c.name, save.seconds, save.peakKilobytes, plain.seconds,
                save.seconds / plain.seconds);
    run({KELVANE_BINARY, "delete", "--force", volume}, env);
    fs::remove_all(root / "data");
    fs::remove_all(source);
    fs::remove_all(destination);
  }
  kelvane::bench::stopHelper(helper);
  fs::remove_all(root);
  return 0;
}
