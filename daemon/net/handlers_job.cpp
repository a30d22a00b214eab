// Request handlers of jobs: the job walk, modify, move and delete, and the
// job file transfer (create, write, close, submit; open, read).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client_text.h"
#include "io.h"
#include "log.h"
#include "server.h"
#include "server_conn.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace vd {

Requester Server::requester(const Conn& c) {
  Requester r;
  r.owner_key = c.owner_key;
  r.is_operator = c.is_operator;
  const std::string claim = c.host.empty() ? "" : ", claims host " + c.host;
  if (c.local) {
    r.owner = c.owner_name;
    r.who = c.user + " at " + c.peer + claim;
  } else {
    r.owner = c.host.empty() ? c.peer : c.peer + " (" + c.host + ", claimed)";
    r.who = c.peer + claim;
  }
  return r;
}

void Server::job_reply(Reply& rep, Status status, const JobView& v) {
  rep.reset(code(status));
  if (status != Status::kOk) {
    rep.add(" %d ", v.count);
    return;
  }
  rep.add_job(v.record, v.count, v.match, v.cursor);
}

Server::After Server::on_first_job(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  char tname[PQ_NAME_WIDTH] = {}, tid[PQ_SHORT_WIDTH] = {};
  int media = 0, priority = 0;
  if (!decode_as<PQ_REQ_FIRST_JOB>(c, r, &name, tname, static_cast<int>(sizeof tname), tid,
                                   static_cast<int>(sizeof tid), &media, &priority))
    return refuse(rep);
  Selection sel;
  sel.name = pqw::field_text(tname, sizeof tname);
  sel.id = pqw::field_id(tid, sizeof tid);
  sel.media = media;
  sel.priority = priority;
  c.selection = sel;
  JobView v;
  std::int64_t qid = c.current_qid;
  Status st = node_.first_job(qid, queue_arg(name), sel, v, &c.job_walk);
  if (st != Status::kNoQueues) c.current_qid = qid;
  job_reply(rep, st, v);
  return After::kReply;
}

Server::After Server::on_next_job(Conn& c, Request& r, Reply& rep) {
  int cursor = 0;
  if (!decode_as<PQ_REQ_NEXT_JOB>(c, r, &cursor)) return refuse(rep);
  JobView v;
  Status st = node_.next_job(c.current_qid, c.selection, cursor, v, &c.job_walk);
  job_reply(rep, st, v);
  return After::kReply;
}

Server::After Server::on_mod_job(Conn& c, Request& r, Reply& rep) {
  char *name = nullptr, *new_name = nullptr;
  int id = 0, media = 0, copies = 0, released = 0, priority = 0;
  if (!decode_as<PQ_REQ_MOD_JOB>(c, r, &name, &new_name, &id, &media, &copies, &released, &priority))
    return refuse(rep);
  if (copies > cfg_.max_copies) {
    log_refusal(
        c, LogLevel::kInfo, "job changes refused for their copies", "job",
        "conn %d: modification of job %d refused: %d copies, the node plots at most %d (--max-copies)",
        c.number, id, copies, cfg_.max_copies);
    return refuse(rep);
  }
  rep.reset(code(node_.modify_job(queue_arg(name), id, scrubbed(pqw::field_text(new_name, PQ_NAME_WIDTH)),
                                  media, copies, released, priority, requester(c))));
  return After::kReply;
}

Server::After Server::on_move_job(Conn& c, Request& r, Reply& rep) {
  char *from = nullptr, *to = nullptr;
  int id = 0;
  if (!decode_as<PQ_REQ_MOVE_JOB>(c, r, &from, &to, &id)) return refuse(rep);
  const Status st = node_.move_job(queue_arg(from), queue_arg(to), id, requester(c));
  if (st == Status::kOk) c.job_walk.remove(id);
  rep.reset(code(st));
  return After::kReply;
}

Server::After Server::on_del_job(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  char id[PQ_SHORT_WIDTH] = {};
  if (!decode_as<PQ_REQ_DEL_JOB>(c, r, &name, id, 4)) return refuse(rep);
  int n = pqw::field_id(id, sizeof id);
  const Status st = n > 0 ? node_.delete_job(queue_arg(name), n, requester(c)) : Status::kNotFound;
  if (st == Status::kOk) c.job_walk.remove(n);
  rep.reset(code(st));
  return After::kReply;
}

Server::After Server::on_create(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int code1 = 0, code2 = 0;
  if (!decode_as<PQ_REQ_CREATE>(c, r, &name, &code1, &code2)) return refuse(rep);
  drop_transfer(c);
  QueueView v;
  std::int64_t qid = 0;
  if (node_.get_queue(queue_arg(name), v, qid) != Status::kOk) return refuse(rep);
  char file[64];
  snprintf(file, sizeof file, "/u%d-%llu.tmp", c.number, static_cast<unsigned long long>(upload_seq_++));
  std::string path = cfg_.upload_dir + file;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    VD_ERROR("upload", "cannot create %s: %s", path.c_str(), strerror(errno));
    return refuse(rep);
  }
  c.transfer.upload_fd = fd;
  c.transfer.upload_path = path;
  rep.reset(code(Status::kOk));
  rep.add_reply<PQ_REQ_CREATE>(path.c_str());
  return After::kReply;
}

