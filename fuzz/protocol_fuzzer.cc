// libFuzzer target: the bytes of a frame's payload, through every decoder a
// program runs on what comes from the socket. A decoder may refuse its
// input only with its own error (FrameError, ProtocolError); anything else
// escaping is a crash here, as it would end kelvane or the helper. What
// decodes as a call must encode back to the same call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/helper_protocol.h"

using namespace kelvane::protocol;

namespace {

template <class Decode>
void decodeOrRefuse(const nlohmann::json& json, Decode decode) {
  try {
    decode(json);
  } catch (const ProtocolError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json json;
  try {
    json = decodeFramePayload(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const FrameError&) {
    return 0;
  }
  try {
    const HelperCall call = decodeCall(json);
    if (!(decodeCall(encodeCall(call)) == call)) std::abort();
    encodeFrame(encodeCall(call));
  } catch (const ProtocolError&) {
  } catch (const FrameError&) {  // a re-encoded call above the frame limit
  }
  decodeOrRefuse(json, decodeMountReply);
  decodeOrRefuse(json, decodeCodeReply);
  decodeOrRefuse(json, decodeProbeReply);
  decodeOrRefuse(json, decodePingReply);
  return 0;
}
