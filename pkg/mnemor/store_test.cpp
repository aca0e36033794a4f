#include "pkg/mnemor/store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/owner.h"
#include "pkg/sessionproto/topic.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::mnemor {
namespace {

namespace fs = std::filesystem;
using sessionproto::SearchHit;
using sessionproto::SearchQuery;
using sessionproto::SearchResult;
using sessionproto::Timestamp;
using sessionproto::ToolCall;
using sessionproto::TurnRecord;

constexpr char kTopic[] = "0123456789abcdef";

Timestamp At(const char* text) { return *Timestamp::Parse(text); }

TurnRecord Turn(std::string session, int64_t idx, std::string user, std::string reply = "",
                const char* at = "2026-01-31T09:00:00Z") {
  TurnRecord t;
  t.session_id = std::move(session);
  t.turn_idx = idx;
  t.turn_at = At(at);
  t.user_text = std::move(user);
  t.reply_snip = std::move(reply);
  return t;
}

SearchQuery Query(std::string text, int64_t page = 0, int64_t page_size = 0) {
  SearchQuery q;
  q.text = std::move(text);
  q.page = page;
  q.page_size = page_size;
  return q;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Default().Init()) << "the tokenizer's dictionary must load";
    root_ = scratch_.path();
    base_ = root_ / "sessions";
  }

  StoreFactory Factory() const { return StoreFactory(base_.string(), Default()); }

  std::unique_ptr<Store> Open(const char* topic = kTopic) {
    auto s = Factory().Get(topic);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  void Index(Store& s, const TurnRecord& t) {
    auto st = s.IndexTurn(t);
    ASSERT_TRUE(st) << st.error().Text();
  }

  SearchResult Search(Store& s, const SearchQuery& q) {
    auto r = s.Search(q);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : SearchResult{};
  }

  // Search hits as "session/idx", best first.
  std::vector<std::string> Found(Store& s, const std::string& text) {
    std::vector<std::string> out;
    const SearchResult r = Search(s, Query(text, 1, 50));
    if (r.hits) {
      for (const SearchHit& h : *r.hits) out.push_back(h.session_id + "/" + std::to_string(h.turn_idx));
    }
    return out;
  }

  // One value read straight from the topic file, beside the store.
  std::string Sql(const std::string& sql, const char* topic = kTopic) {
    sqlite3* db = nullptr;
    const std::string path = (base_ / (std::string(topic) + ".db")).string();
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out = p ? p : "<null>";
    } else {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  testkit::TempDir scratch_{"mnemor-store"};
  fs::path root_;
  fs::path base_;
};

// ---- topic ids and files ----

TEST_F(StoreTest, TopicIDsThatAreNotTheHashFormAreRefusedBeforeAnyFileIsMade) {
  const struct {
    std::string id;
    std::string want;
  } cases[] = {
      {"", "empty topic id"},
      {"../../etc/passwd", R"(invalid topic id "../../etc/passwd": want 16 lower-case hex digits)"},
      {"../0123456789abc", R"(invalid topic id "../0123456789abc": want 16 lower-case hex digits)"},
      {"0123456789a/cdef", R"(invalid topic id "0123456789a/cdef": want 16 lower-case hex digits)"},
      {"0123456789abcde.", R"(invalid topic id "0123456789abcde.": want 16 lower-case hex digits)"},
      {"0123456789ABCDEF", R"(invalid topic id "0123456789ABCDEF": want 16 lower-case hex digits)"},
      {"0123456789abcde", R"(invalid topic id "0123456789abcde": want 16 lower-case hex digits)"},
      {"0123456789abcdef0", R"(invalid topic id "0123456789abcdef0": want 16 lower-case hex digits)"},
      {"/tmp/abcdefabcdef", R"(invalid topic id "/tmp/abcdefabcdef": want 16 lower-case hex digits)"},
      {std::string("0123456789abcde\0", 16), R"(invalid topic id "0123456789abcde\x00": want 16 lower-case hex digits)"},
  };
  for (const auto& c : cases) {
    auto s = Factory().Get(c.id);
    ASSERT_FALSE(s) << c.id;
    EXPECT_EQ(s.error().Text(), c.want);
  }
  EXPECT_FALSE(fs::exists(base_)) << "a refused id must not create the base directory";
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 0);
}

