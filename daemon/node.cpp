// The plot node's state: queues in name order, jobs by id, the store behind
// them and one despooler thread per queue whose despooler is up.
#include "node.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

#include "log.h"
#include "spool.h"

// Keeps the plot queues and their jobs in memory, backs them with the store and runs a thread for
// each raised queue that plots its jobs. Requests work under mu_ and wake a queue's thread through
// the queue's cv; the thread answers through despooler_cv_, where some requests wait a short while
// so that their reply shows the outcome. Queue changes are committed to the store before memory
// takes them over. open() has to load the state before start_autorun() raises queues, and
// shutdown() ends and joins the threads.
extern char** environ;

namespace vd {

// active lives in memory only. It is true while the despooler has the job and also while the job
// lies stopped part-way; it makes delete_job(), move_job() and purge_queue() leave the job alone.
struct Node::Job : StoredJob {
  bool active = false;
};

// Guarded by the node's mu_. The despooler thread holds a plain pointer to its queue, so a queue
// may be erased only once up is false.
struct Node::Queue {
  StoredQueue s;
  std::vector<int> jobs;    // ids of the queue's jobs, unordered
  std::vector<int> sorted;  // the same in despooler order, rebuilt on demand
  bool sorted_valid = false;

  // Despooler state (see daemon/README.md for the state machine).
  bool up = false;       // despooler raised
  bool running = false;  // takes jobs (no stop in force)
  bool exit_requested = false;
  bool thread_live = false;   // the thread has not finished yet
  int stopped_job = 0;        // job stopped part-way, 0 none
  int resume_job = 0;         // job to take first after a restart choice
  int current_job = 0;        // job being plotted
  std::uint64_t wakes = 0;    // requests that may let the idle despooler take a job
  std::uint64_t decided = 0;  // the wakes the despooler has answered by deciding
  int stop_timing = 0;        // pending stop: 1 at once, 2 end of plot, 4 end of job
  int stop_action = 0;        // 16 stop, 32 down, 64 kill
  std::string activity;

  // Profile snapshot taken when the despooler was raised.
  int run_mode = 0;
  // The thread works from these copies, because set_all_field() may change the profile of a raised
  // queue; a new directory takes effect at the next raise.
  std::string run_line, run_dir, run_sysq, run_mcl;

  std::thread thread;
  std::condition_variable cv;

  std::string name() const { return field_text(s.profile.queue_name.data(), PQ_FIELD_WIDTH); }
};

namespace {

// strnlen keeps the read inside a field that is filled to its width and has no NUL.
std::string text_of(const char* p, std::size_t width) { return std::string(p, strnlen(p, width)); }

template <std::size_t N>
void put_text(std::array<char, N>& field, std::string_view text) {
  // Filling first clears the rest of an older, longer text. A text of N bytes or more is cut at N
  // and leaves no NUL in the field.
  field.fill('\0');
  std::memcpy(field.data(), text.data(), std::min(text.size(), N));
}

// Bytes after a field's first NUL become NUL, so stored fields compare whole.
template <std::size_t N>
void clean_text(std::array<char, N>& field) {
  std::size_t n = strnlen(field.data(), N);
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(n), field.end(), '\0');
}

// The fields are listed by hand: a text field added to QueueProfile has to be added here too, or
// the bytes behind its NUL are stored as the client sent them.
void clean_profile(QueueProfile& p) {
  clean_text(p.queue_name);
  clean_text(p.reserved);
  clean_text(p.despooler_name);
  clean_text(p.vendor);
  clean_text(p.plotter_type);
  clean_text(p.controller_id);
  clean_text(p.plotter_model);
  clean_text(p.plotter_switches);
  clean_text(p.media_control);
  clean_text(p.output_mode);
  clean_text(p.plotter_line);
  clean_text(p.system_queue);
  clean_text(p.directory);
  clean_text(p.message_interval);
  clean_text(p.message_line);
  clean_text(p.njt_name);
  clean_text(p.njt_id);
}

bool valid_queue_name(const std::string& n) {
  // A name has 1 to PQ_QUEUE_NAME_USED bytes, each printable ASCII other than the space and the
  // comma.
  if (n.empty() || n.size() > PQ_QUEUE_NAME_USED) return false;
  for (char c : n) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ',') return false;
  }
  return true;
}

// Reads the leading number of the field after blanks and ignores what follows it: " 3 x" gives 3.
// Without a digit the result is 0, which raise() treats as no mode set.
int parse_mode(const PqShort& f) {
  std::string t = field_text(f.data(), f.size());
  std::size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  int v = 0;
  bool any = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    v = v * 10 + (t[i] - '0');
    any = true;
    // Ends a long run of digits before v can overflow: "1234" stops at 123, which is still outside
    // the modes raise() accepts.
    if (v > 99) break;
  }
  return any ? v : 0;
}

bool on_path(const char* prog) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The comparison includes the end of the string, so that a trailing colon counts as an empty
  // entry: "/bin:" gives "/bin" and then ".".
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + prog;
    if (access(full.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Hands file to the system print spooler: lp -d QUEUE -n COPIES FILE, run
// without a shell. 0 on success; otherwise why says what failed.
int run_lp(const std::string& queue, int copies, const std::string& file, std::string& why) {
  std::string n = std::to_string(copies);
  // The argument list only points at queue, n and file, so these must stay alive and unchanged
  // until the spawn call returns.
  std::vector<char*> argv = {const_cast<char*>("lp"),
                             const_cast<char*>("-d"),
                             const_cast<char*>(queue.c_str()),
                             const_cast<char*>("-n"),
                             n.data(),
                             const_cast<char*>(file.c_str()),
                             nullptr};
  int errpipe[2];
  // O_CLOEXEC keeps both pipe ends from leaking into lp or into a child started by another thread
  // at the same moment. The copies made by dup2 on 1 and 2 do not carry the flag, so lp can write
  // to them.
  if (pipe2(errpipe, O_CLOEXEC) != 0) {
    why = std::string("cannot run lp: ") + strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, errpipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errpipe[1], 2);
  pid_t pid = -1;
  // The error number is the return value here, not errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, "lp", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to be closed before the read loop; while it is open, read() would
  // not report the end of lp's output.
  close(errpipe[1]);
  if (rc != 0) {
    close(errpipe[0]);
    why = rc == ENOENT ? "the system print spooler command lp was not found"
                       : std::string("cannot run lp: ") + strerror(rc);
    return -1;
  }
  std::string out;
  char buf[512];
  ssize_t k;
  // Reads to the end of the output even when enough is kept, so that lp does not block on a full
  // pipe. Appending stops once 2048 bytes are held, so out stays below 2048 + 512 bytes.
  while ((k = read(errpipe[0], buf, sizeof buf)) > 0 || (k < 0 && errno == EINTR))
    if (k > 0 && out.size() < 2048) out.append(buf, static_cast<std::size_t>(k));
  close(errpipe[0]);
  int ws = 0;
  // Collects the exit status, which also removes the ended child; a signal during the wait must
  // not leave it behind.
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) return 0;
  // Only the first line of the output goes into the message. Without a newline, nl is npos and
  // substr() takes the whole text.
  std::size_t nl = out.find('\n');
  std::string first = log_safe(out.substr(0, nl), 160);
  // A failed exec may show up as exit status 127 instead of an error from posix_spawnp, so the
  // missing command is reported here too.
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 127)
    why = "the system print spooler command lp was not found";
  else if (WIFEXITED(ws))
    why = "lp exited with status " + std::to_string(WEXITSTATUS(ws)) + (first.empty() ? "" : ": " + first);
  else
    why = "lp ended by a signal";
  return -1;
}

// Opens an output path for writing (created 0644 when missing) without
// waiting for a device or pipe to become ready; writes to it then block as
// usual. -1 with errno set on failure.
int open_output(const char* path, int extra_flags) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | extra_flags, 0644);
  if (fd < 0) return -1;
  // O_NONBLOCK was wanted for the open alone. Left set, a full pipe or a slow device would make
  // write() fail with EAGAIN, which write_fd_all() takes as an error.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    // close() may change errno, and the caller builds its message from it.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Continues after partial writes and signals. When it returns false, a part of the data may
