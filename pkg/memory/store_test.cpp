#include "pkg/memory/store.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/platform/env.h"
#include "pkg/platform/fault_env.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::memory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Memory Mem(Layer layer, std::string name, std::string desc = "", std::string body = "b") {
  Memory m;
  m.layer = layer;
  m.name = std::move(name);
  m.description = std::move(desc);
  m.body = std::move(body);
  return m;
}

std::vector<std::string> Names(const std::vector<Memory>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.name);
  return out;
}

int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

struct StoreTest : ::testing::Test {
  testkit::TempDir tmp{"memstore"};
  std::string user = tmp / "user";
  std::string project = tmp / "proj/memory";
  FileStore store{user, project};
};

TEST_F(StoreTest, MissingLayerListsEmptyAndIndexStartsIt) {
  auto all = store.ListAll(Layer::kProject);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  ASSERT_TRUE(store.WriteIndex(Layer::kProject));
  EXPECT_EQ(Mode(project), 0700);
  EXPECT_TRUE(fs::exists(project + "/.INDEX.md.lock"));
  EXPECT_EQ(store.LoadIndex(Layer::kProject),
            "# project memory index\n\nOne line per memory: name — description — path. Use the recall_user_memory / "
            "recall_project_memory tool with the name to fetch the full body when you actually need it.\n\n"
            "(no memories)\n");
  EXPECT_EQ(Mode(project + "/INDEX.md"), 0600);
}

TEST_F(StoreTest, SaveWritesPrivateFilesAndTheIndex) {
  Memory a = Mem(Layer::kUser, "Build Steps", "  how we build  ");
  ASSERT_TRUE(store.Save(a));
  EXPECT_EQ(a.path, user + "/build_steps.md");
  EXPECT_EQ(Mode(a.path), 0600);
  EXPECT_EQ(Mode(user), 0700);
  Memory b = Mem(Layer::kUser, "zeta");
  ASSERT_TRUE(store.Save(b));
  const std::string index = store.LoadIndex(Layer::kUser);
  EXPECT_NE(index.find("- Build Steps — how we build — build_steps.md\n- zeta — (no description) — zeta.md\n"),
            std::string::npos)
      << index;
  // The same stem replaces the file.
  Memory c = Mem(Layer::kUser, "build-steps", "", "new body");
  ASSERT_TRUE(store.Save(c));
  auto got = store.Get(Layer::kUser, "BUILD_STEPS");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "build-steps");
  EXPECT_EQ(got->body, "\nnew body\n");
}

TEST_F(StoreTest, NamesThatLoseCharactersKeepTheirOwnFiles) {
  Memory a = Mem(Layer::kUser, "我的笔记", "", "first");
  Memory b = Mem(Layer::kUser, "你的笔记", "", "second");
  ASSERT_TRUE(store.Save(a));
  ASSERT_TRUE(store.Save(b));
  EXPECT_NE(a.path, b.path);
  auto all = store.List(Layer::kUser);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  Memory a2 = Mem(Layer::kUser, "我的笔记", "", "replaced");
  ASSERT_TRUE(store.Save(a2));
  EXPECT_EQ(a2.path, a.path);
  all = store.List(Layer::kUser);
  ASSERT_EQ(all->size(), 2u);
  auto got = store.Get(Layer::kUser, "我的笔记");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "\nreplaced\n");
  ASSERT_TRUE(store.Delete(Layer::kUser, "你的笔记"));
  EXPECT_EQ(Names(*store.List(Layer::kUser)), std::vector<std::string>{"我的笔记"});
}

TEST_F(StoreTest, WhatIsListedAsAMemory) {
  fs::create_directories(user + "/sub");
  fs::create_directories(user + "/templates");
  for (const char* f : {"INDEX.md", "index.md", "_user_profile.md", "vectors.jsonl", "templates/dev.toml"}) {
    ASSERT_TRUE(testkit::WriteFile(user + "/" + f, "---\nname: not a memory\n---\n"));
  }
  ASSERT_TRUE(testkit::WriteFile(user + "/sub/deep.md", "---\nname: deep one\n---\nx"));
  ASSERT_TRUE(testkit::WriteFile(user + "/Notes.MD", "plain"));
  auto all = store.ListAll(Layer::kUser);
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"Notes.MD", "deep one"}));
  ASSERT_TRUE(store.WriteIndex(Layer::kUser));
  EXPECT_NE(store.LoadIndex(Layer::kUser).find("- deep one — (no description) — deep.md\n"), std::string::npos);
}

