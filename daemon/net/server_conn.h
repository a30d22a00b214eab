// Inside the daemon's network side: a connection's state and the helpers
// the request handlers share for reading request arguments.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "job_files.h"
#include "server.h"
#include "spool.h"
#include "status.h"
#include "wire/field_text.h"
#include "wire/protocol.h"

namespace vd {

inline constexpr int kBodyTimeoutMs = 30000;    // the rest of a frame, once begun
inline constexpr int kBlock = pqw::kBlockSize;  // job file block
static_assert(kBlock == kFileBlock, "the job files' block is the protocol's");
inline constexpr std::size_t kReplyBatch = std::size_t{32} * 1024;  // replies sent with one write at most
inline constexpr int kMaxBlockNumber = pqw::kMaxJobBlocks;          // a job file stays within 1 GiB
inline constexpr std::size_t kUsersPacket = 3800;
// The login reply block: block requests may be sent ahead, this many.
inline const std::string kWindowAnnouncement = pqw::kWindowPrefix + std::to_string(pqw::kMaxWindow);
inline constexpr int kServerVersion = 13;  // a plot server that is not Windows NT
inline constexpr int kNtServerVersion = 14;

// A queue name as the client sends it ("%S"), cut like the client cuts it.
inline std::string queue_arg(const char* p) { return std::string(pqw::field_word(p, pqw::kMaxNameArg)); }

// A connection's job file transfer: one upload or one download at a time.
struct JobTransfer {
  std::unique_ptr<Upload> upload;
  std::unique_ptr<JobReader> download;
};

// A connection's session: who is at the other end, what it logged in as,
// and where its walks and lists stand.
struct Session {
  std::string peer;
  std::atomic<bool> logged_in{false};  // read by the slot rules and the users list under conns_mu_
  int kind = 0;
  std::string host;  // the client's claim
  std::string activity;
  std::int64_t current_qid = 0;  // the queue fetched last
  Selection selection;           // of the last first-job request
  QueueWalk queue_walk;          // of the last first-queue request
  JobWalk job_walk;              // of the last first-job request, until its end
  std::string users;             // users list being handed out
  std::size_t users_sent = 0;
  bool users_pending = false;
  // The peer as the kernel and the access lists see it, fixed at accept.
  bool local = false;        // on this machine
  bool is_operator = false;  // may change the node
  std::string user;          // a local peer's user ("alice (uid 1000)"); "" remote or unknown
  std::string slot_key;      // "uid N" for a local user, the address for a remote peer
  std::string owner_key;     // "uid N" for a local user, "addr A" for a remote peer; "" unknown
  std::string owner_name;    // a local user's account name, else its uid in decimal; "" remote or unknown
  bool evicted = false;      // closed to make room; no longer counted
  // Refused requests in the 10 s since refusal_window began (steady ns).
  int refusals = 0;
  std::int64_t refusal_window = 0;
  std::atomic<std::int64_t> last_request{0};    // steady clock, ns
  std::atomic<std::int64_t> unlogged_since{0};  // steady clock, ns: accept, or the last logout
};

// A submission held for a commit shared with the next ones the connection
// has already sent: its upload, the prepared job, and the replies to the
// requests that followed it (they go out after its own).
struct HeldSubmission {
  std::unique_ptr<Upload> upload;
  Node::PreparedSubmission prepared;
  std::string replies_after;
};

// The reply to a submit: the new job's id, or the failing status, as both
// status and text.
inline void submit_reply(Reply& rep, int id) {
  rep.reset(id);
  rep.add_reply<PQ_REQ_SUBMIT>(id);
}

// Most submissions of one connection committed together.
inline constexpr std::size_t kMaxHeldSubmissions = 32;

// Per-connection state: the socket, the session and the transfer it holds.
struct Server::Conn : Session {
  int fd = -1;
  int number = 0;
  JobTransfer transfer;
  std::vector<HeldSubmission> held;  // in request order
};

// Nanoseconds of the steady clock, for the connections' idle times.
std::int64_t steady_ns();

// Answers a request that cannot be done (malformed, out of place, failed)
// with the refusal status and no text.
inline Server::After Server::refuse(Reply& rep) {
  rep.reset(code(Status::kRefused));
  return After::kReply;
}

}  // namespace vd
