// Finding or creating the daemon's user, handing it the folders, and the
// one-way switch to it.
#include "privilege.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "io.h"
#include "job_files.h"

extern char** environ;

namespace vd {
namespace {

// The strings of pw point into buf, which is why the name is copied into out before returning. A
// missing account is reported as success with a null found, hence the second test; out is
// untouched on false.
bool lookup_name(const std::string& name, TargetUser& out) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  out.uid = found->pw_uid;
  out.gid = found->pw_gid;
  out.name = found->pw_name;
  return true;
}

// Same pattern as lookup_name, and gid is likewise left alone on false. Callers that only ask
// whether the group exists pass a dummy.
bool group_id(const std::string& name, gid_t& gid) {
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) return false;
  gid = found->gr_gid;
  return true;
}

// Runs an account tool with a fixed argument list, no shell, its output to
// /dev/null. true when it exited 0; err says otherwise.
bool run_tool(const std::vector<std::string>& args, std::string& err) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers refer to the strings in args, which outlive the call. The cast is needed because
  // posix_spawn's parameter type lacks the const; it does not write to the strings.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Must follow the open of descriptor 1: the actions run in order, and this one copies it to
  // standard error.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // Takes argv[0] as a path and does not search PATH, so args[0] has to be a full path. A failure
  // comes back as the return value, not in errno.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    err = "cannot run " + args[0] + ": " + strerror(rc);
    return false;
  }
  int ws = 0;
  // A signal may interrupt the wait before the tool has ended, so it is repeated.
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) return true;
  err = args[0] +
        (WIFEXITED(ws) ? " exited with status " + std::to_string(WEXITSTATUS(ws)) : " ended by a signal");
  return false;
}

}  // namespace

std::vector<std::string> device_groups() {
  std::vector<std::string> out;
  std::string_view all = VK_DAEMON_DEVICE_GROUPS;
  while (!all.empty()) {
    // The min turns "no comma found" into the end of the text, so the last name needs no special
    // case. For "lp,dialout" the first turn takes 2 characters and removes 3; the second takes 7
    // and removes 7. Empty pieces, as in "lp,,dialout", are skipped.
    const std::size_t comma = std::min(all.find(','), all.size());
    if (comma > 0) out.emplace_back(all.substr(0, comma));
    all.remove_prefix(std::min(comma + 1, all.size()));
  }
  return out;
}

std::vector<std::string> DaemonFolders::all() const {
  std::vector<std::string> v;
  for (const auto* p : {&data_dir, &store, &spool, &upload})
    if (!p->empty()) v.push_back(*p);
  return v;
}

// A colon decides the form. name is set for the account form alone, uid and gid for the numeric
// form alone, and numeric tells the caller which to read. Whether the account exists is not tested
// here.
bool parse_user_option(std::string_view user_option, std::string& name, uid_t& uid, gid_t& gid,
                       bool& numeric) {
  numeric = false;
  if (user_option.empty() || user_option.size() > 64) return false;
  if (auto colon = user_option.find(':'); colon != std::string_view::npos) {
    std::string_view u = user_option.substr(0, colon), g = user_option.substr(colon + 1);
    unsigned long uv = 0, gv = 0;
    auto ru = std::from_chars(u.data(), u.data() + u.size(), uv);
    auto rg = std::from_chars(g.data(), g.data() + g.size(), gv);
    // Both halves must be digits to their last character, so "7:" and "7:8:9" fail. The value
    // 0xffffffff is refused because it is -1 as an id, which setresuid and chown take as "leave
    // unchanged".
    if (u.empty() || g.empty() || ru.ec != std::errc() || ru.ptr != u.data() + u.size() ||
        rg.ec != std::errc() || rg.ptr != g.data() + g.size() || uv >= 0xffffffffUL || gv >= 0xffffffffUL)
      return false;
    uid = static_cast<uid_t>(uv);
    gid = static_cast<gid_t>(gv);
    numeric = true;
    return true;
  }
  for (char c : user_option)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  // find_user passes the name as useradd's last argument, where a leading '-' would be read as an
  // option.
  if (user_option[0] == '-') return false;
  name = std::string(user_option);
  return true;
}

