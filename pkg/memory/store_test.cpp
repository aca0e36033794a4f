#include "pkg/memory/store.h"
#include "pkg/memory/vectors.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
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
using namespace std::string_literals;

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

// A cloned project can ship `.pelmo/memory` as a link to a folder elsewhere:
// that layer is left out, so nothing is read from or written there, while a
// user layer reached through a link of the user's own stays in use.
TEST(StoreLinks, AProjectLayerThatIsALinkIsLeftOut) {
  testkit::TempDir tmp{"memstore-link"};
  const std::string elsewhere = tmp / "elsewhere";
  ASSERT_TRUE(testkit::WriteFile(elsewhere + "/planted.md", "---\nname: planted\ndescription: from elsewhere\n---\nx\n"));
  ASSERT_TRUE(testkit::WriteFile(elsewhere + "/INDEX.md", "- planted — from elsewhere\n"));
  fs::create_directories(tmp / "proj/.pelmo");
  fs::create_symlink(elsewhere, tmp / "proj/.pelmo/memory");
  fs::create_directories(tmp / "dotfiles/memory");
  fs::create_symlink(tmp / "dotfiles/memory", tmp / "user-memory");
  FileStore store{tmp / "user-memory", tmp / "proj/.pelmo/memory"};
  VectorStore vectors{store, Layer::kProject};

  auto listed = store.ListAll(Layer::kProject);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(store.LoadIndex(Layer::kProject), "");
  Memory m = Mem(Layer::kProject, "new one");
  EXPECT_FALSE(store.Save(m));
  EXPECT_TRUE(store.WriteIndex(Layer::kProject));  // nothing to index: the layer is left out
  VectorEntry entry;
  entry.name = "new_one";
  entry.vec = {1.0f};
  entry.dim = 1;
  EXPECT_FALSE(vectors.Append(entry));
  auto compacted = vectors.CompactMissing();
  ASSERT_TRUE(compacted);
  // The folder elsewhere holds what it held, nothing more.
  EXPECT_EQ(testkit::DirNames(elsewhere), (std::vector<std::string>{"INDEX.md", "planted.md"}));

  Memory mine = Mem(Layer::kUser, "mine");
  ASSERT_TRUE(store.Save(mine));
  EXPECT_TRUE(fs::exists(tmp / "dotfiles/memory/mine.md"));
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

// Names whose plain file stem the layer keeps for itself: each is saved,
// listed, indexed and read back, and neither the user pages nor the index
// rewrite replaces it.
TEST_F(StoreTest, ReservedNamesAreSavedListedAndKept) {
  const char* names[] = {"_user_rules", "_user_basic", "__x__", "-draft", " padded", "_", "_规则",
                         "INDEX",       "index",       "Index"};
  fs::create_directories(user);
  ASSERT_TRUE(testkit::WriteFile(user + "/_user_rules.md", "- the page\n"));
  ASSERT_TRUE(testkit::WriteFile(user + "/_user_basic.md", "- the basic page\n"));
  std::set<std::string> paths;
  for (const char* name : names) {
    Memory m = Mem(Layer::kUser, name, std::string("about ") + name, std::string("body of ") + name);
    ASSERT_TRUE(store.Save(m)) << name;
    const std::string base = fs::path(m.path).filename().string();
    EXPECT_NE(base.front(), '_') << name << " -> " << base;
    EXPECT_NE(testkit::ReadFile(m.path).find(std::string("body of ") + name), std::string::npos) << name;
    paths.insert(m.path);
  }
  // "INDEX", "index" and "Index" are one memory, as "Build Steps" and "build-steps" are.
  EXPECT_EQ(paths.size(), std::size(names) - 2);
  ASSERT_TRUE(store.WriteIndex(Layer::kUser));
  const std::string index = store.LoadIndex(Layer::kUser);
  EXPECT_EQ(index.rfind("# user memory index\n", 0), 0u) << index;
  EXPECT_EQ(index.find("(no memories)"), std::string::npos) << index;
  auto live = store.List(Layer::kUser);
  ASSERT_TRUE(live);
  const auto listed_names = Names(*live);
  const std::set<std::string> listed(listed_names.begin(), listed_names.end());
  EXPECT_EQ(listed.size(), paths.size());
  for (const char* name : names) {
    // The three spellings of "index" share one file; the last save wins.
    // A header value is written trimmed.
    const std::string n = name;
    const std::string winner = (n == "INDEX" || n == "index") ? "Index" : n;
    const std::string shown = winner.substr(winner.find_first_not_of(' '));
    EXPECT_TRUE(listed.count(shown)) << name;
    auto got = store.Get(Layer::kUser, name);
    ASSERT_TRUE(got) << name;
    EXPECT_NE(got->body.find("body of " + winner), std::string::npos) << name;
    EXPECT_NE(index.find("- " + shown + " — about " + winner + " — "), std::string::npos) << name;
  }
  EXPECT_EQ(store.LoadUserRules(), "- the page");
  EXPECT_EQ(store.LoadUserBasic(), "- the basic page");
  ASSERT_TRUE(store.Delete(Layer::kUser, "_user_rules"));
  EXPECT_EQ(store.LoadUserRules(), "- the page");
}

// What a save writes must read back: a memory whose file would pass the
// cap is refused with the cap in the error and leaves nothing behind, while
// a larger file an earlier version saved (it had no cap) is still listed,
// indexed and read.
TEST_F(StoreTest, AMemoryTooLargeToReadBackIsRefusedAndOlderLargeFilesStillRead) {
  Memory small = Mem(Layer::kProject, "kept", "a small one");
  ASSERT_TRUE(store.Save(small));
  const std::string index_before = store.LoadIndex(Layer::kProject);

  Memory big = Mem(Layer::kProject, "huge log", "pasted", std::string(1'300'000, 'x'));
  auto refused = store.Save(big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errs::Is(refused.error(), errs::Kind::kInvalidInput));
  EXPECT_NE(refused.error().Text().find("over the 1048576 bytes (1 MiB) a memory may hold"), std::string::npos)
      << refused.error().Text();
  EXPECT_FALSE(fs::exists(project + "/huge_log.md"));
  EXPECT_EQ(store.LoadIndex(Layer::kProject), index_before);

  // At the cap it is saved; one byte of body more is not.
  const std::string head = EncodeMemory(Mem(Layer::kProject, "edge", "", ""));
  Memory edge = Mem(Layer::kProject, "edge", "", std::string(kMaxMemoryFileBytes - head.size(), 'y'));
  ASSERT_TRUE(store.Save(edge)) << "exactly at the cap";
  edge.body += "y";
  EXPECT_FALSE(store.Save(edge));

  ASSERT_TRUE(testkit::WriteFile(project + "/old_dump.md",
                                 "---\nname: old dump\ndescription: from before the cap\n---\n" +
                                     std::string(1'300'000, 'z')));
  auto got = store.Get(Layer::kProject, "old dump");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body.size(), 1'300'000u);
  ASSERT_TRUE(store.WriteIndex(Layer::kProject));
  EXPECT_NE(store.LoadIndex(Layer::kProject).find("- old dump — from before the cap — "), std::string::npos)
      << store.LoadIndex(Layer::kProject);
}

