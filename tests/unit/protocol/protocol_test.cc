/*
 * Checks the rules and the wire format that the application and its privileged helper must agree
 * on. The path tests feed tables of paths to the functions that tidy a path or decide whether a
 * mount point is refused. The codec tests take a call or reply from typed value to JSON and back,
 * and give the decoders wrong input that has to end in a ProtocolError. The frame tests then carry
 * such JSON over a connected socket pair, each message behind its length. Tests share no state, so
 * a table row can be added without touching the other tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/path_text.h"
#include "protocol/frame.h"
#include "protocol/helper_identity.h"
#include "protocol/helper_protocol.h"
#include "protocol/reserved_path_check.h"
#include "protocol/system_tree_check.h"

namespace kelvane::protocol {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Slashes are stripped from the end only, and a path made of nothing but slashes keeps one. The
// doubled slash inside "/a//b" survives, so callers that compare whole components have to cope
// with empty ones themselves.
TEST(NormalizedPath, TrailingSlashesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},    {"/", "/"}, {"//", "/"},        {"///", "/"}, {"/a/b///", "/a/b"},
      {"a/", "a"}, {"a", "a"}, {"/a//b", "/a//b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizedPath(in), out) << in;
}

// The second argument is the caller's home, and it changes the answer. Alice's own Containers
// folder is reserved itself, while bob's is reserved only from its children down. The /Users part
// may sit below another volume, but Library must follow the user's folder directly, which is why
// the Documents row is false. Case matters, and doubled or trailing slashes do not.
TEST(ReservedPathCheck, ContainerTrees) {
  const std::pair<const char*, bool> cases[] = {
      {"/Users/alice/Library/Containers", true},
      {"/Users/alice/Library/Containers/", true},
      {"/Users/alice/Library/Containers/x/", true},
      {"/Users/alice/Library/ContainersX", false},
      {"/Users/alice/Library/Group Containers", true},
      {"/Users/bob/Library/Group Containers/g", true},
      {"/Users/bob/Library/Containers", false},
      {"/Users/bob/Library/Containers/x", true},
      {"/Users/bob/Documents/Library/Containers/x", false},
      {"/Volumes/Disk/Users/bob/Library/Containers/x", true},
      {"/users/bob/Library/Containers/x", false},
      {"/Users//bob/Library/Containers/x", true},
      {"/home/alice/RAM", false},
      {"", false},
  };
  for (const auto& [path, reserved] : cases) {
    EXPECT_EQ(ReservedPathCheck::isReserved(path, "/Users/alice"), reserved) << path;
  }
  // The home's own trees count for any home, not only under /Users.
  EXPECT_TRUE(ReservedPathCheck::isReserved("/root/Library/Containers/x", "/root"));
  // Here /root is neither the given home nor below a Users folder, so neither rule applies.
  EXPECT_FALSE(ReservedPathCheck::isReserved("/root/Library/Containers/x", "/home/ana"));
}

// Matching goes by whole components, so /usrlocal is not below /usr. Some entries cover their
// whole tree, such as /usr and /var/lib, while /var, /home and /root are refused only as
// themselves: /var/cache and /home/alice pass. Below /run/user and /run/media a path passes only
// when it lies strictly inside the caller's own folder.
TEST(SystemTreeCheck, TheSystemsFoldersForEveryCaller) {
  // As alice (uid 1000); root's answers differ only below /run/user/0.
  const std::pair<const char*, bool> cases[] = {
      {"/", true},
      {"//", true},
      {"/usr", true},
      {"/usr/", true},
      {"//usr//local", true},
      {"/proc/4242/fd", true},
      {"/sys/fs/cgroup/user.slice", true},
      {"/dev", true},
      {"/dev/shm/x", true},
      {"/boot/efi", true},
      {"/etc", true},
      {"/bin", true},
      {"/sbin", true},
      {"/lib", true},
      {"/lib64", true},
      {"/libx32/x", true},
      {"/var", true},
      {"/var/", true},
      {"/var/lib", true},
      {"/var/lib/docker", true},
      {"/home", true},
      {"/root", true},
      {"/run", true},
      {"/run/lock", true},
      {"/run/user", true},
      {"/run/user/1000", true},  // the login manager's own mount
      {"/run/user/1001/x", true},
      {"/run/media/bob/stick", true},
      {"/run/media/alice", true},
      {"/run/user/1000/x", false},
      {"/run/media/alice/stick", false},
      {"/var/cache", false},
      {"/var/log/app", false},
      {"/var/library", false},
      {"/home/alice", false},
      {"/root/scratch", false},
      {"/usrlocal", false},
      {"/etcetera", false},
      {"/srv/ram", false},
      {"/mnt/x", false},
      {"/tmp/x", false},
      {"/opt", false},
  };
  for (const auto& [path, system] : cases) {
    EXPECT_EQ(SystemTreeCheck::isSystemTree(path, 1000, "alice"), system) << path;
  }
  // With uid 0 the folder /run/user/0 is the caller's own, so a path inside it is allowed.
  EXPECT_FALSE(SystemTreeCheck::isSystemTree("/run/user/0/x", 0, "root"));
  // An empty user name must not match the empty component between the two slashes, or this path
  // would count as lying in the caller's own media folder.
  EXPECT_TRUE(SystemTreeCheck::isSystemTree("/run/media//x", 1000, ""));
  EXPECT_EQ(SystemTreeCheck::message("/usr"),
            "Cannot mount RAM disk at /usr. This location is a system folder and cannot be used "
            "as a mount point.");
}

// The expected values are assembled from the identifiers in HelperIdentity, not written out, so
// the test still holds when the build settings change. What it pins is the fixed text around them.
TEST(HelperIdentity, NamesDerivedFromTheBuildSettings) {
  const std::string app(HelperIdentity::applicationIdentifier);
  EXPECT_EQ(HelperIdentity::machServiceName(), app + ".helper");
  EXPECT_EQ(HelperIdentity::launchdPlistName(), app + ".helper.plist");
  EXPECT_EQ(HelperIdentity::defaultSocketPath(), "/run/" + app + ".helper.sock");
  EXPECT_EQ(HelperIdentity::codeSigningRequirement(),
            "identifier \"" + app +
                "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
                std::string(HelperIdentity::teamIdentifier) + "\"");
  // A raw code becomes an enumerator only if it is a known one. 4 and -1 give nullopt, so a caller
  // has to handle an unknown code explicitly.
  EXPECT_EQ(helperErrorCodeFromRaw(3), HelperErrorCode::reservedLocation);
  EXPECT_EQ(helperErrorCodeFromRaw(4), std::nullopt);
  EXPECT_EQ(helperErrorCodeFromRaw(-1), std::nullopt);
}

// Equality after a round trip shows that no field is lost or swapped. SetReadOnlyCall appears with
// both flag values, since a decoder that ignored the flag would still pass with one of them.
TEST(HelperCalls, EveryCallSurvivesEncodeAndDecode) {
  const HelperCall calls[] = {
      MountCall{{2048, "/home/ana/RAM", "RAM", true}},
      UnmountCall{"/home/ana/RAM"},
      SetReadOnlyCall{"/home/ana/RAM", true},
      SetReadOnlyCall{"/home/ana/RAM", false},
      ResizeCall{"/home/ana/RAM", 4096},
      OpenCoveredFolderCall{"/home/ana/RAM"},
      PingCall{},
      ProbeFullDiskAccessCall{},
      SaveSnapshotCall{"/m", "disk4s1", "disk4", "/s.sparseimage"},
      SavePeriodicSnapshotCall{"/m", "/s.sparseimage"},
      MountDiskImageCall{"disk4s1", "/m", true},
  };
  for (const auto& call : calls) EXPECT_EQ(decodeCall(encodeCall(call)), call) << selectorOf(call);
  // A round trip would still succeed if encoder and decoder changed together, so one call is
  // compared with its literal JSON.
  EXPECT_EQ(encodeCall(UnmountCall{"/x"}),
            json::parse(R"({"selector": "unmountWithMountPath:reply:", "arguments": ["/x"]})"));
}

// The mount path is part of the message and may itself contain the phrase. In the second row the
// path is "/a: files on it are open for writing." and the real reason, after "read-only:", is
// another mount. The phrase has to stand as the reason, so searching for it anywhere in the text
// would give a wrong true.
TEST(HelperCalls, OpenForWritingIsTheReasonNotAnyMention) {
  const std::pair<std::string, bool> cases[] = {
      {"Cannot make /r read-only: files on it are open for writing.", true},
      {"Cannot make /a: files on it are open for writing. read-only: another mount sits inside "
       "it, at /b.",
       false},
      {"files on it are open for writing", false},
      {"Cannot make /r read-only: nothing is mounted there.", false},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(isOpenForWritingRefusal(message), expected) << message;
  }
}

// The request leaves out sizeInMB and nobrowse, which decode to 0 and false. The path and the name
// have no such defaults, as the malformed cases show.
TEST(HelperCalls, MountRequestDefaults) {
  auto decoded = decodeCall(json::parse(R"({"selector": "mountWithRequest:reply:", "arguments":
      [{"$class": "RAMDiskMountRequest", "mountPath": "/m", "volumeName": "m"}]})"));
  EXPECT_EQ(decoded, HelperCall(MountCall{{0, "/m", "m", false}}));
}

// Each row breaks one rule of an otherwise plausible call. Types are not converted: 1 is not
// accepted as a flag, nor "512" as a size. An unexpected uid key is refused instead of ignored,
// both beside the selector and inside the request.
TEST(HelperCalls, MalformedCallsAreRejected) {
  const char* mount = R"({"selector": "mountWithRequest:reply:", "arguments": [%s]})";
  // The %s is an ordinary marker replaced as text, not a printf format, so a request may contain
  // percent signs.
  auto withRequest = [&](const std::string& request) {
    std::string text = mount;
    return text.replace(text.find("%s"), 2, request);
  };
  // The braces are left out so that a row can append one more field before closing the object.
  const std::string good =
      R"("$class": "RAMDiskMountRequest", "mountPath": "/m", "volumeName": "m")";
  // 18446744073709551615 is 2^64 - 1. The JSON library reads it as an unsigned number, but it does
  // not fit a signed 64-bit size, so it must be refused and not wrap to -1.
  const std::pair<const char*, std::string> cases[] = {
      {"not an object", "[]"},
      {"no selector", R"({"arguments": []})"},
      {"unknown selector", R"({"selector": "rmRfWithPath:reply:", "arguments": []})"},
      {"arguments not an array", R"({"selector": "pingWithReply:", "arguments": {}})"},
      {"too many arguments", R"({"selector": "pingWithReply:", "arguments": [1]})"},
      {"unmount path not a string",
       R"({"selector": "unmountWithMountPath:reply:", "arguments": [7]})"},
      {"unmount without a path", R"({"selector": "unmountWithMountPath:reply:", "arguments": []})"},
      {"read-only flag not a bool",
       R"({"selector": "setReadOnlyWithMountPath:readOnly:reply:", "arguments": ["/m", 1]})"},
      {"read-only without its flag",
       R"({"selector": "setReadOnlyWithMountPath:readOnly:reply:", "arguments": ["/m"]})"},
      {"size not an integer",
       R"({"selector": "resizeWithMountPath:sizeInMB:reply:", "arguments": ["/m", 1.5]})"},
      {"size past 64 bits",
       R"({"selector": "resizeWithMountPath:sizeInMB:reply:", "arguments": ["/m",
           18446744073709551615]})"},
      {"resize without its size",
       R"({"selector": "resizeWithMountPath:sizeInMB:reply:", "arguments": ["/m"]})"},
      {"identity at the top", R"({"selector": "pingWithReply:", "arguments": [], "uid": 0})"},
      {"identity in the request", withRequest("{" + good + R"(, "uid": 0})")},
      {"another class",
       withRequest(R"({"$class": "NSObject", "mountPath": "/m", "volumeName": "m"})")},
      {"no class", withRequest(R"({"mountPath": "/m", "volumeName": "m"})")},
      {"missing path", withRequest(R"({"$class": "RAMDiskMountRequest", "volumeName": "m"})")},
      {"path not a string",
       withRequest(R"({"$class": "RAMDiskMountRequest", "mountPath": 1, "volumeName": "m"})")},
      {"missing name", withRequest(R"({"$class": "RAMDiskMountRequest", "mountPath": "/m"})")},
      {"size not an integer", withRequest("{" + good + R"(, "sizeInMB": "512"})")},
      {"size too large", withRequest("{" + good + R"(, "sizeInMB": 18446744073709551615})")},
      {"nobrowse not a boolean", withRequest("{" + good + R"(, "nobrowse": 1})")},
      {"disk image flag not a boolean",
       R"({"selector": "mountDiskImageWithVolumeDevice:mountPath:nobrowse:reply:", "arguments": ["d", "/m", "yes"]})"},
  };
  for (const auto& [name, text] : cases) {
    // Parsing happens inside the assertion, so a row with a typing error raises the JSON library's
    // own exception and fails the test; it cannot pass as a ProtocolError.
    EXPECT_THROW(decodeCall(json::parse(text)), ProtocolError) << name;
  }
}

// An optional field is nullopt in the struct and null in JSON. The code is required: a reply
// without one is refused, not read as 0.
TEST(HelperReplies, NullMeansAbsent) {
  EXPECT_EQ(decodeMountReply(encodeReply(MountReply{"/m", 0, std::nullopt})),
            (MountReply{"/m", 0, std::nullopt}));
  EXPECT_EQ(decodeCodeReply(json::parse(R"({"code": 3, "message": "no"})")), (CodeReply{3, "no"}));
  EXPECT_EQ(decodeProbeReply(json::parse(R"({"granted": false, "message": null})")),
            (ProbeReply{false, std::nullopt}));
  EXPECT_THROW(decodeCodeReply(json::parse(R"({"message": null})")), ProtocolError);
  EXPECT_THROW(decodeMountReply(json::parse(R"({"code": 0, "message": 5})")), ProtocolError);
  EXPECT_THROW(decodeProbeReply(json::parse("[]")), ProtocolError);
}

// Both ends of a connected stream socket.
struct SocketPair {
  // A value of -1 in b means that end is already closed.
  int a = -1, b = -1;
  // EXPECT is used because the fatal ASSERT macros return from the function, which a constructor
  // does not permit.
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  // The check on b avoids a second close, which could hit an unrelated descriptor that has since
  // been given the same number.
  ~SocketPair() {
    ::close(a);
    if (b >= 0) ::close(b);
  }
  // The bytes go out raw, without writeFrame, so that a test can send frames the encoder would
  // never produce. A failed ASSERT leaves only this method, not the test that called it.
  void send(const std::string& bytes) const {
    ASSERT_EQ(::write(b, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The reader still gets the bytes already sent and then sees the end of the stream.
  void closeWriter() {
    ::close(b);
    b = -1;
  }
};

// The length is four bytes, most significant first: 258 becomes 0, 0, 1, 2. The braces build the
// string from a list of characters, so zero bytes are kept.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(Frame, RoundTripIncludingALargeMessage) {
  SocketPair pair;
  const json small = {{"selector", "pingWithReply:"}, {"arguments", json::array()}};
  // The JSON around the text takes 14 bytes, so this payload ends 6 bytes below the limit.
  const json large = {{"message", std::string(kMaxFrameBytes - 20, 'x')}};
  // Writing needs its own thread: a large frame can fill the socket buffer, and the write then
  // waits until the other end reads.
  std::thread writer([&] {
    writeFrame(pair.b, small, std::chrono::steady_clock::now() + 5s);
    writeFrame(pair.b, large, std::chrono::steady_clock::now() + 5s);
  });
  EXPECT_EQ(readFrame(pair.a, std::chrono::steady_clock::now() + 5s), small);
  EXPECT_EQ(readFrame(pair.a, std::chrono::steady_clock::now() + 5s), large);
  writer.join();
  EXPECT_EQ(encodeFrame(json(1)), header(1) + "1");
  // With kMaxFrameBytes characters of text, the 8 bytes of JSON around them push the payload over
  // the limit.
  EXPECT_THROW(encodeFrame({{"m", std::string(kMaxFrameBytes, 'x')}}), FrameError);
}

TEST(Frame, BadFramesAreErrorsOfTheirKind) {
  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfter;
    FrameError::Kind kind;
  };
  // The oversized row has only two payload bytes and an open socket, yet expects tooLarge, so the
  // length must be judged before the payload is awaited. The truncated header gives its size
  // explicitly because a plain literal would end at its first zero byte.
  const Case cases[] = {
      {"oversized", header(kMaxFrameBytes + 1) + "{}", false, FrameError::Kind::tooLarge},
      {"zero length", header(0), false, FrameError::Kind::tooLarge},
      {"truncated payload", header(10) + "{\"a\"", true, FrameError::Kind::closed},
      {"truncated header", std::string("\0\0", 2), true, FrameError::Kind::closed},
      {"not JSON", header(5) + "hello", false, FrameError::Kind::notJSON},
      {"silence", "", false, FrameError::Kind::timedOut},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    pair.send(c.bytes);
    // Closing separates a cut-off frame from a slow one: with the writer still open, the same
    // bytes would run into the deadline.
    if (c.closeAfter) pair.closeWriter();
    try {
      // The deadline is a point in time, not a duration per read. Only the silent row should have
      // to wait for it.
      readFrame(pair.a, std::chrono::steady_clock::now() + 200ms);
      ADD_FAILURE() << c.name << ": read a frame";
    } catch (const FrameError& e) {
      EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace kelvane::protocol