TEST_F(StoreTest, ErrorsAndExpiry) {
  auto missing = store.Get(Layer::kUser, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errs::Is(missing.error(), errs::Kind::kNotFound));
  EXPECT_EQ(missing.error().op(), "memory.read");

  ASSERT_TRUE(store.WriteIndex(Layer::kUser));
  const std::string before = store.LoadIndex(Layer::kUser);
  auto del = store.Delete(Layer::kUser, "Nope Nope");
  ASSERT_FALSE(del);
  EXPECT_TRUE(errs::Is(del.error(), errs::Kind::kNotFound));
  EXPECT_EQ(del.error().op(), "memory.Delete");
  EXPECT_EQ(del.error().msg(), "Nope Nope");
  EXPECT_EQ(store.LoadIndex(Layer::kUser), before);

  Memory old = Mem(Layer::kUser, "old");
  old.expires_at = std::chrono::system_clock::now() - 1h;
  Memory live = Mem(Layer::kUser, "live");
  ASSERT_TRUE(store.Save(old));
  ASSERT_TRUE(store.Save(live));
  EXPECT_EQ(Names(*store.List(Layer::kUser)), std::vector<std::string>{"live"});
  EXPECT_EQ(Names(*store.ListAll(Layer::kUser)), (std::vector<std::string>{"live", "old"}));
  EXPECT_TRUE(store.Get(Layer::kUser, "old"));
  EXPECT_EQ(store.LoadIndex(Layer::kUser).find("- old"), std::string::npos);

  // An expired file whose header name leads to another stem is not pruned.
  ASSERT_TRUE(testkit::WriteFile(user + "/stray.md", "---\nname: other name\nexpires: 2000-01-01\n---\n"));
  auto pruned = store.PruneExpired(Layer::kUser);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(Names(*store.ListAll(Layer::kUser)), (std::vector<std::string>{"live", "other name"}));

  FileStore none{"", ""};
  Memory m = Mem(Layer::kUser, "x");
  auto save = none.Save(m);
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().op(), "memory.Save");
  EXPECT_TRUE(errs::Is(save.error(), errs::Kind::kConfig));
  EXPECT_FALSE(none.Delete(Layer::kUser, "x"));
  EXPECT_EQ(none.Get(Layer::kUser, "x").error().op(), "memory.Get");
  EXPECT_TRUE(none.WriteIndex(Layer::kUser));
  EXPECT_TRUE(none.ListAll(Layer::kUser)->empty());
}

