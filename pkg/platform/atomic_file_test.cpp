#include "pkg/platform/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>
#include <atomic>

#include "pkg/platform/env.h"
#include "pkg/platform/filelock.h"

#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;
using testkit::DirNames;
using testkit::ReadFile;
using testkit::ScopedUmask;
using testkit::TempDir;
using testkit::WriteFile;

// Unsigned, to compare with mode_t values; a failed stat gives all bits set.
mode_t ModeOf(const std::string& path) { return static_cast<mode_t>(testkit::FileMode(path)); }

TEST(WriteFileAtomicTest, WritesContentWithExactlyTheMode) {
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0600}, {077, 0644}, {0, 0600}};
  for (const auto& c : cases) {
    TempDir tmp;
    ScopedUmask um(c.umask);
    ASSERT_TRUE(WriteFileAtomic(tmp / "state.json", "{\"a\":1}", c.mode).has_value());
    EXPECT_EQ(ReadFile(tmp / "state.json"), "{\"a\":1}");
    EXPECT_EQ(ModeOf(tmp / "state.json"), c.mode) << std::oct << c.mode << " under umask " << c.umask;
  }
}

TEST(WriteFileAtomicTest, ReplacesAndLeavesNothingBehind) {
  TempDir tmp;
  WriteFile(tmp / "config.toml", "old");
  ASSERT_TRUE(WriteFileAtomic(tmp / "config.toml", "new", 0600).has_value());
  EXPECT_EQ(ReadFile(tmp / "config.toml"), "new");
  ASSERT_TRUE(WriteFileAtomic(tmp / "config.toml", "", 0600).has_value());
  EXPECT_EQ(ReadFile(tmp / "config.toml"), "");
  EXPECT_EQ(DirNames(tmp.path()), std::vector<std::string>{"config.toml"});
}

TEST(WriteFileAtomicTest, ThroughLinkWritesTheDotfileAndKeepsTheLink) {
  TempDir tmp;
  fs::create_directories(tmp / "dotfiles");
  WriteFile(tmp / "dotfiles/config.toml", "old");
  fs::create_symlink("dotfiles/config.toml", tmp / "config.toml");
  ASSERT_TRUE(WriteFileAtomicThroughLink(tmp / "config.toml", "new").has_value());
  EXPECT_TRUE(fs::is_symlink(tmp / "config.toml"));
  EXPECT_EQ(ReadFile(tmp / "dotfiles/config.toml"), "new");
}

// A state file under a project folder can be a planted link to a file of the
// user's (`.pelmo/agents_cache.json -> ~/.bashrc`): the replacing write must
// refuse it and leave the named file's bytes alone.
TEST(WriteFileAtomicTest, NeverWritesThroughALink) {
  struct Case {
    const char* name;
    const char* target;  // where the link at state.json points
    bool target_exists;
  };
  const Case cases[] = {
      {"link to a file of the user's", "bashrc", true},
      {"link to a missing file", "gone", false},
      {"link to a folder", "folder", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    WriteFile(tmp / "bashrc", "export PATH=/usr/bin\n");
    fs::create_directories(tmp / "folder");
    fs::create_symlink(c.target, tmp / "state.json");
    auto st = WriteFileAtomic(tmp / "state.json", "{}");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errs::Is(st.error(), kLinkRefused)) << st.error().Text();
    EXPECT_TRUE(fs::is_symlink(tmp / "state.json"));
    EXPECT_EQ(ReadFile(tmp / "bashrc"), "export PATH=/usr/bin\n");
    EXPECT_EQ(fs::exists(tmp / "gone"), false);
    EXPECT_TRUE(fs::is_empty(tmp / "folder"));
    // No temporary left behind.
    EXPECT_EQ(DirNames(tmp.path()), (std::vector<std::string>{"bashrc", "folder", "state.json"}));
  }
}