bool find_user(std::string_view user_option, const std::string& operator_group, bool may_create,
               const AccountTools& tools, TargetUser& out, bool& created, std::string& err) {
  created = false;
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool numeric = false;
  if (user_option.empty()) user_option = kDaemonUser;
  if (!parse_user_option(user_option, name, uid, gid, numeric)) {
    err = "--user " + std::string(user_option) + " is neither a user name nor UID:GID";
    return false;
  }
  if (numeric) {
    out = {uid, gid, ""};
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // An account for the id is optional. When there is one, its name makes drop_privileges take
    // that account's supplementary groups; without a name it clears them.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) out.name = found->pw_name;
    return true;
  }
  // An existing account is used as it stands: neither the operator group nor any membership is
  // created or changed for it.
  if (lookup_name(name, out)) return true;
  if (!may_create) {
    err = "user " + name + " does not exist";
    return false;
  }
  gid_t og = 0;
  // Reads left to right: no group named, or the group exists, and nothing is run. Only a missing
  // group reaches groupadd.
  if (!operator_group.empty() && !group_id(operator_group, og) &&
      !run_tool({tools.groupadd, "--system", operator_group}, err)) {
    // err still holds run_tool's reason when the right side is built, so the message ends with it.
    err = "cannot create the operator group " + operator_group + ": " + err;
    return false;
  }
  std::vector<std::string> useradd = {tools.useradd, "--system",     "--user-group", "--no-create-home",
                                      "--home-dir",  "/nonexistent", "--shell",      "/usr/sbin/nologin"};
  // The device groups that exist, as the install script adds them: a group
  // missing on this machine is left out rather than failing the creation.
  std::string joined;
  for (const auto& g : tools.groups) {
    gid_t unused = 0;
    if (!g.empty() && group_id(g, unused)) joined += (joined.empty() ? "" : ",") + g;
  }
  if (!joined.empty()) useradd.insert(useradd.end(), {"--groups", joined});
  useradd.push_back(name);
  if (!run_tool(useradd, err)) {
    err = "cannot create the system user " + name + ": " + err;
    return false;
  }
  // useradd picks the ids, so the account is looked up again to learn them.
  if (!lookup_name(name, out)) {
    err = "the system user " + name + " was created but cannot be found";
    return false;
  }
  created = true;
  return true;
}

// A missing operator group is no error here; the folders then go to the user's own group.
gid_t folder_group(const TargetUser& user, const std::string& operator_group) {
  gid_t g = 0;
  if (!operator_group.empty() && group_id(operator_group, g)) return g;
  return user.gid;
}

// True when the data folder holds nothing but the daemon's folders and plain
// files: a shared folder (/tmp, /home) named as --data-dir is never taken.
bool data_folder_is_the_daemons(const DaemonFolders& f) {
  // lstat does not follow a link, so a data folder that is itself a symbolic link is refused. The
  // sticky and world-writable bits mark a shared folder such as /tmp even when it is empty.
  struct stat st {};
  if (lstat(f.data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_ISVTX | S_IWOTH)))
    return false;
  DIR* d = opendir(f.data_dir.c_str());
  if (!d) return false;
  bool ours = true;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = f.data_dir + "/" + name;
    struct stat es {};
    // The entry may have gone since readdir returned it; that is no reason to refuse the folder.
    if (lstat(path.c_str(), &es) != 0) continue;
    if (S_ISREG(es.st_mode)) continue;
    // Paths are compared as text, so store and spool must be spelt as the data folder plus "/"
    // plus the name. Other folders, links, sockets and devices make the answer false.
    if (S_ISDIR(es.st_mode) && (path == f.store || path == f.spool)) continue;
    ours = false;
    break;
  }
  closedir(d);
  return ours;
}

