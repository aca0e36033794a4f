/*
 * Checks the ownership rule in three tables: which groups count as private, which entries pass as
 * the user's own, and which folders may hold a user's file. AccountFiles points the process-wide
 * account paths at files written for the test, which IsPrivateGroup then reads. The last two tests
 * fill in FileInfo by hand, so no entry with those owners and modes has to exist on disk.
 */
#include "pkg/platform/owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

using testkit::TempDir;
using testkit::WriteFile;

// Account files of a test's own making, put back when the test ends.
class AccountFiles {
 public:
  // The files must stay in place while the object lives, since IsPrivateGroup opens them again on
  // each call. The paths are process-wide, so with two objects alive at once the first one
  // destroyed would send both back to /etc.
  AccountFiles(const std::string& passwd, const std::string& group) : dir_("owner") {
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor; after a failed write the test still goes on.
    EXPECT_TRUE(WriteFile(dir_ / "passwd", passwd));
    EXPECT_TRUE(WriteFile(dir_ / "group", group));
    SetAccountFilesForTesting(dir_ / "passwd", dir_ / "group");
  }
  // Runs before dir_ is destroyed, so the paths are put back while the folder is still held.
  ~AccountFiles() { SetAccountFilesForTesting("", ""); }

 private:
  TempDir dir_;
};

// Gid 100 is the primary group of both guest and shared; root, me and other each have a gid of
// their own.
constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "me:x:1000:1000::/home/me:/bin/bash\n"
    "other:x:1001:1001::/home/other:/bin/bash\n"
    "guest:x:1003:100::/home/guest:/bin/sh\n"
    "shared:x:1004:100::/home/shared:/bin/sh\n";
constexpr char kGroup[] =
    "root:x:0:\n"
    "me:x:1000:\n"
    "other:x:1001:\n"
    "users:x:100:\n"
    "team:x:2000:me,other\n";

// Each row is a group that could let someone else write into a folder the
// rule would take as the user's own.
TEST(PrivateGroupTest, OnlyTheOwnersOwnGroupWithNoOtherMember) {
  // The rows end at different points of IsPrivateGroup. For gid 2000 and uid 1000 the passwd pass
  // stops at the line of me, whose gid is 1000. With "me:x:1000:other" that pass succeeds and the
  // member list refuses. The me2 row gives gid 1000 a second line, as all lines with the gid are
  // checked.
  struct Case {
    const char* name;
    std::string passwd, group;
    gid_t gid;
    uid_t uid;
    bool is_private;
  } cases[] = {
      {"the owner's primary group, no member listed", kPasswd, kGroup, 1000, 1000, true},
      {"the owner listed as its only member", kPasswd, std::string(kGroup) + "me2:x:1000:me\n", 1000, 1000, true},
      {"another account's private group", kPasswd, kGroup, 1001, 1000, false},
      {"a group several accounts have as primary", kPasswd, kGroup, 100, 1003, false},
      {"a group the owner is only a member of", kPasswd, kGroup, 2000, 1000, false},
      {"the owner's primary group listing another member", kPasswd, "me:x:1000:other\n", 1000, 1000, false},
      {"the owner's primary group, another account's primary too",
       std::string(kPasswd) + "alias:x:1005:1000::/:/bin/sh\n", kGroup, 1000, 1000, false},
      {"an owner the account file does not know", kPasswd, kGroup, 1000, 4242, false},
      {"a group the group file does not know", kPasswd, "root:x:0:\n", 1000, 1000, false},
      {"two lines for the owner that disagree", std::string(kPasswd) + "me:x:1000:2000::/:/bin/sh\n", kGroup, 1000,
       1000, false},
  };
  for (const auto& c : cases) {
    AccountFiles files(c.passwd, c.group);
    EXPECT_EQ(IsPrivateGroup(c.gid, c.uid), c.is_private) << c.name;
  }
}

