// Request handlers of jobs: the job walk, modify, move and delete, and the
// job file transfer (create, write, close, submit; open, read).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client_text.h"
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

// Shared by both steps of the job walk. On any status but kOk only v.count follows the status, so
// the record, match and cursor matter only on success.
void Server::job_reply(Reply& rep, Status status, const JobView& v) {
  rep.reset(code(status));
  if (status != Status::kOk) {
    rep.add(" %d ", v.count);
    return;
  }
  rep.add_job(v.record, v.count, v.match, v.cursor);
}

// Starts a walk and leaves its state in the connection: the selection, the current queue and
// job_walk. on_next_job continues from these, so a new first-job request replaces the selection of
// the walk before it.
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
  // The node works on a copy, so that a kNoQueues answer leaves the connection's current queue as
  // it was. Any other status, failures included, stores the queue back.
  std::int64_t qid = c.current_qid;
  Status st = node_.first_job(qid, queue_arg(name), sel, v, &c.job_walk);
  if (st != Status::kNoQueues) c.current_qid = qid;
  job_reply(rep, st, v);
  return After::kReply;
}

// The client sends only its cursor; queue and selection are those the connection holds from
// on_first_job.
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
  // Checked before the node is asked, so a refused request changes nothing of the job. A count
  // equal to max_copies passes.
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
  // Only after success: the job has left its queue, so this connection's walk must forget it.
  // Walks of other connections are not touched here.
  if (st == Status::kOk) c.job_walk.remove(id);
  rep.reset(code(st));
  return After::kReply;
}

Server::After Server::on_del_job(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  char id[PQ_SHORT_WIDTH] = {};
  if (!decode_as<PQ_REQ_DEL_JOB>(c, r, &name, id, 4)) return refuse(rep);
  int n = pqw::field_id(id, sizeof id);
  // The id arrives as a text field. One that does not give a positive number is answered as not
  // found without asking the node.
  const Status st = n > 0 ? node_.delete_job(queue_arg(name), n, requester(c)) : Status::kNotFound;
  if (st == Status::kOk) c.job_walk.remove(n);
  rep.reset(code(st));
  return After::kReply;
}

// First step of an upload: create, then write, then a keeping close, then submit. The upload lives
// in c.transfer between the requests, so a connection has one at a time.
Server::After Server::on_create(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int code1 = 0, code2 = 0;
  if (!decode_as<PQ_REQ_CREATE>(c, r, &name, &code1, &code2)) return refuse(rep);
  // Comes before the checks, so even a create that is then refused ends the transfer in progress.
  drop_transfer(c);
  QueueView v;
  std::int64_t qid = 0;
  // The lookup only proves that the queue exists; v and qid are not used further. The upload is
  // not tied to this queue, since on_submit names its queue again.
  if (node_.get_queue(queue_arg(name), v, qid) != Status::kOk) return refuse(rep);
  c.transfer.upload = node_.files().create_upload(c.number);
  if (!c.transfer.upload) return refuse(rep);
  rep.reset(code(Status::kOk));
  rep.add_reply<PQ_REQ_CREATE>(c.transfer.upload->name().c_str());
  return After::kReply;
}

// Blocks are taken in order (the next, or the last again) within the spool
// quota; the checks and the quota are those of each block, when it arrives.
Server::After Server::on_write(Conn& c, Request& r, Reply& rep) {
  int block = 0, count = 0, n = 0;
  char* data = nullptr;
  // An upload that a close has kept counts as not open, so its data cannot change between close
  // and submit.
  Upload* open = c.transfer.upload && !c.transfer.upload->kept() ? c.transfer.upload.get() : nullptr;
  // The size is sent twice and both values must agree, between 1 and kBlock. Block numbers run
  // from 0 to kMaxBlockNumber - 1.
  if (!decode_as<PQ_REQ_WRITE>(c, r, &block, &count, &n, &data) || !open || block < 0 ||
      block >= kMaxBlockNumber || n <= 0 || n > kBlock || count != n || !data) {
    // The file is then not the one the client sent: its keeping close is refused.
    if (open) open->refuse();
    return refuse(rep);
  }
  switch (open->write(block, std::string_view(data, static_cast<std::size_t>(n)))) {
    case BlockFault::kNone:
      break;
    case BlockFault::kOutOfOrder:
      log_refusal(c, LogLevel::kWarn, "blocks refused out of order", "upload",
                  "conn %d: block %d refused: blocks are written in order (block %lld is next)", c.number,
                  block, static_cast<long long>(open->next_block()));
      return refuse(rep);
    case BlockFault::kQuota:
      log_folded(LogLevel::kInfo, c.slot_key, "blocks refused by the spool quota", "upload",
                 "conn %d: job file refused: the spool quota of %lld bytes is reached", c.number,
                 static_cast<long long>(node_.files().quota()));
      return refuse(rep);
    case BlockFault::kWriteFailed:
      return refuse(rep);
  }
  rep.reset(code(Status::kOk));
  return After::kReply;
}

