// Power cuts: the daemon's data folder on lossyfs, a file system that keeps
// only what was flushed; cut at many points of a run of submissions (one
// by one and several in one flight), deletes and queue changes, then started again on what a machine would
// find after the power came back. Every answered change must be there,
// nothing partial may appear, and the store must be sound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "daemon_client.h"
#include "test_support.h"

using namespace vdtest;

namespace {

constexpr long kFuseMagic = 0x65735546;

std::string lossyfs_path() { return std::string(VK_BIN_DIR) + "/../tests/lossyfs"; }

// A mounted lossyfs and the process serving it.
class LossyMount {
 public:
  LossyMount(const std::string& mountpoint, const std::string& dump) : mnt_(mountpoint) {
    if (pipe(ack_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(ack_[1], 3);
      for (int fd = 4; fd < 256; ++fd) close(fd);
      execl(lossyfs_path().c_str(), "lossyfs", "3", dump.c_str(), mountpoint.c_str(), nullptr);
      _exit(127);
    }
    close(ack_[1]);
    ack_[1] = -1;
    mounted_ = wait_for(
        [&] {
          struct statfs fs {};
          return statfs(mnt_.c_str(), &fs) == 0 && fs.f_type == kFuseMagic;
        },
        5000);
  }
  // The mount goes first (that ends the file system's loop), then the
  // process, killed when it has not ended within 5 s.
  ~LossyMount() {
    umount2(mnt_.c_str(), MNT_DETACH);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!wait_for([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (ack_[0] >= 0) close(ack_[0]);
  }
  bool mounted() const { return mounted_; }
  // Sends a command (SIGUSR1: cut, SIGUSR2: flush everything) and returns its acknowledgement.
  char command(int sig) {
    kill(pid_, sig);
    pollfd p{ack_[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 10000) == 1 && read(ack_[0], &c, 1) == 1) return c;
    return 0;
  }

 private:
  std::string mnt_;
  int ack_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool mounted_ = false;
};

// What the clients were told, and what they were doing when the power went.
struct Record {
  std::mutex mu;
  std::map<int, std::string> jobs;        // answered submissions still wanted: id -> data
  std::set<std::string> deleted;          // the plot files of answered deletes
  std::set<std::string> deleting;         // the plot files of deletes sent, answered or not
  std::set<std::string> contents;         // every plot file sent, answered or not
  std::set<std::string> queues_added;     // answered queue adds not deleted since
  std::set<std::string> queues_deleted;   // answered queue deletes
  std::set<std::string> queues_deleting;  // queue deletes sent, answered or not
  std::atomic<int> answered{0};
};

std::string tagged_data(int worker, int n) {
  std::string data = plot_data(1024);
  char tag[24];
  snprintf(tag, sizeof tag, "w%02dn%06d", worker, n);
  std::memcpy(data.data() + 1, tag, std::strlen(tag));
  return data;
}

void del_job_id(char (&out)[4], int id) {
  char text[8];
  snprintf(text, sizeof text, "%4d", id);
  std::memcpy(out, text, 4);
}

// Several jobs in one write: the daemon commits them together and answers
// each once that commit is durable. false once the daemon is gone.
bool submit_together(Client& c, int worker, int n, std::mt19937& rng, Record& rec,
                     std::vector<std::pair<int, std::string>>& mine) {
  const int count = 2 + static_cast<int>(rng() % 5);
  std::vector<std::string> datas;
  std::string frames;
  const int large = static_cast<int>(rng() % 8);  // this one's file is flushed before the commit
  for (int k = 0; k < count; ++k) {
    datas.push_back(tagged_data(worker, 100000 + n * 8 + k));
    if (k == large) datas.back() += plot_data(20 * 1024, 'L');
    frames += upload_frames("Q1", datas.back(), {"J", 1, 50, 1, 0, ""});
  }
  {
    std::lock_guard lk(rec.mu);
    rec.contents.insert(datas.begin(), datas.end());
  }
  if (!c.send_raw(frames)) return false;
  for (const std::string& data : datas) {
    int st = 0;
    for (int r = 0; r < upload_replies(data); ++r) {
      if (!c.read_reply()) return false;
      st = c.status();
    }
    if (st <= 0) return false;
    std::lock_guard lk(rec.mu);
    rec.jobs[st] = data;
    mine.emplace_back(st, data);
    ++rec.answered;
  }
  return true;
}

// One client's run of random changes until its daemon goes away.
void work(int port, int worker, unsigned seed, Record& rec) {
  Client c(port);
  if (c.login() != 0) return;
  std::mt19937 rng(seed);
  std::vector<std::pair<int, std::string>> mine;  // this client's answered jobs
  int queue_serial = 0;
  std::vector<std::string> my_queues;
  for (int n = 0;; ++n) {
    const unsigned roll = rng() % 100;
    if (roll < 30) {
      if (!submit_together(c, worker, n, rng, rec, mine)) return;
      continue;
    }
    if (roll < 60 || mine.empty()) {
      std::string data = tagged_data(worker, n);
      {
        std::lock_guard lk(rec.mu);
        rec.contents.insert(data);
      }
      int id = upload(c, "Q1", data, {"J", 1, 50, 1, 0, ""});
      if (id <= 0) return;
      std::lock_guard lk(rec.mu);
      rec.jobs[id] = data;
      mine.emplace_back(id, data);
    } else if (roll < 85) {
      const std::size_t pick = rng() % mine.size();
      const auto [id, data] = mine[pick];
      char text[4];
      del_job_id(text, id);
      {
        std::lock_guard lk(rec.mu);
        rec.deleting.insert(data);
      }
      if (c.request(PQ_REQ_DEL_JOB, psCmd[PQ_REQ_DEL_JOB].encode, "Q1", 4, text) != 0) return;
      // Ids are given again: another client may hold this one by now.
      std::lock_guard lk(rec.mu);
      rec.deleted.insert(data);
      auto it = rec.jobs.find(id);
      if (it != rec.jobs.end() && it->second == data) rec.jobs.erase(it);
      mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
    } else if (roll < 95 || my_queues.empty()) {
      std::string name = "P" + std::to_string(worker) + "X" + std::to_string(queue_serial++);
      if (add_queue(c, make_profile(name, 3, "", "/tmp")) != 0) return;
      std::lock_guard lk(rec.mu);
      rec.queues_added.insert(name);
      my_queues.push_back(name);
    } else {
      std::string name = my_queues.back();
      {
        std::lock_guard lk(rec.mu);
        rec.queues_deleting.insert(name);
      }
      if (c.request(PQ_REQ_DEL_QUEUE, psCmd[PQ_REQ_DEL_QUEUE].encode, name.c_str()) != 0) return;
      std::lock_guard lk(rec.mu);
      rec.queues_added.erase(name);
      rec.queues_deleted.insert(name);
      my_queues.pop_back();
    }
    ++rec.answered;
  }
}

std::string integrity(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return result;
}

// The names below dir, for failure messages.
std::string describe(const std::string& dir) {
  std::string out;
  for (const auto& name : vktest::list_dir(dir)) {
    struct stat st {};
    std::string p = dir + "/" + name;
    if (lstat(p.c_str(), &st) != 0) continue;
    out += " " + p + (S_ISDIR(st.st_mode) ? "/" : " (" + std::to_string(st.st_size) + ")");
    if (S_ISDIR(st.st_mode)) out += describe(p);
  }
  return out;
}

// One cut: a fresh node on lossyfs, clients changing it, the power cut after
// `cut_after` answered changes, the node started again on what was left.
void one_cut(unsigned seed, int cut_after) {
  vktest::ScopedTempDir t;
  const std::string mnt = t.file("mnt"), dump = t.file("after");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dump.c_str(), 0755), 0);
  Record rec;
  {
    LossyMount fs(mnt, dump);
    ASSERT_TRUE(fs.mounted()) << "lossyfs did not mount on " << mnt;
    vktest::Daemon d({"--data-dir", mnt});
    ASSERT_TRUE(d.ok()) << d.log();
    {
      Client c(d.port());
      ASSERT_EQ(c.login(), 0);
      ASSERT_EQ(add_queue(c, make_profile("Q1", 3, "", "/tmp")), 0);
    }
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
      workers.emplace_back(work, d.port(), w, seed * 7 + static_cast<unsigned>(w), std::ref(rec));
    const bool reached = wait_for([&] { return rec.answered >= cut_after; }, 30000);
    const char ack = fs.command(SIGUSR1);
    d.kill_hard();
    for (auto& w : workers) w.join();
    ASSERT_TRUE(reached) << "only " << rec.answered << " changes answered\n" << d.log();
    ASSERT_EQ(ack, 'c') << "lossyfs could not write what was left";
  }
  // Started again on what the disk kept, at the same path, since the store
  // names its job files by their full paths.
  ASSERT_EQ(rmdir(mnt.c_str()), 0);
  ASSERT_EQ(rename(dump.c_str(), mnt.c_str()), 0);
  vktest::Daemon d({"--data-dir", mnt});
  ASSERT_TRUE(d.ok()) << "the node did not start after the cut: " << d.log();
  Client c(d.port());
  ASSERT_EQ(c.login(), 0);
  ASSERT_EQ(get_queue(c, "Q1").status, 0) << "the answered queue Q1 is gone; left: " << describe(mnt);
  for (const auto& q : rec.queues_added) {
    if (rec.queues_deleting.count(q)) continue;
    EXPECT_EQ(get_queue(c, q).status, 0) << "answered queue " << q << " is gone";
  }
  for (const auto& q : rec.queues_deleted) {
    EXPECT_NE(get_queue(c, q).status, 0) << "deleted queue " << q << " is back";
  }
  std::set<int> present;
  for (const auto& j : list_jobs(c, "Q1")) present.insert(j.id);
  for (const auto& [id, data] : rec.jobs) {
    if (rec.deleting.count(data)) continue;  // a delete under way when the power went
    EXPECT_TRUE(present.count(id)) << "answered job " << id << " is gone; left:" << describe(mnt);
  }
  for (int id : present) {
    std::string saved;
    EXPECT_EQ(download(c, "Q1", id, saved), -23) << "job " << id << " has no readable file";
    auto it = rec.jobs.find(id);
    if (it != rec.jobs.end()) {
      EXPECT_EQ(saved, it->second) << "answered job " << id << " is not whole";
    } else {
      EXPECT_TRUE(rec.contents.count(saved)) << "job " << id << " is partial";
      EXPECT_FALSE(rec.deleted.count(saved)) << "deleted job " << id << " is back";
    }
  }
  EXPECT_TRUE(vktest::list_dir(mnt + "/spool/upload").empty());
  EXPECT_EQ(vktest::list_dir(mnt + "/spool").size(), present.size() + 1) << "a spool file without its job";
  ASSERT_EQ(d.stop(), 0) << d.log();
  EXPECT_EQ(integrity(mnt + "/queues/plotq.db"), "ok");
}

bool fuse_usable() {
  return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 && access(lossyfs_path().c_str(), X_OK) == 0;
}

// The mounts of the calling process stay in a namespace of its own.
bool private_mounts() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

// The rig itself: after a cut only flushed bytes and synced names are left,
// and a rename is durable as one change.
TEST(DaemonPowerCut, TheFileSystemKeepsOnlyWhatWasFlushed) {
  if (!fuse_usable()) GTEST_SKIP() << "needs root, /dev/fuse and lossyfs (libfuse3)";
  vktest::in_fresh_process([] {
    ASSERT_TRUE(private_mounts());
    vktest::ScopedTempDir t;
    const std::string mnt = t.file("mnt"), dump = t.file("after");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dump.c_str(), 0755), 0);
    {
      LossyMount fs(mnt, dump);
      ASSERT_TRUE(fs.mounted());
      auto write = [&](const std::string& name, const std::string& data, bool flush) {
        int fd = open((mnt + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        if (flush) {
          ASSERT_EQ(fdatasync(fd), 0);
        }
        close(fd);
      };
      auto sync = [&](const std::string& dir) {
        int fd = open((mnt + dir).c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
      };
      ASSERT_EQ(mkdir((mnt + "/d").c_str(), 0755), 0);
      sync("");
      write("d/flushed", "kept", true);
      write("d/unflushed", "lost", false);
      write("d/moved", "both", true);
      sync("/d");
      write("d/later", "name lost", true);
      ASSERT_EQ(rename((mnt + "/d/moved").c_str(), (mnt + "/moved").c_str()), 0);
      sync("");  // the move is durable in both folders
      write("d/flushed", "rewritten", false);
      ASSERT_EQ(fs.command(SIGUSR1), 'c');
      EXPECT_LT(open((mnt + "/d/flushed").c_str(), O_RDONLY), 0) << "frozen after the cut";
    }
    EXPECT_EQ(vktest::list_dir(dump), (std::set<std::string>{"d", "moved"}));
    EXPECT_EQ(vktest::list_dir(dump + "/d"), (std::set<std::string>{"flushed", "unflushed"}));
    EXPECT_EQ(vktest::read_file(dump + "/d/flushed"), "kept");
    EXPECT_EQ(vktest::read_file(dump + "/d/unflushed"), "");
    EXPECT_EQ(vktest::read_file(dump + "/moved"), "both");
  });
}

// Cut points drawn from fixed seeds, so that CI repeats the same run of
// changes; the moment within a change where the power goes still varies
// with the machine's timing.
TEST(DaemonPowerCut, EveryAnsweredChangeSurvivesACut) {
  if (!fuse_usable()) GTEST_SKIP() << "needs root, /dev/fuse and lossyfs (libfuse3)";
  vktest::in_fresh_process([] {
    ASSERT_TRUE(private_mounts());
    const int cuts = getenv("VK_POWERCUT_CUTS") ? atoi(getenv("VK_POWERCUT_CUTS")) : 40;
    std::mt19937 rng(20270104);
    for (int i = 0; i < cuts; ++i) {
      const unsigned seed = rng();
      const int cut_after = 1 + static_cast<int>(rng() % 80);
      SCOPED_TRACE("cut " + std::to_string(i) + " after " + std::to_string(cut_after) + " changes, seed " +
                   std::to_string(seed));
      one_cut(seed, cut_after);
    }
  });
}
