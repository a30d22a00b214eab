// plotq's connection: login as a client of kind 1, the walks and requests
// over the client library, and the loss of the connection told apart from
// the daemon's refusals through the transport's error registry.
#include "plotq/session.h"

#include <cstring>

#include "shar/pqi.h"
#include "shar/pqi_p.h"
#include "shar/pqi_upd.h"
#include "shar/pqt_cpi_c.h"
#include "wire/field_text.h"

namespace {

// Error classes of the transport that mean the connection failed: bad
// handle, connection lost, send, receive and phase errors.
bool connection_class(int c) { return c == 3 || c == 4 || c == 10; }

PQI_login g_login;

}  // namespace

std::string plotq_field(const char* field, std::size_t width) { return pqw::field_text(field, width); }

PlotqSession::~PlotqSession() {
  if (logged_in_ && !lost_) xiPQI__Logout(0);
  if (sSrvr.handle >= 0) PQI__disconnect(0);
}

void PlotqSession::before() {
  int cls = 0;
  while (PQT_cpi_error(&cls) != nullptr) {
  }
}

int PlotqSession::after(int status) {
  if (status >= 0) return status;
  int cls = 0;
  std::string why;
  bool failed = false;
  for (const char* d = PQT_cpi_error(&cls); d != nullptr; d = PQT_cpi_error(&cls)) {
    failed = failed || connection_class(cls);
    if (!why.empty()) why += ": ";
    why += d;
  }
  if (failed || sSrvr.handle < 0 || PQT_cpi_expired(sSrvr.handle)) {
    lost_ = true;
    why_ = why.empty() ? "the connection was closed" : why;
  }
  return status;
}

int PlotqSession::open(const PlotqNode& node, std::string_view activity) {
  if (tc_init() != 0) {
    why_ = Tcl_wsa_strerror(tc_last_error());
    return -1;
  }
  before();
  g_login = PQI_login{};
  g_login.kind = kPlotqClientKind;
  const int r = PQI__Attach(node.transport.c_str(), activity, g_login, 0);
  if (r == 0) {
    logged_in_ = true;
    return 0;
  }
  std::string why;
  int cls = 0;
  for (const char* d = PQT_cpi_error(&cls); d != nullptr; d = PQT_cpi_error(&cls)) {
    if (!why.empty()) why += ": ";
    why += d;
  }
  if (r == -4) why = "the plot daemon no longer supports this client's revision";
  why_ = why.empty() ? "the plot daemon refused the login" : why;
  return r == -4 ? -4 : -1;
}

int PlotqSession::queues(std::vector<PlotqQueue>& out) {
  out.clear();
  before();
  PlotqQueue q;
  int st = xiPQI_get_firstq(&q.profile, &q.status);
  // A daemon whose cursor does not advance ends the walk as a failed exchange.
  PqWalkGuard walk;
  while (st == 0) {
    q.name = plotq_field(q.profile.queue_name);
    q.position = static_cast<int>(out.size()) + 1;
    out.push_back(q);
    st = walk.next_queue(&q.profile, &q.status);
  }
  // -1: no (further) queue.
  return st == -1 ? 0 : after(st);
}

int PlotqSession::queue(const std::string& name, PlotqQueue& out) {
  before();
  int st = 0;
  pqd_ftn_get_queue_(name.c_str(), st);
  // The console names every queue in capitals: q1 is Q1 unless q1 exists.
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (st == -1 && upper != name) pqd_ftn_get_queue_(upper.c_str(), st);
  if (st != 0) return st == -1 || st == -2 ? st : after(st);
  out.name = plotq_field(qinfo.queue_name);
  out.profile = qinfo;
  out.status = qustat;
  return 0;
}

int PlotqSession::jobs(const std::string& queue_name, int id, std::vector<PlotqJob>& out) {
  out.clear();
  PlotqQueue q;
  if (const int st = queue(queue_name, q); st != 0) return st == -2 ? -1 : st;
  pq_clear(cmdtem);
  if (id != 0) pqw::job_id_text(id, cmdtem.job_id.data());
  int count = 0, match = 0, st = 0;
  pqd_ftn_get_firstj_(count, match, st);
  // The walk changes nothing: its next-job requests may go ahead, as the
  // console's listings send them.
  if (st == 0) {
    st = pq_walk_jobs(pq_transfer_window(), count, match, [&](int) {
      PlotqJob j;
      j.queue = q.name;
      j.position = static_cast<int>(out.size()) + 1;
      j.record = jbinfo;
      out.push_back(j);
    });
  }
  // -1 ends the queue's jobs; -120 is a failed exchange, -2 no current queue.
  return st == -1 ? 0 : after(st);
}

int PlotqSession::submit(PqBlockSource& source, std::string_view name, const std::string& queue_name,
                         const JobRecord& job, PqTransferFault& fault) {
  before();
  jbinfo = job;
  fault = PQ_XFER_DONE;
  const int st = xiPQI_upload_from(source, name, queue_name.c_str(), queue_name.c_str(), true, &fault);
  // A source's own failure is not the connection's.
  if (fault == PQ_XFER_LOCAL_READ || fault == PQ_XFER_NOT_PLOT) return st;
  return after(st);
}

void PlotqSession::submit(PqUploadFeed& feed) {
  before();
  xiPQI_upload_jobs(feed);
}

int PlotqSession::outcome(int status, PqTransferFault fault) {
  if (fault == PQ_XFER_LOCAL_READ || fault == PQ_XFER_NOT_PLOT || fault == PQ_XFER_LOCAL_OPEN) return status;
  return after(status);
}

int PlotqSession::cancel(const PlotqJob& job) {
  before();
  char id[PQ_SHORT_WIDTH + 1] = {};
  pqw::job_id_text(job.record.job_id, id);
  int st = 0;
  pqd_ftn_del_job_(job.queue.c_str(), id, st);
  return after(st);
}

int PlotqSession::set_released(const PlotqJob& job, bool released) {
  before();
  // The daemon takes the name as sent: the job keeps its own, blanks
  // included (the console's modify entry cuts a name at its first blank,
  // which names it accepts never hold).
  const std::string name = plotq_field(job.record.job_name);
  int s = 0;
  const int rc = pq_request<PQ_REQ_MOD_JOB>(&s, job.queue.c_str(), name.c_str(), job.record.job_id, 0, 0,
                                            released ? 1 : 0, 0);
  return after(pqw::outcome(PQ_REQ_MOD_JOB, rc, s));
}