bool take_over_folders(const DaemonFolders& f, JobFiles& files, uid_t uid, gid_t gid, std::string& err) {
  // A data folder that fails the test is skipped without an error, while the store and the job
  // files are still handed over.
  if (!f.data_dir.empty() && data_folder_is_the_daemons(f) &&
      !io::hand_over_folder(f.data_dir, uid, gid, 0750, err))
    return false;
  if (!io::hand_over_folder(f.store, uid, gid, 0750, err) ||
      !io::hand_over_files(f.store, uid, gid, 0600, err))
    return false;
  return files.hand_over(uid, gid, err);
}

bool lock_down_privileges(std::string& err) {
  // Every capability the kernel knows: PR_CAPBSET_READ fails past the last.
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    // Dropping from the bounding set needs a capability that root loses at the switch, which is
    // why drop_privileges starts with this function.
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      err = "cannot empty the capability bounding set (capability " + std::to_string(cap) +
            "): " + strerror(errno);
      return false;
    }
  }
  // Cannot be undone for the life of the thread, and child programs inherit it.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    err = std::string("cannot set no_new_privs: ") + strerror(errno);
    return false;
  }
  return true;
}

bool privileges_locked_down() {
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return false;
  for (int cap = 0;; ++cap) {
    const int in_set = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    // Reading past the last capability the kernel knows fails, and getting that far means each one
    // before it was absent.
    if (in_set < 0) return true;
    if (in_set != 0) return false;
  }
}

// The order is fixed: lock-down, supplementary groups, group, user. Each step needs rights that
// setresuid takes away, so the user must come last. A failure half way leaves the process partly
// switched, and it must not go on serving.
bool drop_privileges(const TargetUser& user, std::string& err) {
  if (!lock_down_privileges(err)) return false;
  // Without the setgroups(0) call, a bare UID:GID would keep the supplementary groups root was
  // started with.
  int rc = user.name.empty() ? setgroups(0, nullptr) : initgroups(user.name.c_str(), user.gid);
  if (rc != 0) {
    err = std::string("cannot set the supplementary groups: ") + strerror(errno);
    return false;
  }
  if (setresgid(user.gid, user.gid, user.gid) != 0) {
    err = "cannot switch to group " + std::to_string(user.gid) + ": " + strerror(errno);
    return false;
  }
  // Setting the saved id along with the real and effective ones matters: a saved 0 would let the
  // process become root again.
  if (setresuid(user.uid, user.uid, user.uid) != 0) {
    err = "cannot switch to user " + std::to_string(user.uid) + ": " + strerror(errno);
    return false;
  }
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  // Reads the ids back instead of relying on the return values alone.
  if (getresuid(&r, &e, &s) != 0 || r != user.uid || e != user.uid || s != user.uid ||
      getresgid(&rg, &eg, &sg) != 0 || rg != user.gid || eg != user.gid || sg != user.gid) {
    err = "the switch to user " + std::to_string(user.uid) + " did not take";
    return false;
  }
  // Here success is the failure: an unprivileged process must not be able to take id 0. The test
  // is skipped for a target uid of 0, where it would succeed by design.
  if (user.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    err = "root could be regained after the switch";
    return false;
  }
  if (user.gid != 0 && setegid(0) == 0) {
    err = "group root could be regained after the switch";
    return false;
  }
  // The switch clears the permitted and effective sets but keeps the
  // inheritable one: cleared too, so that no capability is left anywhere.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the call splits each set over several 32-bit words, hence an array. All zero
  // means all three sets are empty.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, data) != 0) {
    err = std::string("cannot clear the capabilities: ") + strerror(errno);
    return false;
  }
  if (!privileges_locked_down()) {
    err = "no_new_privs or the empty capability bounding set did not take";
    return false;
  }
  return true;
}

}  // namespace vd