TEST_F(StoreTest, FilesArePrivateWhateverTheUmask) {
  base_ = root_ / "home" / "sessions";
  const mode_t old = ::umask(0);
  auto store = Open();
  ::umask(old);
  ASSERT_TRUE(store);
  Index(*store, Turn("s", 0, "hello", "world"));

  EXPECT_EQ(ModeOf(root_ / "home"), 0700u);
  EXPECT_EQ(ModeOf(base_), 0700u);
  EXPECT_EQ(ModeOf(base_ / "0123456789abcdef.db"), 0600u);
  // SQLite gives its side files the database's mode; checked while open.
  ASSERT_TRUE(fs::exists(base_ / "0123456789abcdef.db-wal"));
  EXPECT_EQ(ModeOf(base_ / "0123456789abcdef.db-wal"), 0600u);
  EXPECT_EQ(ModeOf(base_ / "0123456789abcdef.db-shm"), 0600u);
  EXPECT_EQ(Sql("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, AnExistingBaseDirectoryKeepsItsMode) {
  fs::create_directories(base_);
  fs::permissions(base_, fs::perms(0755));
  ASSERT_TRUE(Open());
  EXPECT_EQ(ModeOf(base_), 0755u);
}

TEST_F(StoreTest, ASymbolicLinkInPlaceOfTheDatabaseIsRefused) {
  fs::create_directories(base_);
  const fs::path target = root_ / "elsewhere.db";
  fs::create_symlink(target, base_ / "0123456789abcdef.db");
  auto s = Factory().Get(kTopic);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("open " + (base_ / "0123456789abcdef.db").string() + ": ", 0), 0u)
      << s.error().Text();
  EXPECT_FALSE(fs::exists(target));
}

// Folders above the database are followed through links (a home reached
// through one, as /home often is); only the database's own name is refused
// as a link. Each row names the folder that is a link.
TEST_F(StoreTest, AFolderAboveTheDatabaseMayBeALink) {
  const fs::path real_home = root_ / "real-home";
  const fs::path real_sessions = root_ / "real-sessions";
  fs::create_directories(real_home);
  fs::create_directories(real_sessions);
  fs::create_directory_symlink(real_home, root_ / "linkhome");
  fs::create_directory_symlink(real_sessions, root_ / "linksessions");
  struct Case {
    const char* what;
    fs::path base;      // as the daemon is told it
    fs::path real_db;   // where the database really is
  } cases[] = {
      {"the home above the base folder", root_ / "linkhome" / "sessions", real_home / "sessions" / "0123456789abcdef.db"},
      {"the base folder itself", root_ / "linksessions", real_sessions / "0123456789abcdef.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base_ = c.base;
    {
      auto store = Open();
      ASSERT_TRUE(store);
      Index(*store, Turn("s", 0, "linked folders work"));
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.real_db)));
    auto again = Open();
    ASSERT_TRUE(again) << "a daemon keeps finding it";
    EXPECT_EQ(Found(*again, "linked"), std::vector<std::string>{"s/0"});
  }

  // Under a linked folder, a database that is itself a link is still refused.
  base_ = root_ / "linkhome" / "other";
  fs::create_directories(base_);
  const fs::path target = root_ / "elsewhere.db";
  fs::create_symlink(target, base_ / "0123456789abcdef.db");
  auto refused = Factory().Get(kTopic);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("open " + (base_ / "0123456789abcdef.db").string() + ": ", 0), 0u)
      << refused.error().Text();
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(StoreTest, AFileThatIsNotADatabaseIsReportedAndLeftAlone) {
  fs::create_directories(base_);
  const fs::path db = base_ / "0123456789abcdef.db";
  const std::string junk(4096, 'x');
  std::ofstream(db) << junk;
  auto s = Factory().Get(kTopic);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "init schema: file is not a database");
  std::ifstream in(db);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, junk);
}

// The process whose POSIX lock on path another process would wait for, as
// another process sees it (a process never sees its own locks); 0 when the
// file carries none. Asked from a child: a descriptor opened and closed here
// would itself drop this process's locks.
pid_t LockHolderSeenFromOutside(const fs::path& path) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    pid_t holder = -1;
    if (fd >= 0 && ::fcntl(fd, F_GETLK, &fl) == 0) holder = fl.l_type == F_UNLCK ? 0 : fl.l_pid;
    (void)!::write(p[1], &holder, sizeof holder);
    ::_exit(0);
  }
  ::close(p[1]);
  pid_t holder = -1;
  if (::read(p[0], &holder, sizeof holder) != sizeof holder) holder = -1;
  ::close(p[0]);
  ::waitpid(child, nullptr, 0);
  return holder;
}

