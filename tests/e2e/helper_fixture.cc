/*
 * Runs a real helper process for the tests and talks to it from outside, as a user would. A test
 * first makes sure of an account and of copies of the client programs, then starts the helper,
 * which is forked and waited for until its socket file appears. Calls go through a separate client
 * process that may switch to the test user, so the helper sees that user's uid on the connection.
 * What the helper did is read back from its reply, its log file and the kernel's mount table.
 */
#include "tests/e2e/helper_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/spawn.h"
#include "tests/support/test_support.h"

namespace kelvane::e2e {

// An existing account of this name is reused, and one created here stays after the object is gone.
TestUser::TestUser(std::string userName) : name(std::move(userName)) {
  if (::getpwnam(name.c_str()) == nullptr) {
    SpawnResult r = spawnAndCollect("/usr/sbin/useradd", {"--system", "--no-create-home", "--shell",
                                                          "/usr/sbin/nologin", name});
    if (r.status != 0) throw std::runtime_error("useradd failed: " + r.err);
  }
  passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) throw std::runtime_error("no user " + name);
  uid = entry->pw_uid;
  gid = entry->pw_gid;
}

RunningHelper::RunningHelper(const std::filesystem::path& folder,
                             std::vector<std::string> extraArguments, Start start,
                             const std::string& home, const std::vector<std::string>& wrapper)
    : socketPath_((folder / "helper.sock").string()),
      logPath_(folder / "helper.log"),
      runDirectory_(folder / "run") {
  std::vector<std::string> args = {KELVANE_HELPER_BINARY, "--socket", socketPath_};
  // The helper gets no --socket here. The options appended below follow its binary, so they reach
  // the helper and not systemd-socket-activate.
  if (start == Start::socketActivated) {
    args = {"/usr/bin/systemd-socket-activate", "--listen=" + socketPath_, KELVANE_HELPER_BINARY};
  }
  // Its own record and attach points unless told another's, and no
  // configuration but a test's.
  bool given = false;
  // Stops one short of the end, as a value must follow the option; given twice, the last one
  // counts.
  for (std::size_t i = 0; i + 1 < extraArguments.size(); ++i) {
    if (extraArguments[i] == "--run-directory") {
      runDirectory_ = extraArguments[i + 1];
      given = true;
    }
  }
  // A run directory the caller names is left as it is, so a test can share another helper's record
  // or start with none.
  if (!given) {
    // A record of its own, already kept: it takes on no RAM disks of other
    // tests' helpers as an upgraded helper takes on its predecessor's.
    std::filesystem::create_directories(runDirectory_ / "mounts");
    std::filesystem::permissions(runDirectory_ / "mounts", std::filesystem::perms(0700));
    std::ofstream(runDirectory_ / "mounts" / ".kept").flush();
  }
  args.insert(args.end(), {"--run-directory", runDirectory_.string(), "--config",
                           (folder / "helper.conf").string()});
  args.insert(args.end(), extraArguments.begin(), extraArguments.end());
  // The wrapper goes in front last, so its first element becomes argv[0]. execv does not search
  // PATH, so that must be a path.
  args.insert(args.begin(), wrapper.begin(), wrapper.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    // The descriptor closes on exec, but its copy on stderr does not inherit that flag, so the
    // helper's messages land in the log.
    int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(log, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("HOME", home.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Ready once the socket exists and answers.
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(socketPath_)) {
      // What the unit's SocketMode=0666 does under systemd.
      if (start == Start::socketActivated) {
        std::filesystem::permissions(socketPath_, std::filesystem::perms(0666));
      }
      return;
    }
    // 200 rounds of 25 ms give the helper about 5 seconds to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("KelvaneHelper did not start: " + log());
}

RunningHelper::~RunningHelper() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

int RunningHelper::waitForExit() {
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  // Keeps the destructor from signalling a pid that is already reaped and may belong to another
  // process by then.
  pid_ = -1;
  // A helper ended by SIGKILL (9) gives 137; 127 can mean that exec failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool RunningHelper::isRunning() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

std::string RunningHelper::log() const { return testing::readTextFile(logPath_); }

TestPrograms::TestPrograms(const std::filesystem::path& folder)
    : helperCall((folder / "kelvane_helper_call").string()),
      renameRacer((folder / "kelvane_rename_racer").string()) {
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{KELVANE_HELPER_CALL_BINARY, helperCall},
        {KELVANE_RENAME_RACER_BINARY, renameRacer}}) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
  }
}

std::string callHelper(const TestPrograms& programs, const TestUser* user,
                       const std::string& socket, const std::string& payload, long declaredLength) {
  std::vector<std::string> args;
  std::string program = programs.helperCall;
  if (user != nullptr) {
    program = "/usr/bin/setpriv";
    // Without --clear-groups the client would keep root's supplementary groups.
    args = {"--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
            "--clear-groups", programs.helperCall};
  }
  args.push_back(socket);
  args.push_back(payload);
  // A negative length is left out, and the client then declares the payload's true size.
  if (declaredLength >= 0) args.push_back(std::to_string(declaredLength));
  SpawnResult r = spawnAndCollect(program, args);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // A client that fails spoils the reply on purpose, so a comparison with the expected text fails
  // and shows why.
  if (r.status != 0) out += " [exit " + std::to_string(r.status) + ": " + r.err + "]";
  return out;
}

std::string mountOptionsAt(const std::string& path) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string found;
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // Later lines overwrite earlier ones, so of two mounts stacked on one path the one listed last
    // is returned.
    if (f.size() > 5 && f[4] == path) found = f[5] + " " + f.back();  // the topmost wins
  }
  return found;
}

}  // namespace kelvane::e2e
