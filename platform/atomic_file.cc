/*
 * Replaces a file's content in one step, and reads regular files whole. writeFileAtomically fills
 * a new file in the target's folder, syncs and closes it, then renames it over the target, so
 * whoever opens the target gets the old content or the new, not a mixture. A failure between
 * creating that file and renaming it unlinks it and is rethrown.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>

#include "platform/system_error.h"

namespace kelvane {
namespace {

// Closes a descriptor on scope exit.
struct Fd {
  // -1 means nothing to close. Code that closes by hand must set it, or the destructor would close
  // a number that may already belong to another file.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string temporaryName(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // The pid separates processes and the counter separates calls within one; the random part helps
  // against a leftover from an earlier process with the same pid.
  return "." + target.filename().string() + "." + std::to_string(getpid()) + "." +
         std::to_string(counter++) + "." + std::to_string(random() % 1000000) + ".tmp";
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError(errno, "write", path);
    }
    // write may take fewer bytes than asked: 4 of 10 leaves 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  // A bare name has no parent path, hence ".". Sharing the target's folder matters because rename
  // does not work across file systems.
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  Fd file;
  std::filesystem::path temporary;
  for (int attempt = 0; file.fd < 0; ++attempt) {
    temporary = folder / temporaryName(target);
    file.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name already taken is tried again, with a new name each time; other errors throw at
    // once.
    if (file.fd < 0 && (errno != EEXIST || attempt > 100)) {
      throw errnoError(errno, "open", temporary.string());
    }
  }
  try {
    writeAll(file.fd, bytes, temporary.string());
    // Synced before the rename, or a crash could leave the target's name on incomplete content.
    if (::fsync(file.fd) != 0) throw errnoError(errno, "fsync", temporary.string());
    if (::close(file.fd) != 0) {
      file.fd = -1;
      throw errnoError(errno, "close", temporary.string());
    }
    file.fd = -1;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      throw errnoError(errno, "rename", target.string());
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // The rename is durable once the folder is synced. The new content is in
  // place either way, so a failure here is not reported.
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) ::fsync(dir.fd);
}

std::string readFile(const std::filesystem::path& path) {
  Fd file;
  // Without blocking: a FIFO in the file's place would hold the open (and
  // the program) for ever. Only a regular file is read.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file.fd < 0) throw errnoError(errno, "open", path.string());
  struct stat info {};
  // Asked of the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(file.fd, &info) != 0) throw errnoError(errno, "stat", path.string());
  if (!S_ISREG(info.st_mode)) {
    throw SystemError(EINVAL, "open", path.string(), "it is not a regular file");
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError(errno, "read", path.string());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace kelvane
