// kelvane_helper_call SOCKET PAYLOAD [DECLARED_LENGTH]
//
// Sends one frame to a helper, as whichever user runs it, and prints the
// reply's JSON on one line, or "closed" when the helper closed the
// connection without a reply, or "unavailable" when nothing listens. The
// frame's length field is DECLARED_LENGTH when given (to send frames that
// lie about their size), else the payload's size. The writing side is shut
// after the payload, so a short payload reads as truncated.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/frame.h"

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
    auto reply = kelvane::protocol::readFrame(
        fd, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    std::puts(reply.dump().c_str());
  } catch (const kelvane::protocol::FrameError& e) {
    std::puts(e.kind == kelvane::protocol::FrameError::Kind::timedOut ? "timeout" : "closed");
  }
  return 0;
}