// already be out.
bool write_fd_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Job 7, copy 2 is "/.j0007-2.part" while it is written and "/j0007-2.plt" when complete. Both
// names lie in the same folder, so plot_job() can turn one into the other by a rename.
std::string disk_name(const std::string& dir, int id, int copy, bool part) {
  char name[48];
  snprintf(name, sizeof name, part ? "/.j%04d-%d.part" : "/j%04d-%d.plt", id, copy);
  return dir + name;
}

}  // namespace

Node::Node() = default;

Node::~Node() { shutdown(); }

// Loads the store, drops jobs that have lost their queue or file, clears left-over files and
// applies the autorun lists. It works without mu_, so no other thread may use the node before it
// returns.
bool Node::open(const NodeConfig& cfg, const std::vector<std::string>& autorun_on,
                const std::vector<std::string>& autorun_off, std::string& err) {
  cfg_ = cfg;
  if (!store_.open(cfg.store_path, err)) return false;
  std::vector<StoredQueue> qs;
  std::vector<StoredJob> js;
  if (!store_.load(qs, js, autorun_)) {
    err = "cannot read store " + cfg.store_path + ": " + store_.last_error();
    return false;
  }
  for (auto& sq : qs) {
    auto q = std::make_unique<Queue>();
    q->s = sq;
    queues_.push_back(std::move(q));
  }
  // find_queue() by name is a binary search and relies on this order.
  std::sort(queues_.begin(), queues_.end(),
            [](const auto& a, const auto& b) { return a->name() < b->name(); });
  for (auto& sj : js) {
    // jobs_ is indexed by id, so an id outside its range or already taken is passed over.
    if (sj.id < 1 || sj.id > PQ_MAX_JOB_ID || jobs_[static_cast<std::size_t>(sj.id)]) continue;
    Queue* q = find_queue(sj.qid);
    // The job's file in this spool folder (the folder may be reached by
    // another path than when the job was stored), else where it was stored.
    struct stat st {};
    std::string here = job_file_path(cfg.spool_dir, sj.id);
    if (stat(here.c_str(), &st) == 0) sj.file = here;
    if (!q || stat(sj.file.c_str(), &st) != 0) {
      VD_WARN("store", "job %d has no %s; dropped", sj.id, q ? "spool file" : "queue");
      // When the store cannot delete the row, the job is still left out of memory, and its row is
      // met again at the next start.
      if (store_.begin()) {
        if (!store_.delete_job(sj.id) || !store_.commit()) store_.rollback();
      }
      continue;
    }
    auto j = std::make_unique<Job>();
    static_cast<StoredJob&>(*j) = sj;
    // A stopped job keeps its copy count and offset, so that restart() can continue it, and is
    // active again. A queue has room for one such job; a further one becomes an ordinary job that
    // begins at the first copy.
    if (j->stopped) {
      if (q->stopped_job == 0) {
        q->stopped_job = j->id;
        j->active = true;
      } else {
        j->stopped = 0;
        j->copies_done = 0;
        j->offset = 0;
      }
    } else {
      j->copies_done = 0;
      j->offset = 0;
    }
    // New jobs must sort behind the loaded ones of equal priority: with 41 as the highest stored
    // number the next job gets 42.
    next_seq_ = std::max(next_seq_, j->seq + 1);
    q->jobs.push_back(j->id);
    jobs_[static_cast<std::size_t>(j->id)] = std::move(j);
    ++live_jobs_;
  }
  // Partial uploads and files no job owns are left-overs of an interruption.
  if (DIR* d = opendir(cfg.upload_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
        continue;
      // Each file in this folder is taken for a left-over, so nothing else may be kept there, and
      // no upload may have begun yet.
      std::string p = cfg.upload_dir + "/" + e->d_name;
      if (unlink(p.c_str()) == 0) VD_INFO("spool", "removed partial upload %s", log_safe(e->d_name).c_str());
    }
    closedir(d);
  }
  if (DIR* d = opendir(cfg.spool_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      int id = 0;
      char tail[8] = {};
      // "j0042.plt" gives id 42 and tail "plt". An output copy such as "j0042-1.plt" fails at the
      // dot after the digits and is left alone.
      if (sscanf(e->d_name, "j%4d.%3s", &id, tail) == 2 && std::string(tail) == "plt") {
        std::string p = cfg.spool_dir + "/" + e->d_name;
        // The id alone does not make a file owned: its path must also be the one the loaded job
        // uses.
        bool owned = id >= 1 && id <= PQ_MAX_JOB_ID && jobs_[static_cast<std::size_t>(id)] &&
                     jobs_[static_cast<std::size_t>(id)]->file == p;
        if (!owned && unlink(p.c_str()) == 0)
          VD_INFO("spool", "removed unowned job file %s", log_safe(e->d_name).c_str());
      }
    }
    closedir(d);
  }
  sync_dir(cfg.upload_dir);
  sync_dir(cfg.spool_dir);
  if (!autorun_on.empty() || !autorun_off.empty()) {
    // Both lists go into one transaction, and autorun_ follows only after the commit, so store and
    // memory agree when a write fails.
    if (!store_.begin()) {
      err = "cannot write store: " + store_.last_error();
      return false;
    }
    bool ok = true;
    for (const auto& n : autorun_on) ok = ok && store_.set_autorun(n, true);
    // The off list is applied after the on list, here and in autorun_ below, so a name in both
    // ends up off.
    for (const auto& n : autorun_off) ok = ok && store_.set_autorun(n, false);
    if (!ok || !store_.commit()) {
      store_.rollback();
      err = "cannot write store: " + store_.last_error();
      return false;
    }
    for (const auto& n : autorun_on) autorun_.insert(n);
    for (const auto& n : autorun_off) autorun_.erase(n);
  }
  VD_INFO("store", "loaded %zu queue(s) and %d job(s)", queues_.size(), live_jobs_);
  return true;
}

void Node::start_autorun() {
  // The names are collected first because raise() locks mu_ itself and would block forever if it
  // were called with the lock held.
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    for (auto& q : queues_)
      if (autorun_of(q.get())) names.push_back(q->name());
  }
  for (const auto& n : names) {
    std::string msg;
    QueueStatus qs{};
    int rc = raise(n, msg, qs);
    if (rc == 0)
      VD_INFO("despooler", "autorun queue %s raised", log_safe(n).c_str());
    else
      VD_WARN("despooler", "autorun queue %s not raised: %s", log_safe(n).c_str(),
              log_safe(msg, 200).c_str());
  }
}

// Tells the despoolers to end and joins them. A second call finds no joinable thread left, so the
// destructor may follow an explicit call.
void Node::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    shutdown_ = true;
    for (auto& q : queues_) {
      q->cv.notify_all();
      // The threads are moved out and joined after the lock is released, since each needs mu_ to
      // leave its wait or its plot.
      if (q->thread.joinable()) threads.push_back(std::move(q->thread));
    }
  }
  for (auto& t : threads) t.join();
}

// Needs queues_ in name order. The pointer holds only as long as the caller keeps mu_, as a queue
// may be deleted once the lock is free.
Node::Queue* Node::find_queue(const std::string& name) {
  auto it = std::lower_bound(queues_.begin(), queues_.end(), name,
                             [](const auto& q, const std::string& n) { return q->name() < n; });
  return it != queues_.end() && (*it)->name() == name ? it->get() : nullptr;
}

// The id outlives a rename, so code that has let go of the lock finds its queue again through this
// one and not by name.
Node::Queue* Node::find_queue(std::int64_t qid) {
  for (auto& q : queues_)
    if (q->s.qid == qid) return q.get();
  return nullptr;
}