TEST_F(StoreTest, FailedIndexRenameKeepsTheOldIndexAndLeavesNoTemporary) {
  ASSERT_TRUE(store.WriteIndex(Layer::kUser));
  const std::string before = store.LoadIndex(Layer::kUser);
  platform::FaultEnv env;
  env.Add({.op = platform::EnvOp::kRename, .path = "*/INDEX.md", .times = platform::Fault::kAlways});
  FileStore faulty{user, project, {.env = &env}};
  Memory m = Mem(Layer::kUser, "kept");
  ASSERT_TRUE(faulty.Save(m));  // the save stands; the index lags
  EXPECT_FALSE(faulty.WriteIndex(Layer::kUser));
  EXPECT_EQ(store.LoadIndex(Layer::kUser), before);
  for (const auto& e : fs::directory_iterator(user)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(StoreTest, AStuckLockHolderGivesAnErrorNotAHang) {
  ASSERT_TRUE(store.WriteIndex(Layer::kUser));
  // Another open file description on the lock file: to the store it is
  // another process holding the lock.
  auto other = platform::FileLock::TryAcquire(user + "/.INDEX.md.lock");
  ASSERT_TRUE(other && other->has_value());
  FileStore quick{user, project, {.lock_timeout = 50ms}};
  Memory m = Mem(Layer::kUser, "waits");
  auto saved = quick.Save(m);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().op(), "memory.Save");
  EXPECT_EQ(saved.error().msg(), "acquire lock");
  EXPECT_NE(saved.error().Text().find("timed out"), std::string::npos) << saved.error().Text();
  EXPECT_FALSE(quick.WriteIndex(Layer::kUser));
  EXPECT_FALSE(quick.Delete(Layer::kUser, "x"));
  // The in-process half is bounded too.
  other->reset();
  auto held = store.LockLayer(Layer::kUser);
  ASSERT_TRUE(held);
  EXPECT_FALSE(quick.Save(m));
  held = errs::Result<LayerLock>(LayerLock());
  EXPECT_TRUE(quick.Save(m));
}

TEST_F(StoreTest, WritersExcludeEachOtherAndTheIndexHoldsBoth) {
  FileStore second{user, project};
  auto lock = store.LockLayer(Layer::kUser);
  ASSERT_TRUE(lock);
  Memory a = Mem(Layer::kUser, "from_first");
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::thread other([&] {
    Memory b = Mem(Layer::kUser, "from_second");
    EXPECT_TRUE(second.Save(b));
    saw_release = released.load();
  });
  ASSERT_TRUE(store.SaveLocked(*lock, a));
  released = true;
  lock = errs::Result<LayerLock>(LayerLock());
  other.join();
  EXPECT_TRUE(saw_release.load());
  const std::string index = store.LoadIndex(Layer::kUser);
  EXPECT_NE(index.find("- from_first"), std::string::npos);
  EXPECT_NE(index.find("- from_second"), std::string::npos);
}

TEST_F(StoreTest, ASaveDuringALayerSwapLandsInTheNewLayer) {
  Memory old = Mem(Layer::kUser, "old_one");
  ASSERT_TRUE(store.Save(old));
  ASSERT_TRUE(testkit::WriteFile(user + "/_user_basic.md", "page"));
  auto lock = store.LockLayer(Layer::kUser);
  ASSERT_TRUE(lock);

  // Another store (standing for another process) saves while the swap runs.
  FileStore other{user, project};
  std::atomic<bool> done{false};
  std::thread saver([&] {
    Memory m = Mem(Layer::kUser, "saved_meanwhile");
    EXPECT_TRUE(other.Save(m));
    done = true;
  });

  const std::string fresh = user + ".new";
  fs::create_directories(fresh);
  Memory merged = Mem(Layer::kUser, "merged");
  ASSERT_TRUE(testkit::WriteFile(fresh + "/merged.md", EncodeMemory(merged)));
  fs::copy_file(user + "/_user_basic.md", fresh + "/_user_basic.md");
  ASSERT_TRUE(store.ReplaceLayerDirLocked(*lock, Layer::kUser, fresh));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(user + ".prev"));
  EXPECT_FALSE(done.load());
  // This store holds the lock of the new directory.
  auto probe = platform::FileLock::TryAcquire(user + "/.INDEX.md.lock");
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->has_value());
  ASSERT_TRUE(store.WriteIndexLocked(*lock, Layer::kUser));
  lock = errs::Result<LayerLock>(LayerLock());
  saver.join();
  EXPECT_EQ(Names(*store.List(Layer::kUser)), (std::vector<std::string>{"merged", "saved_meanwhile"}));
  EXPECT_EQ(store.LoadUserBasic(), "page");
  EXPECT_NE(store.LoadIndex(Layer::kUser).find("- saved_meanwhile"), std::string::npos);
}

TEST_F(StoreTest, AHalfDoneSwapIsWaitedOnAndRepaired) {
  Memory m = Mem(Layer::kUser, "survivor");
  ASSERT_TRUE(store.Save(m));
  fs::rename(user, user + ".prev");  // a swap that stopped between its renames
  FileStore quick{user, project, {.lock_timeout = 50ms}};
  Memory n = Mem(Layer::kUser, "late");
  EXPECT_FALSE(quick.Save(n));
  EXPECT_FALSE(fs::exists(user)) << "a fresh directory would block the repair";
  auto repaired = store.RecoverLayerDir(Layer::kUser);
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(*repaired);
  EXPECT_EQ(Names(*store.List(Layer::kUser)), std::vector<std::string>{"survivor"});
  EXPECT_FALSE(*store.RecoverLayerDir(Layer::kUser));
  EXPECT_TRUE(quick.Save(n));
}

