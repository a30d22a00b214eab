// Request catalogue of the plot daemon client: the request format table and
// the entry points the command routines call, one request (and one reply)
// each, decoding replies into the shared records.
//
// Every entry point runs on the connection opened by the current login. A
// status of 0 (or a positive count or id) is success. When no reply came
// (the exchange failed) the fetch requests report -120 (mapped to -2 by the
// first/next queue entries and to -3 by the queue-by-name entry), all others
// -1. A reply that does not match its decode format (short, a wrong length,
// a block longer than its field, a users list past its total) is refused:
// its records are left cleared or untouched and the status is -1 (-120 for
// the fetches, mapped as above). A text that lacks only the separators its
// format ends with is accepted. Nothing here prints.
//
// Queue names are fields of up to 132 characters, cut at their first
// character that is not a printable non-blank character and kept to at most
// 131 characters. A caller's field shorter than 132 bytes must end in a
// blank or NUL within its width.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "shar/pq_records.h"
#include "wire/protocol.h"

// One entry of the request format table: the encode and the decode format
// ("" when that direction carries no text).
struct PqCmdFormat {
  const char* encode;
  const char* decode;
};

inline constexpr int PQ_REQUEST_CODES = 62;

// The request format table, indexed by request code 0..61: the formats of
// the protocol's request table (pq_wire.h) laid out by code.
inline constexpr std::array<PqCmdFormat, PQ_REQUEST_CODES> psCmd = [] {
  std::array<PqCmdFormat, PQ_REQUEST_CODES> t{};
  for (auto& e : t) e = {"", ""};
  for (const pqw::RequestRow& r : pqw::kRequests)
    if (r.code >= 0 && r.code < PQ_REQUEST_CODES) t[static_cast<std::size_t>(r.code)] = {r.encode, r.decode};
  return t;
}();

// ---- Argument clean-up ----

// Copies field into out up to its first character that is not a printable
// non-blank character, at most width characters (width clamped to 0..132),
// and NUL-terminates it; out holds width + 1 bytes. Returns out.
char* xpcPQD__StrGCln(char* out, const char* field, int width);

// Copies text into out up to its first NUL, at most width characters
// (clamped to 0..132), drops trailing blanks and non-printable characters
// and NUL-terminates it; out holds width + 1 bytes. Returns out.
char* xpcPQD__StrTrm(char* out, const char* text, int width);

// Word field cleaning, in place: every byte from the first blank or
// non-printable character to the end of the field becomes NUL.
void xvPQD__WordCln(char* field, std::size_t width);

// Text field cleaning, in place: every byte after the first NUL becomes NUL.
void xvPQD__TextCln(char* field, std::size_t width);

// ---- Queues ----

// Code 35: fetches the named queue into qinfo and qustat (both cleared
// first, and left cleared unless the status is 0). status: 0 found, the
// daemon's negative status (-1 no such queue, -2 no queues), -3 when the
// exchange failed or the reply was malformed.
void pqd_ftn_get_queue_(const char* queue_name, int& status);

// Codes 36 and 37: first / next queue into qinfo, the queue cursor and
// qustat (cleared first). status: 0 delivered, the daemon's negative status
// (-1 no more queues), -2 when the exchange failed or the reply was
// malformed.
void pqd_ftn_get_firstq_(int& status);
void pqd_ftn_get_nextq_(int& status);

// The same two requests into caller-given records (cleared first), sharing
// the queue cursor. Return 0 delivered, the daemon's negative status, or
// -120 when the exchange failed or the reply was malformed.
int xiPQI_get_firstq(QueueProfile* queue, QueueStatus* qstat);
int xiPQI_get_nextq(QueueProfile* queue, QueueStatus* qstat);

// Codes 33 and 38: cleans fields 1-17 of qinfo in place (word or text
// field each) and sends the whole profile. status as received, -1 when the
// exchange failed.
void pqd_ftn_add_queue_(int& status);
void pqd_ftn_mod_queue_(int& status);