// Counts from 1; 0 means that the queue is not in the list.
int Node::queue_index(const Queue* q) const {
  for (std::size_t i = 0; i < queues_.size(); ++i)
    if (queues_[i].get() == q) return static_cast<int>(i) + 1;
  return 0;
}

bool Node::autorun_of(const Queue* q) const { return autorun_.count(q->name()) != 0; }

// Builds the status words from the queue's present state; the caller holds mu_.
void Node::fill_status(const Queue* q, QueueStatus& s) {
  s.despooler_up = q->up ? 1 : 0;
  s.despooler_running = q->up && q->running ? 1 : 0;
  s.job_stopped = q->stopped_job ? 1 : 0;
  s.word4 = static_cast<std::int32_t>(q->jobs.size());
  s.closed = q->s.closed;
  // A stop is requested while one is pending and while one is in force: an
  // up despooler that is not running was stopped and waits for START.
  s.stop_requested = q->stop_timing || (q->up && !q->running) ? 1 : 0;
  // 0: not an autorun queue; 1: autorun and up; 2: autorun, but down at present.
  s.autorun = autorun_of(q) ? (q->up ? 1 : 2) : 0;
}

void Node::fill_view(const Queue* q, QueueView& out) {
  out.profile = q->s.profile;
  out.index = queue_index(q);
  fill_status(q, out.status);
}

int Node::get_queue(const std::string& name, QueueView& out, std::int64_t& qid) {
  std::lock_guard lk(mu_);
  if (queues_.empty()) return kNoQueues;
  Queue* q = find_queue(name);
  if (!q) return kNotFound;
  fill_view(q, out);
  qid = q->s.qid;
  return 0;
}

int Node::first_queue(QueueView& out, std::int64_t& qid) { return next_queue(0, out, qid); }

int Node::next_queue(int cursor, QueueView& out, std::int64_t& qid) {
  std::lock_guard lk(mu_);
  if (cursor < 0) cursor = 0;
  // The cursor is the number of queues already passed: 0 gives the first queue, whose index is 1,
  // and cursor 1 gives the second.
  if (static_cast<std::size_t>(cursor) >= queues_.size()) return kNotFound;
  Queue* q = queues_[static_cast<std::size_t>(cursor)].get();
  fill_view(q, out);
  qid = q->s.qid;
  return 0;
}

// Returns 0, or -1 for an invalid name, -2 at the queue limit, -3 when the name is taken and -5
// when the store fails.
int Node::add_queue(const QueueProfile& prof) {
  QueueProfile p = prof;
  clean_profile(p);
  // The spare word is not the client's to set: a new queue starts with 0, and modify_queue() keeps
  // the one the queue has.
  p.spare = 0;
  std::string name = text_of(p.queue_name.data(), p.queue_name.size());
  std::lock_guard lk(mu_);
  if (!valid_queue_name(name)) return -1;
  if (find_queue(name)) return -3;
  if (static_cast<int>(queues_.size()) >= cfg_.max_queues)
    return -2;  // not -4: the console reads -4 as a command not recognised
  auto q = std::make_unique<Queue>();
  q->s.profile = p;
  if (!store_.begin()) return -5;
  if (!store_.insert_queue(q->s) || !store_.commit()) {
    VD_ERROR("store", "cannot add queue %s: %s", log_safe(name).c_str(), store_.last_error().c_str());
    store_.rollback();
    return -5;
  }
  // The queue joins the list only after the commit, so a failed add leaves nothing behind in
  // memory.
  queues_.push_back(std::move(q));
  std::sort(queues_.begin(), queues_.end(),
            [](const auto& a, const auto& b) { return a->name() < b->name(); });
  VD_INFO("queue", "queue %s added", log_safe(name).c_str());
  return 0;
}

// Returns 0, or -1 for an unknown queue or an invalid name, -2 while the despooler is up, -3 when
// the new name is taken and -5 when the store fails.
int Node::modify_queue(std::int64_t qid, const QueueProfile& prof) {
  QueueProfile p = prof;
  clean_profile(p);
  std::string name = text_of(p.queue_name.data(), p.queue_name.size());
  std::lock_guard lk(mu_);
  Queue* q = find_queue(qid);
  if (!q) return -1;
  // The despooler thread takes the queue's name once at its start, so a rename has to wait until
  // it is down.
  if (q->up) return -2;
  if (!valid_queue_name(name)) return -1;
  std::string old = q->name();
  if (name != old && find_queue(name)) return -3;
  p.spare = q->s.profile.spare;
  StoredQueue updated = q->s;
  updated.profile = p;
  bool was_autorun = autorun_.count(old) != 0;
  if (!store_.begin()) return -5;
  bool ok = store_.update_queue(updated);
  // Autorun is stored by queue name, so a rename moves the entry within the same transaction as
  // the profile.
  if (ok && name != old && was_autorun) ok = store_.set_autorun(old, false) && store_.set_autorun(name, true);
  if (!ok || !store_.commit()) {
    VD_ERROR("store", "cannot modify queue %s: %s", log_safe(old).c_str(), store_.last_error().c_str());
    store_.rollback();
    return -5;
  }
  q->s = updated;
  if (name != old) {
    if (was_autorun) {
      autorun_.erase(old);
      autorun_.insert(name);
    }
    // A new name can change the queue's place, and the search by name needs the order restored.
    std::sort(queues_.begin(), queues_.end(),
              [](const auto& a, const auto& b) { return a->name() < b->name(); });
    VD_INFO("queue", "queue %s renamed to %s", log_safe(old).c_str(), log_safe(name).c_str());
  }
  // The next job template is part of the profile and may have changed the job order. No wake-up is
  // needed, as the despooler is down.
  q->sorted_valid = false;
  return 0;
}

int Node::delete_queue(const std::string& name) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return -1;
  // The thread clears up as part of its last hold of the lock, so with up false it no longer uses
  // the queue, and erasing it below is possible.
  if (q->up) return -2;
  if (!store_.begin()) return -5;
  bool ok = store_.delete_queue(q->s.qid) && store_.set_autorun(name, false);
  if (!ok || !store_.commit()) {
    store_.rollback();
    return -5;
  }
  for (int id : q->jobs) {
    auto& j = jobs_[static_cast<std::size_t>(id)];
    if (!j) continue;
    unlink(j->file.c_str());
    j.reset();
    --live_jobs_;
  }
  autorun_.erase(name);
  // Destroying a std::thread that is still joinable would terminate the program, so the handle is
  // taken out before its queue is erased. The join follows once the lock is free.
  std::thread t = std::move(q->thread);
  queues_.erase(std::find_if(queues_.begin(), queues_.end(), [&](const auto& p) { return p.get() == q; }));
  lk.unlock();
  if (t.joinable()) t.join();
  sync_dir(cfg_.spool_dir);
  VD_INFO("queue", "queue %s deleted", log_safe(name).c_str());
  return 0;
}

// To be called after a change to a queue's jobs, their order or the template: the sorted list is
// built anew at its next use, and a waiting despooler looks again.
void Node::touch(Queue* q) {
  q->sorted_valid = false;
  q->cv.notify_all();
}

// Writes the job in a transaction of its own. move_job() and modify_job() pass a changed copy and
// assign it to the real job only on true, so a failed write changes nothing in memory. It does not
// take mu_ itself.
bool Node::persist_job(const Job& j) {
  if (!store_.begin()) return false;
  if (!store_.put_job(j) || !store_.commit()) {
    VD_ERROR("store", "cannot write job %d: %s", j.id, store_.last_error().c_str());
    store_.rollback();
    return false;
  }
  return true;
}

