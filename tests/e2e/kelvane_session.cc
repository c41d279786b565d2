#include "tests/e2e/kelvane_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvane::e2e {

void giveTo(const std::filesystem::path& path, const TestUser* user) {
  if (user == nullptr) return;
  // lchown changes a symbolic link itself, and the walk does not enter linked folders, so targets
  // outside the tree keep their owner.
  if (::lchown(path.c_str(), user->uid, user->gid) != 0) throw std::runtime_error("lchown");
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (::lchown(entry.path().c_str(), user->uid, user->gid) != 0)
      throw std::runtime_error("lchown");
  }
}

UserProcess::UserProcess(const TestUser* user, const std::string& script,
                         const std::filesystem::path& folder) {
  const std::string uid = "--reuid=" + std::to_string(user ? user->uid : 0);
  const std::string gid = "--regid=" + std::to_string(user ? user->gid : 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    ::execl("/usr/bin/setpriv", "setpriv", uid.c_str(), gid.c_str(), "--clear-groups", "/bin/sh",
            "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

void UserProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::filesystem::path KelvaneSession::useRCloneWrapper(const std::string& body) {
  namespace fs = std::filesystem;
  const fs::path control = user.root() / "rclone-control";
  fs::create_directory(control);
  fs::permissions(control, fs::perms(0777));
  const fs::path wrapper = user.root() / "rclone";
  testing::writeTextFile(wrapper, "#!/bin/sh\nc=" + control.string() + "\n" + body);
  fs::permissions(wrapper, fs::perms(0755));
  // Replaces any extra environment entries set earlier on this home.
  user.setEnvironment({"RDM_RCLONE=" + wrapper.string()});
  return control;
}

}  // namespace kelvane::e2e