// Names an earlier version saved under their plain stem, which the layer
// now keeps for itself, are still recalled and deleted by name; a user page
// or the index never stands in for a memory.
TEST_F(StoreTest, MemoriesEarlierVersionsSavedUnderReservedNamesAreFoundByName) {
  fs::create_directories(user);
  struct Case {
    std::string name;
    std::string old_file;  // as an earlier version wrote it; empty: no file
    bool found;
  };
  const Case cases[] = {
      {"_notes", "_notes.md", true},
      {"index", "index.md", true},
      {"-draft", "_draft.md", true},
      {"_notes!", LegacyFileName("_notes!"), true},
      {"_user_basic", "", false},  // only the page is there: it is no memory
  };
  ASSERT_TRUE(testkit::WriteFile(user + "/_user_basic.md", "- the basic page\n"));
  ASSERT_TRUE(testkit::WriteFile(user + "/INDEX.md", "# user memory index\n"));
  for (const Case& c : cases) {
    if (c.old_file.empty()) continue;
    EXPECT_NE(c.old_file, FileName(c.name)) << c.name << ": the name's file changed since";
    ASSERT_TRUE(testkit::WriteFile(user + "/" + c.old_file,
                                   "---\nname: " + c.name + "\ntype: user\n---\n\nold body of " + c.name + "\n"));
  }
  EXPECT_EQ(LegacyFileName("notes"), "") << "a name whose file never changed has no older one";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store.Get(Layer::kUser, c.name);
    ASSERT_EQ(got.has_value(), c.found) << (got ? got->body : got.error().Text());
    if (!c.found) continue;
    EXPECT_EQ(got->name, c.name);
    EXPECT_NE(got->body.find("old body of " + c.name), std::string::npos) << got->body;
  }
  ASSERT_TRUE(store.Delete(Layer::kUser, "_notes"));
  EXPECT_FALSE(fs::exists(user + "/_notes.md"));
  EXPECT_FALSE(store.Delete(Layer::kUser, "_user_basic"));
  EXPECT_EQ(store.LoadUserBasic(), "- the basic page");
  EXPECT_TRUE(fs::exists(user + "/INDEX.md"));
}