// Removes a job from memory and store; the caller holds the lock.
void Node::remove_job(Job* j, bool remove_file) {
  // Copied because the reset() below destroys the job; callers must not use j after this call
  // either.
  int id = j->id;
  if (store_.begin()) {
    if (store_.delete_job(id) && store_.commit()) {
    } else {
      VD_ERROR("store", "cannot delete job %d: %s", id, store_.last_error().c_str());
      store_.rollback();
    }
  }
  if (Queue* q = find_queue(j->qid)) {
    q->jobs.erase(std::remove(q->jobs.begin(), q->jobs.end(), id), q->jobs.end());
    // No reference to the id may stay behind: it becomes free and can go to another job.
    if (q->stopped_job == id) q->stopped_job = 0;
    if (q->resume_job == id) q->resume_job = 0;
    touch(q);
  }
  if (remove_file) unlink(j->file.c_str());
  jobs_[static_cast<std::size_t>(id)].reset();
  --live_jobs_;
}

int Node::purge_queue(const std::string& name) {
  std::lock_guard lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return -1;
  bool kept = false;
  // Works on a copy of the ids, because remove_job() erases from q->jobs during the loop.
  std::vector<int> ids = q->jobs;
  for (int id : ids) {
    Job* j = jobs_[static_cast<std::size_t>(id)].get();
    if (!j) continue;
    if (j->active) {
      kept = true;
      continue;
    }
    remove_job(j, true);
  }
  sync_dir(cfg_.spool_dir);
  // -1 stands for an unknown queue and also for a queue whose active job was kept.
  return kept ? -1 : 0;
}

// Sets the template of the jobs to take next. Unlike modify_queue(), it is allowed while the
// despooler is up; touch() makes the despooler choose by the new order.
int Node::set_njt(const std::string& name, const char* njt_name, const char* njt_id, int media,
                  int priority) {
  std::lock_guard lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return -1;
  StoredQueue updated = q->s;
  std::string n = field_text(njt_name, PQ_NAME_WIDTH);
  put_text(updated.profile.njt_name, n);
  // Copies the full field width, so njt_id must point at PQ_SHORT_WIDTH bytes; clean_text() then
  // clears what follows the first NUL.
  std::memcpy(updated.profile.njt_id.data(), njt_id, PQ_SHORT_WIDTH);
  clean_text(updated.profile.njt_id);
  updated.profile.njt_media = media;
  updated.profile.njt_priority = priority;
  if (!store_.begin()) return -5;
  if (!store_.update_queue(updated) || !store_.commit()) {
    store_.rollback();
    return -5;
  }
  q->s = updated;
  touch(q);
  return 0;
}

// A closed queue refuses new submissions. The jobs it already holds are plotted as before, since
// pick_job() does not look at this flag.
int Node::set_closed(const std::string& name, int closed) {
  std::lock_guard lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return -1;
  StoredQueue updated = q->s;
  updated.closed = closed ? 1 : 0;
  if (!store_.begin()) return -5;
  if (!store_.update_queue(updated) || !store_.commit()) {
    store_.rollback();
    return -5;
  }
  q->s = updated;
  return 0;
}

int Node::set_all_directories(const std::string& dir) {
  return set_all_field(&QueueProfile::directory, dir, "output directory");
}

int Node::set_all_message_lines(const std::string& line) {
  return set_all_field(&QueueProfile::message_line, line, "message line");
}

// Sets one text field of every queue's profile in one transaction.
int Node::set_all_field(PqField QueueProfile::*field, const std::string& text, const char* what) {
  std::lock_guard lk(mu_);
  if (!store_.begin()) return -5;
  std::vector<StoredQueue> updated;
  for (auto& q : queues_) {
    StoredQueue u = q->s;
    put_text(u.profile.*field, text);
    if (!store_.update_queue(u)) {
      store_.rollback();
      return -5;
    }
    // Collected in the order of queues_, so that updated[i] belongs to queues_[i] after the
    // commit; the lock is held throughout, so the list cannot change in between.
    updated.push_back(u);
  }
  if (!store_.commit()) {
    store_.rollback();
    return -5;
  }
  for (std::size_t i = 0; i < queues_.size(); ++i) queues_[i]->s = updated[i];
  VD_INFO("queue", "%s of every queue set to %s", what, log_safe(text, 132).c_str());
  return 0;
}

// An empty or zero field of the template asks for nothing, and the others must all agree: media 2
// with the rest unset matches each job on media 2.
bool Node::matches_njt(const Queue* q, const Job& j) const {
  const QueueProfile& p = q->s.profile;
  std::string n = field_text(p.njt_name.data(), p.njt_name.size());
  int id = id_text(p.njt_id.data(), p.njt_id.size());
  if (!n.empty() && n != j.name) return false;
  if (id != 0 && id != j.id) return false;
  if (p.njt_media != 0 && p.njt_media != j.media) return false;
  if (p.njt_priority != 0 && p.njt_priority != j.priority) return false;
  return true;
}

// Despooler order: the active job; released jobs matching the next job
// template (when one is in force); other released jobs; held jobs. Within
// each group higher priority first, then submission order.
const std::vector<int>& Node::order(Queue* q) {
  // The list is reused until sorted_valid is cleared, so a change to a job's active, released or
  // priority, or to the template, must be followed by touch() or by clearing the flag.
  if (q->sorted_valid) return q->sorted;
  const QueueProfile& p = q->s.profile;
  bool njt = p.njt_name[0] || p.njt_id[0] || p.njt_media || p.njt_priority;
  // Lower groups come first: 0 active, 1 released and matching the template, 2 other released
  // jobs, 3 held.
  auto group = [&](const Job& j) {
    if (j.active) return 0;
    if (!j.released) return 3;
    return njt && matches_njt(q, j) ? 1 : 2;
  };
  q->sorted = q->jobs;
  // The keys compare from left to right, and the negated priority puts high ones first: a released
  // job with priority 5 and seq 9 has {2, -5, 9} and comes before {2, -3, 1}.
  std::vector<std::pair<std::array<std::int64_t, 3>, int>> keys;
  keys.reserve(q->sorted.size());
  for (int id : q->sorted) {
    const Job& j = *jobs_[static_cast<std::size_t>(id)];
    keys.push_back({{group(j), -static_cast<std::int64_t>(j.priority), j.seq}, id});
  }
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) q->sorted[i] = keys[i].second;
  q->sorted_valid = true;
  return q->sorted;
}

// Finds the next job that fits the selection, beginning at position after of the despooler order.
// Empty or zero fields of the selection let each job through.
int Node::job_walk(Queue* q, const Selection& sel, int after, JobView& out) {
  const auto& ids = order(q);
  // Counts the queue's jobs as a whole, not just the selected ones.
  out.count = static_cast<int>(ids.size());
  if (after < 0) after = 0;
  const QueueProfile& p = q->s.profile;
  bool njt = p.njt_name[0] || p.njt_id[0] || p.njt_media || p.njt_priority;
  for (std::size_t pos = static_cast<std::size_t>(after); pos < ids.size(); ++pos) {
    const Job& j = *jobs_[static_cast<std::size_t>(ids[pos])];
    if (!sel.name.empty() && sel.name != j.name) continue;
    if (sel.id != 0 && sel.id != j.id) continue;
    if (sel.media != 0 && sel.media != j.media) continue;
    if (sel.priority != 0 && sel.priority != j.priority) continue;
    JobRecord& r = out.record;
    r = JobRecord{};
    put_text(r.job_file, j.file);
    put_text(r.job_name, j.name);
    r.job_id = j.id;
    r.media = j.media;
    r.priority = j.priority;
    r.copies = j.copies;
    r.released = j.released;
    r.active = j.active ? 1 : 0;
    put_text(r.comment, j.comment);
    out.match = !njt || matches_njt(q, j) ? 1 : 0;
    // The position behind the found job, so that passing it back goes on with the next: a job at
    // position 0 gives cursor 1.
    out.cursor = static_cast<int>(pos) + 1;
    return 0;
  }
  return kNotFound;
}

// With an empty name the queue is taken by qid, else by name. qid is set to the queue found, ready
// for next_job(). A missing queue gives kNoQueues, and a queue without a fitting job kNotFound.
int Node::first_job(std::int64_t& qid, const std::string& name, const Selection& sel, JobView& out) {
  std::lock_guard lk(mu_);
  Queue* q = name.empty() ? find_queue(qid) : find_queue(name);
  if (!q) return kNoQueues;
  qid = q->s.qid;
  return job_walk(q, sel, 0, out);
}