Server::After Server::on_write(Conn& c, Request& r, Reply& rep) {
  int block = 0, count = 0, n = 0;
  char* data = nullptr;
  const bool open = c.transfer.upload_fd >= 0 && !c.transfer.upload_complete;
  if (!decode_as<PQ_REQ_WRITE>(c, r, &block, &count, &n, &data) || !open || block < 0 ||
      block >= kMaxBlockNumber || n <= 0 || n > kBlock || count != n || !data ||
      !write_block(c, block, data, n)) {
    if (open) c.transfer.upload_refused = true;
    return refuse(rep);
  }
  rep.reset(code(Status::kOk));
  return After::kReply;
}

// Takes block n of the upload: the next block, or the last one again (a
// rewrite); any other block would leave a hole and is refused, as is one
// after a short block, or one the spool quota has no room for. Blocks are
// held and written kSpoolChunk bytes at a time; the checks and the quota
// are those of each block, when it arrives.
bool Server::write_block(Conn& c, int block, const char* data, int n) {
  if (c.transfer.upload_failed) return false;
  const bool next = block == c.transfer.upload_blocks &&
                    (c.transfer.upload_blocks == 0 || c.transfer.upload_last == kBlock);
  const bool rewrite = c.transfer.upload_blocks > 0 && block == c.transfer.upload_blocks - 1;
  if (!next && !rewrite) {
    log_refusal(c, LogLevel::kWarn, "blocks refused out of order", "upload",
                "conn %d: block %d refused: blocks are written in order (block %lld is next)", c.number,
                block, static_cast<long long>(c.transfer.upload_blocks));
    return false;
  }
  const std::int64_t off = static_cast<std::int64_t>(block) * kBlock;
  const std::int64_t size = off + n;
  const std::int64_t growth = size - c.transfer.upload_bytes;
  if (growth > 0 && !node_.reserve_spool(growth)) {
    log_folded(LogLevel::kInfo, c.slot_key, "blocks refused by the spool quota", "upload",
               "conn %d: job file refused: the spool quota of %lld bytes is reached", c.number,
               static_cast<long long>(node_.config().max_spool_bytes));
    return false;
  }
  bool ok = true;
  if (!c.transfer.spool_held.empty() && off >= c.transfer.spool_at) {
    // The block is held (a rewrite) or follows the held ones.
    if (next && c.transfer.spool_held.size() + static_cast<std::size_t>(n) > kSpoolChunk) {
      ok = write_held(c);
      c.transfer.spool_at = off;
    }
    if (ok) {
      c.transfer.spool_held.resize(static_cast<std::size_t>(off - c.transfer.spool_at));
      c.transfer.spool_held.append(data, static_cast<std::size_t>(n));
    }
  } else if (next) {
    c.transfer.spool_at = off;
    c.transfer.spool_held.assign(data, static_cast<std::size_t>(n));
  } else {
    // A rewrite of a block already on disk (nothing is held).
    ok = io::pwrite_all(c.transfer.upload_fd, data, static_cast<std::size_t>(n), off) &&
         (growth >= 0 || ftruncate(c.transfer.upload_fd, static_cast<off_t>(size)) == 0);
    if (!ok) {
      const int e = errno;
      VD_ERROR("upload", "conn %d: write failed: %s%s", c.number, strerror(e),
               e == ENOSPC || e == EDQUOT ? " (the spool file system is full)" : "");
    }
  }
  if (!ok) {
    if (growth > 0) node_.release_spool(growth);
    return false;
  }
  if (growth < 0) node_.release_spool(-growth);
  c.transfer.upload_bytes = size;
  c.transfer.upload_blocks = block + 1;
  c.transfer.upload_last = n;
  return true;
}

bool Server::write_held(Conn& c) {
  if (c.transfer.spool_held.empty()) return !c.transfer.upload_failed;
  if (!io::pwrite_all(c.transfer.upload_fd, c.transfer.spool_held.data(), c.transfer.spool_held.size(),
                      c.transfer.spool_at)) {
    const int e = errno;
    VD_ERROR("upload", "conn %d: write failed: %s%s", c.number, strerror(e),
             e == ENOSPC || e == EDQUOT ? " (the spool file system is full)" : "");
    c.transfer.upload_failed = true;
  }
  c.transfer.spool_at += static_cast<std::int64_t>(c.transfer.spool_held.size());
  c.transfer.spool_held.clear();
  return !c.transfer.upload_failed;
}

