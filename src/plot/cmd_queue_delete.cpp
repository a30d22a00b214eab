// QDEL: deletes a queue whose despooler is down, purging its jobs after a
// confirmed warning when it still holds some.
#include <string>

#include "plot/batch.h"
#include "plot/cmd_support.h"
#include "shar/pqi_p.h"

namespace {
constexpr int kCaller = 651;
}  // namespace

void pq651_(const char* line, const int& n, const int& pos, int& status) {
  int p = pos;
  char qname[PQ_NAME_WIDTH];
  if (!pqc::named_queue(line, n, p, qname, status, kCaller)) return;
  if (qustat.despooler_up != 0) {
    pqc::msg(14, nullptr, kCaller);
    return;
  }
  const PqField f = pqc::qfield(qname);
  pq_clear(cmdtem);
  int count = 0;
  int match = 0;
  pqd_ftn_get_firstj_(count, match, status);
  if (status < -1) {
    pqc::msg(3, nullptr, kCaller);
    return;
  }
  if (status == 0) {
    const QadAnswer batch = qad_batch_confirm();
    if (batch == QadAnswer::kNo) return;
    if (batch == QadAnswer::kAsk) {
      pqc::paged("         * * *   W A R N I N G   * * *", 1, 0);
      pqc::paged("There are " + pqc::right8(count, 4) + " job(s) on the queue. Deleting the", 0, 0);
      pqc::paged("queue will delete the job(s) also. Do you want to", 0, 0);
      pqc::paged("proceed with deleting the queue? (Y/N)", 0, 0);
      char answer[1] = {' '};
      const int one = 1;
      if (!pqc_read_answer_(one, answer) || answer[0] != 'Y') return;
    }
    pqd_ftn_purgej_(f.data(), status);
  }
  pqd_ftn_del_que_(f.data(), status);
  if (status < 0)
    qad_batch_failure("QDEL: the plot daemon did not delete the queue (status " + std::to_string(status) +
                      ")");
}
