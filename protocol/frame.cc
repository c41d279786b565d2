/*
 * Turns JSON messages into length-prefixed frames and back, over a stream socket. writeFrame
 * encodes the whole message and then sends it piece by piece; readFrame takes the 4-byte header,
 * checks the length, reads that many bytes and has them parsed. Both loops wait for readiness
 * before each transfer and share one absolute deadline per frame, so a slow peer cannot gain time
 * by trickling bytes. Socket failures and bad frames surface as FrameError.
 */
#include "protocol/frame.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/unix_socket.h"

namespace kelvane::protocol {
namespace {

using nlohmann::json;

void waitFor(int fd, bool forWriting, Deadline deadline) {
  const int result = unixsocket::waitReady(fd, forWriting, deadline);
  if (result == ETIMEDOUT) throw FrameError(FrameError::Kind::timedOut, "timed out");
  if (result != 0) throw FrameError(FrameError::Kind::io, std::strerror(result), result);
}

void readExactly(int fd, char* buffer, std::size_t size, Deadline deadline) {
  std::size_t done = 0;
  while (done < size) {
    waitFor(fd, /*forWriting=*/false, deadline);
    ssize_t n = unixsocket::receiveSome(fd, buffer + done, size - done);
    if (n > 0) {
      // A stream may deliver fewer bytes than asked for, so the count adds up over rounds. EINTR
      // and EAGAIN move nothing and lead back to the wait.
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
  // The size check above keeps this narrowing lossless. A payload of 300 bytes gets the header 0,
  // 0, 1, 44, since 1 * 256 + 44 = 300.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  return frame + payload;
}

void writeFrame(int fd, const json& message, Deadline deadline) {
  // Encoding comes first, so a message that is too large throws before any byte is on the wire.
  const std::string frame = encodeFrame(message);
  std::size_t done = 0;
  while (done < frame.size()) {
    waitFor(fd, /*forWriting=*/true, deadline);
    ssize_t n = unixsocket::sendSome(fd, frame.data() + done, frame.size() - done);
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
  // The bytes are unsigned and widened before shifting, so values from 128 up are not
  // sign-extended into the other positions.
  const std::uint32_t length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                               std::uint32_t{header[2]} << 8 | header[3];
  // Checked before the payload is allocated, so a peer's header can claim at most kMaxFrameBytes
  // of memory.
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