Server::After Server::on_close(Conn& c, Request& r, Reply& rep) {
  int discard = 0;
  if (!decode_as<PQ_REQ_CLOSE>(c, r, &discard)) return refuse(rep);
  close_download(c);
  if (c.transfer.uploading()) {
    if (discard) {
      drop_transfer(c);
    } else if (!c.transfer.upload_complete) {
      // The held blocks are written now; the data is flushed once, at
      // submit, before the job is committed.
      if (c.transfer.upload_refused || !write_held(c)) {
        drop_transfer(c);
        return refuse(rep);
      }
      const bool ok = close(c.transfer.upload_fd) == 0;
      c.transfer.upload_fd = -1;
      if (!ok) {
        VD_ERROR("upload", "conn %d: cannot keep the job file: %s", c.number, strerror(errno));
        drop_transfer(c);
        return refuse(rep);
      }
      c.transfer.upload_complete = true;
    }
  }
  rep.reset(code(Status::kOk));
  return After::kReply;
}

Server::After Server::on_submit(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  char jname[PQ_NAME_WIDTH] = {}, comment[PQ_COMMENT_WIDTH] = {};
  JobAttrs a;
  if (!decode_as<PQ_REQ_SUBMIT>(c, r, &name, jname, static_cast<int>(sizeof jname), comment,
                                static_cast<int>(sizeof comment), &a.media, &a.priority, &a.copies,
                                &a.released))
    return refuse(rep);
  if (!c.transfer.upload_complete) return refuse(rep);
  a.name = scrubbed(pqw::field_text(jname, sizeof jname));
  a.comment = scrubbed(pqw::until_nul(comment, sizeof comment));
  int id = 0;
  Status st = Status::kInvalid;
  if (a.copies > cfg_.max_copies)
    log_refusal(c, LogLevel::kInfo, "submissions refused for their copies", "job",
                "conn %d: submission to %s refused: %d copies, the node plots at most %d (--max-copies)",
                c.number, log_safe(queue_arg(name)).c_str(), a.copies, cfg_.max_copies);
  else
    st = node_.submit(queue_arg(name), c.transfer.upload_path, a, id, requester(c));
  if (st == Status::kOk)
    c.transfer.upload_path.clear();
  else
    id = code(st);
  drop_transfer(c);
  rep.reset(id);
  rep.add_reply<PQ_REQ_SUBMIT>(id);
  return After::kReply;
}

Server::After Server::on_open(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int id = 0, code1 = 0, code2 = 0;
  if (!decode_as<PQ_REQ_OPEN>(c, r, &name, &id, &code1, &code2)) return refuse(rep);
  drop_transfer(c);
  std::string path = node_.job_file(queue_arg(name), id, requester(c));
  if (path.empty()) return refuse(rep);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(rep);
  c.transfer.download_fd = fd;
  rep.reset(code(Status::kOk));
  return After::kReply;
}

Server::After Server::on_read(Conn& c, Request& r, Reply& rep) {
  int block = 0, count = 0;
  if (!decode_as<PQ_REQ_READ>(c, r, &block, &count)) return refuse(rep);
  // Block kMaxBlockNumber, just past the largest job file, is answered: the
  // end of the file, which a client reading a file of the largest size asks.
  if (c.transfer.download_fd < 0 || block < 0 || block > kMaxBlockNumber || count <= 0 || count > kBlock)
    return refuse(rep);
  // Blocks come from the bytes read ahead when they hold them (or the end
  // of the file); otherwise kReadChunk bytes are read from the block on.
  const std::int64_t off = static_cast<std::int64_t>(block) * kBlock;
  const auto held_end = [&] {
    return c.transfer.read_at + static_cast<std::int64_t>(c.transfer.read_ahead.size());
  };
  if (off < c.transfer.read_at || (off + count > held_end() && !c.transfer.read_end) ||
      c.transfer.read_ahead.empty()) {
    c.transfer.read_ahead.resize(kReadChunk);
    const ssize_t k = io::pread_some(c.transfer.download_fd, c.transfer.read_ahead.data(), kReadChunk, off);
    if (k < 0) {
      c.transfer.read_ahead.clear();
      return refuse(rep);
    }
    c.transfer.read_ahead.resize(static_cast<std::size_t>(k));
    c.transfer.read_at = off;
    c.transfer.read_end = static_cast<std::size_t>(k) < kReadChunk;
  }
  char data[kBlock] = {};
  const std::int64_t got = std::clamp<std::int64_t>(held_end() - off, 0, count);
  if (got > 0)
    std::memcpy(data, c.transfer.read_ahead.data() + (off - c.transfer.read_at),
                static_cast<std::size_t>(got));
  if (got == 0) {
    rep.reset(code(Status::kEndOfFile));
    return After::kReply;
  }
  rep.reset(code(Status::kOk));
  rep.add_reply<PQ_REQ_READ>(count, data);
  return After::kReply;
}

}  // namespace vd
