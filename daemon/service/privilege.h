// The daemon's own user: who it is, the folders handed to it, and the
// switch from root to it once the port, the lock file, the log and the store
// are open.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vd {

class JobFiles;

inline constexpr const char* kDaemonUser = "virader";

// The user the daemon switches to.
struct TargetUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // the account's name; empty for a UID:GID without an account
};

// Reads a --user value: "NAME" (an account) or "UID:GID" (numeric ids, no
// account needed). false when it is neither.
bool parse_user_option(std::string_view user_option, std::string& name, uid_t& uid, gid_t& gid,
                       bool& numeric);

// The groups a created account joins where they exist, so that it may open
// the plotter lines (lp, dialout on Debian): the build's one list, which the
// package's install script takes too.
std::vector<std::string> device_groups();

// The programs that create system accounts (absolute paths: the daemon runs
// them as root and takes nothing from PATH), and the supplementary groups a
// created account joins when they exist.
struct AccountTools {
  std::string groupadd = "/usr/sbin/groupadd";
  std::string useradd = "/usr/sbin/useradd";
  std::vector<std::string> groups = device_groups();
};

// Finds the user the --user value names (empty: the system user "virader"). When an
// account named so does not exist and may_create is set, creates the
// operator group (when missing) and a system user of that name with its own
// group, no login shell and no home, in those of tools.groups that exist,
// and says so in created. false with err
// set when the user cannot be had.
bool find_user(std::string_view user_option, const std::string& operator_group, bool may_create,
               const AccountTools& tools, TargetUser& out, bool& created, std::string& err);

// The group that owns the daemon's folders: the operator group when it
// exists, else the user's own group.
gid_t folder_group(const TargetUser& user, const std::string& operator_group);

// The daemon's folders: the data folder itself (empty when not given), the
// store folder (SQLite, lock, log), the spool folder and its upload folder.
struct DaemonFolders {
  std::string data_dir;
  std::string store;
  std::string spool;
  std::string upload;
  std::vector<std::string> all() const;  // the folders named, data folder first
};

// Gives the folders to uid with group gid, without following links: the
// data folder 0750 (only when it holds nothing but the store and spool
// folders and plain files, and is neither world-writable nor sticky), the
// store folder 0750 and its files 0600; files, the job files of the spool
// and upload folders, hand those over themselves (JobFiles::hand_over).
// false with err set.
bool take_over_folders(const DaemonFolders& folders, JobFiles& files, uid_t uid, gid_t gid, std::string& err);

// Empties the capability bounding set and sets no_new_privs, so that no
// program the daemon runs (lp) can gain a privilege, by a set-user-id bit or
// file capabilities. Both are per thread and inherited by the threads started
// afterwards: call it before any other thread is started, once the accounts
// are created (useradd needs root's capabilities). Root keeps its effective
// capabilities for the switch. false with err set.
bool lock_down_privileges(std::string& err);

// True when the calling thread has no_new_privs set and an empty
// capability bounding set.
bool privileges_locked_down();

// Switches the process (every thread) to user: the bounding set emptied and
// no_new_privs set on the calling thread (lock_down_privileges), its
// supplementary groups (those of its account, none for ids without one),
// then the group, then the user, all three ids each, then the capability
// sets cleared; then checks that root cannot be regained and that the lock
// down holds. false with err set; the caller ends the process then.
bool drop_privileges(const TargetUser& user, std::string& err);

}  // namespace vd
