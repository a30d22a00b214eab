// Request handlers of queues and despoolers: fetches, add, modify, delete,
// purge, queue settings, start, stop, reset and restart.
#include <fcntl.h>
#include <unistd.h>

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

// On failure the reply holds the status code alone, so a default-built view never reaches the
// client.
void Server::queue_reply(Reply& rep, Status status, const QueueView& v) {
  rep.reset(code(status));
  if (status != Status::kOk) return;
  rep.add_queue(v.profile, v.index, v.status);
}

// A successful fetch also selects the queue: its id stays in c.current_qid, which on_mod_queue
// uses as its target. A failed fetch leaves the earlier selection in place.
Server::After Server::on_get_queue(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  if (!decode_as<PQ_REQ_GET_QUEUE>(c, r, &name)) return refuse(rep);
  QueueView v;
  std::int64_t qid = 0;
  Status st = node_.get_queue(queue_arg(name), v, qid);
  if (st == Status::kOk) c.current_qid = qid;
  queue_reply(rep, st, v);
  return After::kReply;
}

Server::After Server::on_first_queue(Conn& c, Request&, Reply& rep) {
  QueueView v;
  std::int64_t qid = 0;
  // The walk state lives in the connection and on_next_queue passes the same one, so walks on two
  // connections do not share it.
  Status st = node_.first_queue(v, qid, &c.queue_walk);
  if (st == Status::kOk) c.current_qid = qid;
  queue_reply(rep, st, v);
  return After::kReply;
}

Server::After Server::on_next_queue(Conn& c, Request& r, Reply& rep) {
  int cursor = 0;
  if (!decode_as<PQ_REQ_NEXT_QUEUE>(c, r, &cursor)) return refuse(rep);
  QueueView v;
  std::int64_t qid = 0;
  Status st = node_.next_queue(cursor, v, qid, &c.queue_walk);
  if (st == Status::kOk) c.current_qid = qid;
  queue_reply(rep, st, v);
  return After::kReply;
}

// A profile path (or node-wide setting) the daemon refuses to keep: a ".."
// component or a place inside its own folders. Logged; true when refused.
bool Server::path_refused(Conn& c, const char* what, std::string_view path) {
  // An empty reason means the path may be kept.
  const std::string why = refusal_to_store(cfg_.output_policy, path);
  if (why.empty()) return false;
  // The path may be a whole fixed-width field, so only the text before its first NUL is logged.
  // With "/tmp" in a 100-byte field, find gives 4 and four characters are shown; with no NUL, find
  // gives npos and min falls back to the full size.
  log_refusal(c, LogLevel::kInfo, "paths refused", "queue", "conn %d: %s %s refused: %s", c.number, what,
              log_safe(path.substr(0, std::min(path.find('\0'), path.size()))).c_str(), why.c_str());
  return true;
}

// The profile of an add or modify as the daemon keeps it: decoded, scrubbed
// and with no path refused. False (logged) otherwise.
bool Server::decode_profile(Conn& c, Request& r, QueueProfile& p) {
  p = QueueProfile{};
  // The decode must match the record before p is used; on a mismatch p may be partly filled and
  // the callers refuse the request without reading it.
  if (!matched(c, r, pqw::decode_fields_faults(pqw::kQueueRecord, &p, r.text, r.text_len))) return false;
  scrub_profile(p);
  // The checks come after the scrub, so they judge the text that will be kept. Each field is
  // passed at its full width, and the first refusal ends the chain, so one request logs at most
  // one refused path.
  return !path_refused(c, "plotter line", {p.plotter_line.data(), p.plotter_line.size()}) &&
         !path_refused(c, "directory", {p.directory.data(), p.directory.size()}) &&
         !path_refused(c, "message line", {p.message_line.data(), p.message_line.size()});
}

Server::After Server::on_add_queue(Conn& c, Request& r, Reply& rep) {
  QueueProfile p;
  if (!decode_profile(c, r, p)) return refuse(rep);
  rep.reset(code(node_.add_queue(p)));
  return After::kReply;
}

// The target is the queue selected by the connection's last successful fetch, so a client has to
// fetch before it modifies.
Server::After Server::on_mod_queue(Conn& c, Request& r, Reply& rep) {
  QueueProfile p;
  if (!decode_profile(c, r, p)) return refuse(rep);
  // An id of 0 means no queue has been selected yet; the node is then not called and the client
  // gets kNotFound.
  rep.reset(code(c.current_qid ? node_.modify_queue(c.current_qid, p) : Status::kNotFound));
  return After::kReply;
}