// Code 34 deletes the queue; code 30 removes every job of it. status as
// received, -1 when the exchange failed.
void pqd_ftn_del_que_(const char* queue_name, int& status);
void pqd_ftn_purgej_(const char* queue_name, int& status);

// Code 43: sends qustat.closed for the queue. status as received, -1.
void pqd_ftn_set_qustat_(const char* queue_name, int& status);

// Code 42: sends the next job template held in qinfo (fields 16, 17, 25,
// 26; the two texts cleaned as text fields in place). No status.
void pqd_ftn_set_njt_(const char* queue_name);

// ---- Despoolers ----

// Code 9: clears *qstat, starts the queue's despooler and, when a reply
// arrived, decodes the daemon's explanation into message (NUL-terminated,
// at most PQ_MESSAGE_WIDTH - 1 characters; message holds PQ_MESSAGE_WIDTH
// bytes) and status words 1-6. A reply without text leaves message empty
// and the words cleared. Returns the status (-2 already started), -1 when
// the exchange failed or a non-negative reply's text was malformed.
inline constexpr int PQ_MESSAGE_WIDTH = 132;
int xiPQI_start(const char* queue_name, QueueStatus* qstat, char* message);

// xiPQI_start into qustat. status: -2 for -2, -1 for any other negative
// status, the status otherwise.
void pqd_ftn_raise_despooler_(const char* queue_name, char* message, int& status);

// Code 10 with the stop word. Returns the status, -1 when the exchange failed.
int xiPQI_stop(const char* queue_name, int stop_word);

// Stop word of a timing (0 at once, 1 end of plot, 2 end of job) and an
// action (0 stop, 1 down, 2 kill): 2^timing + 16 * 2^action.
constexpr int pq_stop_word(int timing, int action) { return (1 << (timing & 7)) + 16 * (1 << (action & 7)); }

// xiPQI_stop with pq_stop_word(timing, action). Timing or action outside
// 0..2: status -1, nothing sent.
void pqd_ftn_stop_(const char* queue_name, const int& timing, const int& action, int& status);

// Code 11 clears the queue's pending stops. status as received, -1.
void pqd_ftn_reset_stops_(const char* queue_name, int& status);

// Code 12 with choice 1-4 (continue, start over, delete, retain). status
// as received, -1. The reply text is not decoded.
void pqd_ftn_restart_despooler_(const char* queue_name, const int& choice, int& status);

// ---- Jobs ----

// Code 25: first job of the current queue (the one fetched last on this
// connection) matching cmdtem (its texts cleaned as text fields in place).
// On status 0 fills jbinfo, job_count, match and the job cursor; on another
// daemon status job_count receives the reply's single integer. status: the
// daemon's (-1 no jobs), -120 when the exchange failed or the reply was
// malformed (records untouched).
void pqd_ftn_get_firstj_(int& job_count, int& match, int& status);

// Code 26 with the job cursor: on status 0 fills jbinfo, match and the job
// cursor. status as for the first job.
void pqd_ftn_get_nextj_(int& match, int& status);

// Bounds one queue walk or job walk against a daemon that lies: no node
// holds more than 9,999 jobs (ids have four digits) and fewer queues, and
// every next reply must move the daemon's cursor past the one the request
// sent (a deletion lowers the cursor first, so the job that moved down is
// still a step forward). A reply that breaks either rule ends the walk as a
// failed exchange.
class PqWalkGuard {
 public:
  static constexpr int kMaxReplies = 9999;
  // pqd_ftn_get_nextq_; status -2 when the guard ends the walk.
  void next_queue(int& status);
  // xiPQI_get_nextq; -120 when the guard ends the walk.
  int next_queue(QueueProfile* queue, QueueStatus* state);
  // pqd_ftn_get_nextj_; status -120 when the guard ends the walk.
  void next_job(int& match, int& status);
  // After a next reply that delivered (the request sent cursor `sent`, the
  // reply gave `now`): true when the walk may go on.
  bool advanced(int sent, int now);

 private:
  int replies_ = 1;  // the walk's first reply
};

