// Request handlers of a session: login and logout, version, probe,
// activity, terminate and the users list.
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

Server::After Server::on_login(Conn& c, Request& r, Reply& rep) {
  int a = 0, kind = 0, block_len = 0;
  char version[65] = {}, host[257] = {}, activity[257] = {};
  char block[257] = {};
  if (!decode_as<PQ_REQ_LOGIN>(c, r, &a, &kind, version, 65, host, 257, activity, 257, &block_len, block,
                               257))
    return refuse(rep);
  std::string v = version;
  // The version must equal a configured entry exactly; an empty list accepts no login.
  bool accepted =
      std::find(cfg_.accept_versions.begin(), cfg_.accept_versions.end(), v) != cfg_.accept_versions.end();
  if (!accepted) {
    log_refusal(c, LogLevel::kInfo, "logins refused for their client version", "login",
                "conn %d from %s: client version %s refused", c.number, c.peer.c_str(), log_safe(v).c_str());
    std::lock_guard lk(conns_mu_);
    // A refused login also ends an earlier session on this connection. It stays open, and serve
    // restarts its wait for a login.
    c.logged_in = false;
    rep.reset(code(Status::kVersionRefused));
    // Zero length and an empty block keep the fields of an accepted login's reply.
    rep.add_reply<PQ_REQ_LOGIN>(0, "");
    return After::kReply;
  }
  {
    // Other connections' threads read these for the users list.
    std::lock_guard lk(conns_mu_);
    c.logged_in = true;
    c.kind = kind;
    // Cut to 64, the longest node name users_list puts in an entry.
    c.host = scrubbed(pqw::until_nul(host, 64));
    c.activity = scrubbed(pqw::until_nul(activity, pqw::kMaxNameArg));
  }
  VD_DEBUG("login", "conn %d: %s (kind %d) from %s%s%s, %s: %s", c.number, log_safe(c.host).c_str(), kind,
           c.peer.c_str(), c.user.empty() ? "" : ", user ", c.user.c_str(),
           c.is_operator ? "operator" : "not an operator", log_safe(c.activity).c_str());
  // The reply block tells our own clients that block requests may be sent
  // ahead of their replies, and how many (the connection serves them in
  // arrival order).
  rep.reset(code(Status::kOk));
  rep.add_reply<PQ_REQ_LOGIN>(static_cast<int>(kWindowAnnouncement.size()), kWindowAnnouncement.c_str());
  return After::kReply;
}

// Ends the session but not the connection: the client may log in again on it, within the login
// timeout that next_request applies.
Server::After Server::on_logout(Conn& c, Request&, Reply& rep) {
  {
    std::lock_guard lk(conns_mu_);
    c.logged_in = false;
  }
  // A transfer still open must not carry over into a later login on this connection.
  drop_transfer(c);
  rep.reset(code(Status::kOk));
  return After::kReply;
}

// Though unanswered, a probe still counts as activity: serve sets last_request before dispatch,
// and take_slot uses that time to rank logged-in connections by idleness.
Server::After Server::on_probe(Conn&, Request&, Reply&) { return After::kNoReply; }

Server::After Server::on_version(Conn&, Request&, Reply& rep) {
  rep.reset(code(Status::kOk));
  rep.add_reply<PQ_REQ_VERSION>(cfg_.nt_server ? kNtServerVersion : kServerVersion, 0);
  return After::kReply;
}

Server::After Server::on_action(Conn& c, Request& r, Reply& rep) {
  char text[257] = {};
  if (!decode_as<PQ_REQ_ACTION>(c, r, text, 257)) return refuse(rep);
  {
    std::lock_guard lk(conns_mu_);
    // Under the lock because users_list copies this string from other connections' threads.
    c.activity = scrubbed(pqw::until_nul(text, pqw::kMaxNameArg));
  }
  rep.reset(code(Status::kOk));
  return After::kReply;
}

// Terminates only when at most one client is logged in, not counting connections of kind 3. The
// requester counts too if it is logged in with another kind.
Server::After Server::on_terminate(Conn& c, Request&, Reply& rep) {
  int clients = 0;
  {
    std::lock_guard lk(conns_mu_);
    for (auto& [n, other] : conns_)
      if (other->logged_in && other->kind != 3) ++clients;
  }
  // The requester and one other client give 2 and are refused; the requester alone gives 1 and
  // passes.
  if (clients > 1) {
    log_folded(LogLevel::kInfo, c.slot_key, "terminate requests refused", "terminate",
               "conn %d: terminate refused, %d clients connected", c.number, clients);
    // The reply code is the number of clients itself, not a Status.
    rep.reset(clients);
    return After::kReply;
  }
  VD_INFO("terminate", "conn %d: terminate accepted", c.number);
  rep.reset(code(Status::kOk));
  // serve adds the reply to its output before it sets terminate_, which ends the accept loop in
  // run.
  return After::kTerminate;
}