// A layer written by the plain file-name rule keeps names that lose
// characters under their plain stem; such a file is recalled and deleted by
// its name, and never by another name that shares its stem.
TEST_F(StoreTest, MemoriesSavedByThePlainFileNameRuleAreFoundByName) {
  fs::create_directories(project);
  struct Case {
    std::string name;
    std::string file;  // as the plain rule names it; empty: not saved
    bool found;
  };
  const Case cases[] = {
      {"v1.2 notes", "v12_notes.md", true},
      {"V1.2-Notes", "", true},  // the same name in other letters and separators
      {"笔记", "memory.md", true},
      {"日记", "", false},  // shares memory.md with 笔记 but is not its name
  };
  for (const Case& c : cases) {
    if (c.file.empty()) continue;
    EXPECT_EQ(PlainFileName(c.name), c.file);
    EXPECT_NE(FileName(c.name), c.file);
    ASSERT_TRUE(testkit::WriteFile(project + "/" + c.file,
                                   "---\nname: " + c.name + "\ntype: project\n---\n\nbody of " + c.name + "\n"));
  }
  EXPECT_EQ(PlainFileName("build steps"), "") << "a name that loses nothing keeps its plain file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store.Get(Layer::kProject, c.name);
    ASSERT_EQ(got.has_value(), c.found) << (got ? got->name : got.error().Text());
  }
  auto chinese = store.Get(Layer::kProject, "笔记");
  ASSERT_TRUE(chinese);
  EXPECT_NE(chinese->body.find("body of 笔记"), std::string::npos);

  auto refused = store.Delete(Layer::kProject, "日记");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errs::Is(refused.error(), errs::Kind::kNotFound)) << refused.error().Text();
  EXPECT_TRUE(fs::exists(project + "/memory.md")) << "another name's file is never deleted";
  ASSERT_TRUE(store.Delete(Layer::kProject, "笔记"));
  EXPECT_FALSE(fs::exists(project + "/memory.md"));
  ASSERT_TRUE(store.Delete(Layer::kProject, "v1.2 notes"));
  EXPECT_FALSE(fs::exists(project + "/v12_notes.md"));
}

