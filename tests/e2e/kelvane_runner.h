// Runs the built kelvane as a user would, in a home of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace kelvane::e2e {

struct TestUser;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// A temporary HOME (home/) and XDG_DATA_HOME (data/); the registry goes to
// data/Kelvane/registry.json. Unmounts whatever is still mounted below its
// folder before removing it, also after a failed test.
class UserHome {
 public:
  UserHome();
  ~UserHome();

  const std::filesystem::path& root() const { return temp_.path(); }
  std::filesystem::path home() const { return temp_ / "home"; }
  std::filesystem::path registryFile() const { return dataHome() / "Kelvane" / "registry.json"; }

  // data/, or home/.local/share after useDefaultDataFolder().
  std::filesystem::path dataHome() const {
    return xdgDataHome_ ? temp_ / "data" : home() / ".local" / "share";
  }
  // From now on kelvane runs without XDG_DATA_HOME, so its data goes where a
  // user's does by default.
  void useDefaultDataFolder() { xdgDataHome_ = false; }

  void writeRegistry(const std::string& text) const;
  // Runs kelvane in this home; `input` becomes its standard input (else it
  // gets an empty one).
  Result kelvane(const std::vector<std::string>& arguments,
                 std::optional<std::string> input = std::nullopt) const;

  // Runs kelvane under `wrapper` (a program and its arguments, ending where
  // kelvane's command line goes), e.g. in a private mount namespace.
  Result kelvaneWrapped(const std::vector<std::string>& wrapper,
                        const std::vector<std::string>& arguments) const;
  // The kelvane binary this home runs.
  const std::string& binary() const { return binary_; }
  // Runs another program (e.g. an installed kelvane) as kelvane runs here:
  // same user, same environment, under the same kind of wrapper.
  Result program(const std::string& path, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& wrapper = {}) const;
  // Extra "NAME=value" entries for kelvane's environment.
  void setEnvironment(std::vector<std::string> entries) { extraEnvironment_ = std::move(entries); }

  // From now on kelvane talks to the helper at `socket`.
  void useHelper(const std::string& socket) { helperSocket_ = socket; }
  // From now on kelvane runs as `user`, who owns the home and data folders.
  void actAs(const TestUser& user);

 private:
  Result run(const std::vector<std::string>& wrapper, const std::string& binary,
             const std::vector<std::string>& arguments, std::optional<std::string> input) const;

  testing::TempDir temp_;
  std::string helperSocket_;
  const TestUser* user_ = nullptr;
  std::string binary_ = KELVANE_BINARY;
  std::vector<std::string> extraEnvironment_;
  bool xdgDataHome_ = true;
};

// A tmpfs of `megabytes` mounted at `path` (created when missing) as the
// helper mounts root's RAM disks (its source "kelvane"), detached when the
// object goes. Needs root.
class Tmpfs {
 public:
  Tmpfs(const std::filesystem::path& path, long megabytes);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

 private:
  std::filesystem::path path_;
};

// Writes `bytes` bytes of data to a new file.
void fillFile(const std::filesystem::path& path, long long bytes);

// Detaches every mount at or below `folder`, deepest first.
void unmountEverythingUnder(const std::filesystem::path& folder);
// The mount points at or below `folder` in this namespace, as mountinfo
// writes them.
std::vector<std::string> mountPointsUnder(const std::filesystem::path& folder);

}  // namespace kelvane::e2e