// One walk over the current queue's jobs from the first one, which
// pqd_ftn_get_firstj_ put in jbinfo with status 0 and `match`: visit(match)
// is called for it and then for each next job with jbinfo and the job
// cursor as pqd_ftn_get_nextj_ leaves them, under PqWalkGuard's bounds.
// Returns the status that ended the walk: -1 no more jobs, another daemon
// status, -120 a failed exchange or a reply the guard refused.
//
// Up to `window` next-job requests are in flight (run_window's loop): the
// real one, with the cursor the last reply gave, and those ahead with the
// cursors one step further each (the daemon's cursor when no template
// skips a job), none ahead past `last` (the queue's job count, the cursor of
// the walk's last request). A reply to a request whose cursor the walk did
// not reach is read and ignored. Window 1 is the serial walk, request for
// request. The requests ahead rely on a daemon that answers a connection's
// requests in order (the window comes from pq_transfer_window()). When the
// walk returns, every reply still in flight has been read (not after the
// connection failed), so the connection is free for the next request.
int pq_walk_jobs(int window, int last, int match, const std::function<void(int match)>& visit);

// Code 29: deletes job_id (4 characters, sent as a text field; read no
// further than a NUL) from the queue. On status 0 the job cursor is lowered by one (not below 0).
// status as received, -1.
void pqd_ftn_del_job_(const char* queue_name, const char* job_id, int& status);

// Code 28: moves job_id from queue_name to target_queue. On status 0 the
// job cursor is lowered by one (not below 0). status as received, -1.
void pqd_ftn_move_job_(const char* queue_name, const char* target_queue, const int& job_id, int& status);

// Code 27: new name (a 16-character field, cut like a queue name to at most
// 16 characters), then the job id and the four integers in this order.
// status as received, -1.
void pqd_ftn_mod_job_(const char* queue_name, const int& job_id, const char* new_name, const int& media,
                      const int& copies, const int& released, const int& priority, int& status);

// ---- Node-wide settings and activity ----

// Code 46 with a NUL-terminated activity text (at most 131 characters
// sent). Returns the status, -1 when the exchange failed.
int xiPQI_set_action(const char* text);

// Code 46 with the first `length` characters of text (clamped to 0..131
// and to the text's capacity). status as received, -1.
void xvPQD__set_action(std::string_view text, int& status);

// Code 46 with a counted string (anything with a 32-bit length member
// `length` or `len` and a character array `text`).
template <class Counted>
requires requires(const Counted& c) { c.text; }
void pqd_ftn_set_action_(const Counted& activity, int& status) {
  std::int32_t n;
  if constexpr (requires { activity.length; })
    n = activity.length;
  else
    n = activity.len;
  const std::size_t cap = sizeof activity.text;
  const std::size_t len = n < 0 ? 0 : (static_cast<std::size_t>(n) > cap ? cap : static_cast<std::size_t>(n));
  xvPQD__set_action(std::string_view(activity.text, len), status);
}

// Code 49: the node's plot directory, cut like a queue name. Returns the
// status, -1 when the exchange failed.
int xiPQI_set_dir(const char* directory);

// Code 50: the node's message line (NUL-terminated, at most 131 characters).
// A text that reads as the decimal integer -1 sends an empty text. Returns
// the status, -1.
int xiPQI_set_mcl(const char* text);

// Sends, through xiPQI_set_mcl, the end - start - 2 characters that begin
// start + 1 characters into line (at most 131; none when that is not
// positive). line holds at least 132 characters. status as xiPQI_set_mcl.
void pqd_ftn_set_all_mclines_(const char* line, const int& end, const int& start, int& status);

// Code 55. status 0 the daemon terminates; above 0 refused, the number of
// connected clients (the requester included); below 0 failed.
void pqd_ftn_term_(int& status);

// Code 57: the daemon's version and revision, stored only on status 0.
// Returns the status, -120 when the exchange failed or the reply was
// malformed.
int xiPQI_ask_version(int* version, int* revision);
void pqd_ftn_ask_version_(int& version, int& revision, int& status);

