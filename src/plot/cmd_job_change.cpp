// DELETE, MODIFY, MOVE and COPY: the job commands that act on jobs already
// in the queues, selected by the job selection template.
#include <array>
#include <cstring>
#include <string>

#include "plot/batch.h"
#include "plot/batch_json.h"
#include "plot/cmd_support.h"
#include "plot/safe_text.h"
#include "shar/pqi_p.h"
#include "shar/pqi_up.h"
#include "shar/pqi_upd.h"

namespace {

// Passed to pqc::msg with the message number to tell which command reports. Each equals the number
// in the name of its entry function; MOVE and COPY share 614.
constexpr int kDelete = 611;
constexpr int kModify = 613;
constexpr int kMoveCopy = 614;

// Replaces NULs one for one, so the text keeps its length n.
std::string nul_blank(const char* f, std::size_t n) {
  std::string s(f, n);
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

// Reads one answer character into a fresh blank buffer; end of input at
// these questions ends the program.
char answer_char() {
  // Just the first character of the line counts, folded to upper case: "yes" gives 'Y'. An empty
  // line, or one that starts with a blank, gives ' '.
  char a[1] = {' '};
  const int one = 1;
  if (!pqc_read_answer_(one, a)) pqc::end_of_input();
  return a[0];
}

// done means the queue's jobs are used up, stop that the operator answered S, and failed that the
// error message is already out, so the caller only returns.
enum class Walk { done, stop, failed };

enum class Decision { keep, remove, stop };

// DELETE's question for the current job, asked again until answered; G
// (confirmed) and batch --yes set all, after which no job is asked about.
Decision delete_decision(bool& all, std::string_view ids) {
  // Batch mode answers the first question for every job: --yes as G and
  // Y would, --no as N for each.
  const QadAnswer batch = all ? QadAnswer::kAsk : qad_batch_confirm();
  if (batch == QadAnswer::kYes) all = true;
  if (batch == QadAnswer::kNo) return Decision::keep;  // as N leaves it
  const std::string jn = qad_safe_text(nul_blank(jbinfo.job_name.data(), PQ_NAME_WIDTH));
  if (all) {
    pqc::Line<38> l;
    l.put(1, "DELETE NAME=");
    l.put(13, jn);
    l.put(32, "ID=");
    l.put(35, ids);
    pqc::framed(l.view());
    return Decision::remove;
  }
  const std::string qn = qad_safe_text(nul_blank(qinfo.queue_name.data(), PQ_NAME_WIDTH));
  for (;;) {
    pqc::Line<59> l;
    l.put(1, "QUEUE:");
    l.put(8, qn);
    l.put(27, "NAME:");
    l.put(33, jn);
    l.put(52, "ID:");
    l.put(56, ids);
    // The question's two lines follow straight on, no empty line first.
    pqc::paged(l.view(), 0, 0);
    pqc::paged("DELETE?   (Y/N/S/G)", 0, 0);
    switch (answer_char()) {
      case 'Y':
        return Decision::remove;
      case 'N':
        return Decision::keep;
      case 'S':
        return Decision::stop;
      case 'G':
        pqc::paged("DELETE ALL ?  (Y/N)", 0, 0);
        if (answer_char() == 'Y') {
          all = true;
          return Decision::remove;
        }
        break;
      default:
        break;
    }
  }
}

// Deletes the current job (jbinfo) unless it is active; counts the request.
void delete_job(const char* id, int& deleted) {
  if (jbinfo.active != 0) {
    pqc::msg(35, nullptr, kDelete);
    return;
  }
  const PqField q = pqc::qfield(qinfo.queue_name.data());
  int dst = 0;
  pqd_ftn_del_job_(q.data(), id, dst);
  ++deleted;
  if (dst < 0) {
    qad_batch_failure("DELETE: the plot daemon did not delete job " + pqc::plain(jbinfo.job_id) +
                      " (status " + std::to_string(dst) + ")");
  } else {
    qad_json_job_done();
  }
}

// DELETE's questions and deletions for the jobs of the current queue.
Walk delete_jobs(bool& all, int& matched, int& deleted, int& status) {
  int count = 0;
  int match = 0;
  pqd_ftn_get_firstj_(count, match, status);
  pqc::WalkGuard walk;
  while (status == 0) {
    ++matched;
    const auto id = pqc::id4(jbinfo.job_id);
    const Decision d = delete_decision(all, std::string_view(id.data(), id.size()));
    if (d == Decision::stop) return Walk::stop;
    if (d == Decision::remove) delete_job(id.data(), deleted);
    walk.next_job(match, status);
  }
  if (status < -1) {
    pqc::msg(3, nullptr, kDelete);
    return Walk::failed;
  }
  return Walk::done;
}

// Copies the current job (jbinfo) of the source queue into the target
// queue through a new job file. Returns false after its failure message.
bool copy_job(const char* target) {
  // The file name ends at the first blank or NUL, or fills the whole field.
  std::size_t len = 0;
  while (len < PQ_FIELD_WIDTH && jbinfo.job_file[len] != ' ' && jbinfo.job_file[len] != '\0') ++len;
  const std::string_view spec(jbinfo.job_file.data(), len);
  const PqField source = pqc::qfield(qinfo.queue_name.data());
  PqTransferFault fault = PQ_XFER_DONE;
  const int id = xiPQI_upload(spec, source.data(), target, false, &fault);
  // spec is a view into this array, so it may be cleared only after the upload has used the name.
  jbinfo.job_file.fill('\0');
  if (fault != PQ_XFER_DONE) {
    const bool local = fault == PQ_XFER_LOCAL_OPEN || fault == PQ_XFER_LOCAL_READ;
    pqc::msg(local ? 38 : 39, nullptr, kMoveCopy);
    return false;
  }
  pqc::job_added(id);
  return true;
}

// Reads MOVE's and COPY's source queue and target template. False with
// status set, or after the message, when they do not name two queues.
bool source_and_target(const char* line, int last, int pos, char* source, char* target, int& status) {
  int p = pos;
  if (!pqc::queue_operand(line, last, p, source, status, kMoveCopy)) return false;
  int pe = 0;
  int release = 0;
  pqc_parse_template_(line, last, p, target, cmdtem.job_name.data(), cmdtem.job_id.data(), pe, cmdtem.media,
                      cmdtem.priority, cmdtem.copies, release, status);
  // A missing target is reported first, also after an operand the parser
  // refused (an over-long name leaves the target empty too).
  if (target[0] == '\0') {
    pqc::msg(22, nullptr, kMoveCopy);
    status = -3;
    return false;
  }
  if (status == -3) return false;
  if (status == -2 || status == -1) {
    pqc::queue_failed(status, target, kMoveCopy);
    return false;
  }
  if (std::memcmp(source, target, PQ_NAME_WIDTH) == 0) {
    pqc::msg(6, nullptr, kMoveCopy);
    return false;
  }
  return true;
}

// Moves or copies the current job (jbinfo) of queue source to dst; done
// counts the jobs moved or copied. False when the command ends here (after
// its message), the source queue being current again otherwise.
bool move_or_copy_job(bool copy, const char* source, const PqField& src, const PqField& dst, int& done,
                      int& status) {
  if (jbinfo.active != 0) {
    pqc::msg(7, nullptr, kMoveCopy);
    return true;
  }
  ++done;
  if (!copy) {
    int mst = 0;
    pqd_ftn_move_job_(src.data(), dst.data(), jbinfo.job_id, mst);
    if (mst < 0) {
      --done;
      qad_batch_failure("MOVE: the plot daemon did not move job " + pqc::plain(jbinfo.job_id) + " (status " +
                        std::to_string(mst) + ")");
    } else {
      qad_json_job_done();
    }
    return true;
  }
  int local = 0;
  pqd_ftn_chk_node_(local);
  if (local != 0) {
    pqc::msg(40, nullptr, kMoveCopy);
    return false;
  }
  if (!copy_job(dst.data())) {
    status = -1;
    return false;
  }
  pqd_ftn_get_queue_(src.data(), status);
  if (status < 0) {
    pqc::queue_failed(status, source, kMoveCopy);
    return false;
  }
  return true;
}

}  // namespace

void pq611_(const char* line, const int& n, const int& pos, int& status) {
  const int last = std::clamp(n, 0, kQadLineWidth);
  int p = pos;
  char qname[PQ_NAME_WIDTH];
  int pe = 0;
  int release = 0;
  pqc_parse_template_(line, last, p, qname, cmdtem.job_name.data(), cmdtem.job_id.data(), pe, cmdtem.media,
                      cmdtem.priority, cmdtem.copies, release, status);
  if (status == -3) return;
  if (status == -2 || status == -1) {
    pqc::queue_failed(status, qname, kDelete);
    return;
  }
  qad_json_jobs_action("deleted", nullptr);
  const bool all_queues = qname[0] == '\0';
  if (all_queues) {
    pqd_ftn_get_firstq_(status);
    if (status != 0) {
      pqc::msg(status == -1 ? 1 : 3, nullptr, kDelete);
      return;
    }
  } else {
    const PqField f = pqc::qfield(qname);
    pqd_ftn_get_queue_(f.data(), status);
    if (status < 0) {
      pqc::queue_failed(status, qname, kDelete);
      return;
    }
  }
  bool all = false;
  int matched = 0;
  int deleted = 0;
  pqc::WalkGuard queue_walk;
  for (;;) {
    const Walk w = delete_jobs(all, matched, deleted, status);
    if (w == Walk::failed) return;
    if (w == Walk::stop || !all_queues) break;
    queue_walk.next_queue(status);
    if (status == 0) continue;
    if (status != -1) {
      pqc::msg(3, nullptr, kDelete);
      return;
    }
    break;
  }
  if (deleted > 0) {
    std::string line(1, ' ');
    line += pqc::right8(deleted, 4);
    line += " JOBS WERE DELETED";
    pqc::framed(line);
  } else if (matched == 0) {
    pqc::framed("NO JOBS WERE FOUND THAT MATCH THE COMMAND TEMPLATE");
  }
}

void pq613_(const char* line, const int& n, const int& pos, int& status) {
  const int last = std::clamp(n, 0, kQadLineWidth);
  int p = pos;
  char qname[PQ_NAME_WIDTH];
  char new_name[PQ_NAME_WIDTH];
  int pe = 0;
  int media = 0;
  int priority = 0;
  int copies = 0;
  int release = 0;
  pqc_parse_template_(line, last, p, qname, new_name, cmdtem.job_id.data(), pe, media, priority, copies,
                      release, status);
  if (status == -3) return;
  if (status == -2 || status == -1) {
    pqc::queue_failed(status, qname, kModify);
    return;
  }
  if (pqc::all_blank(cmdtem.job_id.data(), PQ_SHORT_WIDTH, true)) {
    pqc::msg(21, nullptr, kModify);
    return;
  }
  cmdtem.job_name.fill('\0');
  cmdtem.media = 0;
  cmdtem.priority = 0;

  int count = 0;
  int match = 0;
  bool found = false;
  if (qname[0] != '\0') {
    const PqField f = pqc::qfield(qname);
    pqd_ftn_get_queue_(f.data(), status);
    if (status < 0) {
      pqc::queue_failed(status, qname, kModify);
      return;
    }
    pqd_ftn_get_firstj_(count, match, status);
    if (status < -1) {
      pqc::msg(3, nullptr, kModify);
      return;
    }
    found = status == 0;
  }
  if (!found && !pqc::first_job_anywhere(status, kModify)) return;

  if (release == 2) release = jbinfo.released;
  if (new_name[0] == '\0') {
    std::memcpy(new_name, jbinfo.job_name.data(), PQ_NAME_WIDTH);
  }
  PqName sent;
  sent.fill(' ');
  std::memcpy(sent.data(), new_name, PQ_NAME_WIDTH);
  for (char& c : sent) {
    if (c == '\0') c = ' ';
  }
  const PqField q = pqc::qfield(qinfo.queue_name.data());
  pqd_ftn_mod_job_(q.data(), jbinfo.job_id, sent.data(), media, copies, release, priority, status);
  if (status < 0) {
    qad_batch_failure("MODIFY: the plot daemon did not change job " + pqc::plain(jbinfo.job_id) +
                      " (status " + std::to_string(status) + ")");
  }
}

void pq614_(const char* line, const int& n, const int& pos, const int& variant, int& status) {
  const bool copy = variant == 2;
  const int last = std::clamp(n, 0, kQadLineWidth);
  char source[PQ_NAME_WIDTH];
  char target[PQ_NAME_WIDTH];
  if (!source_and_target(line, last, pos, source, target, status)) return;

  const PqField src = pqc::qfield(source);
  const PqField dst = pqc::qfield(target);
  qad_json_jobs_action(copy ? "copied" : "moved", target);
  pqd_ftn_get_queue_(src.data(), status);
  if (status < 0) {
    pqc::queue_failed(status, source, kMoveCopy);
    return;
  }
  int count = 0;
  int match = 0;
  pqd_ftn_get_firstj_(count, match, status);
  if (status == -1) {
    pqc::msg(5, nullptr, kMoveCopy);
    return;
  }
  int done = 0;
  pqc::WalkGuard walk;
  while (status == 0) {
    if (!move_or_copy_job(copy, source, src, dst, done, status)) return;
    walk.next_job(match, status);
  }
  if (status < -1) {
    pqc::msg(3, nullptr, kMoveCopy);
    return;
  }
  if (done == 0) pqc::msg(4, nullptr, kMoveCopy);
  const std::string text = pqc::plain(done) + (copy ? " JOB(S) WERE COPIED" : " JOB(S) WERE MOVED");
  const CountedString m(text);
  const int none = 0;
  pqer1_(m, none);
}
