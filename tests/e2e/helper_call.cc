// kelvane_helper_call SOCKET PAYLOAD [DECLARED_LENGTH]
//
// Sends one frame to a helper, as whichever user runs it, and prints the
// reply's JSON on one line, or "closed" when the helper closed the
// connection without a reply, or "unavailable" when nothing listens. The
// frame's length field is DECLARED_LENGTH when given (to send frames that
// lie about their size), else the payload's size. The writing side is shut
// after the payload, so a short payload reads as truncated.
//
// A reply that brings a descriptor (the folder beneath a RAM disk) adds one
// line that tells what the caller reaches through it:
//   descriptor: holder=<names> folder=<names> above=<names> write=<ok|error>
// with the names in the holder, in its "folder", in "folder/.." (sorted,
// comma-separated), and whether a file can be written into "folder".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace {

std::string namesIn(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  if (error) return "<" + error.message() + ">";
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

std::string describe(int fd) {
  const std::string root = "/proc/self/fd/" + std::to_string(fd);
  const std::string written = root + "/folder/written-through-descriptor";
  const int file = ::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const std::string write = file >= 0 ? "ok" : std::strerror(errno);
  if (file >= 0) ::close(file);
  return "descriptor: holder=" + namesIn(root) + " folder=" + namesIn(root + "/folder") +
         " above=" + namesIn(root + "/folder/..") + " write=" + write;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string path = argv[1];
  const std::string payload = argv[2];
  const unsigned long declared = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : payload.size();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::puts("unavailable");
    return 0;
  }
  std::string frame = {static_cast<char>(declared >> 24), static_cast<char>(declared >> 16),
                       static_cast<char>(declared >> 8), static_cast<char>(declared)};
  frame += payload;
  (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  try {
    kelvane::UniqueFd attached;
    auto reply = kelvane::protocol::readFrame(
        fd, std::chrono::steady_clock::now() + std::chrono::seconds(20), &attached);
    std::puts(reply.dump().c_str());
    if (attached) std::puts(describe(attached.get()).c_str());
  } catch (const kelvane::protocol::FrameError& e) {
    std::puts(e.kind == kelvane::protocol::FrameError::Kind::timedOut ? "timeout" : "closed");
  }
  return 0;
}
