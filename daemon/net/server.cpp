// The request table of the plot daemon and the dispatch of one request to
// its handler. Each request is decoded with its encode format from the
// protocol's request table (wire/protocol.h) and answered with its decode
// format, through the stream codec; the records through their field tables. The listener is in listener.cpp,
// the handlers in handlers_*.cpp.
#include "server.h"

#include <algorithm>
#include <cstdarg>

#include "log.h"
#include "server_conn.h"
#include "wire/protocol.h"
#include "wire/stream.h"

namespace vd {

// Names and who may send each request come from the protocol's request table.
const Server::HandlerRow Server::kHandlers[] = {
    {PQ_REQ_LOGIN, &Server::on_login},
    {PQ_REQ_LOGOUT, &Server::on_logout},
    {PQ_REQ_START, &Server::on_start, {}, &Server::start_refusal_text},
    {PQ_REQ_STOP, &Server::on_stop},
    {PQ_REQ_RESET_STOPS, &Server::on_reset},
    {PQ_REQ_RESTART, &Server::on_restart},
    {PQ_REQ_CREATE, &Server::on_create, {PQ_REQ_WRITE, PQ_REQ_CLOSE}},
    {PQ_REQ_OPEN, &Server::on_open},
    {PQ_REQ_READ, &Server::on_read, {PQ_REQ_WRITE, PQ_REQ_READ}},
    {PQ_REQ_WRITE, &Server::on_write, {PQ_REQ_WRITE, PQ_REQ_READ, PQ_REQ_CLOSE}},
    // The close's reply goes before the submit's flush: a client that sees
    // the transfer kept may send what follows the submit meanwhile.
    {PQ_REQ_CLOSE, &Server::on_close},
    {PQ_REQ_SUBMIT, &Server::on_submit, {PQ_REQ_LOGOUT}},
    {PQ_REQ_FIRST_JOB, &Server::on_first_job},
    {PQ_REQ_NEXT_JOB, &Server::on_next_job, {PQ_REQ_NEXT_JOB}},
    {PQ_REQ_MOD_JOB, &Server::on_mod_job},
    {PQ_REQ_MOVE_JOB, &Server::on_move_job},
    {PQ_REQ_DEL_JOB, &Server::on_del_job},
    {PQ_REQ_PURGE, &Server::on_purge},
    {PQ_REQ_ADD_QUEUE, &Server::on_add_queue},
    {PQ_REQ_DEL_QUEUE, &Server::on_del_queue},
    {PQ_REQ_GET_QUEUE, &Server::on_get_queue},
    {PQ_REQ_FIRST_QUEUE, &Server::on_first_queue},
    {PQ_REQ_NEXT_QUEUE, &Server::on_next_queue},
    {PQ_REQ_MOD_QUEUE, &Server::on_mod_queue},
    {PQ_REQ_SET_NJT, &Server::on_set_njt},
    {PQ_REQ_SET_CLOSED, &Server::on_set_closed},
    // A client that ignores the activity's status sends the command's
    // first request without waiting for it.
    {PQ_REQ_ACTION, &Server::on_action, {PQ_REQ_GET_QUEUE, PQ_REQ_FIRST_QUEUE, PQ_REQ_LOGOUT}},
    {PQ_REQ_USERS_FIRST, &Server::on_users_first},
    {PQ_REQ_USERS_NEXT, &Server::on_users_next},
    {PQ_REQ_SET_DIR, &Server::on_set_dir},
    {PQ_REQ_SET_MCL, &Server::on_set_mcl},
    {PQ_REQ_TERMINATE, &Server::on_terminate},
    {PQ_REQ_VERSION, &Server::on_version},
    {PQ_REQ_PROBE, &Server::on_probe},
};

const Server::HandlerRow* Server::handler_row(int code) {
  for (const auto& h : kHandlers)
    if (h.code == code) return &h;
  return nullptr;
}

bool Server::reply_waits(int code, int ahead) {
  const HandlerRow* row = handler_row(code);
  if (row == nullptr || ahead <= 0) return false;
  return std::find(row->continued_by.begin(), row->continued_by.end(), ahead) != row->continued_by.end();
}

void Server::start_refusal_text(Reply& rep) const {
  const std::string why = "Only plot operators may start despoolers (group " + cfg_.operator_group + ")";
  rep.add_reply<PQ_REQ_START>(why.substr(0, pqw::kMaxNameArg).c_str(), 0, 0, 0, 0, 0, 0);
}

namespace {
constexpr std::int64_t kRefusalWindowNs = std::int64_t{10} * 1000 * 1000 * 1000;
}  // namespace

void Server::log_refusal(Conn& c, LogLevel level, const char* kind, const char* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_folded(level, c.slot_key.empty() ? c.peer : c.slot_key, kind, ctx, fmt, ap);
  va_end(ap);
  const std::int64_t now = steady_ns();
  if (c.refusals == 0 || now - c.refusal_window >= kRefusalWindowNs) {
    c.refusal_window = now;
    c.refusals = 0;
  }
  ++c.refusals;
}

bool Server::over_refusal_budget(const Conn& c) const {
  return cfg_.max_refusals > 0 && c.refusals > cfg_.max_refusals;
}

// Answers one request into rep: its handler's answer, or a refusal of a
// request that is unknown or needs a login first. A connection past its
// budget of refusals is closed instead of answered.
Server::After Server::dispatch(Conn& c, Request& req, Reply& rep, const char* ctx) {
  const After after = dispatch_one(c, req, rep, ctx);
  if (!over_refusal_budget(c)) return after;
  log_folded(
      LogLevel::kWarn, c.slot_key.empty() ? c.peer : c.slot_key, "connections closed for refusals", ctx,
      "closing connection from %s (%s): %d requests refused within 10 s, more than %d (--max-refusals)",
      c.peer.c_str(), c.user.empty() ? log_safe(c.host).c_str() : c.user.c_str(), c.refusals,
      cfg_.max_refusals);
  return After::kClose;
}

Server::After Server::dispatch_one(Conn& c, Request& req, Reply& rep, const char* ctx) {
  const HandlerRow* row = handler_row(req.code);
  const pqw::RequestRow* request = pqw::find_request(req.code);
  if (!row || !request) {
    log_refusal(c, LogLevel::kWarn, "unknown requests", ctx, "unknown request code %d", req.code);
    return refuse(rep);
  }
  if (request->sender != pqw::Sender::kAnyone && !c.logged_in) {
    log_refusal(c, LogLevel::kWarn, "requests refused before a login", ctx, "%s refused: not logged in",
                request->name);
    return refuse(rep);
  }
  if (request->sender == pqw::Sender::kOperator && !c.is_operator) {
    if (c.local)
      log_refusal(c, LogLevel::kInfo, "operator requests refused", ctx,
                  "%s refused: %s (%s, %s) is not an operator; operators are root, the daemon's user and "
                  "members of group %s (usermod -aG %s USER)",
                  request->name, c.user.c_str(), c.peer.c_str(), log_safe(c.host).c_str(),
                  cfg_.operator_group.c_str(), cfg_.operator_group.c_str());
    else
      log_refusal(
          c, LogLevel::kInfo, "operator requests refused", ctx,
          "%s refused: %s (%s) is not an operator; remote operators are admitted with --allow-operator",
          request->name, c.peer.c_str(), log_safe(c.host).c_str());
    rep.reset(kOperatorRefusal);
    if (row->refusal_text != nullptr) (this->*(row->refusal_text))(rep);
    return After::kReply;
  }
  if (cfg_.verbose) VD_DEBUG(ctx, "request %d (%s)", req.code, request->name);
  return (this->*(row->fn))(c, req, rep);
}

void Server::drop_transfer(Conn& c) {
  c.transfer.upload.reset();  // an upload not submitted is removed, its bytes given back to the quota
  c.transfer.download.reset();
}

// Decodes the request text under fmt; false (logged) when the text does not
// match the format.
bool Server::decode(Conn& c, Request& r, const char* fmt, ...) {
  int faults = 0;
  va_list ap;
  va_start(ap, fmt);
  xiDeStreamCheckedV(r.text, r.text_len, &faults, fmt, ap);
  va_end(ap);
  return matched(c, r, faults);
}

bool Server::matched(Conn& c, const Request& r, int faults) {
  if (faults) {
    log_refusal(c, LogLevel::kWarn, "requests not matching their format", "request",
                "conn %d: request %d does not match its format (faults %d)", c.number, r.code, faults);
    return false;
  }
  return true;
}

}  // namespace vd