TEST_F(StoreTest, UserPages) {
  EXPECT_EQ(store.LoadUserRules(), "");
  fs::create_directories(user);
  ASSERT_TRUE(testkit::WriteFile(user + "/_user_rules.md", "\n  - rule one\n\n"));
  EXPECT_EQ(store.LoadUserRules(), "- rule one");
  EXPECT_EQ(FileStore("", "").LoadUserBasic(), "");
}

}  // namespace
}  // namespace pelmo::memory

namespace pelmo::memory {
namespace {

TEST_F(StoreTest, ListingSeesFilesChangedBehindItsBack) {
  platform::FaultEnv clock;  // real files, a clock the test moves
  FileStore s{user, project, {.env = &clock}};
  Memory m = Mem(Layer::kProject, "n", "first");
  ASSERT_TRUE(s.Save(m));
  ASSERT_EQ(s.List(Layer::kProject)->at(0).description, "first");
  // Replaced by rename (what every store write does): seen at once, even
  // with the same size.
  ASSERT_TRUE(testkit::WriteFile(m.path + ".x", "---\nname: n\ndescription: third!\n---\n"));
  fs::rename(m.path + ".x", m.path);
  EXPECT_EQ(s.List(Layer::kProject)->at(0).description, "third!");
  // Another file appears and one goes: seen at once.
  ASSERT_TRUE(testkit::WriteFile(project + "/other.md", "x"));
  EXPECT_EQ(Names(*s.List(Layer::kProject)), (std::vector<std::string>{"n", "other"}));
  fs::remove(project + "/other.md");
  EXPECT_EQ(Names(*s.List(Layer::kProject)), std::vector<std::string>{"n"});
  // Rewritten in place by another program: seen once the listing's trust
  // period has passed.
  ASSERT_TRUE(testkit::WriteFile(m.path, "---\nname: n\ndescription: edited in place\n---\n"));
  clock.Advance(FileStore::kListingTrust + std::chrono::seconds(1));
  EXPECT_EQ(s.List(Layer::kProject)->at(0).description, "edited in place");
  fs::remove(m.path);
  EXPECT_TRUE(s.List(Layer::kProject)->empty());
}

}  // namespace
}  // namespace pelmo::memory

namespace pelmo::memory {
namespace {

// The listing after the store's own writes and after changes by others,
// with the walks of the layer directory counted on the store's Env.
struct ListingFollowTest : StoreTest {
  platform::FaultEnv env;  // real files, every step logged

  int Walks() const {
    int n = 0;
    for (const auto& call : env.Calls()) n += call.rfind("list " + project, 0) == 0;
    return n;
  }
  std::vector<std::string> Listed(FileStore& s) {
    auto all = s.ListAll(Layer::kProject);
    EXPECT_TRUE(all) << all.error().Text();
    return all ? Names(*all) : std::vector<std::string>{};
  }
  std::string Description(FileStore& s, const std::string& name) {
    auto all = s.ListAll(Layer::kProject);
    EXPECT_TRUE(all);
    if (!all) return "(no listing)";
    for (const auto& m : *all) {
      if (m.name == name) return m.description;
    }
    return "(not listed)";
  }