// Users list (codes 47 and 48): hands out one entry per call, fetching the
// whole list first when none remains from an earlier fetch. Returns the
// number of entries still to come after the one handed out (0 marks the
// last), or a negative status when fetching failed (-1 when the total
// exceeds 1 MiB, the list needs more than 4,096 packets, a further packet
// is empty or says nothing more is to come before the total has arrived, or
// the list is malformed). Packets are asked for until the announced total
// has arrived, whatever the last packet's status; a packet running past the
// total is cut at it. For a list with no
// entries the return is 0 with node and activity set to nullptr. node and
// activity point into the list buffer and stay valid until the next fetch.
int pqd_user(const char** node, int* kind, const char** activity);
// The same for callers holding plain character pointers.
inline int pqd_user(char** node, int* kind, char** activity) {
  const char* n = nullptr;
  const char* a = nullptr;
  int r = pqd_user(&n, kind, &a);
  // The texts lie in the list buffer, which this module owns and may write.
  if (node != nullptr) *node = const_cast<char*>(n);
  if (activity != nullptr) *activity = const_cast<char*>(a);
  return r;
}

// ---- Pointer forms ----
// The same entry points with every integer passed by pointer. A null input
// reads as 0; a null output is discarded.

inline int pq_in(const int* p) { return p != nullptr ? *p : 0; }
inline int& pq_out(int* p, int& spare) { return p != nullptr ? *p : spare; }

inline void pqd_ftn_get_queue_(const char* queue_name, int* status) {
  int s = 0;
  pqd_ftn_get_queue_(queue_name, pq_out(status, s));
}
inline void pqd_ftn_get_firstq_(int* status) {
  int s = 0;
  pqd_ftn_get_firstq_(pq_out(status, s));
}
inline void pqd_ftn_get_nextq_(int* status) {
  int s = 0;
  pqd_ftn_get_nextq_(pq_out(status, s));
}
inline void pqd_ftn_add_queue_(int* status) {
  int s = 0;
  pqd_ftn_add_queue_(pq_out(status, s));
}
inline void pqd_ftn_mod_queue_(int* status) {
  int s = 0;
  pqd_ftn_mod_queue_(pq_out(status, s));
}
inline void pqd_ftn_del_que_(const char* queue_name, int* status) {
  int s = 0;
  pqd_ftn_del_que_(queue_name, pq_out(status, s));
}
inline void pqd_ftn_purgej_(const char* queue_name, int* status) {
  int s = 0;
  pqd_ftn_purgej_(queue_name, pq_out(status, s));
}
inline void pqd_ftn_set_qustat_(const char* queue_name, int* status) {
  int s = 0;
  pqd_ftn_set_qustat_(queue_name, pq_out(status, s));
}
inline void pqd_ftn_raise_despooler_(const char* queue_name, char* message, int* status) {
  int s = 0;
  pqd_ftn_raise_despooler_(queue_name, message, pq_out(status, s));
}
inline void pqd_ftn_stop_(const char* queue_name, const int* timing, const int* action, int* status) {
  int s = 0;
  pqd_ftn_stop_(queue_name, pq_in(timing), pq_in(action), pq_out(status, s));
}
inline void pqd_ftn_reset_stops_(const char* queue_name, int* status) {
  int s = 0;
  pqd_ftn_reset_stops_(queue_name, pq_out(status, s));
}
inline void pqd_ftn_restart_despooler_(const char* queue_name, const int* choice, int* status) {
  int s = 0;
  pqd_ftn_restart_despooler_(queue_name, pq_in(choice), pq_out(status, s));
}
inline void pqd_ftn_get_firstj_(int* job_count, int* match, int* status) {
  int c = 0, m = 0, s = 0;
  pqd_ftn_get_firstj_(pq_out(job_count, c), pq_out(match, m), pq_out(status, s));
}
inline void pqd_ftn_get_nextj_(int* match, int* status) {
  int m = 0, s = 0;
  pqd_ftn_get_nextj_(pq_out(match, m), pq_out(status, s));
}
inline void pqd_ftn_del_job_(const char* queue_name, const char* job_id, int* status) {
  int s = 0;
  pqd_ftn_del_job_(queue_name, job_id, pq_out(status, s));
}
inline void pqd_ftn_move_job_(const char* queue_name, const char* target_queue, const int* job_id,
                              int* status) {
  int s = 0;
  pqd_ftn_move_job_(queue_name, target_queue, pq_in(job_id), pq_out(status, s));
}
inline void pqd_ftn_mod_job_(const char* queue_name, const int* job_id, const char* new_name,
                             const int* media, const int* copies, const int* released, const int* priority,
                             int* status) {
  int s = 0;
  pqd_ftn_mod_job_(queue_name, pq_in(job_id), new_name, pq_in(media), pq_in(copies), pq_in(released),
                   pq_in(priority), pq_out(status, s));
}
template <class Counted>
requires requires(const Counted* c) { c->text; }
void pqd_ftn_set_action_(const Counted* activity, int* status) {
  int s = 0;
  if (activity == nullptr) {
    xvPQD__set_action(std::string_view(), pq_out(status, s));
    return;
  }
  pqd_ftn_set_action_(*activity, pq_out(status, s));
}
inline void pqd_ftn_set_all_mclines_(const char* line, const int* end, const int* start, int* status) {
  int s = 0;
  pqd_ftn_set_all_mclines_(line, pq_in(end), pq_in(start), pq_out(status, s));
}
inline void pqd_ftn_term_(int* status) {
  int s = 0;
  pqd_ftn_term_(pq_out(status, s));
}
inline void pqd_ftn_ask_version_(int* version, int* revision, int* status) {
  int v = 0, r = 0, s = 0;
  pqd_ftn_ask_version_(pq_out(version, v), pq_out(revision, r), pq_out(status, s));
}

