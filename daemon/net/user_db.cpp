// The cached user database.
#include "user_db.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace vd {

// Answers account and group lookups through the C library and keeps the results in two maps until
// the passwd or group file changes. Both lookups take mu_, run revalidate() and only then look in
// their map, so a hit costs two stat calls and no database read. A name or uid the database lacks
// is kept as well.
UserDb& UserDb::system() {
  static UserDb db("/etc/passwd", "/etc/group");
  return db;
}

UserDb::UserDb(std::string passwd, std::string group)
    : passwd_path_(std::move(passwd)), group_path_(std::move(group)) {}

UserDb::Stamp UserDb::stamp_of(const std::string& path) {
  struct stat st {};
  // A file that cannot be examined gets the default stamp (size -1); two such stamps are equal, so
  // a missing file does not empty the maps on each call.
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

void UserDb::revalidate() {
  const Stamp p = stamp_of(passwd_path_), g = stamp_of(group_path_);
  // A map that has reached 4096 entries counts as changed too, and both are emptied.
  if (p == passwd_ && g == group_ && users_.size() < kMaxEntries && groups_.size() < kMaxEntries) return;
  passwd_ = p;
  group_ = g;
  users_.clear();
  groups_.clear();
}

UserEntry UserDb::user(uid_t uid) {
  std::lock_guard lk(mu_);
  revalidate();
  if (auto it = users_.find(uid); it != users_.end()) return it->second;
  UserEntry e;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    e.known = true;
    e.name = found->pw_name;
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // On -1, n holds the number of groups needed: a user in 100 groups fails with room for 64 and
    // succeeds on the second try with 100.
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
      if (n > 0 && n <= 65536) {
        groups.resize(static_cast<std::size_t>(n));
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) n = 0;
      } else {
        n = 0;
      }
    }
    groups.resize(static_cast<std::size_t>(n));
    e.groups = std::move(groups);
  }
  users_.emplace(uid, e);
  return e;
}

std::optional<gid_t> UserDb::group_id(const std::string& name) {
  std::lock_guard lk(mu_);
  revalidate();
  if (auto it = groups_.find(name); it != groups_.end()) return it->second;
  std::optional<gid_t> id;
  std::vector<char> buf(16384);
  struct group g {};
  struct group* found = nullptr;
  if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found) id = found->gr_gid;
  groups_.emplace(name, id);
  return id;
}

}  // namespace vd
