#include "pkg/platform/links.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/atomic_file.h"
#include "pkg/platform/env.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::platform::links_test {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// Another account: the links a stranger plants are theirs.
constexpr uid_t kNobody = 65534;
constexpr uid_t kThird = 65533;

// Making files of other accounts takes root; elsewhere these cases cannot be
// set up and are skipped, saying so.
bool CanChown() { return ::geteuid() == 0; }

// A folder with exactly mode, owned by owner.
void Folder(const std::string& path, mode_t mode, uid_t owner) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A link at `at` to target, owned by owner.
void LinkOf(const std::string& target, const std::string& at, uid_t owner) {
  fs::create_symlink(target, at);
  ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
}

std::string Real(const std::string& path) { return fs::canonical(path).string(); }

// What a follower reads through path: the bytes, or the errno of the open.
struct Opened {
  int err = 0;
  std::string data;
  std::string why;
};
Opened OpenAndRead(const std::string& path) {
  Opened o;
  UniqueFd fd;
  o.err = OpenFollowingLinks(path, O_RDONLY, fd, &o.why);
  if (o.err == 0) ReadAll(fd.get(), o.data);
  return o;
}

TEST(LinksTest, FollowsALinkOnlyWhereTheKernelWould) {
  if (!CanChown()) GTEST_SKIP() << "making another account's link takes root";
  const uid_t me = ::geteuid();
  struct Row {
    const char* name;
    mode_t dir_mode;
    uid_t dir_owner;
    uid_t link_owner;
    bool followed;
  } rows[] = {
      {"another account's link in a sticky world-writable folder of the user's", 01777, me, kNobody, false},
      {"a third account's link in a sticky world-writable folder of another", 01777, kNobody, kThird, false},
      {"world-writable without read or search for others still counts (1773)", 01773, me, kNobody, false},
      {"the user's own link in another account's sticky folder", 01777, kNobody, me, true},
      {"the folder owner's link in their sticky folder", 01777, kNobody, kNobody, true},
      {"another account's link in a sticky folder others cannot write (1775)", 01775, me, kNobody, true},
      {"another account's link in a world-writable folder that is not sticky", 0777, me, kNobody, true},
      {"another account's link in a sticky folder writable by its group only (1770)", 01770, me, kNobody, true},
  };
  TempDir tmp("links");
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string dir = tmp / ("dir" + std::to_string(++n));
    const std::string target = tmp / ("target" + std::to_string(n));
    const std::string link = dir + "/report.md";
    WriteFile(target, "the user's file\n");
    Folder(dir, r.dir_mode, r.dir_owner);
    LinkOf(target, link, r.link_owner);

    struct stat dst {}, lst {};
    ASSERT_EQ(::stat(dir.c_str(), &dst), 0);
    ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
    EXPECT_EQ(MayFollowLink(dst, lst), r.followed);

    const Opened o = OpenAndRead(link);
    auto resolved = ResolveLinks(link);
    UniqueFd fd;
    auto env_open = RealEnv().OpenRegularFile(link, /*follow_links=*/true, fd);
    if (r.followed) {
      EXPECT_EQ(o.err, 0) << o.why;
      EXPECT_EQ(o.data, "the user's file\n");
      ASSERT_TRUE(resolved) << resolved.error().Text();
      EXPECT_EQ(*resolved, Real(target));
      EXPECT_TRUE(env_open) << env_open.error().Text();
      ASSERT_TRUE(WriteFileAtomicThroughLink(link, "replaced\n", 0600));
      EXPECT_EQ(ReadFile(target), "replaced\n");
    } else {
      EXPECT_EQ(o.err, EACCES);
      EXPECT_NE(o.why.find(link), std::string::npos) << o.why;
      EXPECT_NE(o.why.find("uid " + std::to_string(r.link_owner)), std::string::npos) << o.why;
      ASSERT_FALSE(resolved);
      EXPECT_TRUE(errs::Is(resolved.error(), kForeignLink)) << resolved.error().Text();
      ASSERT_FALSE(env_open);
      EXPECT_TRUE(errs::Is(env_open.error(), kForeignLink)) << env_open.error().Text();
      EXPECT_NE(env_open.error().Text().find("sticky world-writable folder"), std::string::npos);
      auto written = WriteFileAtomicThroughLink(link, "replaced\n", 0600);
      ASSERT_FALSE(written);
      EXPECT_TRUE(errs::Is(written.error(), kForeignLink)) << written.error().Text();
      // The file the link names kept its bytes, and the link is still there.
      EXPECT_EQ(ReadFile(target), "the user's file\n");
      EXPECT_TRUE(fs::is_symlink(link));
    }
  }
}

