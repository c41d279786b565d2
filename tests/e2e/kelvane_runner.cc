/*
 * Builds and runs command lines for the tests inside a temporary home, and makes and clears the
 * mounts they need. The public run methods of the home all end in one private function, which
 * assembles the environment, an optional switch of user and an optional wrapper, then spawns the
 * result and collects its output. Settings made on the home, such as the user, the helper socket
 * or extra variables, affect only later runs. Teardown reads the kernel's mount table instead of
 * tracking mounts, so it also finds those made by the programs under test.
 */
#include "tests/e2e/kelvane_runner.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/spawn.h"
#include "tests/e2e/helper_fixture.h"

namespace kelvane::e2e {

UserHome::UserHome() {
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(temp_ / "data");
}

// The body runs before temp_ is destroyed, so the mounts are detached by the time the folder is
// deleted.
UserHome::~UserHome() { unmountEverythingUnder(temp_.path()); }

void UserHome::writeRegistry(const std::string& text) const {
  std::filesystem::create_directories(registryFile().parent_path());
  testing::writeTextFile(registryFile(), text);
}

// Keeps a pointer to `user`, which must outlive this object. The home and data folders must
// already exist, or chown fails and this throws; only the two folders change owner, not what is in
// them.
void UserHome::actAs(const TestUser& user) {
  user_ = &user;
  std::filesystem::permissions(temp_.path(), std::filesystem::perms(0755));
  for (const auto& folder : {home(), dataHome()}) {
    if (::chown(folder.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown");
  }
  // The build folder may be private to root.
  binary_ = (temp_ / "kelvane").string();
  std::filesystem::copy_file(KELVANE_BINARY, binary_,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(binary_, std::filesystem::perms(0755));
}

Result UserHome::kelvane(const std::vector<std::string>& arguments,
                         std::optional<std::string> input) const {
  return run({}, binary_, arguments, std::move(input));
}

Result UserHome::program(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& wrapper) const {
  return run(wrapper, path, arguments, std::nullopt);
}

Result UserHome::kelvaneWrapped(const std::vector<std::string>& wrapper,
                                const std::vector<std::string>& arguments) const {
  return run(wrapper, binary_, arguments, std::nullopt);
}

Result UserHome::run(const std::vector<std::string>& wrapper, const std::string& binary,
                     const std::vector<std::string>& arguments,
                     std::optional<std::string> input) const {
  std::vector<std::string> env = {
      "HOME=" + home().string(),
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "LANG=C.UTF-8",
  };
  if (xdgDataHome_) env.push_back("XDG_DATA_HOME=" + dataHome().string());
  // The environment is built from scratch, so sanitizer settings reach the child only if copied by
  // name.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  if (!helperSocket_.empty()) env.push_back("RDM_HELPER_SOCKET=" + helperSocket_);
  env.insert(env.end(), extraEnvironment_.begin(), extraEnvironment_.end());
  std::string program = binary;
  std::vector<std::string> args = arguments;
  if (user_ != nullptr) {
    program = "/usr/bin/setpriv";
    args = {"--reuid=" + std::to_string(user_->uid), "--regid=" + std::to_string(user_->gid),
            "--clear-groups", binary};
    args.insert(args.end(), arguments.begin(), arguments.end());
  }
  // The wrapper goes outermost and so starts before setpriv changes the user. With wrapper
  // {"unshare", "-m"} and a user set, the result is unshare -m /usr/bin/setpriv --reuid=... binary
  // arguments.
  if (!wrapper.empty()) {
    args.insert(args.begin(), program);
    args.insert(args.begin(), wrapper.begin() + 1, wrapper.end());
    program = wrapper.front();
  }
  SpawnResult r =
      spawnAndCollect(program, args, SpawnOptions{.environment = env, .input = input.value_or("")});
  // A death by signal is reported as a shell does: signal 9 gives 137.
  return Result{r.signaled ? 128 + r.status : r.status, r.out, r.err};
}

Tmpfs::Tmpfs(const std::filesystem::path& path, long megabytes) : path_(path) {
  std::filesystem::create_directories(path);
  const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0755";
  if (::mount("kelvane", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    throw std::runtime_error("mount " + path.string() + ": " + std::strerror(errno));
  }
}

Tmpfs::~Tmpfs() { ::umount2(path_.c_str(), MNT_DETACH); }

void fillFile(const std::filesystem::path& path, long long bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path.string());
  std::string chunk(1 << 20, 'k');
  while (bytes > 0) {
    // A short write is fine, since only the n bytes written are subtracted. For 1.5 MiB the
    // requests are 1048576 and then 524288 bytes.
    ssize_t n = ::write(fd, chunk.data(), std::min<long long>(bytes, chunk.size()));
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write " + path.string());
    }
    bytes -= n;
  }
  ::close(fd);
}

std::vector<std::string> mountPointsUnder(const std::filesystem::path& folder) {
  // Field 5 of mountinfo is the mount point, with spaces written as \040.
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::vector<std::string> points;
  const std::string prefix = folder.string();
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string field, point;
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    // The added slash keeps /tmp/ab from counting as below /tmp/a.
    if (point == prefix || point.starts_with(prefix + "/")) points.push_back(point);
  }
  return points;
}

void unmountEverythingUnder(const std::filesystem::path& folder) {
  std::vector<std::string> points = mountPointsUnder(folder);
  // Descending order puts /t/a/b before /t/a, because a path sorts after its own prefix. Mounts
  // stacked on one point are listed once each, so each gets its own umount2.
  std::sort(points.rbegin(), points.rend());
  for (const auto& p : points) {
    // Back from mountinfo's escapes (\040 for a space, \011, \012, \134).
    std::string path;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '\\' && i + 3 < p.size()) {
        path += static_cast<char>(std::stoi(p.substr(i + 1, 3), nullptr, 8));
        // Skips the three octal digits; the loop's own step passes the backslash.
        i += 3;
      } else {
        path += p[i];
      }
    }
    ::umount2(path.c_str(), MNT_DETACH);
  }
}

}  // namespace kelvane::e2e