// The one rule, judged on what stat says: the owner, then the writers.
TEST(CheckOwnedByUsTest, OwnerAndWritersOfWhatStatSaid) {
  // CheckOwnedByUs compares with the real effective uid, so the account text is built from it.
  // With uid 1000 the lines start me:x:1000:5000 and guest:x:1001:100, which makes 5000 private to
  // this user and 100 not.
  const uid_t me = ::geteuid();
  const std::string passwd = fmt::format("me:x:{}:{}::/:/bin/sh\nguest:x:{}:100::/:/bin/sh\n", me, 5000, me + 1);
  AccountFiles files(passwd, "me:x:5000:\nusers:x:100:guest\n");
  struct Case {
    const char* name;
    FileInfo::Type type;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    const char* why;  // empty: ours
  } cases[] = {
      {"a private folder", FileInfo::Type::kDirectory, me, 5000, 0700, ""},
      {"a folder of umask 002 in the private group", FileInfo::Type::kDirectory, me, 5000, 0775, ""},
      {"a config.toml of umask 002 in the private group", FileInfo::Type::kRegular, me, 5000, 0664, ""},
      {"a folder a shared group may write", FileInfo::Type::kDirectory, me, 100, 0775,
       "its group gid 100 is not this user's private group"},
      {"a folder anyone may write, private group or not", FileInfo::Type::kDirectory, me, 5000, 0777,
       "writable by group or others (mode 0777)"},
      {"another account's folder", FileInfo::Type::kDirectory, me + 1, 100, 0700, "not by this user"},
      {"a link of ours (its mode means nothing)", FileInfo::Type::kSymlink, me, 100, 0777, ""},
      {"a link another account made", FileInfo::Type::kSymlink, me + 1, 100, 0777, "a link owned by uid"},
  };
  for (const auto& c : cases) {
    FileInfo info;
    info.type = c.type;
    info.uid = c.uid;
    info.gid = c.gid;
    info.mode = c.mode;
    auto got = CheckOwnedByUs(info);
    // The text streamed after EXPECT_TRUE is evaluated only on failure, so error() is not called
    // on a success. ASSERT_FALSE leaves the test before error() is read from a result that passed.
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << c.name << ": " << got.error().Text();
    }
  }
}

// A folder holding a file the user names (task texts in /tmp, say): no
// other account may have put the entry there. Each row is a folder that
// lets one in, or the folder a user's own file usually lies in.
TEST(CheckFolderHoldsOursTest, NoOtherAccountCouldHavePutTheEntryThere) {
  const uid_t me = ::geteuid();
  const uid_t other = me + 1;
  const std::string passwd = fmt::format("me:x:{}:{}::/:/bin/sh\nguest:x:{}:100::/:/bin/sh\n", me, 5000, other);
  AccountFiles files(passwd, "me:x:5000:\nusers:x:100:guest\n");
  // The owner is judged first, so the other account's 01777 folder fails despite its sticky bit.
  // Root's 01777 passes before the write bits are looked at; root's 0777 gets as far as those bits
  // and fails.
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    const char* why;  // empty: it may hold one of ours
  } cases[] = {
      {"a private folder of the user's", me, 5000, 0700, ""},
      {"a folder of umask 002 in the private group", me, 5000, 0775, ""},
      {"/tmp: root's, sticky, writable by all", 0, 0, 01777, ""},
      {"a sticky shared folder of the user's", me, 5000, 01777, ""},
      {"a folder of root's no one else may write", 0, 0, 0755, ""},
      {"a folder of the user's anyone may write, not sticky", me, 5000, 0777,
       "writable by group or others (mode 0777), and not sticky"},
      {"a folder of the user's a shared group may write, not sticky", me, 100, 0775,
       "its group gid 100 is not this user's private group"},
      {"a folder of root's anyone may write, not sticky", 0, 0, 0777, "and not sticky"},
      {"another account's sticky folder (its owner may take our entry away)", other, 100, 01777,
       "owned by uid"},
      {"another account's folder only it may write", other, 100, 0755, "owned by uid"},
  };
  for (const auto& c : cases) {
    FileInfo info;
    info.type = FileInfo::Type::kDirectory;
    info.uid = c.uid;
    info.gid = c.gid;
    info.mode = c.mode;
    auto got = CheckFolderHoldsOurs(info);
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << c.name << ": " << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace pelmo::platform