// The rule holds at every link of a path, wherever it stands and however it
// is reached, not only at the last element.
TEST(LinksTest, JudgesEveryLinkAlongThePath) {
  if (!CanChown()) GTEST_SKIP() << "making another account's link takes root";
  TempDir tmp("links");
  const std::string shared = tmp / "shared";  // like /tmp: the user's, sticky, writable by all
  const std::string priv = tmp / "private";
  Folder(shared, 01777, ::geteuid());
  fs::create_directories(priv);
  WriteFile(priv + "/secret.txt", "key\n");
  LinkOf(priv, shared + "/foreign-dir", kNobody);
  LinkOf(priv + "/secret.txt", shared + "/foreign-file", kNobody);
  LinkOf("../private/secret.txt", shared + "/foreign-relative", kNobody);
  LinkOf(shared + "/foreign-file", tmp / "mine-to-foreign", ::geteuid());
  LinkOf(priv, shared + "/mine-dir", ::geteuid());
  LinkOf(shared + "/mine-dir", tmp / "mine-to-mine", ::geteuid());

  struct Row {
    const char* name;
    std::string path;
    bool followed;
  } rows[] = {
      {"another account's folder link in the middle", shared + "/foreign-dir/secret.txt", false},
      {"the user's link that names another account's link", tmp / "mine-to-foreign", false},
      {"another account's link reached after '..'", priv + "/../shared/foreign-file", false},
      {"another account's relative link", shared + "/foreign-relative", false},
      {"another account's link named by a path of the user's links", tmp / "mine-to-mine/../shared/foreign-file",
       false},
      {"the user's own folder link in the shared folder", shared + "/mine-dir/secret.txt", true},
      {"a chain of the user's own links", tmp / "mine-to-mine/secret.txt", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Opened o = OpenAndRead(r.path);
    auto resolved = ResolveLinks(r.path);
    if (r.followed) {
      EXPECT_EQ(o.err, 0) << o.why;
      EXPECT_EQ(o.data, "key\n");
      ASSERT_TRUE(resolved) << resolved.error().Text();
      EXPECT_EQ(*resolved, Real(priv + "/secret.txt"));
    } else {
      EXPECT_EQ(o.err, EACCES);
      EXPECT_NE(o.why.find("uid 65534"), std::string::npos) << o.why;
      ASSERT_FALSE(resolved);
      EXPECT_TRUE(errs::Is(resolved.error(), kForeignLink)) << resolved.error().Text();
    }
  }
}

// A file the user names as their own (task texts) is taken only from a
// folder where no other account could have put it, and through links only
// such folders hold: a folder anyone may write lets a stranger swap the
// user's file or link for a link of theirs. These rows need no other
// account: the folders' modes alone decide.
TEST(LinksTest, AWalkForTheUsersOwnFileJudgesTheFoldersHoldingItAndItsLinks) {
  TempDir tmp("links");
  const std::string shared = tmp / "shared";  // like /tmp
  const std::string open = tmp / "open";      // anyone may write, not sticky
  const std::string priv = tmp / "private";
  for (const auto& [dir, mode] : {std::pair{shared, 01777}, {open, 0777}, {priv, 0700}, {shared + "/sub", 0700}}) {
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(mode)), 0) << dir;
    WriteFile(dir + "/fields.json", "{}\n");
  }
  fs::create_symlink(priv + "/fields.json", shared + "/to-private");
  fs::create_symlink(priv + "/fields.json", open + "/to-private");
  fs::create_symlink(open + "/fields.json", priv + "/to-open");
  fs::create_symlink(priv, open + "/private-dir");

  struct Row {
    const char* name;
    std::string path;
    std::string refused_folder;  // empty: opened
  } rows[] = {
      {"the user's file in a sticky folder anyone may write", shared + "/fields.json", ""},
      {"the user's file in a private folder under a sticky one", shared + "/sub/fields.json", ""},
      {"the user's link in a sticky folder to a private file", shared + "/to-private", ""},
      {"the user's file in a folder anyone may write", open + "/fields.json", open},
      {"the user's link in a folder anyone may write", open + "/to-private", open},
      {"a private link to a file in a folder anyone may write", priv + "/to-open", open},
      {"a path through a folder link in a folder anyone may write", open + "/private-dir/fields.json", open},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UniqueFd fd;
    std::string why;
    const int err = OpenFollowingLinks(r.path, O_RDONLY, fd, &why, WalkFolders::kHoldOurs);
    UniqueFd any;
    EXPECT_EQ(OpenFollowingLinks(r.path, O_RDONLY, any), 0) << "the kernel's rule alone takes it";
    if (r.refused_folder.empty()) {
      EXPECT_EQ(err, 0) << why;
      continue;
    }
    EXPECT_EQ(err, EPERM);
    EXPECT_NE(why.find("folder " + r.refused_folder + ", which holds"), std::string::npos) << why;
    EXPECT_NE(why.find("and not sticky"), std::string::npos) << why;
    auto read = RealEnv().ReadBounded(r.path, {.max_bytes = 10, .owned_by_us = true, .folders_hold_ours = true});
    ASSERT_FALSE(read);
    EXPECT_TRUE(errs::Is(read.error(), kNotOurs)) << read.error().Text();
  }
}