// SQLite keeps a shared lock on a write-ahead-logged database while a
// connection has it open; that lock is what tells another process (a
// second daemon, the sqlite3 tool) that the log is in use and must not be
// checkpointed away. Opening the same topic again in this process must
// leave it in place.
TEST_F(StoreTest, OpeningATopicAgainKeepsTheLocksOfTheStoreThatHasItOpen) {
  const struct {
    const char* name;
    bool file_exists;    // made by an earlier store, not by the first one
    bool close_second;   // the second store is closed again before the look
  } cases[] = {
      {"new file, second store open", false, false},
      {"new file, second store closed", false, true},
      {"existing file, second store open", true, false},
      {"existing file, second store closed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base_ = root_ / fmt::format("sessions-{}{}", c.file_exists, c.close_second);
    const fs::path db = base_ / (std::string(kTopic) + ".db");
    if (c.file_exists) {
      auto earlier = Open();
      ASSERT_TRUE(earlier);
      Index(*earlier, Turn("s", 0, "written before"));
    }
    auto first = Open();
    ASSERT_TRUE(first);
    Index(*first, Turn("s", 1, "first store"));
    ASSERT_EQ(LockHolderSeenFromOutside(db), ::getpid()) << "the open store holds no lock to keep";

    auto second = Open();
    ASSERT_TRUE(second);
    if (c.close_second) second->Close();
    EXPECT_EQ(LockHolderSeenFromOutside(db), ::getpid()) << "the first store's lock was dropped";

    Index(*first, Turn("s", 2, "first store again"));
    EXPECT_EQ(*first->Count(), c.file_exists ? 3 : 2);
  }
}

// The account files the ownership rule reads, for one test: this process's
// account, whose primary group gid is private unless shared says it is not.
class AccountFiles {
 public:
  AccountFiles(gid_t gid, bool shared) {
    const uid_t me = ::geteuid();
    EXPECT_TRUE(testkit::WriteFile(dir_ / "passwd", fmt::format("me:x:{}:{}::/home/me:/bin/sh\n", me, gid)));
    EXPECT_TRUE(testkit::WriteFile(dir_ / "group", fmt::format("me:x:{}:{}\n", gid, shared ? "me,other" : "")));
    platform::SetAccountFilesForTesting(dir_ / "passwd", dir_ / "group");
  }
  ~AccountFiles() { platform::SetAccountFilesForTesting("", ""); }

 private:
  testkit::TempDir dir_{"store-accounts"};
};

// Only a plain file of the user's own is taken as a topic, by the rule that
// says what is the user's own everywhere: what another account made or can
// write could hold anything, and is left as it is. Each row would catch a
// store that takes such a file, or one that refuses the user's own file of
// mode 0660 in their private group (umask 007), or one whose refusal of a
// file that is not theirs reads as a failure that may pass (kNotOurFile:
// the client would send the turn again forever).
TEST_F(StoreTest, ATopicFileThatIsNotTheUsersOwnIsRefusedAndLeftAlone) {
  const fs::path db = base_ / (std::string(kTopic) + ".db");
  const uid_t me = ::geteuid();
  const gid_t group = ::getegid();
  auto plain = [&](mode_t mode) {
    std::ofstream(db) << "";
    ASSERT_EQ(::chown(db.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(db.c_str(), mode), 0);
  };
  const struct {
    const char* name;
    bool needs_root;
    bool shared_group;  // the user's primary group has another member
    std::function<void()> make;
    std::string want;  // empty: opened
    bool not_ours;     // refused as not the user's own (else: not a file at all)
  } cases[] = {
      {"a directory", false, false, [&] { fs::create_directory(db); }, "not a regular file", false},
      {"a FIFO", false, false, [&] { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }, "not a regular file", false},
      {"another account's file", true, false,
       [&] {
         plain(0600);
         ASSERT_EQ(::chown(db.c_str(), 65534, 65534), 0);
       },
       fmt::format("owned by uid 65534, not by this user (uid {})", me), true},
      {"writable by a group others belong to", false, true, [&] { plain(0660); },
       fmt::format("writable by group or others (mode 0660; its group gid {} is not this user's private group)", group),
       true},
      {"writable by everyone", false, false, [&] { plain(0666); }, "writable by group or others (mode 0666)", true},
      {"0660 in the user's private group", false, false, [&] { plain(0660); }, "", false},
      {"0640 in the user's private group", false, false, [&] { plain(0640); }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && me != 0) {
      std::cout << "skipped (needs root to make another account's file): " << c.name << "\n";
      continue;
    }
    AccountFiles accounts(group, c.shared_group);
    fs::remove_all(base_);
    fs::create_directories(base_);
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(db.c_str(), &before), 0);
    auto s = Factory().Get(kTopic);
    if (c.want.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      Index(**s, Turn("s", 0, "kept in a file of the user's own"));
      EXPECT_EQ(*(*s)->Count(), 1);
      EXPECT_EQ(ModeOf(db), before.st_mode & 07777) << "its mode is the user's to choose";
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "open " + db.string() + ": " + c.want);
    EXPECT_EQ(errs::Is(s.error(), kNotOurFile), c.not_ours);
    EXPECT_FALSE(errs::Is(s.error(), kMalformed));
    struct stat after {};
    ASSERT_EQ(::lstat(db.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_FALSE(fs::exists(base_ / (std::string(kTopic) + ".db-wal")));
  }
}

TEST_F(StoreTest, TurnsSurviveReopening) {
  {
    auto store = Open();
    Index(*store, Turn("s", 0, "first turn"));
    Index(*store, Turn("s", 1, "second turn"));
  }
  auto store = Open();
  EXPECT_EQ(*store->Count(), 2);
  EXPECT_EQ(Found(*store, "second"), std::vector<std::string>{"s/1"});
  store->Close();
  EXPECT_EQ(store->Count().error().Text(), "store closed");
  EXPECT_EQ(store->IndexTurn(Turn("s", 2, "x")).error().Text(), "store closed");
}

// ---- indexing ----

TEST_F(StoreTest, InvalidTurnsAreRefusedAndWriteNothing) {
  auto store = Open();
  const struct {
    TurnRecord turn;
    const char* want;
  } cases[] = {
      {Turn("", 0, "text"), "missing session_id"},
      {Turn("s", 0, ""), "empty user_text"},
      {Turn("s", 0, " \t\n\u3000"), "empty user_text"},
  };
  for (const auto& c : cases) {
    auto st = store->IndexTurn(c.turn);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_TRUE(errs::Is(st.error(), kMalformed)) << c.want << ": refused whenever it comes";
  }
  EXPECT_EQ(*store->Count(), 0);
}

TEST_F(StoreTest, ReindexingASessionTurnReplacesItInPlace) {
  auto store = Open();
  TurnRecord first = Turn("s", 4, "install postgres", "use apt", "2026-01-01T10:00:00Z");
  first.keywords = {"database"};
  first.think_snip = "thinking one";
  first.tool_calls = {{"shell", "apt install postgresql", "ok"}, {"read_file", "", ""}};
  Index(*store, first);
  Index(*store, Turn("s", 5, "another turn"));
  const std::string id = Sql("SELECT id FROM turns WHERE turn_idx = 4");
  const std::string created = Sql("SELECT created_at FROM turns WHERE turn_idx = 4");

  // The same turn sent again, its keywords and tools gone meanwhile.
  TurnRecord second = Turn("s", 4, "install postgres", "use apt", "2026-01-02T10:00:00Z");
  second.tool_calls = {{"grep", "postgres", ""}};
  Index(*store, second);

  EXPECT_EQ(*store->Count(), 2);
  EXPECT_EQ(Sql("SELECT id FROM turns WHERE turn_idx = 4"), id);
  EXPECT_EQ(Sql("SELECT created_at FROM turns WHERE turn_idx = 4"), created);
  EXPECT_EQ(Sql("SELECT user_text || '|' || turn_at || '|' || keywords_json || '|' || think_snip "
                "FROM turns WHERE turn_idx = 4"),
            "install postgres|2026-01-02T10:00:00Z|[]|");
  EXPECT_EQ(Sql("SELECT count(*) FROM turn_replies"), "1");
  EXPECT_EQ(Sql("SELECT group_concat(tool_name || ':' || input_snip, ',') FROM turn_tools"), "grep:postgres");
  // The old keywords are gone from the full-text tables, the texts found once.
  EXPECT_EQ(Found(*store, "database"), std::vector<std::string>{});
  EXPECT_EQ(Found(*store, "postgres"), std::vector<std::string>{"s/4"});
  EXPECT_EQ(Found(*store, "apt"), std::vector<std::string>{"s/4"});
}

// A turn under a number that holds another turn (a resumed session numbering
// from a file whose last saves failed) never writes over it: that row may
// be the only copy of what was said. The refusal names the session's next
// free number; each row would catch a check that looks at too little.
TEST_F(StoreTest, AnotherTurnUnderAStoredTurnsNumberIsRefusedWithTheNextFreeOne) {
  auto store = Open();
  Index(*store, Turn("s", 4, "install postgres", "use apt"));
  Index(*store, Turn("s", 9, "a later turn"));
  Index(*store, Turn("other", 30, "another session"));
  const struct {
    const char* name;
    TurnRecord turn;
  } cases[] = {
      {"another user text", Turn("s", 4, "install mysql", "use apt")},
      {"another reply", Turn("s", 4, "install postgres", "use yum")},
      {"no reply for a stored one", Turn("s", 4, "install postgres", " \n ")},
      {"a reply where none is stored", Turn("s", 9, "a later turn", "now with a reply")},
  };
  for (const auto& c : cases) {
    int64_t next = -1;
    auto st = store->IndexTurn(c.turn, &next);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(errs::Is(st.error(), kTurnConflict)) << c.name << ": " << st.error().Text();
    EXPECT_FALSE(errs::Is(st.error(), kMalformed)) << c.name;
    EXPECT_EQ(next, 10) << c.name << ": the number after the session's highest, not its count";
  }
  EXPECT_EQ(*store->Count(), 3);
  EXPECT_EQ(Sql("SELECT user_text || '|' || (SELECT reply_snip FROM turn_replies WHERE turn_id = turns.id) "
                "FROM turns WHERE session_id = 's' AND turn_idx = 4"),
            "install postgres|use apt");
  EXPECT_EQ(Found(*store, "mysql"), std::vector<std::string>{});
  EXPECT_EQ(Found(*store, "yum"), std::vector<std::string>{});
  // Under the next free number the turn goes in.
  Index(*store, Turn("s", 10, "install mysql", "use apt"));
  EXPECT_EQ(Found(*store, "mysql"), std::vector<std::string>{"s/10"});
}

TEST_F(StoreTest, StoredValues) {
  auto store = Open();
  const Timestamp before = Timestamp::Now();
  TurnRecord unset = Turn("s", 0, "no time given");
  unset.turn_at = Timestamp();
  Index(*store, unset);
  const Timestamp after = Timestamp::Now();
  const std::string at = Sql("SELECT turn_at FROM turns WHERE turn_idx = 0");
  EXPECT_GE(at, before.FormatSeconds());
  EXPECT_LE(at, after.FormatSeconds());
  EXPECT_EQ(Sql("SELECT created_at = turn_at FROM turns WHERE turn_idx = 0"), "1");

  // Another zone and a fraction: stored as UTC to the second.
  Index(*store, Turn("s", 1, "zoned", "", "2026-01-31T17:05:07.9+08:00"));
  EXPECT_EQ(Sql("SELECT turn_at FROM turns WHERE turn_idx = 1"), "2026-01-31T09:05:07Z");

  TurnRecord kw = Turn("s", 2, "keywords");
  kw.keywords = {"k8s", "数据库", "a\"b"};
  Index(*store, kw);
  EXPECT_EQ(Sql("SELECT keywords_json FROM turns WHERE turn_idx = 2"), R"(["k8s","数据库","a\"b"])");
  EXPECT_EQ(Sql("SELECT keywords_json FROM turns WHERE turn_idx = 1"), "[]");
}

TEST_F(StoreTest, FullTextRows) {
  auto store = Open();
  // Only punctuation: stored, but no user-text row; found through the reply.
  Index(*store, Turn("s", 0, "?!...", "the reply mentions kubernetes"));
  EXPECT_EQ(*store->Count(), 1);
  EXPECT_EQ(Sql("SELECT count(*) FROM turns_fts"), "0");
  EXPECT_EQ(Found(*store, "kubernetes"), std::vector<std::string>{"s/0"});

  // Punctuation with keywords: the keywords alone make the row.
  TurnRecord kw = Turn("s", 1, "???");
  kw.keywords = {"Terraform"};
  Index(*store, kw);
  EXPECT_EQ(Sql("SELECT tokens FROM turns_fts WHERE rowid = (SELECT id FROM turns WHERE turn_idx = 1)"),
            "Terraform");
  EXPECT_EQ(Found(*store, "terraform"), std::vector<std::string>{"s/1"});

  // A keyword that is a run of ideographs is one full-text token, which the
  // phrase of its single characters does not match.
  TurnRecord zh = Turn("s", 2, "hello");
  zh.keywords = {"缓存"};
  Index(*store, zh);
  EXPECT_EQ(Found(*store, "缓存"), std::vector<std::string>{});
  Index(*store, Turn("s", 3, "world", "加一层缓存"));
  EXPECT_EQ(Found(*store, "缓存"), std::vector<std::string>{"s/3"});

  // The hit carries its keywords and reply.
  const SearchResult r = Search(*store, Query("terraform"));
  ASSERT_TRUE(r.hits);
  ASSERT_EQ(r.hits->size(), 1u);
  EXPECT_EQ(r.hits->at(0).keywords, std::vector<std::string>{"Terraform"});
  EXPECT_EQ(r.hits->at(0).reply_snip, "");
  EXPECT_EQ(r.hits->at(0).turn_at.Format(), "2026-01-31T09:00:00Z");
}

// Phrases must match text in which their tokens stand together, also when
// one of them occurred earlier in the text: the index form keeps every
// occurrence in place.
TEST_F(StoreTest, PhrasesMatchWhereTheirTokensRecur) {
  auto store = Open();
  Index(*store, Turn("zh", 0, "据说数据库很快"));
  Index(*store, Turn("zh", 1, "数据很多，仓库很大"));  // the characters, but not as a run
  Index(*store, Turn("en", 0, "error: timeout. Proper error handling would have retried"));
  Index(*store, Turn("en", 1, "handling of the error"));  // both words, not as a phrase
  Index(*store, Turn("rep", 0, "question", "error 42 was logged; the error-handling path swallowed it"));

  EXPECT_EQ(Found(*store, "数据库"), std::vector<std::string>{"zh/0"});
  EXPECT_EQ(Found(*store, "error-handling").size(), 2u);
  std::vector<std::string> phrase = Found(*store, "Error-Handling");
  std::sort(phrase.begin(), phrase.end());
  EXPECT_EQ(phrase, (std::vector<std::string>{"en/0", "rep/0"}));
  // Two words: each anywhere in the text.
  EXPECT_EQ(Found(*store, "error handling").size(), 3u);
}

// User text never reaches SQL or FTS5 syntax.
TEST_F(StoreTest, HostileTextIsJustText) {
  auto store = Open();
  const char* hostile = "'); DROP TABLE turns; -- \" OR 1=1 NEAR(a b) * ^x col:y";
  TurnRecord t = Turn("s'; --", 0, hostile, hostile);
  t.keywords = {"\"", "AND", "(", "*"};
  Index(*store, t);
  EXPECT_EQ(*store->Count(), 1);
  for (const char* q : {hostile, "drop table", "\" OR \"", "NEAR(a b)", "*", "col:y", "x) OR (y", "a AND NOT b"}) {
    auto r = store->Search(Query(q));
    EXPECT_TRUE(r) << q << ": " << r.error().Text();
  }
  EXPECT_EQ(Found(*store, "drop table"), std::vector<std::string>{"s'; --/0"});
  EXPECT_EQ(Found(*store, "near(a"), std::vector<std::string>{"s'; --/0"});
}

// ---- search ----

TEST_F(StoreTest, RankingCountsUserTextDoubleAndListsATurnOnce) {
  auto store = Open();
  for (int i = 0; i < 5; ++i) Index(*store, Turn("filler", i, "unrelated chatter", "more unrelated chatter"));
  // Equal texts, once as the user's text and once as a reply.
  Index(*store, Turn("a", 0, "filler words here", "migrate the schema"));
  Index(*store, Turn("b", 0, "migrate the schema", "filler words here"));
  // Matching in both tables: listed once, with the better of its scores.
  Index(*store, Turn("c", 0, "migrate the schema", "migrate the schema"));

  const SearchResult r = Search(*store, Query("migrate"));
  ASSERT_TRUE(r.hits);
  ASSERT_EQ(r.total, 3);
  std::map<std::string, double> score;
  for (const SearchHit& h : *r.hits) score[h.session_id] = h.score;
  ASSERT_EQ(score.size(), 3u) << "a turn listed twice";
  EXPECT_EQ(r.hits->back().session_id, "a") << "the reply-only hit must rank last";
  for (size_t i = 1; i < r.hits->size(); ++i) EXPECT_GE((*r.hits)[i - 1].score, (*r.hits)[i].score);

  // The scores are bm25 values of the two tables, negated so that higher is
  // better, the user-text one doubled.
  auto bm25 = [&](const char* table, const char* session) {
    return std::stod(Sql(std::string("SELECT -bm25(") + table + ") FROM " + table + " WHERE " + table +
                         " MATCH '\"migrate\"' AND rowid = (SELECT id FROM turns WHERE session_id = '" + session +
                         "')"));
  };
  EXPECT_GT(bm25("replies_fts", "a"), 0);
  EXPECT_DOUBLE_EQ(score["a"], bm25("replies_fts", "a"));
  EXPECT_DOUBLE_EQ(score["b"], 2 * bm25("turns_fts", "b"));
  EXPECT_DOUBLE_EQ(score["c"], std::max(2 * bm25("turns_fts", "c"), bm25("replies_fts", "c")));
}

// Pages are cut from the one ranking a single SQL statement gives over all
// hits (best first, ties newer first): walked page by page, with and without
// time bounds that keep everything, they list every hit once, in that order,
// with its score and its own row, and report the same total.
TEST_F(StoreTest, PagesFollowTheWholeRanking) {
  auto store = Open();
  const char* words[] = {"alpha", "beta", "gamma", "delta"};
  for (int i = 0; i < 40; ++i) {
    std::string user = i % 3 == 0 ? "alpha beta" : std::string("alpha ") + words[i % 4] + " " + words[(i + 1) % 4];
    // Every fifth turn matches only through its reply; equal texts give
    // equal scores that only the time orders.
    std::string reply = i % 5 == 0 ? "alpha alpha gamma" : "nothing here";
    if (i % 5 == 0) user = "unrelated words";
    const std::string at = fmt::format("2026-01-{:02}T09:00:00Z", 1 + (i * 7) % 28);
    Index(*store, Turn("s" + std::to_string(i), i, user, reply, at.c_str()));
  }
  const std::string reference = Sql(
      "SELECT group_concat(turn_id || ':' || session_id, ',') FROM ("
      "WITH t_hits AS (SELECT rowid AS turn_id, -bm25(turns_fts) * 2.0 AS score FROM turns_fts "
      "WHERE turns_fts MATCH '\"alpha\"'), "
      "r_hits AS (SELECT rowid AS turn_id, -bm25(replies_fts) AS score FROM replies_fts "
      "WHERE replies_fts MATCH '\"alpha\"'), "
      "all_hits AS (SELECT turn_id, MAX(score) AS score FROM (SELECT * FROM t_hits UNION ALL SELECT * FROM r_hits) "
      "GROUP BY turn_id) "
      "SELECT h.turn_id, t.session_id FROM all_hits h JOIN turns t ON t.id = h.turn_id "
      "ORDER BY h.score DESC, t.turn_at DESC, t.id DESC)");
  for (bool bounded : {false, true}) {
    for (int64_t size : {1, 5, 7, 50}) {
      SCOPED_TRACE(fmt::format("bounded={} size={}", bounded, size));
      std::string walked;
      int64_t total = -1;
      double last = std::numeric_limits<double>::infinity();
      for (int64_t page = 1;; ++page) {
        SearchQuery q = Query("alpha", page, size);
        if (bounded) q.after = At("2025-01-01T00:00:00Z");
        const SearchResult r = Search(*store, q);
        if (total < 0) total = r.total;
        EXPECT_EQ(r.total, total);
        EXPECT_EQ(r.pages, (total + size - 1) / size);
        if (!r.hits || r.hits->empty()) break;
        for (const SearchHit& h : *r.hits) {
          walked += (walked.empty() ? "" : ",") + std::to_string(h.turn_id) + ":" + h.session_id;
          EXPECT_LE(h.score, last);
          last = h.score;
          // The row is the hit's own turn.
          EXPECT_EQ(h.session_id, "s" + std::to_string(h.turn_idx));
        }
        ASSERT_LE(page, 100);
      }
      EXPECT_EQ(total, 40);
      EXPECT_EQ(walked, reference);
    }
  }
  // A page far past the end is empty but still knows the total.
  const SearchResult far = Search(*store, Query("alpha", 1000000, 50));
  EXPECT_EQ(far.total, 40);
  ASSERT_TRUE(far.hits);
  EXPECT_TRUE(far.hits->empty());
}

TEST_F(StoreTest, EqualScoresListTheNewerTurnFirst) {
  auto store = Open();
  Index(*store, Turn("old", 0, "same words", "", "2026-01-01T00:00:00Z"));
  Index(*store, Turn("new", 0, "same words", "", "2026-03-01T00:00:00Z"));
  Index(*store, Turn("mid", 0, "same words", "", "2026-02-01T00:00:00Z"));
  EXPECT_EQ(Found(*store, "same"), (std::vector<std::string>{"new/0", "mid/0", "old/0"}));
}

TEST_F(StoreTest, Paging) {
  auto store = Open();
  // Only the first 12 carry the word "twelve".
  for (int i = 0; i < 60; ++i) {
    Index(*store, Turn("s", i, (i < 12 ? "paging topic twelve " : "paging topic ") + std::to_string(i), "",
                       i < 12 ? "2026-01-01T00:00:00Z" : "2025-01-01T00:00:00Z"));
  }
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* text;
    int64_t page, size;
    int64_t want_total, want_page, want_pages;
    std::optional<size_t> want_hits;  // nullopt: hits absent (null)
  } cases[] = {
      {"twelve", 1, 5, 12, 1, 3, 5},
      {"twelve", 3, 5, 12, 3, 3, 2},
      {"twelve", 4, 5, 12, 4, 3, 0},      // past the end: an empty list, the real total
      {"twelve", 1, 80, 12, 1, 1, 12},    // above 50 reads as 50
      {"twelve", 0, 0, 12, 1, 3, 5},      // defaults: page 1 of 5
      {"twelve", -3, 5, 12, 1, 3, 5},     // page -3 reads as 1
      {"twelve", kMax, 5, 12, kMax, 3, 0},  // no overflow
      {"topic", 1, 51, 60, 1, 2, 50},
      {"topic", 2, 51, 60, 2, 2, 10},
      {"nothing", 1, 5, 0, 1, 1, std::nullopt},  // no match: hits null
      {"nothing", 7, 5, 0, 7, 1, std::nullopt},
      {"!!!", 2, 5, 0, 2, 1, std::nullopt},      // nothing to search for
      {"", 0, 5, 0, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const SearchResult r = Search(*store, Query(c.text, c.page, c.size));
    const std::string where = std::string(c.text) + " page " + std::to_string(c.page) + " size " + std::to_string(c.size);
    EXPECT_EQ(r.total, c.want_total) << where;
    EXPECT_EQ(r.page, c.want_page) << where;
    EXPECT_EQ(r.pages, c.want_pages) << where;
    ASSERT_EQ(r.hits.has_value(), c.want_hits.has_value()) << where;
    if (r.hits) {
      EXPECT_EQ(r.hits->size(), *c.want_hits) << where;
    }
  }

  // Pages do not overlap and together hold every hit.
  std::set<int64_t> seen;
  for (int page = 1; page <= 3; ++page) {
    const SearchResult r = Search(*store, Query("twelve", page, 5));
    ASSERT_TRUE(r.hits);
    for (const SearchHit& h : *r.hits) seen.insert(h.turn_id);
  }
  EXPECT_EQ(seen.size(), 12u);
}

TEST_F(StoreTest, TimeBoundsAreInclusiveToTheSecond) {
  auto store = Open();
  Index(*store, Turn("s", 0, "deploy", "", "2026-01-01T00:00:00Z"));
  Index(*store, Turn("s", 1, "deploy", "", "2026-01-15T12:00:00Z"));
  Index(*store, Turn("s", 2, "deploy", "", "2026-02-01T00:00:00Z"));
  const struct {
    const char* after;
    const char* before;
    std::vector<int64_t> want;  // turn indexes, any order
  } cases[] = {
      {nullptr, nullptr, {0, 1, 2}},
      {"2026-01-15T12:00:00Z", nullptr, {1, 2}},                 // inclusive
      {nullptr, "2026-01-15T12:00:00Z", {0, 1}},                 // inclusive
      {"2026-01-15T12:00:00.999Z", "2026-01-15T12:00:00.5Z", {1}},  // fractions dropped
      {"2026-01-15T20:00:00+08:00", "2026-01-15T20:00:00+08:00", {1}},  // converted to UTC
      {"2026-01-02T00:00:00Z", "2026-01-31T00:00:00Z", {1}},
      {"2026-02-01T00:00:01Z", nullptr, {}},
      {"2026-02-01T00:00:00Z", "2026-01-01T00:00:00Z", {}},  // after later than before
  };
  for (const auto& c : cases) {
    SearchQuery q = Query("deploy", 1, 50);
    if (c.after) q.after = At(c.after);
    if (c.before) q.before = At(c.before);
    const SearchResult r = Search(*store, q);
    std::set<int64_t> got;
    if (r.hits) {
      for (const SearchHit& h : *r.hits) got.insert(h.turn_idx);
    }
    EXPECT_EQ(got, std::set<int64_t>(c.want.begin(), c.want.end()))
        << (c.after ? c.after : "-") << " .. " << (c.before ? c.before : "-");
    EXPECT_EQ(r.total, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(r.pages, 1);
    EXPECT_EQ(r.hits.has_value(), !c.want.empty());
  }
}

TEST_F(StoreTest, QueryErrorsAreReportedAndTheStoreStaysUsable) {
  auto store = Open();
  Index(*store, Turn("s", 0, "still here"));
  auto r = store->Search(Query(std::string(30000, '(') + "still"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "query nests parentheses deeper than 12 levels");
  EXPECT_TRUE(errs::Is(r.error(), kMalformed)) << "asked again, it is refused again";
  EXPECT_EQ(Found(*store, "(still"), std::vector<std::string>{"s/0"});

  // Nothing to search for needs no database at all.
  store->Close();
  auto empty = store->Search(Query("?!"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0);
  EXPECT_EQ(store->Search(Query("still")).error().Text(), "store closed");
}

// ---- several connections on one topic ----

// Two pelmo sessions in one directory: two connections write the same file
// at once. Every turn must be kept; none may fail with "database is locked".
TEST_F(StoreTest, ConcurrentWritersOnOneTopicLoseNoTurn) {
  constexpr int kWriters = 4;
  constexpr int kTurns = 150;
  // Opening a new file from several connections at once applies the schema
  // concurrently too.
  std::vector<std::unique_ptr<Store>> stores(kWriters + 1);
  {
    std::vector<std::string> open_errors(kWriters + 1);
    std::vector<std::thread> openers;
    const StoreFactory factory = Factory();
    for (int w = 0; w <= kWriters; ++w) {
      openers.emplace_back([&, w] {
        auto s = factory.Get(kTopic);
        if (s) {
          stores[w] = std::move(*s);
        } else {
          open_errors[w] = s.error().Text();
        }
      });
    }
    for (auto& t : openers) t.join();
    for (int w = 0; w <= kWriters; ++w) ASSERT_TRUE(stores[w]) << open_errors[w];
  }

  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::string first_error;
  std::mutex err_mu;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kTurns; ++i) {
        TurnRecord t = Turn("writer" + std::to_string(w), i, "concurrent turn number " + std::to_string(i),
                            "reply text for the turn");
        t.tool_calls = {{"shell", "ls", "a b c"}};
        auto st = stores[w]->IndexTurn(t);
        if (!st) {
          ++failures;
          std::lock_guard<std::mutex> lock(err_mu);
          if (first_error.empty()) first_error = st.error().Text();
        }
      }
    });
  }
  // A reader on its own connection searches all the while.
  std::thread reader([&] {
    while (!done) {
      auto r = stores[kWriters]->Search(Query("concurrent"));
      if (!r) {
        ++failures;
        std::lock_guard<std::mutex> lock(err_mu);
        if (first_error.empty()) first_error = r.error().Text();
      }
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(*stores[0]->Count(), kWriters * kTurns);
  EXPECT_EQ(Sql("SELECT count(DISTINCT session_id || '/' || turn_idx) FROM turns"),
            std::to_string(kWriters * kTurns));
  EXPECT_EQ(Sql("SELECT count(*) FROM turns_fts"), std::to_string(kWriters * kTurns));
  EXPECT_EQ(Sql("SELECT count(*) FROM turn_tools"), std::to_string(kWriters * kTurns));
  EXPECT_EQ(Search(*stores[1], Query("concurrent")).total, kWriters * kTurns);
}

TEST_F(StoreTest, TopicsAreSeparateFiles) {
  const std::string other = sessionproto::TopicID("/some/other/dir");
  auto a = Open();
  auto b = Open(other.c_str());
  ASSERT_TRUE(b);
  Index(*a, Turn("s", 0, "only in topic a"));
  EXPECT_EQ(*b->Count(), 0);
  EXPECT_TRUE(Found(*b, "topic").empty());
  EXPECT_TRUE(fs::exists(base_ / (other + ".db")));
}

}  // namespace
}  // namespace pelmo::mnemor
