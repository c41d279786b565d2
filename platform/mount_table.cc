/*
 * Reads the kernel's mount list as text and turns it into MountEntry records. readMountTable
 * collects the whole file and hands it to parseMountTable, which splits lines into fields, finds
 * the "-" separator and decodes the escapes. Splitting comes before decoding, since a decoded
 * blank would otherwise look like a field boundary. optionValue is a separate helper for
 * comma-separated option strings such as superOptions.
 */
#include "platform/mount_table.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace kelvane {
namespace {

// Fields are separated by one blank each; an empty source is an empty field.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  if (line.empty()) return fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    // The last field is pushed before this test, so a line ending in a blank yields a final empty
    // field.
    if (end == line.size()) break;
    start = end + 1;
  }
  return fields;
}

// \ooo (three octal digits) is the byte ooo; anything else stays as it is.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs three characters after the backslash. "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        // With the loop's own step this passes all four characters, and the decoded byte is not
        // looked at again: "\134040" becomes the text "\040".
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// True only when the whole text is a decimal number that fits: empty text, signs, trailing
// characters and overflow all fail.
bool parseNumber(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// "MAJOR:MINOR" as a dev_t; 0 when it has another form.
std::uint64_t deviceNumber(std::string_view field) {
  const auto colon = field.find(':');
  std::uint64_t major = 0, minor = 0;
  if (colon == std::string_view::npos || !parseNumber(field.substr(0, colon), major) ||
      !parseNumber(field.substr(colon + 1), minor)) {
    return 0;
  }
  return makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
}

}  // namespace

std::vector<MountEntry> parseMountTable(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = fieldsOf(text.substr(start, end - start));
    start = end + 1;
    // Fields 0 to 5 are fixed, so a "-" among them, say as a source folder's name, is not taken
    // for the separator. In the header's example "master:1" is field 6 and "-" is field 7.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // Skips lines without a separator or without a type and source after it. Passing it also
    // proves that fields 0 to 4 exist.
    if (separator + 2 >= fields.size()) continue;
    MountEntry entry;
    if (!parseNumber(fields[0], entry.id) || !parseNumber(fields[1], entry.parentId)) continue;
    entry.device = deviceNumber(fields[2]);
    entry.root = unescaped(fields[3]);
    entry.mountPoint = unescaped(fields[4]);
    entry.fileSystemType = unescaped(fields[separator + 1]);
    entry.source = unescaped(fields[separator + 2]);
    if (separator + 3 < fields.size()) entry.superOptions = unescaped(fields[separator + 3]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<MountEntry> readMountTable() {
  const char* path = "/proc/self/mountinfo";
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) throw errnoError(errno, "open", path);
  std::string text;
  char buffer[65536];
  // A line may be split between two reads, so parsing waits for the full text. A read interrupted
  // by a signal is retried.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw errnoError(errno, "read", path);
    }
  }
  return parseMountTable(text);
}

std::string optionValue(std::string_view options, std::string_view key) {
  std::size_t start = 0;
  while (start <= options.size()) {
    std::size_t end = options.find(',', start);
    if (end == std::string_view::npos) end = options.size();
    const std::string_view option = options.substr(start, end - start);
    // The "=" must follow the key directly, so "size" matches "size=16384k" but neither "sizes=1"
    // nor a bare "size". The first match wins, and an empty value looks the same as a missing key.
    if (option.size() > key.size() && option.starts_with(key) && option[key.size()] == '=') {
      return std::string(option.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return "";
}

}  // namespace kelvane