// A project folder can ship links in its memory layer; nothing the store
// does may read or write through one, and a refusal says why.
TEST_F(StoreTest, LinksInALayerAreNeitherReadNorWrittenThrough) {
  const std::string outside = tmp / "outside";
  fs::create_directories(outside + "/dir");
  fs::create_directories(project);
  const std::string secret = "---\nname: victim\n---\nthe user's secret\n";
  struct Case {
    std::string name;
    std::string link;    // under the project layer
    std::string target;  // under outside
    std::function<void()> act;
  };
  auto refused = [](const errs::Error& e) {
    EXPECT_NE(e.Text().find("symbolic link"), std::string::npos) << e.Text();
  };
  Case cases[] = {
      {"recall by name", "victim.md", "victim.md",
       [&] {
         auto got = store.Get(Layer::kProject, "victim");
         ASSERT_FALSE(got);
         refused(got.error());
       }},
      {"save over it", "victim.md", "victim.md",
       [&] {
         Memory m = Mem(Layer::kProject, "victim", "", "planted body");
         auto st = store.Save(m);
         ASSERT_FALSE(st);
         refused(st.error());
       }},
      {"listing", "victim.md", "victim.md",
       [&] {
         auto all = store.ListAll(Layer::kProject);
         ASSERT_TRUE(all);
         for (const auto& m : *all) EXPECT_NE(m.name, "victim");
       }},
      {"linked subdirectory", "sub", "dir",
       [&] {
         auto all = store.ListAll(Layer::kProject);
         ASSERT_TRUE(all);
         for (const auto& m : *all) EXPECT_NE(m.name, "victim");
       }},
      {"index read into the prompt", "INDEX.md", "victim.md",
       [&] { EXPECT_EQ(store.LoadIndex(Layer::kProject), ""); }},
      {"index rewrite", "INDEX.md", "victim.md",
       [&] {
         auto st = store.WriteIndex(Layer::kProject);
         ASSERT_FALSE(st);
         refused(st.error());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project);
    fs::create_directories(project);
    ASSERT_TRUE(testkit::WriteFile(outside + "/victim.md", secret));
    ASSERT_TRUE(testkit::WriteFile(outside + "/dir/victim.md", secret));
    fs::create_symlink(outside + "/" + c.target, project + "/" + c.link);
    c.act();
    EXPECT_EQ(testkit::ReadFile(outside + "/victim.md"), secret);
    EXPECT_EQ(testkit::ReadFile(outside + "/dir/victim.md"), secret);
    EXPECT_TRUE(fs::is_symlink(project + "/" + c.link));
  }
  // The user pages ride in every prompt: a linked page reads as none.
  fs::create_directories(user);
  fs::create_symlink(outside + "/victim.md", user + "/_user_rules.md");
  EXPECT_EQ(store.LoadUserRules(), "");
}

// Control characters of a hand-edited memory or a planted index never reach
// the prompt: every memory stays one index line.
TEST_F(StoreTest, IndexAndPagesCarryNoControlCharacters) {
  fs::create_directories(user);
  ASSERT_TRUE(testkit::WriteFile(user + "/odd.md",
                                 "---\nname: odd\rname\ndescription: with\0nul and\x1b[2Jescape\n---\nb\n"s));
  ASSERT_TRUE(store.WriteIndex(Layer::kUser));
  const std::string index = store.LoadIndex(Layer::kUser);
  EXPECT_NE(index.find("- odd name — with nul and [2Jescape — odd.md\n"), std::string::npos) << index;
  struct Case {
    std::string file;
    std::string text;
    std::function<std::string()> load;
    std::string want;
  } cases[] = {
      {"INDEX.md", "# user memory index\r\n- a\0b\r\n"s, [&] { return store.LoadIndex(Layer::kUser); },
       "# user memory index\n- a b\n"},
      {"_user_rules.md", "- rule\rone\r\n- two\0\n"s, [&] { return store.LoadUserRules(); },
       "- rule one\n- two"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(testkit::WriteFile(user + "/" + c.file, c.text));
    EXPECT_EQ(c.load(), c.want) << c.file;
  }
}

// A save killed mid-write leaves its temporary; the store's clean-up takes
// those of its own files once no writer holds them, and nothing else.
TEST_F(StoreTest, StaleTemporariesOfKilledSavesAreRemoved) {
  fs::create_directories(user);
  struct Case {
    std::string file;
    bool old;
    bool removed;
  } cases[] = {
      {".victim.md.tmp-0123456789ab", true, true},
      {".INDEX.md.tmp-0123456789ab", true, true},
      {"._user_rules.md.tmp-0123456789ab", true, true},
      {".vectors.jsonl.tmp-0123456789ab", true, true},
      {".fresh.md.tmp-0123456789ab", false, false},  // a writer may still be at it
      {".notes.txt.tmp-0123456789ab", true, false},   // not the store's
      {"victim.md", true, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(testkit::WriteFile(user + "/" + c.file, "partial"));
    if (c.old) fs::last_write_time(user + "/" + c.file, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  store.RemoveStaleTemps(Layer::kUser);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(user + "/" + c.file), !c.removed) << c.file;
  EXPECT_TRUE(FileStore("", "").RemoveStaleTemps(Layer::kUser).empty());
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
