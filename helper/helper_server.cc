#include "helper/helper_server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "helper/helper_log.h"
#include "helper/uid_accounts.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "platform/unix_socket.h"
#include "protocol/frame.h"

namespace kelvane::helper {
namespace {

// Logs a refused connection unless one of the same user (its account, see
// uid_accounts.h) was logged less than a second ago; says how many went
// unlogged since.
class RefusalLog {
 public:
  void refused(uid_t uid, uid_t account) {
    const auto now = std::chrono::steady_clock::now();
    Entry& entry = entries_[account];
    if (entry.logged && now - *entry.logged < std::chrono::seconds(1)) {
      ++entry.unlogged;
      return;
    }
    std::string line = "too many connections from uid " + std::to_string(uid);
    if (account != uid) line += " (counted as uid " + std::to_string(account) + ")";
    line += "; closing one";
    if (entry.unlogged > 0) {
      line += " (and " + std::to_string(entry.unlogged) + " more since the last line)";
    }
    logError(line);
    entry = Entry{now, 0};
  }

 private:
  struct Entry {
    std::optional<std::chrono::steady_clock::time_point> logged;
    std::size_t unlogged = 0;
  };
  std::map<uid_t, Entry> entries_;  // only the accepting thread uses it
};

// A message names at most a few paths and an excerpt of a tool's output; one
// that is longer still (paths of a request near a frame's size) is cut, so
// that the reply always fits in its frame. Counted as JSON writes it: a
// control character takes six bytes there, a quote or a backslash two.
constexpr std::size_t kMaxEncodedMessage = 12288;

nlohmann::json withBoundedMessage(nlohmann::json reply) {
  auto message = reply.find("message");
  if (message == reply.end() || !message->is_string()) return reply;
  const std::string text = message->get<std::string>();
  std::size_t encoded = 0, keep = 0;
  for (; keep < text.size(); ++keep) {
    const auto byte = static_cast<unsigned char>(text[keep]);
    encoded += byte < 0x20 ? 6 : (byte == '"' || byte == '\\') ? 2 : 1;
    if (encoded > kMaxEncodedMessage) break;
  }
  if (keep == text.size()) return reply;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  *message = text.substr(0, keep) + " [...]";
  return reply;
}

// Keeps what a stop leaves in place from being undone: never destroyed, and
// reachable until the process ends.
void keepUntilExit(std::unique_ptr<RAMDiskHelperService::Lease> lease) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<RAMDiskHelperService::Lease>>;
  const std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(std::move(lease));
}

// The answer to a call that arrives while the helper stops, at once, so
// that no caller waits for another one's save to let go: a refusal (a ping
// gets no answer: no helper is there to be had).
void answerStopping(int connection, const protocol::HelperCall& call, PeerCredentials peer,
                    ServerLimits limits) {
  const std::string message(protocol::kHelperStopping);
  nlohmann::json reply;
  if (std::holds_alternative<protocol::MountCall>(call) ||
      std::holds_alternative<protocol::OpenCoveredFolderCall>(call)) {
    reply = protocol::encodeReply(protocol::MountReply{std::nullopt, 1, message});
  } else if (std::holds_alternative<protocol::ProbeFullDiskAccessCall>(call)) {
    reply = protocol::encodeReply(protocol::ProbeReply{false, message});
  } else if (!std::holds_alternative<protocol::PingCall>(call)) {
    reply = protocol::encodeReply(protocol::CodeReply{1, message});
  }
  if (!reply.is_null()) {
    protocol::writeFrame(connection, reply, std::chrono::steady_clock::now() + limits.replyTimeout);
  }
  logInfo("stopping: refused " + std::string(protocol::selectorOf(call)) + " from uid " +
          std::to_string(peer.uid));
}

// `giveSlot` gives the connection's slot back; called once, at the latest
// when this returns.
void serveOne(UniqueFd connection, PeerCredentials peer, const RAMDiskHelperService& service,
              ServerLimits limits, const StopEvent& stop, const std::function<void()>& giveSlot) {
  const LogCaller caller(peer.uid);
  const auto deadline = std::chrono::steady_clock::now() + limits.requestTimeout;
  try {
    const protocol::HelperCall call =
        protocol::decodeCall(protocol::readFrame(connection.get(), deadline));
    // Sent only after the stop began, on a connection accepted before.
    if (stop.raised()) {
      answerStopping(connection.get(), call, peer, limits);
      giveSlot();
      return;
    }
    // A caller that stopped waiting (the helper was still starting, or
    // busy) and went away is not served: nobody would carry on what the
    // call began, as a freeze with no save after it would leave the RAM
    // disk read-only with no one to make it writable again.
    if (unixsocket::peerHasLeft(connection.get())) {
      logInfo("uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid) +
              " left before its " + std::string(protocol::selectorOf(call)) +
              " was served; nothing was done");
      giveSlot();
      return;
    }
    RAMDiskHelperService::Response response = service.handle(call, peer);
    protocol::writeFrame(connection.get(), withBoundedMessage(std::move(response.reply)),
                         std::chrono::steady_clock::now() + limits.replyTimeout);
    // What the reply left in place lasts as long as the caller keeps the
    // connection, and no longer: also when the caller dies. Meanwhile the
    // connection holds no slot (the service limits what may be left in
    // place per user), so that a long copy locks no one out.
    if (response.lease) {
      giveSlot();
      if (!unixsocket::waitForPeerClose(connection.get(), std::nullopt, stop.fd()) &&
          !unixsocket::waitForPeerClose(connection.get(), limits.leaseGraceOnStop)) {
        // Stopping, and the caller is still at work: undoing it now could
        // send the rest of the caller's copy elsewhere (see serveConnections).
        logAction("stopping: left in place what a reply gave uid " + std::to_string(peer.uid) +
                  " pid " + std::to_string(peer.pid) + ", which still holds it");
        keepUntilExit(std::move(response.lease));
      }
      return;
    }
  } catch (const protocol::FrameError& e) {
    logError("rejected message from uid " + std::to_string(peer.uid) + ": " + e.what());
  } catch (const protocol::ProtocolError& e) {
    logError("rejected message from uid " + std::to_string(peer.uid) + ": " + e.what());
  } catch (const std::exception& e) {
    logError(std::string("request failed: ") + e.what());
  }
  giveSlot();
}

// A connection accepted while the helper stops.
void refuseWhileStopping(UniqueFd connection, PeerCredentials peer, ServerLimits limits,
                         const std::function<void()>& giveSlot) {
  const LogCaller caller(peer.uid);
  try {
    answerStopping(connection.get(),
                   protocol::decodeCall(protocol::readFrame(
                       connection.get(), std::chrono::steady_clock::now() + limits.requestTimeout)),
                   peer, limits);
  } catch (const std::exception& e) {
    logError("rejected message from uid " + std::to_string(peer.uid) + ": " + e.what());
  }
  giveSlot();
}

}  // namespace