// ---- Cursors (program-wide; exposed for tests and diagnostics) ----

// The daemon's index of the queue / job fetched last.
int pq_queue_cursor();
int pq_job_cursor();
// Forgets the cursors and the users list (a fresh start).
void pq_reset_request_state();

// ---- Request steps shared with the job file transfer ----

// Encodes the arguments under psCmd[code].encode (or, for codes outside the
// table, no text) into the request text and runs the exchange. *status
// receives the daemon's status, or the negative exchange result. Returns
// the exchange result: below 0 when no reply came (or the text did not fit).
int xiPQD__request(int code, int* status, ...);

// As xiPQD__request with a ready request text of length bytes.
int xiPQD__request_text(int code, const char* text, int length, int* status);

// Decodes the text of the last reply under psCmd[code].decode into the
// destinations (the codec's checked decoder forms). Returns true when the
// text matched the format; false for a short or malformed reply or a block
// that was cut.
bool xiPQD__reply(int code, ...);

// Length of the last reply's text (from offset 20); 0 when it had none.
int xiPQD__reply_length();

// The two halves of xiPQD__request, for requests kept in flight: sends the
// request without waiting (0, or -1 when the text did not fit or the send
// failed), and waits for the oldest reply not yet read (the exchange result
// as xiPQD__request gives it; *status the daemon's status, or the negative
// result). xiPQD__reply then decodes that reply.
int xiPQD__send(int code, ...);
int xiPQD__receive(int* status);
// The same, with *lost telling a receive that failed (the connection is gone
// or out of step: nothing more will come) from a reply that arrived whole
// but could not be read (its status word is not a number).
int xiPQD__receive(int* status, bool* lost);

// xiPQD__request and xiPQD__reply with the arguments checked against the
// request's formats at compile time.
template <int Code, class... A>
int pq_request(int* status, A... args) {
  static_assert(pqw::args_match<A...>(pqw::request<Code>().encode, true),
                "arguments do not match the request's encode format");
  return xiPQD__request(Code, status, args...);
}
template <int Code, class... A>
int pq_send(A... args) {
  static_assert(pqw::args_match<A...>(pqw::request<Code>().encode, true),
                "arguments do not match the request's encode format");
  return xiPQD__send(Code, args...);
}
template <int Code, class... A>
bool pq_reply(A... args) {
  static_assert(pqw::args_match<A...>(pqw::request<Code>().decode, false),
                "destinations do not match the request's decode format");
  return xiPQD__reply(Code, args...);
}
