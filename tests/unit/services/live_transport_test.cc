/*
 * Exercises LiveXPCTransport against a real Unix socket served by a thread of the same process. A
 * test gives OneShotServer a function that plays the helper for one connection, sends a call
 * through the transport, and compares the reply, or the HelperError that failureOf catches, with
 * what it expects. Data that the server function captures by reference has to be declared before
 * the server, since the server's destructor joins the thread that uses it. The last test needs no
 * server and looks only at how the socket path is chosen.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "core/services/helper_error.h"
#include "core/services/xpc_transport.h"
#include "platform/unique_fd.h"
#include "platform/unix_socket.h"
#include "protocol/frame.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A socket that serves one connection with `behaviour`.
class OneShotServer {
 public:
  // The listener is open before the thread starts, so a client can connect at once, even if
  // accept4 has not run yet. This relies on the member order: temp_ gives the folder, path_ the
  // name in it, and listener_ listens at that name.
  explicit OneShotServer(std::function<void(int fd)> behaviour)
      : path_((temp_ / "helper.sock").string()), listener_(unixsocket::listenAt(path_)) {
    thread_ = std::thread([this, behaviour] {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) behaviour(connection.get());
    });
  }
  // Waits until one connection has been accepted and served, so a test that never connects would
  // hang here.
  ~OneShotServer() { thread_.join(); }
  const std::string& path() const { return path_; }

 private:
  testing::TempDir temp_;
  std::string path_;
  UniqueFd listener_;
  std::thread thread_;
};

// The deadline keeps a server thread, and the join that waits for it, from blocking forever on a
// client that sends nothing.
json readCall(int fd) { return protocol::readFrame(fd, std::chrono::steady_clock::now() + 5s); }

// An exception of another type is not caught here and fails the calling test by itself.
HelperError failureOf(LiveXPCTransport transport) {
  try {
    transport.perform(protocol::PingCall{});
  } catch (const HelperError& e) {
    return e;
  }
  ADD_FAILURE() << "the exchange succeeded";
  return HelperError(HelperError::TransportFailure{""});
}

// Each call's reply comes back decoded as the kind that answers it; one of
// another shape is a failure of the transport, with the reason.
TEST(LiveXPCTransport, RepliesAreDecodedAsTheKindThatAnswersTheCall) {
  using protocol::HelperReply;
  struct Case {
    protocol::HelperCall call;
    json sent;
    std::variant<HelperReply, std::string> expected;  // the reply, or the failure's text
  };
  const Case cases[] = {
      {protocol::MountCall{{1, "/m", "M", false}},
       protocol::encodeReply(protocol::MountReply{"/m", 0, std::nullopt}),
       HelperReply(protocol::MountReply{"/m", 0, std::nullopt})},
      {protocol::UnmountCall{"/x"}, protocol::encodeReply(protocol::CodeReply{1, "no"}),
       HelperReply(protocol::CodeReply{1, "no"})},
      {protocol::ProbeFullDiskAccessCall{},
       protocol::encodeReply(protocol::ProbeReply{true, std::nullopt}),
       HelperReply(protocol::ProbeReply{true, std::nullopt})},
      {protocol::PingCall{}, json::object(), HelperReply(protocol::PingReply{})},
      {protocol::UnmountCall{"/x"}, json::object(),
       std::string("XPC connection failed: reply has no integer code")},
      {protocol::ProbeFullDiskAccessCall{}, protocol::encodeReply(protocol::CodeReply{0, {}}),
       std::string("XPC connection failed: reply has no granted flag")},
      {protocol::MountCall{{1, "/m", "M", false}}, json::array(),
       std::string("XPC connection failed: reply is not an object")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.dump());
    json received;
    OneShotServer server([&](int fd) {
      // Stored before the reply goes out, so the call is there to compare once perform has seen
      // that reply.
      received = readCall(fd);
      protocol::writeFrame(fd, c.sent, std::chrono::steady_clock::now() + 5s);
    });
    try {
      const HelperReply reply = LiveXPCTransport(server.path(), 5).perform(c.call);
      // If a failure was expected but a reply came, std::get throws std::bad_variant_access, which
      // the handler below does not catch, so the test still fails.
      EXPECT_EQ(HelperReply(reply), std::get<HelperReply>(c.expected));
    } catch (const HelperError& e) {
      ASSERT_TRUE(std::holds_alternative<std::string>(c.expected)) << e.description();
      EXPECT_EQ(e, HelperError(HelperError::TransportFailure{std::get<std::string>(c.expected)}));
    }
    EXPECT_EQ(received, protocol::encodeCall(c.call));
  }
}

TEST(LiveXPCTransport, EachFailureHasItsMessage) {
  testing::TempDir temp;
  EXPECT_EQ(failureOf(LiveXPCTransport((temp / "missing.sock").string(), 5)),
            HelperError(HelperError::TransportFailure{HelperMessages::unavailable()}));
  {
    OneShotServer server([](int fd) { readCall(fd); });  // reads, then closes
    EXPECT_EQ(failureOf(LiveXPCTransport(server.path(), 5)),
              HelperError(HelperError::TransportFailure{HelperMessages::notResponding()}));
  }
  // Replies that are not of the protocol; a number out of range once ended
  // the program, since the parser throws another kind for it.
  for (const std::string payload :
       {"hello", "1e999", "{\"code\": 1e999, \"message\": null}", "[-1e400]", "\"\\ud800\""}) {
    SCOPED_TRACE(payload);
    OneShotServer server([&](int fd) {
      readCall(fd);
      // A frame is four length bytes, highest first, and then the text: "hello" goes out as 0, 0,
      // 0, 5 and its five letters. The explicit 3 is needed because a plain literal would end at
      // its first zero byte. The frame is built by hand since writeFrame is given a json value,
      // which cannot carry text that does not parse.
      const auto n = static_cast<char>(payload.size());
      const std::string bytes = std::string("\0\0\0", 3) + n + payload;
      (void)!::write(fd, bytes.data(), bytes.size());
    });
    EXPECT_EQ(failureOf(LiveXPCTransport(server.path(), 5)).description(),
              "XPC connection failed: frame is not JSON");
  }
}

TEST(LiveXPCTransport, ASilentHelperTimesOutAndTheConnectionIsClosed) {
  std::promise<bool> closed;
  std::future<bool> closedByClient = closed.get_future();
  OneShotServer server([&](int fd) {
    readCall(fd);
    char byte;
    closed.set_value(::recv(fd, &byte, 1, 0) == 0);  // blocks until the client gives up
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf(LiveXPCTransport(server.path(), 1.0)),
            HelperError(HelperError::TransportFailure{HelperMessages::timedOut(1.0)}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the client really waited for its one second, the upper one that it
  // did not wait for the server, which never answers.
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 3s);
  ASSERT_EQ(closedByClient.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closedByClient.get());
}

TEST(LiveXPCTransport, TheEnvironmentNamesAnotherSocket) {
  {
    testing::ScopedEnv env("RDM_HELPER_SOCKET", "/tmp/other.sock");
    EXPECT_EQ(LiveXPCTransport::forService("a.b.helper", 30).socketPath(), "/tmp/other.sock");
  }
  testing::ScopedEnv env("RDM_HELPER_SOCKET", "");
  // With no path taken from the environment, the service name is placed under /run and given the
  // ending .sock.
  EXPECT_EQ(LiveXPCTransport::forService("a.b.helper", 30).socketPath(), "/run/a.b.helper.sock");
  EXPECT_EQ(LiveXPCTransport::forService("a.b.helper", 30).timeoutSeconds(), 30);
}

}  // namespace
}  // namespace kelvane
