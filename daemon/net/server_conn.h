// Inside the daemon's network side: a connection's state and the helpers
// the request handlers share for reading request arguments.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "server.h"
#include "spool.h"
#include "status.h"
#include "wire/field_text.h"
#include "wire/protocol.h"

namespace vd {

inline constexpr int kBodyTimeoutMs = 30000;                        // the rest of a frame, once begun
inline constexpr int kBlock = pqw::kBlockSize;                      // job file block
inline constexpr std::size_t kReplyBatch = std::size_t{32} * 1024;  // replies sent with one write at most
inline constexpr std::size_t kSpoolChunk = std::size_t{64} * 1024;  // block writes joined into one write
inline constexpr std::size_t kReadChunk =
    std::size_t{64} * 1024;                                 // job file bytes read ahead for block reads
inline constexpr int kMaxBlockNumber = pqw::kMaxJobBlocks;  // a job file stays within 1 GiB
inline constexpr std::size_t kUsersPacket = 3800;
// The login reply block: block requests may be sent ahead, this many.
inline const std::string kWindowAnnouncement = pqw::kWindowPrefix + std::to_string(pqw::kMaxWindow);
inline constexpr int kServerVersion = 13;  // a plot server that is not Windows NT
inline constexpr int kNtServerVersion = 14;

// A queue name as the client sends it ("%S"), cut like the client cuts it.
inline std::string queue_arg(const char* p) { return std::string(pqw::field_word(p, pqw::kMaxNameArg)); }

// A connection's job file transfer: one upload or one download at a time.
struct JobTransfer {
  int upload_fd = -1;
  std::string upload_path;
  bool upload_complete = false;
  // Blocks are taken in order only: upload_blocks have been written (0 to
  // upload_blocks - 1), the last with upload_last bytes; the upload's bytes
  // are reserved in the spool quota.
  std::int64_t upload_blocks = 0;
  int upload_last = 0;
  std::int64_t upload_bytes = 0;
  // Accepted blocks not yet written: the bytes from spool_at to the end of
  // the upload (the file on disk ends at spool_at while any are held).
  // Written when kSpoolChunk is full and before the job file is kept; a
  // failed write refuses the upload's later writes and its keeping close.
  std::string spool_held;
  std::int64_t spool_at = 0;
  bool upload_failed = false;
  // A block write of this upload was refused: the file is not the one the
  // client sent, so the close that would keep it is refused (and with it
  // a submit sent ahead of the refusal's reply).
  bool upload_refused = false;
  int download_fd = -1;
  // The bytes of the job file being read from read_at, read ahead for the
  // next block reads; read_end: the file ended within them.
  std::string read_ahead;
  std::int64_t read_at = 0;
  bool read_end = false;

  // True while an upload is open or its job file is kept for a submit.
  bool uploading() const { return upload_fd >= 0 || !upload_path.empty(); }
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

// Per-connection state: the socket, the session and the transfer it holds.
struct Server::Conn : Session {
  int fd = -1;
  int number = 0;
  JobTransfer transfer;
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
