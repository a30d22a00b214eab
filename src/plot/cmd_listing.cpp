// BRIEF and FULL: the queue line, column header, next job template line,
// job lines and counts of one queue or of every queue.
#include <string>

#include "plot/batch_json.h"
#include "plot/cmd_support.h"
#include "plot/safe_text.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up.h"

namespace {

constexpr int kCaller = 612;
constexpr int kLineWidth = 78;  // job and template lines are written whole

// Layout columns of the two listings.
struct Layout {
  // Column numbers are 1-based and must agree with the header text: in BRIEF, "Pri" starts at
  // column 27, "Seq" at 33 and "Comments" at 39.
  const char* header;
  int media;  // 0 when not shown
  int priority;
  int copies;  // 0 when not shown
  int seq;
  int held;
  int comment;
  int active;
  int njt_text;
};
constexpr Layout kBrief{"  Job Name        Job ID  Pri   Seq   Comments", 0, 27, 0, 33, 32, 39, 40, 39};
constexpr Layout kFull{
    "  Job Name        Job ID  Media  Pri  Cop   Seq   Comments", 28, 34, 39, 45, 44, 51, 52, 51};

bool blank_or_nul(const char* f, int n) { return pqc::all_blank(f, n, true); }

// The queue's next job template is in force (BRIEF leaves the priority out).
bool njt_active(bool brief) {
  // A template that sets nothing but a priority counts in FULL only. In BRIEF it gives neither the
  // template line nor the "-" marks.
  return !blank_or_nul(qinfo.njt_name.data(), PQ_NAME_WIDTH) ||
         !blank_or_nul(qinfo.njt_id.data(), PQ_SHORT_WIDTH) || qinfo.njt_media != 0 ||
         (!brief && qinfo.njt_priority != 0);
}

void queue_line() {
  std::string s = qad_safe_text(pqc::print_name(qinfo.queue_name.data(), PQ_NAME_WIDTH));
  s += ' ';
  // Shown when the despooler is not running and at least one of the three conditions holds. The
  // marks add up: a queue whose despooler is neither running nor up shows "(Stopped) (Down)".
  if (qustat.despooler_running == 0 &&
      (qustat.despooler_up == 0 || qinfo.distance == PQ_NONCONTINUOUS_DISTANCE ||
       qustat.stop_requested != 0)) {
    s += "(Stopped) ";
  }
  if (qustat.closed != 0) s += "(Closed) ";
  if (qustat.despooler_up == 0) s += "(Down) ";
  // 1 means autorun is working; any other nonzero value means it is set but down.
  if (qustat.autorun == 1) {
    s += "(Autorun) ";
  } else if (qustat.autorun != 0) {
    s += "(Autorun - Down) ";
  }
  pqc::paged(s, 1, 0);
}

std::string nul_to_blank(const char* f, int n) {
  std::string s(f, static_cast<std::size_t>(n));
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  qad_make_safe(s.data(), s.size());
  return s;
}

void njt_line(const Layout& l) {
  pqc::Line<kLineWidth> line;
  line.put(3, nul_to_blank(qinfo.njt_name.data(), pqc::nonnul_len(qinfo.njt_name.data(), PQ_NAME_WIDTH)));
  line.put(20, nul_to_blank(qinfo.njt_id.data(), PQ_SHORT_WIDTH));
  if (l.media != 0 && qinfo.njt_media != 0) line.put(l.media, pqc::right8(qinfo.njt_media, 3));
  // Printed in both listings once the line appears, even though BRIEF ignores the priority when
  // deciding whether to show it.
  if (qinfo.njt_priority != 0) line.put(l.priority, pqc::right8(qinfo.njt_priority, 3));
  line.put(l.njt_text, "Next Job Template (NJT)");
  line.len = kLineWidth;
  pqc::paged(line.view(), 0, 1);
}

void job_lines(const Layout& l, int seq, bool njt, int match) {
  pqc::Line<kLineWidth> line;
  // A job marked active counts as such only while the despooler is up; otherwise it is listed like
  // a waiting job.
  const bool active = jbinfo.active != 0 && qustat.despooler_up != 0;
  if (active) {
    line.put(1, "*");
  } else if (njt && match == 0) {
    // Marks a waiting job whose match value is 0 while a next job template is in force.
    line.put(1, "-");
  }
  line.put(3, nul_to_blank(jbinfo.job_name.data(), pqc::nonnul_len(jbinfo.job_name.data(), PQ_NAME_WIDTH)));
  const auto id = pqc::id4(jbinfo.job_id);
  line.put(20, std::string_view(id.data(), id.size()));
  if (l.media != 0) line.put(l.media, pqc::right8(jbinfo.media, 3));
  line.put(l.priority, pqc::right8(jbinfo.priority, 3));
  if (l.copies != 0) line.put(l.copies, pqc::right8(jbinfo.copies, 3));
  // seq counts from 0 within the queue, while the listing numbers jobs from 1.
  line.put(l.seq, pqc::right8(seq + 1, 3));
  // An active job shows "Active" in place of its comment, so the held mark and the comment are
  // skipped.
  if (active) {
    line.put(l.active, "Active");
    line.len = kLineWidth;
    pqc::paged(line.view(), 0, 0);
    return;
  }
  // "Held" starts one column before the sequence number and covers it, so it must be written after
  // it.
  if (jbinfo.released == 0) line.put(l.held, "Held");
  std::size_t clen = 0;
  while (clen < PQ_COMMENT_WIDTH && jbinfo.comment[clen] != '\0') ++clen;
  const std::string comment = qad_safe_text(std::string_view(jbinfo.comment.data(), clen));
  line.put(l.comment, std::string_view(comment).substr(0, std::min<std::size_t>(clen, 22)));
  line.len = kLineWidth;
  pqc::paged(line.view(), 0, 0);
  // A comment takes at most two lines of 22 characters: one of 30 shows 22 and then 8, and
  // anything past 44 is left out.
  if (clen > 22) {
    pqc::Line<kLineWidth> more;
    more.put(l.comment, std::string_view(comment).substr(22, 22));
    more.len = kLineWidth;
    pqc::paged(more.view(), 0, 0);
  }
}

// Reports a failure with message number m and ends the listing's paging.
void fail(int m, const char* name) {
  const int end = -1;
  pqc::msg(m, name, kCaller);
  qad_ret_(&end);
}

// Reads the selection and fetches the first queue listed: the named one, or
// the first of all (all true) when no queue is named. False after the
// failure was reported.
bool first_queue(const char* line, int n, int pos, bool& all, int& status) {
  char qname[PQ_NAME_WIDTH];
  int pe = 0;
  int release = 0;
  int p = pos;
  pqc_parse_template_(line, n, p, qname, cmdtem.job_name.data(), cmdtem.job_id.data(), pe, cmdtem.media,
                      cmdtem.priority, cmdtem.copies, release, status);
  if (status == -3 || status == -2 || status == -1) {
    fail(status == -3 ? 31 : status == -2 ? 1 : 2, qname);
    return false;
  }
  all = qname[0] == '\0';
  if (all) {
    pqd_ftn_get_firstq_(status);
    if (status != 0) {
      fail(status == -1 ? 1 : 3, nullptr);
      return false;
    }
    return true;
  }
  const PqField f = pqc::qfield(qname);
  pqd_ftn_get_queue_(f.data(), status);
  if (status == -3 || status == -2 || status == -1) {
    fail(status == -3 ? 3 : status == -2 ? 1 : 2, qname);
    return false;
  }
  return true;
}

// Lists the current queue: its line, then the header, template line and job
// lines when it holds jobs. count is the queue's job count (0 when it has
// none). False after a failed exchange was reported.
bool queue_listing(const Layout& l, bool brief, int window, int& count, int& status) {
  queue_line();
  int match = 0;
  pqd_ftn_get_firstj_(count, match, status);
  if (status >= -1) qad_json_queue_count(count);
  if (status < -1) {
    fail(3, nullptr);
    return false;
  }
  if (status != 0) {
    count = std::max(count, 0);
    return true;
  }
  pqc::paged(l.header, 1, 1);
  const bool njt = njt_active(brief);
  if (njt) njt_line(l);
  int seq = 0;
  // The walk changes nothing: its next-job requests may go ahead.
  status = pq_walk_jobs(window, count, match, [&](int m) {
    qad_json_job(seq + 1);
    job_lines(l, seq, njt, m);
    ++seq;
  });
  if (status < -1) {
    fail(3, nullptr);
    return false;
  }
  return true;
}

}  // namespace

void pq612_(const char* line, const int& n, const int& pos, const int& variant, int& status) {
  const bool brief = variant == 1;
  const Layout& l = brief ? kBrief : kFull;
  const int start = 0;
  const int end = -1;
  qad_ret_(&start);
  bool all = false;
  if (!first_queue(line, n, pos, all, status)) return;

  const int window = pq_transfer_window();
  int queues = 0;
  int total = 0;
  pqc::WalkGuard queue_walk;
  for (;;) {
    qad_json_queue(all ? queues + 1 : 0);
    int count = 0;
    if (!queue_listing(l, brief, window, count, status)) return;
    ++queues;
    total += count;
    pqc::paged(pqc::plain(count) + " job(s) entered in this queue.", 1, 1);
    if (!all) {
      qad_json_listing_done();
      break;
    }
    queue_walk.next_queue(status);
    if (status == 0) continue;
    if (status < -1) {
      fail(3, nullptr);
      return;
    }
    pqc::paged(pqc::plain(queues) + " queue(s) in the queueing system.", 1, 0);
    pqc::paged(pqc::plain(total) + " total job(s) entered in all queues.", 0, 1);
    break;
  }
  qad_ret_(&end);
}