// Ends a download or the writing of an upload. A kept upload stays in c.transfer for on_submit;
// with nothing open the answer is still kOk.
Server::After Server::on_close(Conn& c, Request& r, Reply& rep) {
  int discard = 0;
  if (!decode_as<PQ_REQ_CLOSE>(c, r, &discard)) return refuse(rep);
  c.transfer.download.reset();
  if (c.transfer.upload) {
    // The held blocks are written now; the data is flushed once, at
    // submit, before the job is committed.
    if (discard) {
      drop_transfer(c);
    } else if (!c.transfer.upload->keep()) {
      // An upload that could not be kept is dropped, so a submit that follows finds none and is
      // refused.
      drop_transfer(c);
      return refuse(rep);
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
  // Only an upload kept by on_close can become a job. This refusal leaves the transfer in place,
  // so a client that forgot the close can still send it and submit again; the failures further
  // down drop the upload.
  if (!c.transfer.upload || !c.transfer.upload->kept()) return refuse(rep);
  a.name = scrubbed(pqw::field_text(jname, sizeof jname));
  a.comment = scrubbed(pqw::until_nul(comment, sizeof comment));
  // Stays the answer when the copies are over the limit, because the node is then not asked.
  Status st = Status::kInvalid;
  if (a.copies > cfg_.max_copies) {
    log_refusal(c, LogLevel::kInfo, "submissions refused for their copies", "job",
                "conn %d: submission to %s refused: %d copies, the node plots at most %d (--max-copies)",
                c.number, log_safe(queue_arg(name)).c_str(), a.copies, cfg_.max_copies);
  } else {
    // Prepared now, committed by serve together with the submissions that
    // follow it back to back (one flush), and answered once durable.
    HeldSubmission h;
    st = node_.prepare_submission(queue_arg(name), *c.transfer.upload, a, h.prepared, requester(c));
    if (st == Status::kOk) {
      // Ownership moves to the held submission, after prepare_submission has used the upload. The
      // order matters: drop_transfer below then finds no upload to discard, and the job's data
      // lives on until the commit.
      h.upload = std::move(c.transfer.upload);
      c.held.push_back(std::move(h));
      drop_transfer(c);
      // No reply is written here; rep must not be sent as the answer, which follows the commit.
      return After::kPending;
    }
  }
  // Reached only by failed submissions: the upload is gone, and the client has to start again with
  // create.
  drop_transfer(c);
  submit_reply(rep, code(st));
  return After::kReply;
}

Server::After Server::on_open(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int id = 0, code1 = 0, code2 = 0;
  if (!decode_as<PQ_REQ_OPEN>(c, r, &name, &id, &code1, &code2)) return refuse(rep);
  // Opening a job file abandons an upload in progress, even when the open itself then fails.
  drop_transfer(c);
  // The requester goes along so that the node can judge the access; an empty path is its refusal.
  std::string path = node_.job_file(queue_arg(name), id, requester(c));
  if (path.empty()) return refuse(rep);
  c.transfer.download = node_.files().open_job(path);
  if (!c.transfer.download) return refuse(rep);
  rep.reset(code(Status::kOk));
  return After::kReply;
}

// Each read names its block, so the download keeps no position here and blocks may be asked in any
// order or twice. A count below kBlock reads the front of the block: block 3 with count 100 starts
// at byte 3 * kBlock.
Server::After Server::on_read(Conn& c, Request& r, Reply& rep) {
  int block = 0, count = 0;
  if (!decode_as<PQ_REQ_READ>(c, r, &block, &count)) return refuse(rep);
  // Block kMaxBlockNumber, just past the largest job file, is answered: the
  // end of the file, which a client reading a file of the largest size asks.
  if (!c.transfer.download || block < 0 || block > kMaxBlockNumber || count <= 0 || count > kBlock)
    return refuse(rep);
  // Zeroed because the reply is built with count, not with got. When 100 bytes are asked and the
  // file has 40 left, the other 60 go out as zeros instead of stray stack contents.
  char data[kBlock] = {};
  const std::int64_t got =
      c.transfer.download->read_block(static_cast<std::int64_t>(block) * kBlock, count, data);
  if (got < 0) return refuse(rep);
  // Zero bytes mean the offset is at or past the end, which gets a status of its own; a negative
  // result is a read failure and is refused above.
  if (got == 0) {
    rep.reset(code(Status::kEndOfFile));
    return After::kReply;
  }
  rep.reset(code(Status::kOk));
  rep.add_reply<PQ_REQ_READ>(count, data);
  return After::kReply;
}

}  // namespace vd
