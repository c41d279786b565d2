// One message on the helper's Unix-domain stream socket:
//
//   +----------------------+---------------------------------+
//   | length: 4 bytes,     | length bytes of UTF-8 JSON      |
//   | unsigned big-endian  | (one object, see helper_protocol.h)
//   +----------------------+---------------------------------+
//
// The length is 1 to 65,536. A longer length, a shorter read, or bytes that
// are not one JSON value are errors; the reader closes the connection.
// Each connection carries one call and one reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane::protocol {

inline constexpr std::size_t kMaxFrameBytes = 65536;

using Deadline = std::chrono::steady_clock::time_point;

class FrameError : public std::runtime_error {
 public:
  enum class Kind {
    closed,    // the peer closed the connection before a whole frame
    timedOut,  // the deadline passed
    tooLarge,  // the length is 0 or above kMaxFrameBytes
    notJSON,   // the payload is not one JSON value
    io,        // a system call failed; errorNumber says which way
  };
  FrameError(Kind kind, std::string what, int errorNumber = 0)
      : std::runtime_error(std::move(what)), kind(kind), errorNumber(errorNumber) {}
  Kind kind;
  int errorNumber;
};

// The frame's bytes; throws FrameError(tooLarge) for an oversized message.
std::string encodeFrame(const nlohmann::json& message);

// Writes one frame by the deadline. Throws FrameError.
void writeFrame(int fd, const nlohmann::json& message, Deadline deadline);

// Reads one frame by the deadline. Throws FrameError.
nlohmann::json readFrame(int fd, Deadline deadline);

// The JSON value of a frame's payload. Throws FrameError(notJSON) for
// anything else, and nothing but FrameError.
nlohmann::json decodeFramePayload(std::string_view payload);

}  // namespace kelvane::protocol
