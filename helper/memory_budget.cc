/*
 * Works out how many bytes the RAM disks of one user may take together, from the machine's memory
 * and a configuration file. memoryBudgetFor answers for root without opening the file; for others
 * it takes the text from trustedText and hands it to userBudgetMBIn, which turns the lines into
 * megabytes. An absent or refused file, or one without the key, leaves half of memory and swap,
 * while a malformed line gives 0. Nothing is kept between calls.
 */
#include "helper/memory_budget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "helper/helper_log.h"
#include "platform/atomic_file.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace kelvane::helper {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The file's text when root alone may change it; nullopt when it is absent
// or may not be trusted (logged).
std::optional<std::string> trustedText(const std::filesystem::path& file) {
  // O_NOFOLLOW fails on a symbolic link as the last part of the path, and O_NONBLOCK keeps a FIFO
  // there from blocking the open until a writer comes.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT)
      logError("cannot read " + file.string() + ": " +
               errnoError(errno, "open", file).description());
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH))) {
    logError("ignoring " + file.string() + ": it is not a file that only root may change");
    return std::nullopt;
  }
  try {
    // Read through the open descriptor, so that the text comes from the very file checked above,
    // even if the path was replaced since.
    return readFile("/proc/self/fd/" + std::to_string(fd.get()));
  } catch (const SystemError& e) {
    logError("cannot read " + file.string() + ": " + e.description());
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> userBudgetMBIn(const std::string& text) {
  std::optional<std::uint64_t> value;
  std::size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    const auto equals = line.find('=');
    const std::string key = trimmed(line.substr(0, equals));
    const std::string given = equals == std::string::npos ? "" : trimmed(line.substr(equals + 1));
    std::uint64_t mb = 0;
    const auto [at, error] = std::from_chars(given.data(), given.data() + given.size(), mb);
    // The whole value must be digits: "8192 MB" stops at the space and is refused. The upper bound
    // keeps the later shift to bytes from overflowing; 8192 becomes 8589934592.
    if (key != kUserBudgetKey || given.empty() || error != std::errc() ||
        at != given.data() + given.size() || mb > (UINT64_MAX >> 20)) {
      throw std::invalid_argument("line " + std::to_string(number) + ": \"" + line + "\"");
    }
    // When the key is repeated, the last line wins, but the earlier ones must parse too.
    value = mb;
  }
  return value;
}

MemoryBudget memoryBudgetFor(uid_t uid, std::uint64_t memoryAndSwap,
                             const std::filesystem::path& configFile) {
  if (uid == 0) return {memoryAndSwap, "this machine's memory and swap"};
  const MemoryBudget half{memoryAndSwap / 2, "half of this machine's memory and swap"};
  const std::optional<std::string> text = trustedText(configFile);
  if (!text) return half;
  try {
    // Tests whether a value is present, not whether it is nonzero, so a configured 0 is a budget
    // of 0 and not the default half.
    if (const auto mb = userBudgetMBIn(*text)) {
      return {*mb << 20, "set in " + configFile.string()};
    }
  } catch (const std::invalid_argument& e) {
    // Root meant to set a budget, most likely a smaller one: none holds
    // until the file says which.
    const std::string problem = configFile.string() + " does not parse, " + e.what() +
                                ": expected \"" + kUserBudgetKey + " = <MB>\"";
    logError(problem);
    return {0, "none while " + problem};
  }
  return half;
}

}  // namespace kelvane::helper