bool ConnectionSlots::take(uid_t uid) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t shared = limits_.maxConnections - limits_.reservedForRoot;
  std::size_t& mine = perUid_[uid];
  const bool allowed =
      uid == 0 ? total_ < limits_.maxConnections : total_ < shared && mine < limits_.perUser;
  if (!allowed) {
    if (mine == 0) perUid_.erase(uid);
    return false;
  }
  ++mine;
  ++total_;
  return true;
}

void ConnectionSlots::give(uid_t uid) {
  const std::lock_guard<std::mutex> lock(mutex_);
  --total_;
  if (--perUid_[uid] == 0) perUid_.erase(uid);
}

void ConnectionsInFlight::started() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
}

void ConnectionsInFlight::ended() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (--count_ == 0) {
    none_.notify_all();
    if (draining_) idle_.raise();
  }
}

void ConnectionsInFlight::drain() {
  const std::lock_guard<std::mutex> lock(mutex_);
  draining_ = true;
  if (count_ == 0) idle_.raise();
}

void ConnectionsInFlight::waitForNone() {
  std::unique_lock<std::mutex> lock(mutex_);
  none_.wait(lock, [this] { return count_ == 0 || gaveUp_; });
}

void ConnectionsInFlight::giveUp() {
  const std::lock_guard<std::mutex> lock(mutex_);
  gaveUp_ = true;
  none_.notify_all();
  idle_.raise();
}

