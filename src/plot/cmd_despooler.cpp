// START and STOP: set a queue's next job template and raise or continue its
// despooler; ask the daemon to stop, bring down or kill it.
#include <array>
#include <cstring>
#include <string>

#include "plot/batch.h"
#include "plot/cmd_support.h"
#include "plot/safe_text.h"
#include "shar/pqi_p.h"

namespace {

// These numbers are passed along with the error messages to say which routine reports them.
constexpr int kStart = 616;
constexpr int kStop = 617;

// The choice for a stopped active job, 0..4 (the number read from one
// answer character; end of input ends the program).
int stopped_job_choice() {
  // Asked before the menu is written, since the answer reader's own check would come only after
  // the menu had been shown in batch mode.
  qad_batch_no_dialogue();
  for (;;) {
    pqc::paged("*** AN ACTIVE JOB HAS BEEN STOPPED!", 1, 0);
    pqc::paged("Enter 1 To continue with it", 0, 0);
    pqc::paged("      2 To start over from the beginning", 0, 0);
    pqc::paged("      3 To delete the job and the file", 0, 0);
    pqc::paged("      4 To retain the job for later processing", 0, 0);
    // An empty line leaves the answer untouched, so this blank is what gets converted then.
    char a[1] = {' '};
    // Only the first character of the line is looked at: "23" counts as 2, while a leading blank
    // counts as an empty answer.
    const int one = 1;
    if (!pqc_read_answer_(one, a)) pqc::end_of_input();
    const int choice = pqc::read_int8(std::string_view(a, 1));
    // A digit above 4 shows the whole menu again.
    if (choice <= 4) return choice;
  }
}

// Clears the queue's pending stops (batch mode reports a refusal).
void reset_stops(const char* queue, int& status) {
  pqd_ftn_reset_stops_(queue, status);
  if (status < 0) {
    qad_batch_failure("START: the plot daemon did not clear the stops (status " + std::to_string(status) +
                      ")");
  }
}

}  // namespace

void pq616_(const char* line, const int& n, const int& pos, int& status) {
  const int last = std::clamp(n, 0, kQadLineWidth);
  int p = pos;
  char qname[PQ_NAME_WIDTH];
  char jname[PQ_NAME_WIDTH];
  char jid[PQ_SHORT_WIDTH];
  int pe = 0;
  int media = 0;
  int priority = 0;
  int copies = 0;
  int release = 0;
  // The line names the queue and the template together. Of the template, the job name, job id,
  // media and priority are carried over into qinfo below.
  pqc_parse_template_(line, last, p, qname, jname, jid, pe, media, priority, copies, release, status);
  if (status < 0) {
    pqc::queue_failed(status, qname, kStart);
    return;
  }
  if (qname[0] == '\0') {
    pqc::msg(23, nullptr, kStart);
    return;
  }
  const PqField q = pqc::qfield(qname);
  pqd_ftn_get_queue_(q.data(), status);
  if (status < 0) {
    pqc::queue_failed(status, qname, kStart);
    return;
  }

  // The queue has to be fetched first, because the template is put into the qinfo of that queue
  // before it is sent.
  std::memcpy(qinfo.njt_name.data(), jname, PQ_NAME_WIDTH);
  std::memcpy(qinfo.njt_id.data(), jid, PQ_SHORT_WIDTH);
  qinfo.njt_media = media;
  qinfo.njt_priority = priority;
  // The template is sent before the despooler is raised or continued, whatever state the queue is
  // in.
  pqd_ftn_set_njt_(q.data());

  if (qustat.despooler_up == 0) {
    std::array<char, PQ_MESSAGE_WIDTH> message{};
    pqd_ftn_raise_despooler_(q.data(), message.data(), status);
    if (status == 0) {
      // The local flag is cleared along with the daemon's, so qustat does not go on showing a stop
      // that START has lifted.
      qustat.stop_requested = 0;
      reset_stops(q.data(), status);
    } else if (status == -2) {
      pqc::msg(30, nullptr, kStart);
    } else if (status < 0) {
      pqc::msg(29, nullptr, kStart);
      // The daemon's text may fill the buffer without a NUL, so the count also ends at the buffer
      // size.
      std::size_t len = 0;
      while (len < message.size() && message[len] != '\0') ++len;
      if (len > 0) pqc::error_paged(qad_safe_text(std::string_view(message.data(), len)), 0, 2);
    }
  } else if (qustat.despooler_running != 0) {
    if (qustat.stop_requested != 0) {
      qustat.stop_requested = 0;
      reset_stops(q.data(), status);
    }
  } else if (qustat.job_stopped == 0) {
    reset_stops(q.data(), status);
  } else {
    // The despooler is up but not running and holds a stopped job: only this case needs the
    // operator's decision, so batch mode abandons the command here.
    const int choice = stopped_job_choice();
    pqd_ftn_restart_despooler_(q.data(), choice, status);
    if (status != 0) pqc::msg(29, nullptr, kStart);
  }
}

void pq617_(const char* line, const int& n, const int& pos, int& status) {
  // On entry the status carries the form of the command; it is saved first because queue_operand
  // overwrites it.
  const int form = status;
  const int last = std::clamp(n, 0, kQadLineWidth);
  int p = pos;
  char qname[PQ_NAME_WIDTH];
  if (!pqc::queue_operand(line, last, p, qname, status, kStop)) return;
  int timing = 0;
  int action = 0;
  bool kill = false;
  // The forms preset what an operand can also ask for: -47 acts like DOW, -48 like EOP, -49 like
  // EOJ and -50 like KIL.
  switch (form) {
    case -47:
      action = 1;
      break;
    case -48:
      timing = 1;
      break;
    case -49:
      timing = 2;
      break;
    case -50:
      kill = true;
      break;
    default:
      break;
  }
  // Each round takes the operand from c up to the next comma, and e ends just past that comma.
  // With "EOJ,KILL" the first round reads EOJ and continues at 4, where KILL is compared by its
  // first three letters. An empty operand ends the loop.
  for (int c = p; c < last;) {
    int e = c + 1;
    while (e <= last && line[e - 1] != ',') ++e;
    const std::string_view word(line + c, static_cast<std::size_t>(std::min(e - c - 1, 3)));
    if (e - c - 1 == 0) break;
    if (word == "EOJ") {
      timing = 2;
    } else if (word == "EOP") {
      timing = 1;
    } else if (word == "DOW") {
      action = 1;
    } else if (word == "KIL") {
      kill = true;
    } else {
      // An unknown operand rejects the whole command before anything is sent to the daemon.
      status = -4;
      return;
    }
    c = e;
  }
  // Kill wins over DOW in whatever order they were given, while the timing chosen is still sent
  // along.
  if (kill) action = 2;
  const PqField q = pqc::qfield(qname);
  pqd_ftn_stop_(q.data(), timing, action, status);
  // A stop sent to a despooler that is down is refused without harm.
  if (status < 0 && qustat.despooler_up != 0) {
    qad_batch_failure("the plot daemon did not take the stop (status " + std::to_string(status) + ")");
  }
}