int Node::next_job(std::int64_t qid, const Selection& sel, int cursor, JobView& out) {
  std::lock_guard lk(mu_);
  Queue* q = find_queue(qid);
  if (!q) return kNoQueues;
  return job_walk(q, sel, cursor, out);
}

// Passes over ids reserved by submissions still under way, whose jobs are not yet in jobs_. 0
// means that none is free.
int Node::lowest_free_id() const {
  for (int id = 1; id <= PQ_MAX_JOB_ID; ++id)
    if (!jobs_[static_cast<std::size_t>(id)] && !reserved_ids_.count(id)) return id;
  return 0;
}

// Returns the new job's id, or -1 for an unknown queue or a bad copy count, -2 when the queue is
// closed, -3 when no id is free and -4 when the file or the store fails.
int Node::submit(const std::string& name, const std::string& upload_path, const JobAttrs& a) {
  auto j = std::make_unique<Job>();
  {
    std::lock_guard lk(mu_);
    Queue* q = find_queue(name);
    if (!q) return -1;
    if (q->s.closed) return -2;
    if (a.copies < 0 || a.copies > 9999) return -1;
    int id = lowest_free_id();
    if (id == 0) {
      VD_WARN("job", "node holds %d jobs; submission to %s refused", PQ_MAX_JOB_ID, log_safe(name).c_str());
      return -3;
    }
    // Holds the id while the lock is released below; without it, two submissions could pick the
    // same id and so the same file name.
    reserved_ids_.insert(id);
    j->id = id;
    j->qid = q->s.qid;
    // Taken with the id, so jobs of equal priority keep the order in which they were accepted,
    // however long their disk work lasts.
    j->seq = next_seq_++;
  }
  j->name = a.name.substr(0, PQ_NAME_WIDTH);
  j->comment = a.comment.substr(0, PQ_COMMENT_WIDTH);
  j->media = a.media;
  j->priority = a.priority;
  // A count of 0 becomes one copy.
  j->copies = a.copies < 1 ? 1 : a.copies;
  j->released = a.released ? 1 : 0;
  j->file = job_file_path(cfg_.spool_dir, j->id);
  const int id = j->id;
  // Gives the id back after a failure. It locks mu_ itself and so must not be called with the lock
  // held.
  auto release = [&] {
    std::lock_guard lk(mu_);
    reserved_ids_.erase(id);
  };
  // The slow, durable part runs without the node's lock, so that listings go
  // on meanwhile. The file takes its final name first; the job exists once
  // the store has committed it. A crash in between leaves an unowned file,
  // removed at start.
  if (rename(upload_path.c_str(), j->file.c_str()) != 0) {
    VD_ERROR("job", "cannot move upload into the spool: %s", strerror(errno));
    release();
    return -4;
  }
  sync_dir(cfg_.spool_dir);
  sync_dir(cfg_.upload_dir);
  if (!persist_job(*j)) {
    // Gives the upload back under its old name; if that fails too, the file is deleted, as no job
    // would own it.
    if (rename(j->file.c_str(), upload_path.c_str()) != 0) unlink(j->file.c_str());
    release();
    return -4;
  }
  std::unique_lock lk(mu_);
  reserved_ids_.erase(id);
  // Looked up again by id, because the pointer from the first lock may no longer be valid.
  Queue* q = find_queue(j->qid);
  if (!q) {
    // The queue was deleted meanwhile: the job goes with it.
    if (store_.begin()) {
      if (!store_.delete_job(id) || !store_.commit()) store_.rollback();
    }
    unlink(j->file.c_str());
    return -1;
  }
  q->jobs.push_back(id);
  VD_INFO("job", "job %d (%s) added to queue %s", id, log_safe(j->name).c_str(), log_safe(q->name()).c_str());
  // j is empty after this move, so the log line above has to come first.
  jobs_[static_cast<std::size_t>(id)] = std::move(j);
  ++live_jobs_;
  touch(q);
  await_despooler(q, lk);
  return id;
}

int Node::delete_job(const std::string& name, int id) {
  std::lock_guard lk(mu_);
  Queue* q = find_queue(name);
  if (!q || id < 1 || id > PQ_MAX_JOB_ID) return -1;
  Job* j = jobs_[static_cast<std::size_t>(id)].get();
  if (!j || j->qid != q->s.qid) return -1;
  // A job stopped part-way is active as well; it goes by restart choice 3, or is first held by a
  // kill or choice 4.
  if (j->active) return -2;
  remove_job(j, true);
  sync_dir(cfg_.spool_dir);
  VD_INFO("job", "job %d deleted from queue %s", id, log_safe(name).c_str());
  return 0;
}

// The job keeps its id, file and seq, so among jobs of equal priority it takes the place in the
// new queue that its submission order gives it.
int Node::move_job(const std::string& from, const std::string& to, int id) {
  std::unique_lock lk(mu_);
  Queue* src = find_queue(from);
  Queue* dst = find_queue(to);
  if (!src || !dst || src == dst || id < 1 || id > PQ_MAX_JOB_ID) return -1;
  Job* j = jobs_[static_cast<std::size_t>(id)].get();
  if (!j || j->qid != src->s.qid) return -1;
  if (j->active) return -2;
  // Changed as a copy, so that the job stays where it is when the store write fails.
  Job moved = *j;
  moved.qid = dst->s.qid;
  if (!persist_job(moved)) return -5;
  *j = moved;
  src->jobs.erase(std::remove(src->jobs.begin(), src->jobs.end(), id), src->jobs.end());
  dst->jobs.push_back(id);
  touch(src);
  touch(dst);
  VD_INFO("job", "job %d moved from %s to %s", id, log_safe(from).c_str(), log_safe(to).c_str());
  await_despooler(dst, lk);
  return 0;
}

int Node::modify_job(const std::string& name, int id, const std::string& new_name, int media, int copies,
                     int released, int priority) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q || id < 1 || id > PQ_MAX_JOB_ID) return -1;
  Job* j = jobs_[static_cast<std::size_t>(id)].get();
  if (!j || j->qid != q->s.qid) return -1;
  if (copies < 0 || copies > 9999) return -1;
  // Zero for media, copies or priority keeps the old value, as does a released value other than 0
  // and 1; the name is replaced in each case. A job being plotted is accepted too: plot_job()
  // reads copies anew before each copy.
  Job m = *j;
  m.name = new_name.substr(0, PQ_NAME_WIDTH);
  if (media != 0) m.media = media;
  if (copies != 0) m.copies = copies;
  if (released == 0 || released == 1) m.released = released;
  if (priority != 0) m.priority = priority;
  if (!persist_job(m)) return -5;
  *j = m;
  touch(q);
  await_despooler(q, lk);
  return 0;
}

std::string Node::job_file(const std::string& name, int id) {
  std::lock_guard lk(mu_);
  Queue* q = find_queue(name);
  if (!q || id < 1 || id > PQ_MAX_JOB_ID) return "";
  Job* j = jobs_[static_cast<std::size_t>(id)].get();
  if (!j || j->qid != q->s.qid) return "";
  return j->file;
}

int Node::job_count() {
  std::lock_guard lk(mu_);
  return live_jobs_;
}

std::vector<DespoolerInfo> Node::despoolers() {
  std::lock_guard lk(mu_);
  std::vector<DespoolerInfo> out;
  for (auto& q : queues_)
    if (q->up) out.push_back({q->activity});
  return out;
}

void Node::join_exited(Queue* q) {
  // Called with the lock held: the thread has set thread_live = false as its
  // last locked step, so joining it cannot wait for the lock.
  if (!q->thread_live && q->thread.joinable()) q->thread.join();
}

