// Accepts connections on the helper's listening socket and serves each on a
// thread of its own: read one call (within the request time limit), reply
// once, close. A frame that is oversized, truncated or not a call of the
// protocol is logged and the connection closed without a reply, and a call
// whose caller has gone away by the time it is read is not carried out.
//
// Connections are shared fairly between users: one uid holds at most
// perUser at once, and the last reservedForRoot of maxConnections are
// root's alone, so no user can lock the others or root out by holding
// connections open; one that has not sent its whole call within
// requestTimeout is closed. A connection over its uid's share is closed at
// once, and such refusals are logged at most once a second per uid.
#pragma once

#include <sys/types.h>
#include <chrono>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>

#include "helper/helper_service.h"
#include "platform/stop_event.h"

namespace kelvane::helper {

struct ServerLimits {
  std::size_t maxConnections = 32;  // served at once; more are closed at once
  std::size_t perUser = 4;
  std::size_t reservedForRoot = 4;
  std::chrono::milliseconds requestTimeout{2000};  // to send the whole call
  std::chrono::milliseconds replyTimeout{10000};   // to take the reply
  // How long a stop waits for a caller to let go of what a reply left in
  // place (a folder attached for a save).
  std::chrono::milliseconds leaseGraceOnStop{30000};
  // How long a stop waits for the calls under way at most: longer than any
  // call takes (its tools' limits, a lease's grace, the reply's time), so
  // that only a call stuck in a file system that does not answer (a user's
  // FUSE) is left behind. Every call records before it acts, so a helper
  // that ends in the middle of one leaves nothing unknown.
  std::chrono::milliseconds stopDeadline{180000};
};

// Who may have one more connection now; the bookkeeping of the server.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(ServerLimits limits) : limits_(limits) {}
  // Takes a slot for `uid`; false when its share is used up.
  bool take(uid_t uid);
  void give(uid_t uid);

 private:
  ServerLimits limits_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<uid_t, std::size_t> perUid_;
};

// How many connections are being served; stopping waits for none.
class ConnectionsInFlight {
 public:
  void started();
  void ended();
  // Waits until every connection started has ended, or giveUp().
  void waitForNone();
  std::size_t count();
  // From now on idleFd() becomes readable once none is in flight.
  void drain();
  int idleFd() const { return idle_.fd(); }
  // Ends waitForNone() and makes idleFd() readable, whatever is in flight.
  void giveUp();

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t count_ = 0;
  bool draining_ = false;
  bool gaveUp_ = false;
  StopEvent idle_;
};

// Serves on `listenFd` until `stop` is raised. Then it starts no more
// calls: until every call under way has been answered, each that arrives
// is answered at once with protocol::kHelperStopping (a ping with no
// answer); then it returns, and what arrives later waits in the socket's
// queue for the next helper that systemd starts on it. A stop cuts no call
// short that ends within stopDeadline. A caller that
// still holds what a reply left in place after leaseGraceOnStop keeps it:
// a folder attached for a save stays attached, as after a crash, because
// detaching it would send the rest of that save into the folder it was
// attached on. So no caller can hold a stop up for longer than that.
// False when calls were still under way at stopDeadline: the caller must
// then end the process at once (std::_Exit), since their threads still
// use `service`.
bool serveConnections(int listenFd, const RAMDiskHelperService& service, ServerLimits limits,
                      const StopEvent& stop);

}  // namespace kelvane::helper
