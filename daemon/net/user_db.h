// The system's user database as the daemon needs it: a user's name and
// groups, and a group's id, read once per change of /etc/passwd or
// /etc/group instead of once per connection.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vd {

struct UserEntry {
  bool known = false;         // the database names the user
  std::string name;           // the account name
  std::vector<gid_t> groups;  // its groups, the primary group included
};

class UserDb {
 public:
  // The process's one database; passwd and group name the files whose
  // changes empty the cache.
  static UserDb& system();
  UserDb(std::string passwd, std::string group);

  // The account of uid; known is false when the database has none.
  UserEntry user(uid_t uid);
  // The id of group name, or none when there is no such group.
  std::optional<gid_t> group_id(const std::string& name);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtime_ns = -1;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const std::string& path);
  void revalidate();  // with mu_ held: empties the cache when a file changed

  static constexpr std::size_t kMaxEntries = 4096;  // a bound against many distinct peers
  std::mutex mu_;
  std::string passwd_path_, group_path_;
  Stamp passwd_, group_;
  std::map<uid_t, UserEntry> users_;
  std::map<std::string, std::optional<gid_t>> groups_;
};

}  // namespace vd