// After a change that may let an idle, running despooler take a job (a
// raise, a reset, a restart choice, a new or released job): waits, at most
// about 2 s, until it has taken one or found none, so that what the client
// fetches after the reply shows it. A despooler busy with a job is not waited
// for. The caller holds lk.
void Node::await_despooler(Queue* q, std::unique_lock<std::mutex>& lk) {
  if (!q->up || !q->running || q->current_job != 0 || !q->thread_live) return;
  // Each caller gets its own number, and settled() sets decided to the newest one, so one decision
  // can answer several callers: with wakes at 5, decided goes from 3 to 5.
  const std::uint64_t target = ++q->wakes;
  const std::int64_t qid = q->s.qid;
  q->cv.notify_all();
  despooler_cv_.wait_for(lk, std::chrono::seconds(2), [&] {
    // The wait gives up the lock, so the queue may be gone; it is looked up by id each time and
    // not through q.
    Queue* x = find_queue(qid);
    return !x || !x->up || x->decided >= target;
  });
}

// The despooler has decided: it took a job or is about to wait.
void Node::settled(Queue* q) {
  q->decided = q->wakes;
  despooler_cv_.notify_all();
}

// Checks the profile, takes a snapshot of it and starts the queue's thread. Returns 0 with the
// status filled in, -2 when the despooler is already up, and -1 with a message for the other
// failures. The checks come before the queue's state is touched, so a refused raise leaves it
// down.
int Node::raise(const std::string& name, std::string& message, QueueStatus& qs) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) {
    message = "Queue " + name + " is not defined on the plot node";
    return -1;
  }
  if (q->up) {
    fill_status(q, qs);
    message = "The despooler of queue " + name + " is already started";
    return -2;
  }
  if (shutdown_) {
    message = "The plot daemon is shutting down";
    return -1;
  }
  const QueueProfile& p = q->s.profile;
  int mode = parse_mode(p.output_mode);
  std::string line_text = field_text(p.plotter_line.data(), p.plotter_line.size());
  // A plotter line without a mode means direct plotting.
  if (mode == 0 && !line_text.empty()) mode = PQ_MODE_DIRECT;
  if (mode < 1 || mode > 7) {
    message = "Output mode of queue " + name + " is not valid";
    return -1;
  }
  std::string line, dir, sysq;
  if (pq_mode_needs_line(mode)) {
    line = resolve_profile_path(std::string_view(p.plotter_line.data(), p.plotter_line.size()));
    if (line.empty()) {
      message =
          (mode >= 6 ? "Tape device " : "Plotter com line ") + log_safe(line_text, 64) + " cannot be opened";
      return -1;
    }
  }
  if (pq_mode_needs_directory(mode)) {
    std::string dir_text = field_text(p.directory.data(), p.directory.size());
    dir = resolve_profile_path(std::string_view(p.directory.data(), p.directory.size()));
    struct stat st {};
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      message = "Directory pathname " + log_safe(dir_text, 80) + " does not exist";
      return -1;
    }
  }
  if (pq_mode_needs_queue(mode)) {
    sysq = field_text(p.system_queue.data(), p.system_queue.size());
    while (!sysq.empty() && sysq.front() == ' ') sysq.erase(sysq.begin());
    if (sysq.empty()) {
      message = "System queue name of queue " + name + " is not set";
      return -1;
    }
    if (!on_path("lp")) {
      message = "The system print spooler command lp was not found";
      return -1;
    }
  }
  std::string mcl;
  std::string mcl_text = field_text(p.message_line.data(), p.message_line.size());
  if (!mcl_text.empty()) {
    mcl = resolve_profile_path(std::string_view(p.message_line.data(), p.message_line.size()));
    // Unlike a missing plotter line, this does not stop the raise: plotting works without the
    // message line.
    if (mcl.empty())
      VD_WARN("despooler", "queue %s: message line %s cannot be opened; messages go to the log only",
              log_safe(name).c_str(), log_safe(mcl_text).c_str());
  }
  // An earlier run leaves its finished thread unjoined. It must be joined first, since assigning
  // to a joinable std::thread terminates the program.
  join_exited(q);
  if (q->thread.joinable()) {
    message = "The despooler of queue " + name + " is still coming down";
    return -1;
  }
  q->run_mode = mode;
  q->run_line = line;
  q->run_dir = dir;
  q->run_sysq = sysq;
  q->run_mcl = mcl;
  q->up = true;
  // With a job stopped part-way the queue comes up stopped and waits for restart() to say what
  // becomes of that job.
  q->running = q->stopped_job == 0;
  q->exit_requested = false;
  q->stop_timing = q->stop_action = 0;
  // Set before the thread starts, because the thread itself clears it when it ends.
  q->thread_live = true;
  q->activity = name + ": Starting";
  try {
    q->thread = std::thread([this, q] { despooler_main(q); });
  } catch (const std::system_error& e) {
    q->up = q->running = q->thread_live = false;
    message = "The despooler of queue " + name + " cannot be started: " + e.what();
    return -1;
  }
  VD_INFO("despooler", "queue %s: despooler raised (output mode %d)", log_safe(name).c_str(), mode);
  const std::int64_t qid = q->s.qid;
  await_despooler(q, lk);
  // The wait above let go of the lock, so q may be stale and is found again by id.
  if (!(q = find_queue(qid))) {
    message = "Queue " + name + " was deleted";  // it came down and went meanwhile
    return -1;
  }
  fill_status(q, qs);
  message.clear();
  return 0;
}

int Node::stop(const std::string& name, int word) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return -1;
  if (!q->up) return -2;
  // Several bits: the earliest timing and the strongest action. A word with
  // an action and no timing (ALL KILL sends 64 alone) acts at once; one with a
  // timing and no action stops.
  if ((word & 0x77) == 0 || (word & ~0x77) != 0) return -1;
  // A word of 36 is 4 + 32, down at the end of the job; 64 alone gives timing 1 and action 64; 2
  // alone gives timing 2 and action 16.
  int timing = (word & 1) ? 1 : (word & 2) ? 2 : (word & 4) ? 4 : 1;
  int action = (word & 64) ? 64 : (word & 32) ? 32 : 16;
  // A further request can bring a pending stop forward or make it stronger, but not weaken it:
  // timing 4 with action 32, followed by timing 2 with action 16, becomes timing 2 with action 32.
  if (!q->stop_timing || timing < q->stop_timing) q->stop_timing = timing;
  q->stop_action = std::max(q->stop_action, action);
  VD_INFO("despooler", "queue %s: stop request %d (timing %d, action %d)", log_safe(name).c_str(), word,
          timing, action);
  q->cv.notify_all();
  if (timing == 1 || q->current_job == 0) {
    // The despooler applies it at its next block, or at once when no job is
    // in progress; waiting for that keeps a listing that follows the reply
    // from showing the queue still running.
    // The queue is found again by id: it may be gone once it is down.
    const std::int64_t qid = q->s.qid;
    despooler_cv_.wait_for(lk, std::chrono::seconds(2), [&] {
      Queue* x = find_queue(qid);
      return !x || !x->up || x->stop_timing == 0;
    });
  }
  return 0;
}

int Node::reset_stops(const std::string& name) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return -1;
  // Withdraws a stop that has not been applied yet.
  q->stop_timing = q->stop_action = 0;
  // A despooler that was stopped between jobs goes on. With a job stopped part-way it stays
  // stopped, since that job needs a restart choice first.
  if (q->up && !q->running && !q->stopped_job) q->running = true;
  q->cv.notify_all();
  // Lets a stop() that still waits for its request see that it is gone.
  despooler_cv_.notify_all();
  await_despooler(q, lk);
  return 0;
}