// Where a write lands: the file a link names whether or not it exists, the
// missing rest of a path as written, and the errors the kernel would give.
TEST(LinksTest, ResolvesWhereAWriteLands) {
  TempDir tmp("links");
  const std::string real = Real(tmp.path());
  fs::create_directories(tmp / "d");
  WriteFile(tmp / "d/file", "x");
  fs::create_symlink("d", tmp / "dlink");
  fs::create_symlink(tmp / "d/new.txt", tmp / "dangling");
  fs::create_symlink("loop", tmp / "loop");
  struct Row {
    const char* name;
    std::string path;
    std::string want;  // empty: an error holding `error`
    std::string error = "";
  } rows[] = {
      {"a plain file", tmp / "d/file", real + "/d/file"},
      {"a folder link in the middle", tmp / "dlink/file", real + "/d/file"},
      {"'.' and '..' taken on the resolved folders", tmp / "dlink/./../d/file", real + "/d/file"},
      {"a link to a file that does not exist yet", tmp / "dangling", real + "/d/new.txt"},
      {"missing levels appended as written", tmp / "dlink/a/b/c.txt", real + "/d/a/b/c.txt"},
      {"the folder itself", tmp / "dlink/", real + "/d"},
      {"the root", "/", "/"},
      {"'..' below a missing level", tmp / "d/missing/../file", "", "no such file or directory"},
      {"a link to itself", tmp / "loop", "", "too many levels of symbolic links"},
      {"a file where a folder is needed", tmp / "d/file/x", "", "not a directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ResolveLinks(r.path);
    if (r.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().Text().find("resolve " + r.path + ": " + r.error), std::string::npos)
          << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, r.want);
    }
  }
  // The opener answers as open(2) would: a loop ends in ELOOP, a link to
  // nothing in ENOENT.
  UniqueFd fd;
  EXPECT_EQ(OpenFollowingLinks(tmp / "loop", O_RDONLY, fd), ELOOP);
  EXPECT_EQ(OpenFollowingLinks(tmp / "dangling", O_RDONLY, fd), ENOENT);
}

}  // namespace
}  // namespace pelmo::platform::links_test