std::size_t ConnectionsInFlight::count() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool serveConnections(int listenFd, const RAMDiskHelperService& service, ServerLimits limits,
                      const StopEvent& stop) {
  // These live as long as the process: the serving threads are detached.
  static ConnectionSlots* slots = new ConnectionSlots(limits);
  static ConnectionsInFlight* inFlight = new ConnectionsInFlight;
  // Those accepted while stopping, only to be refused: counted apart, so
  // that a user who keeps connecting cannot keep the helper from ending.
  static ConnectionsInFlight* refusing = new ConnectionsInFlight;
  RefusalLog refusals;
  // Accepts the next connection and serves it on a thread of its own,
  // with `serve` (serveOne's parameters but the service's), counted in
  // `counted`; false when `wake` became readable first.
  using Serve = void (*)(UniqueFd, PeerCredentials, const RAMDiskHelperService&, ServerLimits,
                         const StopEvent&, const std::function<void()>&);
  const auto acceptOne = [&](int wake, Serve serve, ConnectionsInFlight* counted) {
    UniqueFd connection = unixsocket::acceptConnectionUnless(listenFd, wake);
    if (!connection && errno == 0) return false;
    if (!connection) {
      if (errno != EINTR && errno != ECONNABORTED)
        logError(std::string("accept: ") + std::strerror(errno));
      return true;
    }
    const std::optional<unixsocket::Peer> credentials = unixsocket::peerOf(connection.get());
    if (!credentials) {
      logError(std::string("SO_PEERCRED: ") + std::strerror(errno));
      return true;
    }
    // A user's subordinate uids share the user's slots.
    const uid_t account = accountOf(credentials->uid);
    if (!slots->take(account)) {
      refusals.refused(credentials->uid, account);
      return true;
    }
    {
      const LogCaller caller(credentials->uid);
      logInfo("accepting new connection from uid " + std::to_string(credentials->uid) + " pid " +
              std::to_string(credentials->pid));
    }
    counted->started();
    try {
      std::thread([fd = std::move(connection), peer = *credentials, account, &service, limits,
                   &stop, serve, counted]() mutable {
        serve(std::move(fd), PeerCredentials{peer.pid, peer.uid, peer.gid, std::move(peer.groups)},
              service, limits, stop, [account] { slots->give(account); });
        counted->ended();
      }).detach();
    } catch (const std::system_error& e) {  // no thread to be had: close this one
      slots->give(account);
      counted->ended();
      logError(std::string("cannot serve a connection: ") + e.what());
    }
    return true;
  };
  while (acceptOne(stop.fd(), serveOne, inFlight)) {
  }
  logInfo("stopping: starting no more calls; " + std::to_string(inFlight->count()) +
          " still being served");
  // Until the last of those is answered (a save may hold one for a while),
  // what arrives is refused at once instead of waiting in the queue.
  const Serve refuse = [](UniqueFd fd, PeerCredentials peer, const RAMDiskHelperService&,
                          ServerLimits limits, const StopEvent&,
                          const std::function<void()>& giveSlot) {
    refuseWhileStopping(std::move(fd), peer, limits, giveSlot);
  };
  inFlight->drain();
  std::thread([deadline = limits.stopDeadline] {
    std::this_thread::sleep_for(deadline);
    inFlight->giveUp();
  }).detach();
  while (acceptOne(inFlight->idleFd(), refuse, refusing)) {
  }
  inFlight->waitForNone();
  // No more are accepted: each of these ends within the call's and the
  // reply's time limits.
  refusing->waitForNone();
  if (const std::size_t left = inFlight->count(); left > 0) {
    logError("stopped, leaving " + std::to_string(left) + " call(s) that did not end within " +
             std::to_string(limits.stopDeadline.count() / 1000) +
             " s (stuck in a file system that does not answer?)");
    return false;
  }
  logInfo("stopped");
  return true;
}

}  // namespace kelvane::helper