  // Changes made behind the store's back, each with what the listing must
  // show right after it.
  struct Foreign {
    const char* what;
    std::function<void()> change;
    std::function<void(FileStore&)> check;
    bool walks;  // a directory changed: only a walk can tell
  };
  std::vector<Foreign> ForeignChanges() {
    return {
        {"another store saves",
         [&] {
           FileStore other{user, project};
           Memory m = Mem(Layer::kProject, "o", "from the other store");
           ASSERT_TRUE(other.Save(m));
         },
         [&](FileStore& s) { EXPECT_EQ(Description(s, "o"), "from the other store"); }, false},
        {"a file renamed into place, same size",
         [&] {
           ASSERT_TRUE(testkit::WriteFile(project + "/x.tmp", "---\nname: a\ndescription: AAAA\n---\n"));
           fs::rename(project + "/x.tmp", project + "/a.md");
         },
         [&](FileStore& s) { EXPECT_EQ(Description(s, "a"), "AAAA"); }, false},
        {"a new file", [&] { ASSERT_TRUE(testkit::WriteFile(project + "/new.md", "---\nname: new\n---\n")); },
         [&](FileStore& s) { EXPECT_EQ(Description(s, "new"), ""); }, false},
        {"a file removed", [&] { fs::remove(project + "/new.md"); },
         [&](FileStore& s) { EXPECT_EQ(Description(s, "new"), "(not listed)"); }, false},
        {"a file rewritten in place",
         [&] { ASSERT_TRUE(testkit::WriteFile(project + "/o.md", "---\nname: o\ndescription: edited\n---\n")); },
         [&](FileStore& s) { EXPECT_EQ(Description(s, "o"), "edited"); }, false},
        {"a subdirectory with a memory",
         [&] { ASSERT_TRUE(testkit::WriteFile(project + "/sub/deep.md", "---\nname: deep\n---\n")); },
         [&](FileStore& s) { EXPECT_EQ(Description(s, "deep"), ""); }, true},
        {"the subdirectory removed", [&] { fs::remove_all(project + "/sub"); },
         [&](FileStore& s) { EXPECT_EQ(Description(s, "deep"), "(not listed)"); }, true},
    };
  }
};

TEST_F(ListingFollowTest, OwnWritesAreListedWithoutAWalk) {
  FileStore s{user, project, {.env = &env}};
  for (const char* n : {"a", "b", "c"}) {
    Memory m = Mem(Layer::kProject, n, "first");
    ASSERT_TRUE(s.Save(m));
  }
  ASSERT_EQ(Listed(s), (std::vector<std::string>{"a", "b", "c"}));
  const int walks = Walks();
  ASSERT_GT(walks, 0);

  Memory d = Mem(Layer::kProject, "d", "new");
  ASSERT_TRUE(s.Save(d));
  EXPECT_EQ(Listed(s), (std::vector<std::string>{"a", "b", "c", "d"}));
  Memory b = Mem(Layer::kProject, "b", "replaced");
  ASSERT_TRUE(s.Save(b));
  EXPECT_EQ(Description(s, "b"), "replaced");
  ASSERT_TRUE(s.Delete(Layer::kProject, "a"));
  EXPECT_EQ(Listed(s), (std::vector<std::string>{"b", "c", "d"}));
  ASSERT_TRUE(s.WriteIndex(Layer::kProject));
  EXPECT_EQ(Listed(s), (std::vector<std::string>{"b", "c", "d"}));
  // The index each of those rewrote came from the followed listing too.
  EXPECT_NE(s.LoadIndex(Layer::kProject).find("- d — new — d.md"), std::string::npos);
  EXPECT_EQ(s.LoadIndex(Layer::kProject).find("- a —"), std::string::npos);
  EXPECT_EQ(Walks(), walks) << "an own write walked the layer again";
}

TEST_F(ListingFollowTest, ChangesByOthersAreSeenAtOnce) {
  FileStore s{user, project, {.env = &env}};
  Memory a = Mem(Layer::kProject, "a", "mine");
  ASSERT_TRUE(s.Save(a));
  ASSERT_EQ(Listed(s), std::vector<std::string>{"a"});
  for (const auto& f : ForeignChanges()) {
    const int walks = Walks();
    f.change();
    f.check(s);
    if (!f.walks) {
      EXPECT_EQ(Walks(), walks) << f.what << ": a change of one file walked the layer";
    }
    // And the store's own write right after it is listed beside it.
    Memory mine = Mem(Layer::kProject, "mine", f.what);
    ASSERT_TRUE(s.Save(mine));
    EXPECT_EQ(Description(s, "mine"), f.what);
    f.check(s);
  }
}

TEST_F(ListingFollowTest, WithoutReportsModificationTimesStillShowOthersChanges) {
  FileStore s{user, project, {.env = &env, .watch_changes = false}};
  Memory a = Mem(Layer::kProject, "a", "mine");
  ASSERT_TRUE(s.Save(a));
  for (const auto& f : ForeignChanges()) {
    f.change();
    // An in-place rewrite keeps the directory as it was: the fallback sees
    // it once the listing's trust period has passed.
    env.Advance(FileStore::kListingTrust + std::chrono::seconds(1));
    f.check(s);
  }
}

}  // namespace
}  // namespace pelmo::memory
