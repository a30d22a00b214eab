// Inside the node: the in-memory job and queue, a queue's despooler and its
// stop requests, and the small field helpers the node's files share.
#pragma once

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "node.h"
#include "spool.h"

namespace vd {

// When a requested stop takes effect. The values are the stop word's bits.
enum class StopTiming : int { kNone = 0, kAtOnce = 1, kEndOfPlot = 2, kEndOfJob = 4 };
// What the despooler does then.
enum class StopAction : int { kNone = 0, kStop = 16, kDown = 32, kKill = 64 };

struct StopRequest {
  StopTiming timing = StopTiming::kNone;
  StopAction action = StopAction::kNone;

  bool pending() const { return timing != StopTiming::kNone; }
  bool at_once() const { return timing == StopTiming::kAtOnce; }
  // Reads a stop word: the earliest timing and the strongest action of its
  // bits. A word with an action and no timing (ALL KILL sends 64 alone)
  // acts at once; one with a timing and no action stops. false when the
  // word has neither, or bits outside them.
  static bool from_word(int word, StopRequest& out);
  // Adds a further request: the earlier timing, the stronger action.
  void merge(const StopRequest& r);
};

// The three states of a despooler. Running: it takes jobs (idle or
// plotting). Stopped: up, but takes no jobs until started again (a stop
// request with the action stop came into force). Down: no thread.
enum class DespoolerState { kDown, kRunning, kStopped };

struct Node::Job : StoredJob {
  bool active = false;
  std::int64_t bytes = 0;  // size of the job file, counted in the spool quota
  bool deleting = false;   // its delete is being committed
  bool changing = false;   // a modify or move of it is being committed; no despooler takes it
};

struct Node::Despooler {
  DespoolerState state = DespoolerState::kDown;
  StopRequest stop;     // pending, not yet in force
  int stopped_job = 0;  // job stopped part-way, 0 none
  int resume_job = 0;   // job to take first after a restart choice
  int current_job = 0;  // job being plotted
  // The handshake with requests that wait for the idle despooler to decide:
  // wakes counts the requests, decided the wakes answered.
  std::uint64_t wakes = 0;
  std::uint64_t decided = 0;
  bool waiting = false;  // waits for work
  // The thread runs: from its start until its last locked step. A stop
  // applied while it waits may bring the state down before then; the
  // thread may be joined, and started again, only once this is false.
  bool live = false;
  std::string activity;
  // The output failure of the last job it ended, and when; "" once a job
  // ends well or the despooler is raised again.
  std::string failure;
  time_t failure_time = 0;
  OutputTarget target;  // taken from the profile when raised
  std::thread thread;
  std::condition_variable cv;

  bool up() const { return state != DespoolerState::kDown; }
  bool running() const { return state == DespoolerState::kRunning; }
};

struct Node::Queue {
  StoredQueue s;
  // This queue among all since the start: never taken again, unlike the
  // store's row id, so a queue walk cannot take a later queue for it.
  std::uint64_t serial = 0;
  std::vector<int> jobs;    // ids of the queue's jobs, unordered
  std::vector<int> sorted;  // the same in despooler order, rebuilt on demand
  bool sorted_valid = false;
  Despooler desp;
  // Group commits in progress: a change of the queue's own row (add aside),
  // and changes of its jobs (modify, move in or out). Other changes of the
  // row wait for the first; a delete or purge waits for both.
  bool changing = false;
  int job_changes = 0;

  std::string name() const { return field_text(s.profile.queue_name.data(), PQ_FIELD_WIDTH); }
};

// A job's progress and attributes as the despooler starts on it.
struct Node::PlotStart {
  std::string queue;  // the queue's name
  int id = 0;
  std::string file;
  int copies = 1;
  int copies_done = 0;
  std::int64_t offset = 0;
};

inline std::string text_of(const char* p, std::size_t width) { return std::string(p, strnlen(p, width)); }

template <std::size_t N>
void put_text(std::array<char, N>& field, std::string_view text) {
  field.fill('\0');
  std::memcpy(field.data(), text.data(), std::min(text.size(), N));
}

// Bytes after a field's first NUL become NUL, so stored fields compare whole.
template <std::size_t N>
void clean_text(std::array<char, N>& field) {
  std::size_t n = strnlen(field.data(), N);
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(n), field.end(), '\0');
}

// Marks the job held for reason at time now; released clears the mark.
inline void mark_held(StoredJob& j, std::string reason, time_t now) {
  j.released = 0;
  j.hold_reason = std::move(reason);
  j.hold_time = now;
}
inline void clear_hold(StoredJob& j) {
  j.hold_reason.clear();
  j.hold_time = 0;
}

// A job's copies and position back to the start.
inline void reset_progress(StoredJob& j) {
  j.copies_done = 0;
  j.offset = 0;
}

}  // namespace vd