// Decides what becomes of the job stopped part-way and lets the despooler run again. Returns -1
// for an unknown queue or choice and -2 when the queue is down or has no such job.
int Node::restart(const std::string& name, int choice) {
  std::unique_lock lk(mu_);
  Queue* q = find_queue(name);
  if (!q) return -1;
  if (choice < 1 || choice > 4) return -1;
  if (!q->up || !q->stopped_job) return -2;
  Job* j = jobs_[static_cast<std::size_t>(q->stopped_job)].get();
  q->stopped_job = 0;
  q->stop_timing = q->stop_action = 0;
  despooler_cv_.notify_all();
  q->running = true;
  if (j) {
    Job m = *j;
    m.stopped = 0;
    switch (choice) {
      case 1:  // continue where it stopped
        // The job stays active, so pick_job() would pass it over in the sorted list; resume_job is
        // what makes it the next one.
        q->resume_job = j->id;
        break;
      case 2:  // start over
        m.copies_done = 0;
        m.offset = 0;
        q->resume_job = j->id;
        break;
      case 3:  // delete the job and its file
        VD_INFO("despooler", "queue %s: stopped job %d deleted", log_safe(name).c_str(), j->id);
        remove_job(j, true);
        sync_dir(cfg_.spool_dir);
        await_despooler(q, lk);
        // Returns here because remove_job() has destroyed j, which the lines after the switch
        // still use.
        return 0;
      case 4:  // retain it, held, for later
        // No longer active, the job can again be deleted, moved or released like others.
        m.active = false;
        m.released = 0;
        m.copies_done = 0;
        m.offset = 0;
        break;
    }
    persist_job(m);
    *j = m;
    VD_INFO("despooler", "queue %s: stopped job %d restart choice %d", log_safe(name).c_str(), j->id, choice);
  }
  touch(q);
  await_despooler(q, lk);
  return 0;
}

void Node::notify_line(const Queue* q, const std::string& text) {
  VD_INFO("despooler", "queue %s: %s", log_safe(q->name()).c_str(), log_safe(text, 200).c_str());
  // Without a message line the log entry is all there is.
  if (q->run_mcl.empty()) return;
  // Not waiting: this runs under the node's lock, and a message line that
  // cannot take the text at once misses it (the log has it).
  int fd =
      ::open(q->run_mcl.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &t);
  // Job names come from clients: no control characters reach the line.
  std::string line = stamp + log_safe(text, 512) + "\n";
  write_fd_all(fd, line.data(), line.size());
  close(fd);
}

// Applies a pending stop while no job is being plotted. Returns true when
// the despooler is to come down.
bool Node::apply_idle_stop(Queue* q) {
  // Read before the fields are cleared, as the rest of the method depends on it.
  int action = q->stop_action;
  q->stop_timing = q->stop_action = 0;
  despooler_cv_.notify_all();
  // Kill concerns the job stopped part-way; the queue's other jobs stay as they are. The job is
  // kept, held and set back to its first copy.
  if (action == 64 && q->stopped_job) {
    if (Job* j = jobs_[static_cast<std::size_t>(q->stopped_job)].get()) {
      // The unfinished copy is the one after copies_done: with 2 copies done the file to remove is
      // that of copy 3.
      if (pq_mode_needs_directory(q->run_mode))
        unlink(disk_name(q->run_dir, j->id, j->copies_done + 1, true).c_str());
      Job m = *j;
      m.active = false;
      m.stopped = 0;
      m.released = 0;
      m.copies_done = 0;
      m.offset = 0;
      persist_job(m);
      *j = m;
      notify_line(q, "Job " + std::to_string(j->id) + " " + j->name + " killed, held");
    }
    q->stopped_job = 0;
    touch(q);
  }
  if (action == 16) {
    // A plain stop leaves the thread alive and up set; it then waits for a reset, a restart or a
    // further stop request.
    q->running = false;
    return false;
  }
  return true;  // down and kill bring the despooler down
}

Node::Job* Node::pick_job(Queue* q) {
  if (q->resume_job) {
    Job* j = jobs_[static_cast<std::size_t>(q->resume_job)].get();
    // Cleared before the check, so that a restart choice counts once, even when its job is gone or
    // now belongs to another queue.
    q->resume_job = 0;
    if (j && j->qid == q->s.qid) return j;
  }
  // Released jobs come before held ones in this order, so the first one that fits is the next to
  // plot.
  for (int id : order(q)) {
    Job* j = jobs_[static_cast<std::size_t>(id)].get();
    if (j->released && !j->active) return j;
  }
  return nullptr;
}

// Entered and left with lk held, but releases it around slow input and output. j stays valid
// meanwhile, because an active job is not deleted or moved and a raised queue is not deleted. Its
// fields can still change, so they are read under the lock.
Node::Outcome Node::plot_job(Queue* q, Job* j, std::unique_lock<std::mutex>& lk, std::string& why) {
  const int mode = q->run_mode;
  const bool use_line = pq_mode_needs_line(mode);
  const bool use_lp = pq_mode_needs_queue(mode);
  const bool use_disk = pq_mode_needs_directory(mode);
  const std::string file = j->file;
  const int id = j->id;
  const std::string qname = q->name();
  // A job that already has output counted is being resumed, and lp has had it before; handing it
  // over again would print it twice.
  if (use_lp && j->copies_done == 0 && j->offset == 0) {
    // Local copies, since the job may be modified while lp runs without the lock.
    std::string sysq = q->run_sysq;
    int copies = j->copies;
    q->activity = qname + ": Handing job " + std::to_string(id) + " to system queue " + sysq;
    lk.unlock();
    int rc = run_lp(sysq, copies, file, why);
    lk.lock();
    if (rc != 0) return Outcome::kFailed;
    // A mode that has both a system queue and a directory goes on to write the copies there.
    if (!use_disk) return Outcome::kDone;
  }
  if (!use_line && !use_disk) return Outcome::kDone;
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0) {
    why = "cannot read job file " + file + ": " + strerror(errno);
    if (in >= 0) close(in);
    return Outcome::kFailed;
  }
  const std::int64_t size = st.st_size;
  const long bps = cfg_.throttle;
  // A throttled job goes out in pieces of a twentieth of a second: 9600 bytes per second gives 480
  // bytes. The limits of 64 and 65536 keep very low and very high rates workable.
  const std::size_t chunk = bps > 0 ? static_cast<std::size_t>(std::clamp<long>(bps / 20, 64, 65536)) : 65536;
  std::vector<char> buf(chunk);
  Outcome result = Outcome::kDone;
  while (j->copies_done < j->copies) {
    const int copy = j->copies_done + 1;
    q->activity = qname + ": Plotting job " + std::to_string(id) + " " + j->name + ", copy " +
                  std::to_string(copy) + " of " + std::to_string(j->copies);
    const std::string part = use_disk ? disk_name(q->run_dir, id, copy, true) : "";
    const std::string final_name = use_disk ? disk_name(q->run_dir, id, copy, false) : "";
    // Opened without the lock: a plotter line may be a device or a pipe
    // that is slow to open, and the other queues and clients go on meanwhile.
    // Without waiting, too: a pipe nobody reads, or a line without carrier,
    // fails the job instead of holding the despooler.
    const std::string line_path = q->run_line;
    // An offset above 0 continues a copy stopped part-way; its partial file must then not be
    // truncated.
    const bool fresh = j->offset == 0;
    int line_fd = -1, disk_fd = -1;
    std::string open_error;
    lk.unlock();
    if (use_line) {
      line_fd = open_output(line_path.c_str(), O_APPEND);
      if (line_fd < 0) open_error = "cannot open " + line_path + ": " + strerror(errno);
    }
    if (open_error.empty() && use_disk) {
      disk_fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0644);
      if (disk_fd < 0) open_error = "cannot create " + part + ": " + strerror(errno);
    }
    // The line may have opened before the disk file failed, and nothing later would close it.
    if (!open_error.empty() && line_fd >= 0) close(line_fd);
    lk.lock();
    if (!open_error.empty()) {
      why = open_error;
      result = Outcome::kFailed;
      break;
    }
    auto start = std::chrono::steady_clock::now();
    std::int64_t sent = 0;
    bool copy_done = false;
    while (true) {
      // Tested before reading, so an empty job file counts as a finished copy and a read of 0
      // bytes can be taken as an error.
      if (j->offset >= size) {
        copy_done = true;
        break;
      }
      std::size_t n = static_cast<std::size_t>(
          std::min<std::int64_t>(size - j->offset, static_cast<std::int64_t>(chunk)));
      const std::int64_t off = j->offset;
      lk.unlock();
      ssize_t got = pread(in, buf.data(), n, off);
      bool ok = got > 0;
      if (ok && line_fd >= 0) ok = write_fd_all(line_fd, buf.data(), static_cast<std::size_t>(got));
      // Written at the job's own offset, so a resumed copy goes on at the right place of its
      // partial file. A short write counts as a failure.
      if (ok && disk_fd >= 0) ok = pwrite(disk_fd, buf.data(), static_cast<std::size_t>(got), off) == got;
      // Saved before the lock is taken again, as later calls may change errno.
      int err = errno;
      lk.lock();
      if (!ok) {
        why = std::string("output failed: ") + (got <= 0 ? "job file ended early" : strerror(err));
        result = Outcome::kFailed;
        break;
      }
      j->offset += got;
      sent += got;
      // Stops are looked at between blocks, after the offset has moved on, so a resumed copy
      // starts with the first byte not yet sent.
      if (shutdown_) {
        result = Outcome::kShutdown;
        break;
      }
      if (q->stop_timing == 1) {
        result = Outcome::kStopped;
        break;
      }
      if (bps > 0) {
        // The time is reckoned from the start of this run of the copy and its total bytes, so
        // small delays do not add up: after 960 bytes at 9600 per second, due lies 100 ms after
        // start.
        auto due = start + std::chrono::nanoseconds(sent * 1000000000LL / bps);
        q->cv.wait_until(lk, due, [&] { return shutdown_ || q->stop_timing == 1; });
        if (shutdown_) {
          result = Outcome::kShutdown;
          break;
        }
        // When the stop arrives after the last block, the copy is still finished and renamed; the
        // stop is dealt with afterwards.
        if (q->stop_timing == 1 && j->offset < size) {
          result = Outcome::kStopped;
          break;
        }
      }
    }
    // Closing, syncing and renaming the copy also go on without the lock.
    std::string rename_error;
    lk.unlock();
    if (line_fd >= 0) close(line_fd);
    if (disk_fd >= 0) {
      // The data is flushed before the rename gives the copy its final name, so that after a crash
      // that name does not stand for a copy still missing data.
      if (copy_done) fsync(disk_fd);
      close(disk_fd);
    }
    if (!copy_done) {
      // A stopped copy keeps its partial file for a later restart choice. After a failure or at
      // shutdown the job begins anew, so the file goes.
      if (result != Outcome::kStopped && use_disk) unlink(part.c_str());
    } else if (use_disk && rename(part.c_str(), final_name.c_str()) != 0) {
      rename_error = "cannot write " + final_name + ": " + strerror(errno);
      unlink(part.c_str());
    }
    lk.lock();
    // result was already set where the inner loop was left.
    if (!copy_done) break;
    if (!rename_error.empty()) {
      why = rename_error;
      result = Outcome::kFailed;
      break;
    }
    j->copies_done = copy;
    j->offset = 0;
    // A stop after the last copy does not make the job a stopped one: it ends as done, and
    // despooler_main() applies the stop before the next job. Timing 4 is left to that place for
    // the same reason.
    if (j->copies_done < j->copies && (q->stop_timing == 1 || q->stop_timing == 2)) {
      result = Outcome::kStopped;
      break;
    }
  }
  close(in);
  return result;
}

