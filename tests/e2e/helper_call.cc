// kelvane_helper_call SOCKET PAYLOAD [DECLARED_LENGTH]
//
// Sends one frame to a helper, as whichever user runs it, and prints the
// reply's JSON on one line, or "closed" when the helper closed the
// connection without a reply, or "unavailable" when nothing listens. The
// frame's length field is DECLARED_LENGTH when given (to send frames that
// lie about their size), else the payload's size. The writing side is shut
// after the payload, so a short payload reads as truncated.
//
// An openCoveredFolder call is the exception: its connection stays open
// while the folder is attached. On success one more line tells what the
// caller reaches where the reply says the folder is attached meanwhile,
//   covered: <names> write=<ok|error>
// (the names there, sorted, comma-separated; whether a file can be written
// there), and then the caller lets go and waits until the helper has closed
// the connection, that is, detached the folder.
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

std::string describe(const std::string& path) {
  const std::string written = path + "/written-while-attached";
  const int file = ::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const std::string write = file >= 0 ? "ok" : std::strerror(errno);
  if (file >= 0) ::close(file);
  return "covered: " + namesIn(path) + " write=" + write;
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
  nlohmann::json call = nlohmann::json::parse(payload, nullptr, false);
  const bool holds =
      call.is_object() && call.value("selector", "") == "openCoveredFolderWithMountPath:reply:";
  if (!holds) ::shutdown(fd, SHUT_WR);
  try {
    auto reply = kelvane::protocol::readFrame(
        fd, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    std::puts(reply.dump().c_str());
    if (holds) {
      if (reply.is_object() && reply.value("message", nlohmann::json()).is_null() &&
          reply.value("mountedPath", nlohmann::json()).is_string()) {
        std::puts(describe(reply["mountedPath"].get<std::string>()).c_str());
      }
      ::shutdown(fd, SHUT_WR);
      char byte;
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
    }
  } catch (const kelvane::protocol::FrameError& e) {
    std::puts(e.kind == kelvane::protocol::FrameError::Kind::timedOut ? "timeout" : "closed");
  }
  return 0;
}