// Deletes by name and leaves c.current_qid as it was, even when it held the id of the deleted
// queue.
Server::After Server::on_del_queue(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  if (!decode_as<PQ_REQ_DEL_QUEUE>(c, r, &name)) return refuse(rep);
  rep.reset(code(node_.delete_queue(queue_arg(name))));
  return After::kReply;
}

Server::After Server::on_purge(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  if (!decode_as<PQ_REQ_PURGE>(c, r, &name)) return refuse(rep);
  rep.reset(code(node_.purge_queue(queue_arg(name))));
  return After::kReply;
}

Server::After Server::on_set_njt(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  // Both buffers start zeroed, and their sizes go to the decoder along with them.
  char njt_name[PQ_NAME_WIDTH] = {}, njt_id[PQ_SHORT_WIDTH] = {};
  int media = 0, priority = 0;
  if (!decode_as<PQ_REQ_SET_NJT>(c, r, &name, njt_name, static_cast<int>(sizeof njt_name), njt_id,
                                 static_cast<int>(sizeof njt_id), &media, &priority))
    return refuse(rep);
  // Both texts come from the client, so they are scrubbed before the node receives them.
  scrub_client_text(njt_name);
  scrub_client_text(njt_id);
  rep.reset(code(node_.set_njt(queue_arg(name), njt_name, njt_id, media, priority)));
  return After::kReply;
}

Server::After Server::on_set_closed(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int closed = 0;
  if (!decode_as<PQ_REQ_SET_CLOSED>(c, r, &name, &closed)) return refuse(rep);
  rep.reset(code(node_.set_closed(queue_arg(name), closed)));
  return After::kReply;
}

Server::After Server::on_set_dir(Conn& c, Request& r, Reply& rep) {
  char* text = nullptr;
  if (!decode_as<PQ_REQ_SET_DIR>(c, r, &text)) return refuse(rep);
  // The text is cut at its NUL or at PQ_FIELD_WIDTH, then scrubbed, then checked, so path_refused
  // sees exactly the string handed to set_all_directories. A refusal returns before the node is
  // called, so no queue changes.
  const std::string dir = scrubbed(pqw::until_nul(text, PQ_FIELD_WIDTH));
  if (path_refused(c, "directory", dir)) return refuse(rep);
  rep.reset(code(node_.set_all_directories(dir)));
  return After::kReply;
}

Server::After Server::on_set_mcl(Conn& c, Request& r, Reply& rep) {
  char* text = nullptr;
  if (!decode_as<PQ_REQ_SET_MCL>(c, r, &text)) return refuse(rep);
  // Cut, scrubbed and checked in the same order as the directory in on_set_dir.
  const std::string line = scrubbed(pqw::until_nul(text, PQ_FIELD_WIDTH));
  if (path_refused(c, "message line", line)) return refuse(rep);
  rep.reset(code(node_.set_all_message_lines(line)));
  return After::kReply;
}

Server::After Server::on_start(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  if (!decode_as<PQ_REQ_START>(c, r, &name)) return refuse(rep);
  std::string msg;
  // Zeroed because the reply below sends these words even if raise fails before filling them.
  QueueStatus qs{};
  Status st = node_.raise(queue_arg(name), msg, qs);
  // Keeps the message within the longest string argument allowed; the rest is dropped.
  if (msg.size() > pqw::kMaxNameArg) msg.resize(pqw::kMaxNameArg);
  rep.reset(code(st));
  // Unlike queue_reply, this adds the fields whatever the status, so a failed start still brings
  // its message and the despooler's state.
  rep.add_reply<PQ_REQ_START>(msg.c_str(), qs.despooler_up, qs.despooler_running, qs.job_stopped, qs.word4,
                              qs.closed, qs.stop_requested);
  return After::kReply;
}

Server::After Server::on_stop(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int word = 0;
  if (!decode_as<PQ_REQ_STOP>(c, r, &name, &word)) return refuse(rep);
  rep.reset(code(node_.stop(queue_arg(name), word)));
  return After::kReply;
}

Server::After Server::on_reset(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  if (!decode_as<PQ_REQ_RESET_STOPS>(c, r, &name)) return refuse(rep);
  rep.reset(code(node_.reset_stops(queue_arg(name))));
  return After::kReply;
}

Server::After Server::on_restart(Conn& c, Request& r, Reply& rep) {
  char* name = nullptr;
  int choice = 0;
  if (!decode_as<PQ_REQ_RESTART>(c, r, &name, &choice)) return refuse(rep);
  Status st = node_.restart(queue_arg(name), choice);
  rep.reset(code(st));
  // The choice follows the status code on failure as well as on success.
  rep.add_reply<PQ_REQ_RESTART>(choice);
  return After::kReply;
}

}  // namespace vd