// The users list: " %2d " (entries, offset of the first), then per entry
// " %2d %2S %d " (connection number, kind, node, activity, next offset).
std::string Server::users_list() {
  struct Entry {
    int number, kind;
    std::string node, activity;
  };
  std::vector<Entry> entries;
  {
    // The entries are copied under the lock, so the encoding below runs without holding up other
    // connections.
    std::lock_guard lk(conns_mu_);
    for (auto& [n, c] : conns_)
      if (c->logged_in) entries.push_back({n, c->kind, c->host, c->activity});
  }
  // Despoolers have no connection, so they are listed after the clients with number 0, kind 3 and
  // this host's name.
  for (auto& d : node_.despoolers()) entries.push_back({0, 3, cfg_.host_name, d.activity});
  auto encoded_len = [](const char* fmt, auto... args) {
    char tmp[1024];
    return xiEnStream(tmp, fmt, args...);
  };
  // The header contains its own length, which can change with the digits of that number. Each pass
  // measures it with the previous result until the two agree: if it takes 7 bytes with either 0 or
  // 7 inside, off goes 0, 7 and the second pass stops.
  int off = 0;
  for (int guess = 0; guess < 8; ++guess) {
    int h = encoded_len(" %2d ", static_cast<int>(entries.size()), off);
    if (h == off) break;
    off = h;
  }
  std::string out(1024, '\0');
  // The string starts as a 1024-byte buffer and is then cut to the bytes written, so the entries
  // follow the header directly.
  out.resize(
      static_cast<std::size_t>(xiEnStream(out.data(), " %2d ", static_cast<int>(entries.size()), off)));
  for (auto& e : entries) {
    // Bounds both strings before they are encoded into the 1024-byte buffers; a despooler's texts
    // have not been cut before this point.
    if (e.node.size() > 64) e.node.resize(64);
    if (e.activity.size() > 131) e.activity.resize(131);
    int start = static_cast<int>(out.size());
    int next = start;
    // Finds the offset just past this entry, which the entry itself holds. With start 95, a length
    // of 20 gives 115; if the third digit makes it 21, next becomes 116, and the following pass
    // confirms it. The last entry's offset thus equals the length of the whole list.
    for (int guess = 0; guess < 8; ++guess) {
      int l = encoded_len(" %2d %2S %d ", e.number, e.kind, e.node.c_str(), e.activity.c_str(), next);
      if (start + l == next) break;
      next = start + l;
    }
    char tmp[1024];
    int l = xiEnStream(tmp, " %2d %2S %d ", e.number, e.kind, e.node.c_str(), e.activity.c_str(), next);
    out.append(tmp, static_cast<std::size_t>(l));
  }
  return out;
}

Server::After Server::on_users_first(Conn& c, Request&, Reply& rep) {
  // The list is kept in the connection, so later packets continue the same snapshot even if
  // clients come or go meanwhile.
  c.users = users_list();
  std::size_t n = std::min(c.users.size(), kUsersPacket);
  c.users_sent = n;
  c.users_pending = c.users_sent < c.users.size();
  // The code here is the size of the whole list, while on_users_next answers with what is left
  // after its packet.
  rep.reset(static_cast<int>(c.users.size()));
  rep.add_reply<PQ_REQ_USERS_FIRST>(static_cast<int>(n), c.users.data());
  return After::kReply;
}

Server::After Server::on_users_next(Conn& c, Request&, Reply& rep) {
  // Refused before a first request or once the list has been sent whole.
  if (!c.users_pending) return refuse(rep);
  std::size_t n = std::min(c.users.size() - c.users_sent, kUsersPacket);
  // Taken before users_sent moves on, so it points at the first unsent byte.
  const char* p = c.users.data() + c.users_sent;
  c.users_sent += n;
  c.users_pending = c.users_sent < c.users.size();
  // If kUsersPacket were 4000, a list of 10000 bytes would answer 10000, then 2000, then 0, and a
  // further request would be refused.
  rep.reset(static_cast<int>(c.users.size() - c.users_sent));
  rep.add_reply<PQ_REQ_USERS_NEXT>(static_cast<int>(n), p);
  return After::kReply;
}

}  // namespace vd