TEST(WriteFileAtomicTest, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  // The file-size limit makes the data write itself fail (EFBIG), which no
  // permission trick can fake when the tests run as root.
  TempDir tmp;
  const std::string path = tmp / "session.json";
  WriteFile(path, "precious");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    auto st = WriteFileAtomic(path, std::string(1 << 20, 'x'), 0600);
    ::_exit(st.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_EQ(ReadFile(path), "precious");
  EXPECT_EQ(DirNames(tmp.path()), std::vector<std::string>{"session.json"});
}

TEST(WriteFileAtomicTest, FailuresAreErrorsAndCleanUp) {
  TempDir tmp;
  WriteFile(tmp / "plainfile", "x");
  auto under_file = WriteFileAtomic(tmp / "plainfile/state.json", "data");
  EXPECT_FALSE(under_file.has_value());
  EXPECT_EQ(ReadFile(tmp / "plainfile"), "x");

  // The rename fails (a directory is in the way) after the temporary was written.
  fs::create_directories(tmp / "taken/inner");
  auto onto_dir = WriteFileAtomic(tmp / "taken", "data");
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_THAT(onto_dir.error().Text(), ::testing::StartsWith("rename "));
  EXPECT_EQ(DirNames(tmp.path()), (std::vector<std::string>{"plainfile", "taken"}));
}

TEST(CreateFileAtomicTest, CreatesOnlyWhereNothingIs) {
  TempDir tmp;
  auto created = CreateFileAtomic(tmp / "new.toml", "fresh", 0600);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_TRUE(*created);
  EXPECT_EQ(ReadFile(tmp / "new.toml"), "fresh");
  EXPECT_EQ(ModeOf(tmp / "new.toml") & 07777, 0600u);

  WriteFile(tmp / "mine.toml", "user's own");
  fs::create_symlink("gone.toml", tmp / "dangling.toml");
  fs::create_directories(tmp / "dir.toml");
  for (const char* name : {"mine.toml", "dangling.toml", "dir.toml"}) {
    auto got = CreateFileAtomic(tmp / name, "template", 0600);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Text();
    EXPECT_FALSE(*got) << name;
  }
  EXPECT_EQ(ReadFile(tmp / "mine.toml"), "user's own");
  EXPECT_FALSE(fs::exists(tmp / "gone.toml"));
  // No temporary left behind, whether it was used or not.
  EXPECT_EQ(DirNames(tmp.path()), (std::vector<std::string>{"dangling.toml", "dir.toml", "mine.toml", "new.toml"}));

  EXPECT_FALSE(CreateFileAtomic(tmp / "nodir/x.toml", "x").has_value());
}

TEST(CreateFileAtomicTest, OneOfManyConcurrentCreatorsWinsAndIsKept) {
  for (int round = 0; round < 20; ++round) {
    TempDir tmp;
    const std::string path = tmp / "config.toml";
    constexpr int kWriters = 8;
    std::atomic<int> ready{0};
    std::vector<int> won(kWriters, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kWriters) std::this_thread::yield();
        auto got = CreateFileAtomic(path, "writer " + std::to_string(i), 0600);
        won[i] = got.has_value() && *got ? 1 : 0;
      });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    int winner = -1;
    for (int i = 0; i < kWriters; ++i) {
      if (won[i]) {
        ++winners;
        winner = i;
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(ReadFile(path), "writer " + std::to_string(winner));
    EXPECT_EQ(DirNames(tmp.path()), (std::vector<std::string>{"config.toml"}));
  }
}

TEST(RemoveStaleTempsTest, RemovesWhatKilledWritersLeftAndNothingElse) {
  TempDir tmp;
  // A real writer killed mid-write: past the file-size limit the kernel's
  // SIGXFSZ ends it inside its write, its temporary half written.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    rlimit lim{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    (void)WriteFileAtomic(tmp / "a.jsonl", std::string(1 << 20, 'x'), 0600);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer should have been killed";
  std::string killed;
  for (const auto& name : DirNames(tmp.path())) {
    if (std::regex_match(name, std::regex(R"(\.a\.jsonl\.tmp-[0-9a-f]{12})"))) killed = tmp / name;
  }
  ASSERT_FALSE(killed.empty()) << "the killed writer's temporary";

  // A live writer's temporary, locked as WriteFileAtomic locks its own.
  const std::string live = tmp / ".b.jsonl.tmp-0123456789ab";
  WriteFile(live, "partial");
  auto held = FileLock::TryAcquire(live);
  ASSERT_TRUE(held && held->has_value());
  // Not ours, not a temporary's name, or not a regular file: never touched.
  WriteFile(tmp / ".c.json.tmp-0123456789ab", "other program's");
  WriteFile(tmp / ".d.jsonl.tmp-xyz", "not our pattern");
  WriteFile(tmp / "e.jsonl", "a session");
  fs::create_symlink(tmp / "e.jsonl", tmp / ".f.jsonl.tmp-0123456789ab");
  auto ours = [](std::string_view name) { return name.ends_with(".jsonl"); };

  // Everything is fresh: a writer without a lock may still be at work.
  EXPECT_TRUE(RemoveStaleTemps(tmp.path(), ours).empty());
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const auto& name : DirNames(tmp.path())) {
    if (!fs::is_symlink(tmp / name)) fs::last_write_time(tmp / name, old);
  }
  EXPECT_EQ(RemoveStaleTemps(tmp.path(), ours), std::vector<std::string>{killed});
  EXPECT_EQ(DirNames(tmp.path()), (std::vector<std::string>{".b.jsonl.tmp-0123456789ab", ".c.json.tmp-0123456789ab",
                                                         ".d.jsonl.tmp-xyz", ".f.jsonl.tmp-0123456789ab", "e.jsonl"}));
  // Its writer gone, the live one's temporary is stale too.
  held->reset();
  EXPECT_EQ(RemoveStaleTemps(tmp.path(), ours), std::vector<std::string>{live});
  EXPECT_EQ(ReadFile(tmp / "e.jsonl"), "a session");
}

