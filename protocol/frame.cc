#include "protocol/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kelvane::protocol {
namespace {

using nlohmann::json;

int millisecondsUntil(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
}

void waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millisecondsUntil(deadline));
    if (n > 0) return;
    if (n == 0) throw FrameError(FrameError::Kind::timedOut, "timed out");
    if (errno != EINTR) throw FrameError(FrameError::Kind::io, std::strerror(errno), errno);
  }
}

void readExactly(int fd, char* buffer, std::size_t size, Deadline deadline) {
  std::size_t done = 0;
  while (done < size) {
    waitFor(fd, POLLIN, deadline);
    ssize_t n = ::recv(fd, buffer + done, size - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      throw FrameError(FrameError::Kind::closed, "connection closed");
    } else if (errno != EINTR && errno != EAGAIN) {
      throw FrameError(FrameError::Kind::io, std::strerror(errno), errno);
    }
  }
}

}  // namespace

std::string encodeFrame(const json& message) {
  // Bytes that are not UTF-8 (a mount point's name, say) are replaced, not
  // thrown over: a reply must always be sent.
  const std::string payload = message.dump(-1, ' ', false, json::error_handler_t::replace);
  if (payload.empty() || payload.size() > kMaxFrameBytes) {
    throw FrameError(FrameError::Kind::tooLarge, "message of " + std::to_string(payload.size()) +
                                                     " bytes is larger than a frame");
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  return frame + payload;
}

void writeFrame(int fd, const json& message, Deadline deadline) {
  const std::string frame = encodeFrame(message);
  std::size_t done = 0;
  while (done < frame.size()) {
    waitFor(fd, POLLOUT, deadline);
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR && errno != EAGAIN) {
      throw FrameError(FrameError::Kind::io, std::strerror(errno), errno);
    }
  }
}

json readFrame(int fd, Deadline deadline) {
  unsigned char header[4];
  readExactly(fd, reinterpret_cast<char*>(header), sizeof header, deadline);
  const std::uint32_t length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                               std::uint32_t{header[2]} << 8 | header[3];
  if (length == 0 || length > kMaxFrameBytes) {
    throw FrameError(FrameError::Kind::tooLarge, "frame length " + std::to_string(length));
  }
  std::string payload(length, '\0');
  readExactly(fd, payload.data(), length, deadline);
  return decodeFramePayload(payload);
}

json decodeFramePayload(std::string_view payload) {
  // Every failure of the parser is one kind: a number out of range
  // ("1e999") throws out_of_range, not parse_error.
  try {
    return json::parse(payload);
  } catch (const json::exception&) {
    throw FrameError(FrameError::Kind::notJSON, "frame is not JSON");
  }
}

}  // namespace kelvane::protocol