// A queue's thread. It holds mu_ except during its waits and the input and output inside
// plot_job(). Each turn looks at shutdown, an exit request, a pending stop, the stopped state and
// then the jobs, in that order.
void Node::despooler_main(Queue* q) {
  std::unique_lock lk(mu_);
  const std::string qname = q->name();
  while (!shutdown_) {
    if (q->exit_requested) break;
    // Comes before the test of running, so that a down or kill request also reaches a despooler
    // that is already stopped.
    if (q->stop_timing) {
      if (apply_idle_stop(q)) break;
      continue;
    }
    if (!q->running) {
      q->activity =
          qname + (q->stopped_job ? ": Stopped, job " + std::to_string(q->stopped_job) + " stopped part-way"
                                  : ": Stopped");
      settled(q);
      // A wait without a condition is enough: the loop tests everything again after each wake-up,
      // and the lock is held from those tests until the wait begins, so no notification falls in
      // between.
      q->cv.wait(lk);
      continue;
    }
    Job* j = pick_job(q);
    if (!j) {
      q->activity = qname + ": Idle, waiting for jobs";
      settled(q);
      q->cv.wait(lk);
      continue;
    }
    j->active = true;
    q->current_job = j->id;
    touch(q);
    // Follows the three lines above, so that a request waiting in await_despooler() finds the job
    // already shown as active.
    settled(q);
    bool resumed = j->copies_done > 0 || j->offset > 0;
    notify_line(q, "Job " + std::to_string(j->id) + " " + j->name + (resumed ? " continued" : " started") +
                       " on queue " + qname);
    std::string why;
    Outcome o = plot_job(q, j, lk, why);
    q->current_job = 0;
    const int id = j->id;
    switch (o) {
      case Outcome::kDone:
        notify_line(q, "Job " + std::to_string(id) + " " + j->name + " ended on queue " + qname);
        // The message above needs the job's name, so the removal comes last; j must not be used
        // after it.
        remove_job(j, true);
        sync_dir(cfg_.spool_dir);
        break;
      case Outcome::kFailed: {
        notify_line(q, "Job " + std::to_string(id) + " " + j->name + " failed, held: " + why);
        // A failed job is held, not deleted: the queue goes on with other jobs, and this one
        // starts at its first copy once it is released again.
        Job m = *j;
        m.active = false;
        m.released = 0;
        m.copies_done = 0;
        m.offset = 0;
        persist_job(m);
        *j = m;
        touch(q);
        break;
      }
      case Outcome::kShutdown:
        // The job stays queued as it was; it is plotted again from the start.
        j->active = false;
        j->copies_done = 0;
        j->offset = 0;
        touch(q);
        break;
      case Outcome::kStopped: {
        // Taken before the pending stop is cleared; a stop() waiting on stop_timing is released by
        // the notification.
        int action = q->stop_action;
        q->stop_timing = q->stop_action = 0;
        despooler_cv_.notify_all();
        Job m = *j;
        if (action == 64) {
          if (pq_mode_needs_directory(q->run_mode))
            unlink(disk_name(q->run_dir, id, j->copies_done + 1, true).c_str());
          m.active = false;
          m.stopped = 0;
          m.released = 0;
          m.copies_done = 0;
          m.offset = 0;
          notify_line(q, "Job " + std::to_string(id) + " " + j->name + " killed, held");
        } else {
          // The mark is stored with the copy count and offset, so that open() can restore the
          // stopped job after a restart of the daemon. The job stays active.
          m.stopped = 1;
          q->stopped_job = id;
          notify_line(q, "Job " + std::to_string(id) + " " + j->name + " stopped at copy " +
                             std::to_string(j->copies_done + 1) + ", byte " + std::to_string(j->offset));
        }
        persist_job(m);
        *j = m;
        touch(q);
        // Action 16 keeps the thread, which waits in the stopped state. Down and kill end it
        // through exit_requested, as the stop fields are already cleared by now.
        if (action == 16)
          q->running = false;
        else
          q->exit_requested = true;
        break;
      }
    }
  }
  // These last changes happen in one hold of the lock. As soon as another thread can see up false,
  // this one has finished with q, which delete_queue() and join_exited() rely on.
  q->up = false;
  q->running = false;
  q->exit_requested = false;
  q->stop_timing = q->stop_action = 0;
  q->activity = qname + ": Down";
  VD_INFO("despooler", "queue %s: despooler down", log_safe(qname).c_str());
  q->thread_live = false;
  despooler_cv_.notify_all();
}

}  // namespace vd