TEST(WriteFileAtomicTest, ATemporaryACleanerTookIsGivenUp) {
  // A cleaner holding its lock on every candidate name cannot make a write
  // fail or land in a file it is about to remove: the writer moves on to
  // another name. Here the cleaner runs with no age limit beside a stream
  // of writes; every write lands whole.
  TempDir tmp;
  std::atomic<bool> stop{false};
  std::thread cleaner([&] {
    while (!stop) (void)RemoveStaleTemps(tmp.path(), [](std::string_view) { return true; }, std::chrono::seconds(0));
  });
  for (int i = 0; i < 100; ++i) {
    const std::string data = "write " + std::to_string(i);
    ASSERT_TRUE(WriteFileAtomic(tmp / "s.jsonl", data, 0600).has_value()) << i;
    ASSERT_EQ(ReadFile(tmp / "s.jsonl"), data);
  }
  stop = true;
  cleaner.join();
}

std::string Stamp(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
  return buf;
}

TEST(MoveAsideTest, RenamesWithTimestampAndNeverClobbers) {
  TempDir tmp;
  const std::string path = tmp / "bgtasks.json";
  WriteFile(path, "garbage{");
  auto moved = MoveAside(path);
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_TRUE(std::regex_match(fs::path(*moved).filename().string(),
                               std::regex(R"(bgtasks\.json\.corrupt-\d{8}-\d{6})")))
      << *moved;
  EXPECT_EQ(fs::path(*moved).parent_path(), fs::path(tmp.path()));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ReadFile(*moved), "garbage{");

  // Every name the next call could pick without a suffix is taken already.
  std::time_t now = std::time(nullptr);
  std::vector<std::string> taken;
  for (int s = 0; s < 3; ++s) {
    std::string name = path + ".corrupt-" + Stamp(now + s);
    if (!fs::exists(name)) WriteFile(name, "keep");
    taken.push_back(name);
  }
  WriteFile(path, "second");
  auto again = MoveAside(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_THAT(*again, ::testing::EndsWith("-2"));
  EXPECT_EQ(ReadFile(*again), "second");
  for (const auto& name : taken) {
    if (name != *moved) {
      EXPECT_EQ(ReadFile(name), "keep") << name;
    }
  }
  EXPECT_EQ(ReadFile(*moved), "garbage{");

  EXPECT_FALSE(MoveAside(tmp / "missing.json").has_value());
}

