/*
 * Checks how volume operations become helper calls and how the helper's replies become results or
 * errors. XPCVolumeService builds a protocol call from a Volume, passes it to the transport and
 * interprets the reply; a fake transport takes the helper's place, recording the calls and handing
 * out prepared replies in order. BackendRoutingVolumeService is tested the same way, with
 * recording services in place of the three backends. The remaining tests pin the error kinds, tags
 * and texts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/services/helper_error.h"
#include "core/services/volume_service.h"
#include "core/services/xpc_volume_service.h"
#include "core/volume/sync_container_layout.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// Codes 2 and 3 select their own error kinds, and the other codes tried, including 0 and the
// unknown 7 and -1, fall back to HelperRefused. The helper's message becomes the description word
// for word, and the tag names the kind, not the number.
TEST(HelperError, FromReplyByCodeWithTheMessageUnchanged) {
  struct Case {
    std::int64_t code;
    HelperError expected;
    const char* tag;
  };
  const Case cases[] = {
      {2, HelperError(HelperError::FullDiskAccessRequired{"m"}), "fda_required"},
      {3, HelperError(HelperError::ReservedLocation{"m"}), "reserved_location"},
      {0, HelperError(HelperError::HelperRefused{"m"}), "helper_refused"},
      {1, HelperError(HelperError::HelperRefused{"m"}), "helper_refused"},
      {7, HelperError(HelperError::HelperRefused{"m"}), "helper_refused"},
      {-1, HelperError(HelperError::HelperRefused{"m"}), "helper_refused"},
  };
  for (const auto& c : cases) {
    HelperError e = HelperError::fromReply(c.code, "m");
    EXPECT_EQ(e, c.expected) << c.code;
    EXPECT_EQ(e.description(), "m");
    EXPECT_EQ(e.tags(), (DiagnosticMap{{"helper_code", std::string(c.tag)}}));
    EXPECT_EQ(e.attachment(), std::nullopt);
  }
  // Equality covers the message as well as the kind, which the later comparisons with an expected
  // error rely on.
  EXPECT_NE(HelperError(HelperError::HelperRefused{"a"}),
            HelperError(HelperError::HelperRefused{"b"}));
  EXPECT_EQ(HelperMessages::timedOut(30.0),
            "Helper did not respond within 30s. The helper may be crash-looping on launch. Check "
            "`journalctl -u KelvaneHelper` for a crash report from \"KelvaneHelper\" -- "
            "`systemctl restart KelvaneHelper.socket` starts it afresh.");
  // The seconds are cut, not rounded: 2.9 is shown as 2s. The first 33 characters are exactly the
  // opening sentence.
  EXPECT_EQ(HelperMessages::timedOut(2.9).substr(0, 33), "Helper did not respond within 2s.");
}

// Records every call and answers with the next canned reply.
struct FakeTransport : XPCTransport {
  std::vector<protocol::HelperCall> calls;
  // Replies are used up from the front, so they must be listed in the order in which the test
  // makes its calls.
  std::vector<protocol::HelperReply> replies;
  protocol::HelperReply perform(const protocol::HelperCall& call) override {
    // The call is recorded before the check for a reply, so it can be inspected even when none was
    // prepared.
    calls.push_back(call);
    // Running out of replies throws, so a call the test did not plan for is noticed.
    if (replies.empty()) throw std::logic_error("no reply prepared");
    protocol::HelperReply reply = replies.front();
    replies.erase(replies.begin());
    return reply;
  }
};

// Builds a volume that is always mounted at /home/ana/RAM, the path the expected calls below
// repeat. Without a name, the request carries the last component of that path, "RAM".
Volume volume(VolumeSize size, std::optional<std::string> name = std::nullopt,
              bool nobrowse = false, VolumeBackend backend = VolumeBackend::tmpfs) {
  VolumeOptions options;
  options.nobrowse = nobrowse;
  return Volume(Uuid(), size, "/home/ana/RAM", std::move(name), options, std::nullopt, backend,
                false);
}

// Sizes travel in megabytes, so 2 GB is sent as 2048 and 512 MB as 512. Restoring a snapshot sends
// the same kind of call as a plain mount. The second reply names no mount path, which these two
// operations accept.
TEST(XPCVolumeService, MountSendsTheRequestBuiltFromTheVolume) {
  auto transport = std::make_shared<FakeTransport>();
  XPCVolumeService service(transport);
  transport->replies = {protocol::MountReply{"/home/ana/RAM", 0, std::nullopt},
                        protocol::MountReply{std::nullopt, 0, std::nullopt}};
  service.mount(volume({2, SizeUnit::GB}, std::string("Fast"), true));
  service.mountRestoringSnapshot(volume({512, SizeUnit::MB}));
  // A fatal assertion, because the lines below index into the vector.
  ASSERT_EQ(transport->calls.size(), 2u);
  EXPECT_EQ(transport->calls[0],
            protocol::HelperCall(protocol::MountCall{{2048, "/home/ana/RAM", "Fast", true}}));
  EXPECT_EQ(transport->calls[1],
            protocol::HelperCall(protocol::MountCall{{512, "/home/ana/RAM", "RAM", false}}));
}

// A message alone makes a reply a failure, even next to a mount path and code 0 as in the first
// row. The code then only selects the kind of error.
TEST(XPCVolumeService, RepliesWithAMessageAreFailuresWhateverTheCode) {
  struct Case {
    protocol::MountReply reply;
    HelperError expected;
  };
  const Case cases[] = {
      {{"/p", 0, "odd"}, HelperError(HelperError::HelperRefused{"odd"})},
      {{std::nullopt, 7, "seven"}, HelperError(HelperError::HelperRefused{"seven"})},
      {{std::nullopt, 2, "fda"}, HelperError(HelperError::FullDiskAccessRequired{"fda"})},
      {{std::nullopt, 3, "reserved"}, HelperError(HelperError::ReservedLocation{"reserved"})},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<FakeTransport>();
    transport->replies = {c.reply};
    try {
      XPCVolumeService(transport).mount(volume({1, SizeUnit::MB}));
      // Each row has a message, so dereferencing it for the failure text is valid.
      ADD_FAILURE() << *c.reply.message;
    } catch (const HelperError& e) {
      EXPECT_EQ(e, c.expected) << *c.reply.message;
    }
  }
  // A reply with code 1 and no message is a success: the message decides.
  auto transport = std::make_shared<FakeTransport>();
  transport->replies = {protocol::CodeReply{1, std::nullopt}};
  EXPECT_NO_THROW(XPCVolumeService(transport).unmount(volume({1, SizeUnit::MB})));
  EXPECT_EQ(transport->calls[0], protocol::HelperCall(protocol::UnmountCall{"/home/ana/RAM"}));
}

// The folder beneath is wherever the helper attached it; a refusal is the
// helper's error, and a success that names no place a broken helper.
TEST(XPCVolumeService, CoveredFolderIsWhereTheHelperSays) {
  const Volume v = volume({1, SizeUnit::MB});
  auto transport = std::make_shared<FakeTransport>();
  // The three replies serve the three openCoveredFolder calls below in this order. Each call uses
  // a new service, but the queue lives in the shared transport and carries over.
  transport->replies = {protocol::MountReply{"/run/kelvane/covered/1000/7", 0, std::nullopt},
                        protocol::MountReply{std::nullopt, 1, "Cannot open it: no."},
                        protocol::MountReply{std::nullopt, 0, std::nullopt}};
  const auto folder = XPCVolumeService(transport).openCoveredFolder(v);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->path(), "/run/kelvane/covered/1000/7");
  EXPECT_EQ(transport->calls.at(0),
            protocol::HelperCall(protocol::OpenCoveredFolderCall{"/home/ana/RAM"}));
  try {
    XPCVolumeService(transport).openCoveredFolder(v);
    ADD_FAILURE() << "refusal taken for a folder";
  } catch (const HelperError& e) {
    EXPECT_EQ(e, HelperError(HelperError::HelperRefused{"Cannot open it: no."}));
  }
  // The last reply has neither a message nor a path. Opening must report an error here, although
  // the same reply counts as success for a mount.
  EXPECT_THROW(XPCVolumeService(transport).openCoveredFolder(v), HelperError);
}

// A message in a probe reply means that the answer is unknown, so it is thrown as a
// TransportFailure and not returned as false.
TEST(XPCVolumeService, ProbeSnapshotsAndOversizedVolumes) {
  auto transport = std::make_shared<FakeTransport>();
  XPCVolumeService service(transport);
  transport->replies = {protocol::ProbeReply{true, std::nullopt},
                        protocol::ProbeReply{false, "undetermined"}};
  EXPECT_TRUE(service.probeFullDiskAccess());
  try {
    service.probeFullDiskAccess();
    ADD_FAILURE() << "undetermined probe succeeded";
  } catch (const HelperError& e) {
    EXPECT_EQ(e, HelperError(HelperError::TransportFailure{"undetermined"}));
  }
  // Forgets the two probes, so that the check for an empty list at the end speaks only for the
  // operations that follow.
  transport->calls.clear();
  // Both snapshot operations return without using the transport. The replies are used up by now,
  // so a call would also throw.
  service.saveSnapshotAndUnmount(volume({1, SizeUnit::GB}));
  service.savePeriodicSnapshot(volume({1, SizeUnit::GB}));
  // INT64_MAX / 1024 + 1 is 2^53, and 2^53 GB times 1024 is 2^63 MB, one more than a signed 64-bit
  // number holds. The smallest overflowing size must be refused before a request is sent.
  EXPECT_THROW(service.mount(volume({INT64_MAX / 1024 + 1, SizeUnit::GB})), VolumeSizeError);
  EXPECT_TRUE(transport->calls.empty());  // none of these reached the helper
}

// Records which operations reached it.
struct RecordingService : VolumeService {
  std::vector<std::string> calls;
  void mount(const Volume&) override { calls.push_back("mount"); }
  void unmount(const Volume&) override { calls.push_back("unmount"); }
  void mountRestoringSnapshot(const Volume&) override { calls.push_back("restore"); }
  // Records the direction of the change, and returns true so that the test can see the result come
  // back through the router.
  bool setReadOnly(const Volume&, bool readOnly) override {
    calls.push_back(readOnly ? "freeze" : "thaw");
    return true;
  }
  std::optional<CoveredFolder> openCoveredFolder(const Volume&) override {
    calls.push_back("beneath");
    return std::nullopt;
  }
  bool probeFullDiskAccess() override {
    calls.push_back("probe");
    return false;
  }
  void saveSnapshotAndUnmount(const Volume&) override { calls.push_back("save"); }
  void savePeriodicSnapshot(const Volume&) override { calls.push_back("periodic"); }
};

// The backend stored in the volume selects the service. A probe has no volume to go by and is sent
// to the tmpfs service.
TEST(BackendRoutingVolumeService, EachVolumeReachesOnlyItsBackend) {
  auto tmpfs = std::make_shared<RecordingService>();
  auto apfs = std::make_shared<RecordingService>();
  auto hfsplus = std::make_shared<RecordingService>();
  // The three arguments have the same type, so swapping two of them would compile; only the lists
  // compared below would show it.
  BackendRoutingVolumeService router(tmpfs, apfs, hfsplus);
  const Volume h = volume({1, SizeUnit::GB}, std::nullopt, false, VolumeBackend::hfsplus);
  const Volume a = volume({1, SizeUnit::GB}, std::nullopt, false, VolumeBackend::apfs);
  router.mount(h);
  router.saveSnapshotAndUnmount(a);
  router.unmount(volume({1, SizeUnit::GB}));
  EXPECT_FALSE(router.probeFullDiskAccess());
  EXPECT_TRUE(router.setReadOnly(volume({1, SizeUnit::GB}), true));
  router.openCoveredFolder(volume({1, SizeUnit::GB}));
  // Comparing whole lists also proves that nothing meant for another backend arrived here.
  EXPECT_EQ(hfsplus->calls, std::vector<std::string>{"mount"});
  EXPECT_EQ(apfs->calls, std::vector<std::string>{"save"});
  EXPECT_EQ(tmpfs->calls, (std::vector<std::string>{"unmount", "probe", "freeze", "beneath"}));
}

TEST(PathValidationError, Descriptions) {
  using E = PathValidationError;
  EXPECT_EQ(E(E::DuplicateOfExistingVolume{"/Users/a/RAM"}).description(),
            "/Users/a/RAM is already in use as a mount point.");
  EXPECT_EQ(E(E::AlreadyMounted{"/x"}).description(), "/x is already in use as a mount point.");
  // The two kinds give the same sentence for a path but stay distinct, so code that must tell them
  // apart has to compare the errors and not their descriptions.
  EXPECT_NE(E(E::AlreadyMounted{"/x"}), E(E::DuplicateOfExistingVolume{"/x"}));
  EXPECT_EQ(E(E::ParentMissing{}).description(), "The parent directory does not exist.");
  EXPECT_EQ(E(E::NonDirectory{}).description(), "The chosen path is not a directory.");
  EXPECT_EQ(E(E::AncestorIsMountPoint{}).description(),
            "The chosen path is nested inside another mounted volume.");
  EXPECT_EQ(E(E::ContainsMountPoint{}).description(),
            "The chosen path contains another mounted volume.");
  EXPECT_EQ(E(E::ReservedLocation{}).description(),
            "macOS reserves this folder for app sandboxes. It cannot be used as a RAM disk mount "
            "point. Choose a different location.");
}

}  // namespace
}  // namespace kelvane
