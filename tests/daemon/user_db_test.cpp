// The cached user database: what it answers, and that a change of
// /etc/group is seen at the next lookup.
#include "user_db.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include "access.h"
#include "test_support.h"

TEST(UserDb, NamesUsersAndTheirGroups) {
  vd::UserDb& db = vd::UserDb::system();
  const vd::UserEntry root = db.user(0);
  EXPECT_TRUE(root.known);
  EXPECT_EQ(root.name, "root");
  EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0u), root.groups.end());
  EXPECT_FALSE(db.user(4000000001u).known);
  EXPECT_EQ(db.group_id("root"), std::optional<gid_t>(0));
  EXPECT_FALSE(db.group_id("no-such-group-here").has_value());
  EXPECT_EQ(vd::user_text(0), "root (uid 0)");
  EXPECT_EQ(vd::user_text(4000000001u), "uid 4000000001");
}

// A group created while the daemon runs makes its members operators without
// a restart; the files are read again only because they changed.
TEST(UserDb, AGroupAddedLaterIsSeen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  vktest::in_fresh_process([] {
    vktest::ScopedTempDir t;
    const std::string copy = t.file("group");
    vktest::write_file(copy, vktest::read_file("/etc/group"));
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);
    const vd::OperatorRules rules(0, "vkopstest");
    const uid_t nobody = 65534;
    ASSERT_TRUE(vd::UserDb::system().user(nobody).known);
    EXPECT_FALSE(rules.group_exists());
    EXPECT_FALSE(rules.local_user(nobody));
    std::ofstream(copy, std::ios::app) << "vkopstest:x:4242:nobody\n";
    EXPECT_TRUE(rules.group_exists());
    EXPECT_TRUE(rules.local_user(nobody));
  });
}