TEST(KeepCopyAsideTest, CopiesOnceAndNeverClobbers) {
  TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  WriteFile(path, "damaged\n");
  // Same-second copies of other content are never replaced.
  const std::string taken = path + ".corrupt-" + Stamp(std::time(nullptr));
  WriteFile(taken, "other");

  auto kept = KeepCopyAside(path, "damaged\n");
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_TRUE(std::regex_match(fs::path(*kept).filename().string(),
                               std::regex(R"(s\.jsonl\.corrupt-\d{8}-\d{6}(-\d+)?)")))
      << *kept;
  EXPECT_EQ(ReadFile(*kept), "damaged\n");
  EXPECT_EQ(ReadFile(path), "damaged\n") << "the original stays in place";
  EXPECT_EQ(ReadFile(taken), "other");
  EXPECT_EQ(fs::status(*kept).permissions() & fs::perms::all, fs::perms(0600));

  // The same bytes again: the existing copy is named, no new file.
  auto again = KeepCopyAside(path, "damaged\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *kept);
  // Other bytes get a copy of their own.
  auto third = KeepCopyAside(path, "damaged again\n");
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, *kept);
  EXPECT_EQ(ReadFile(*third), "damaged again\n");
  EXPECT_EQ(ReadFile(*kept), "damaged\n");

  EXPECT_FALSE(KeepCopyAside(tmp / "no/such/dir/x", "x").has_value());
}

TEST(EnsureDirTest, CreatesMissingLevelsWithTheMode) {
  TempDir tmp;
  ScopedUmask um(077);
  fs::create_directories(tmp / "existing");
  fs::permissions(tmp / "existing", fs::perms(0711));
  ASSERT_TRUE(EnsureDir(tmp / "existing/a/b/", 0755).has_value());
  EXPECT_TRUE(fs::is_directory(tmp / "existing/a/b"));
  EXPECT_EQ(ModeOf(tmp / "existing/a"), 0755u);
  EXPECT_EQ(ModeOf(tmp / "existing/a/b"), 0755u);
  EXPECT_EQ(ModeOf(tmp / "existing"), 0711u) << "existing levels are left alone";
  EXPECT_TRUE(EnsureDir(tmp / "existing/a/b", 0700).has_value()) << "already there is fine";
  EXPECT_EQ(ModeOf(tmp / "existing/a/b"), 0755u);

  WriteFile(tmp / "file", "x");
  EXPECT_FALSE(EnsureDir(tmp / "file/sub", 0700).has_value());
  EXPECT_FALSE(EnsureDir(tmp / "file", 0700).has_value());
}

TEST(EnsurePrivateDirTest, OnlyADirectoryOfOursClosedToOthers) {
  TempDir tmp;
  fs::create_directories(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0755));
  fs::create_directories(tmp / "theirs");
  const bool can_chown = ::chown((tmp / "theirs").c_str(), 65534, 65534) == 0;
  fs::create_directory_symlink(tmp / "open", tmp / "link");
  WriteFile(tmp / "file", "x");
  struct Case {
    const char* name;
    bool ok;
    unsigned mode;  // afterwards
  } cases[] = {
      {"fresh/a", true, 0700},   // created, parents too
      {"open", true, 0700},      // ours, was open to others
      {"theirs", false, 0755},   // another account's: left alone
      {"link", false, 0},        // a link is not the directory
      {"file", false, 0},
  };
  for (const auto& tc : cases) {
    if (std::string_view(tc.name) == "theirs" && !can_chown) continue;
    auto st = EnsurePrivateDir(tmp / tc.name);
    EXPECT_EQ(st.has_value(), tc.ok) << tc.name;
    if (tc.mode != 0) {
      EXPECT_EQ(ModeOf(tmp / tc.name), tc.mode) << tc.name;
    }
  }
  EXPECT_EQ(ModeOf(tmp / "fresh"), 0700u);
}

}  // namespace
}  // namespace pelmo::platform
