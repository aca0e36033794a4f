#include "pkg/platform/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "pkg/platform/fault_env.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;
using testkit::DirNames;
using testkit::ReadFile;
using testkit::ScopedUmask;
using testkit::TempDir;
using testkit::WriteFile;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every way a replacing write can break on the way: the old file stays as it
// was, no temporary is left, and the error names the step.
TEST(FaultEnvTest, AReplacingWriteThatBreaksKeepsTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    const char* want;  // part of the error text
  } cases[] = {
      {"full disk", {{.op = EnvOp::kWrite, .err = ENOSPC}}, "write "},
      {"short write, then a full disk",
       {{.op = EnvOp::kWrite, .max_bytes = 3}, {.op = EnvOp::kWrite, .skip = 1, .err = ENOSPC}},
       "no space left on device"},
      {"failed fsync", {{.op = EnvOp::kSync, .path = "*/.f.json.tmp-*", .err = EIO}}, "sync "},
      {"failed rename", {{.op = EnvOp::kRename, .path = "*/f.json", .err = EXDEV}}, "rename "},
      {"no temporary can be made", {{.op = EnvOp::kOpen, .path = "*.tmp-*", .err = EACCES}}, "create "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("fault-env");
    const std::string path = dir / "f.json";
    ASSERT_TRUE(WriteFile(path, "old"));
    FaultEnv env;
    for (const Fault& f : c.faults) env.Add(f);
    auto st = env.WriteFileAtomic(path, "new content", 0600);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Contains(st.error().Text(), c.want)) << st.error().Text();
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"f.json"});
  }
}

TEST(FaultEnvTest, ShortWritesAreContinuedUntilAllIsWritten) {
  TempDir dir("fault-env");
  const std::string path = dir / "f.json";
  FaultEnv env;
  const int id = env.Add({.op = EnvOp::kWrite, .times = 5, .max_bytes = 2});
  ASSERT_TRUE(env.WriteFileAtomic(path, "0123456789abc", 0600));
  EXPECT_EQ(env.Hits(id), 5);
  EXPECT_EQ(ReadFile(path), "0123456789abc");
  ASSERT_TRUE(env.AppendFile(path, "+tail", 0600));
  EXPECT_EQ(ReadFile(path), "0123456789abc+tail");
}

TEST(FaultEnvTest, FaultsAreChosenByPathAndCallCount) {
  TempDir dir("fault-env");
  FaultEnv env;
  // The second and third writes of b only.
  const int id = env.Add({.op = EnvOp::kWrite, .path = "*/.b.tmp-*", .skip = 1, .times = 2, .err = ENOSPC});
  EXPECT_TRUE(env.WriteFileAtomic(dir / "a", "1"));
  EXPECT_TRUE(env.WriteFileAtomic(dir / "b", "1"));
  EXPECT_FALSE(env.WriteFileAtomic(dir / "b", "2"));
  EXPECT_TRUE(env.WriteFileAtomic(dir / "a", "2"));
  EXPECT_FALSE(env.WriteFileAtomic(dir / "b", "3"));
  EXPECT_TRUE(env.WriteFileAtomic(dir / "b", "4"));
  EXPECT_EQ(env.Hits(id), 2);
  EXPECT_EQ(ReadFile(dir / "a"), "2");
  EXPECT_EQ(ReadFile(dir / "b"), "4");
}

// The no-replace form: a failed rename leaves nothing at the path, and where
// the file system can't rename without replacing, the hard link stands in.
TEST(FaultEnvTest, CreateFileAtomicFailsCleanlyAndFallsBackToALink) {
  TempDir dir("fault-env");
  const std::string path = dir / "config.toml";
  {
    FaultEnv env;
    env.Add({.op = EnvOp::kRename, .err = EIO});
    auto made = env.CreateFileAtomic(path, "x", 0600);
    ASSERT_FALSE(made);
    EXPECT_TRUE(DirNames(dir.path()).empty());
  }
  {
    FaultEnv env;
    env.Add({.op = EnvOp::kRename, .err = EINVAL});
    auto made = env.CreateFileAtomic(path, "x", 0600);
    ASSERT_TRUE(made && *made);
    EXPECT_EQ(ReadFile(path), "x");
    EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"config.toml"});
    made = env.CreateFileAtomic(path, "y", 0600);
    ASSERT_TRUE(made);
    EXPECT_FALSE(*made);
    EXPECT_EQ(ReadFile(path), "x");
    EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"config.toml"});
  }
}

// While a replacing write waits in its fsync, readers see the old file whole;
// once it goes on, the new one.
TEST(FaultEnvTest, AWriteHeldInFsyncLeavesTheOldFileVisible) {
  TempDir dir("fault-env");
  const std::string path = dir / "f.json";
  ASSERT_TRUE(WriteFile(path, "old"));
  FaultEnv env;
  const int id = env.Add({.op = EnvOp::kSync, .path = "*.tmp-*", .err = 0, .hold = true});
  std::atomic<bool> ok{false};
  std::thread writer([&] { ok = static_cast<bool>(env.WriteFileAtomic(path, "new")); });
  ASSERT_TRUE(env.WaitHeld(id));
  EXPECT_EQ(ReadFile(path), "old");
  env.Release(id);
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadFile(path), "new");
  // The steps in order: the temporary is flushed before it is renamed.
  const auto calls = env.Calls();
  auto at = [&](const std::string& prefix) {
    return std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  };
  EXPECT_LT(at("sync " + dir.path() + "/.f.json.tmp-"), at("rename "));
}

// The clock of the env names set-aside files and ages temporaries.
TEST(FaultEnvTest, TheEnvClockNamesSetAsideFilesAndAgesTemporaries) {
  TempDir dir("fault-env");
  const std::string path = dir / "s.jsonl";
  ASSERT_TRUE(WriteFile(path, "junk"));
  std::tm tm{};
  tm.tm_year = 2031 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  FaultEnv env(std::chrono::system_clock::from_time_t(::mktime(&tm)));
  auto moved = env.MoveAside(path);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, path + ".corrupt-20310304-050607");

  // A temporary left by a killed writer, touched "now" by the real clock: it
  // is young until the env's clock has moved on past the limit.
  TempDir temps("fault-env");
  FaultEnv aging;
  const std::string temp = temps / ".s.jsonl.tmp-0123456789ab";
  ASSERT_TRUE(WriteFile(temp, "half"));
  auto ours = [](std::string_view) { return true; };
  EXPECT_TRUE(aging.RemoveStaleTemps(temps.path(), ours, std::chrono::seconds(60)).empty());
  aging.Advance(std::chrono::minutes(2));
  EXPECT_EQ(aging.RemoveStaleTemps(temps.path(), ours, std::chrono::seconds(60)), std::vector<std::string>{temp});
}

TEST(FaultEnvTest, EnsureDirReportsTheLevelThatFailed) {
  TempDir dir("fault-env");
  FaultEnv env;
  env.Add({.op = EnvOp::kMakeDir, .path = "*/b", .err = ENOSPC});
  auto st = env.EnsureDir(dir / "a/b/c", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mkdir " + dir.path() + "/a/b: no space left on device");
  EXPECT_TRUE(fs::is_directory(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "a/b"));
}

TEST(FaultEnvTest, ReadBoundedTellsAbsenceFromFailure) {
  TempDir dir("fault-env");
  FaultEnv env;
  const ReadLimits whole{.max_bytes = 1 << 20};
  auto none = env.ReadBounded(dir / "missing", whole);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(WriteFile(dir / "f", "data"));
  auto got = env.ReadBounded(dir / "f", whole);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->data, "data");
  env.Add({.op = EnvOp::kRead, .err = EIO});
  auto failed = env.ReadBounded(dir / "f", whole);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "read " + dir.path() + "/f: input/output error");
  auto not_regular = env.ReadBounded(dir.path(), whole);
  ASSERT_FALSE(not_regular);
  EXPECT_EQ(not_regular.error().Text(), "read " + dir.path() + ": not a regular file");
}

// Whether a file is there is what the open found: a file another process
// makes just after an open that found nothing (a shared state file's first
// write) is absent for this read, not an error, and is read by the next one.
TEST(FaultEnvTest, ReadBoundedTakesAbsenceFromTheOpenItself) {
  TempDir dir("fault-env");
  FaultEnv env;
  const ReadLimits state{.max_bytes = 1 << 20, .follow_links = false};
  ASSERT_TRUE(WriteFile(dir / "f", "data"));
  env.Add({.op = EnvOp::kOpen, .path = "*/f", .err = ENOENT});
  auto raced = env.ReadBounded(dir / "f", state);
  ASSERT_TRUE(raced) << raced.error().Text();
  EXPECT_FALSE(raced->has_value());
  auto next = env.ReadBounded(dir / "f", state);
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((*next)->data, "data");

  // Any other failure of the open stays an error, whatever the name shows.
  env.Add({.op = EnvOp::kOpen, .path = "*/f", .err = EACCES});
  auto refused = env.ReadBounded(dir / "f", state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "open " + dir.path() + "/f: permission denied");
}

// A file someone else names is read whole only when it is a regular file
// within the cap; each row is a file that must not be read, or must not
// hang or overrun the reader.
TEST(EnvTest, ReadBoundedTakesOnlyRegularFilesWithinTheCap) {
  TempDir dir("env-capped");
  ASSERT_TRUE(WriteFile(dir / "small", "12345"));
  ASSERT_TRUE(WriteFile(dir / "exact", std::string(10, 'x')));
  ASSERT_TRUE(WriteFile(dir / "over", std::string(11, 'x')));
  fs::create_symlink(dir / "small", dir / "link");
  fs::create_directory(dir / "sub");
  struct Case {
    std::string name;
    bool follow_links;
    std::string want;                      // the content, when it is read
    const errs::Sentinel* refused;         // else the refusal
    int64_t size;                          // the size the refusal reports (kFileTooLarge)
    std::string text;                      // the error text
  } cases[] = {
      {"small", false, "12345", nullptr, 0, ""},
      {"exact", false, std::string(10, 'x'), nullptr, 0, ""},
      {"over", false, "", &kFileTooLarge, 11, "read " + (dir / "over") + ": 11 bytes, over 10: file too large"},
      {"link", false, "", &kLinkRefused, 0, "open " + (dir / "link") + ": is a symbolic link"},
      {"link", true, "12345", nullptr, 0, ""},
      {"sub", false, "", &kNotRegularFile, 0, "read " + (dir / "sub") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    FileInfo info;
    auto got = RealEnv().ReadBounded(dir / c.name, {.max_bytes = 10, .follow_links = c.follow_links}, &info);
    if (c.text.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ((*got)->data, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.text) << c.name;
    if (c.refused != nullptr) {
      EXPECT_TRUE(errs::Is(got.error(), *c.refused)) << c.name;
    }
    if (c.refused == &kFileTooLarge) {
      EXPECT_EQ(info.size, c.size) << c.name;
    }
  }
  // A failing read is reported, not taken for the file's end.
  FaultEnv env;
  env.Add({.op = EnvOp::kRead, .err = EIO});
  auto failed = env.ReadBounded(dir / "small", {.max_bytes = 10, .follow_links = false});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "read " + (dir / "small") + ": input/output error");
}

// A file whose size the kernel reports as 0 (/proc/self/status) is judged
// by what the read brings: one byte past the cap shows it is larger, and
// the cap is never taken for the file's end.
TEST(EnvTest, ReadBoundedReadsOneBytePastTheCapOfAFileWithoutASize) {
  const std::string status = "/proc/self/status";
  FileInfo seen;
  ASSERT_EQ(RealEnv().Stat(status, seen), 0);
  ASSERT_EQ(seen.size, 0) << "the kernel reports a size for it here: the rows below would test nothing";
  struct Case {
    const char* row;
    ReadLimits limits;
    bool refused;  // kFileTooLarge; else its first max_bytes bytes, cut
  } cases[] = {
      {"the whole file wanted", {.max_bytes = 10}, true},
      {"the head of it", {.max_bytes = 10, .keep_prefix = true}, false},
      {"a state file of the user's", {.max_bytes = 10, .owned_by_us = true}, true},
      {"one byte", {.max_bytes = 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    auto got = RealEnv().ReadBounded(status, c.limits);
    if (c.refused) {
      ASSERT_FALSE(got) << "read whole: " << (got && *got ? (*got)->data : "");
      EXPECT_TRUE(errs::Is(got.error(), kFileTooLarge)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().Text());
    EXPECT_EQ((*got)->data.size(), static_cast<size_t>(c.limits.max_bytes));
    EXPECT_EQ((*got)->data, "Name:\tplat");
    EXPECT_TRUE((*got)->cut()) << "a head told as the whole file";
  }
}

// A FIFO has no end until a writer comes: the read refuses it at once
// instead of waiting in open(2) for one.
TEST(EnvTest, ReadBoundedNeverWaitsOnAFifo) {
  TempDir dir("env-fifo");
  errs::Result<std::optional<BoundedFile>> got = std::optional<BoundedFile>();
  ASSERT_TRUE(testkit::ReturnsBesideFifo(dir / "pipe",
                                         [&] { got = RealEnv().ReadBounded(dir / "pipe", {.max_bytes = 10, .follow_links = false}); }))
      << "the read waited for a writer";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read " + (dir / "pipe") + ": not a regular file");
  EXPECT_TRUE(errs::Is(got.error(), kNotRegularFile));
}

// A project folder "proj" beside a file of the user's ("secret"), with every
// kind of planted name a read by pelmo itself meets there. Each row is a
// name that must be read as asked, or refused without hanging, without
// holding more than the cap, and without reaching outside the project.
TEST(EnvTest, ReadBoundedStaysInsideTheFolderAndTheCap) {
  TempDir dir("env-bounded");
  const std::string proj = dir / "proj";
  fs::create_directories(proj + "/sub");
  fs::create_directories(dir / "outside");
  ASSERT_TRUE(WriteFile(dir / "secret", "api_key = sk-secret"));
  ASSERT_TRUE(WriteFile(dir / "outside/notes.md", "api_key = sk-secret"));
  ASSERT_TRUE(WriteFile(proj + "/plain.md", "hello"));
  ASSERT_TRUE(WriteFile(proj + "/big.md", std::string(20, 'b')));
  fs::create_symlink("plain.md", proj + "/inner-link.md");
  fs::create_symlink(dir / "secret", proj + "/out-link.md");
  fs::create_symlink("gone.md", proj + "/dangling.md");
  fs::create_symlink("/dev/zero", proj + "/zero.md");
  fs::create_symlink(dir / "outside", proj + "/linked-dir");
  struct Case {
    const char* row;
    std::string path;
    bool keep_prefix;
    bool follow_links;
    std::optional<std::string> want;  // the bytes read; nullopt: absent or refused
    const errs::Sentinel* refused;    // nullptr with no want: absent
    int64_t size;                     // the whole size reported with want
  } cases[] = {
      {"a plain file", proj + "/plain.md", false, true, "hello", nullptr, 5},
      {"a link that stays inside", proj + "/inner-link.md", false, true, "hello", nullptr, 5},
      {"a link refused when links are not followed", proj + "/inner-link.md", false, false, std::nullopt,
       &kLinkRefused, 0},
      {"a link to a file of the user's", proj + "/out-link.md", false, true, std::nullopt, &kOutsideFolder, 0},
      {"a name that climbs out with ..", proj + "/../secret", false, true, std::nullopt, &kOutsideFolder, 0},
      {"a file under a linked parent folder", proj + "/linked-dir/notes.md", false, true, std::nullopt,
       &kOutsideFolder, 0},
      {"a dangling link", proj + "/dangling.md", false, true, std::nullopt, nullptr, 0},
      {"nothing there", proj + "/none.md", false, true, std::nullopt, nullptr, 0},
      {"/dev/zero, which never ends", proj + "/zero.md", false, true, std::nullopt, &kNotRegularFile, 0},
      {"a folder", proj + "/sub", false, true, std::nullopt, &kNotRegularFile, 0},
      {"a file over the cap", proj + "/big.md", false, true, std::nullopt, &kFileTooLarge, 0},
      {"the head of a file over the cap", proj + "/big.md", true, true, std::string(10, 'b'), nullptr, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    ReadLimits limits;
    limits.max_bytes = 10;
    limits.keep_prefix = c.keep_prefix;
    limits.follow_links = c.follow_links;
    limits.inside = proj;
    auto got = RealEnv().ReadBounded(c.path, limits);
    if (c.refused != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errs::Is(got.error(), *c.refused)) << got.error().Text();
      EXPECT_FALSE(Contains(got.error().Text(), "sk-secret"));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    if (!c.want) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->data, *c.want);
    EXPECT_EQ((*got)->size, c.size);
    EXPECT_EQ((*got)->cut(), c.size > static_cast<int64_t>(c.want->size()));
  }
  // Without a cap there is no bounded read.
  EXPECT_FALSE(RealEnv().ReadBounded(proj + "/plain.md", ReadLimits{}));
}

// A FIFO planted where pelmo reads or appends by itself must be refused at
// once, never waited on.
TEST(EnvTest, TheOwnOpenersNeverWaitOnAFifo) {
  TempDir dir("env-own-fifo");
  struct Case {
    const char* row;
    std::function<errs::Status(const std::string&)> open;
  } cases[] = {
      {"bounded read",
       [&](const std::string& p) -> errs::Status {
         auto r = RealEnv().ReadBounded(p, {.max_bytes = 1 << 20, .inside = dir.path()});
         if (!r) return errs::Fail(r.error());
         return {};
       }},
      {"append",
       [](const std::string& p) -> errs::Status {
         UniqueFd fd;
         return RealEnv().OpenForAppend(p, 0600, fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string pipe = dir / (std::string("pipe-") + (c.row[0] == 'b' ? "read" : "append"));
    errs::Status got;
    ASSERT_TRUE(testkit::ReturnsBesideFifo(pipe, [&] { got = c.open(pipe); })) << "the open waited on the FIFO";
    ASSERT_FALSE(got);
    EXPECT_TRUE(errs::Is(got.error(), kNotRegularFile)) << got.error().Text();
  }
}

// Appending writers (logs, stderr.log, debug.log) never write through a
// planted link and never take anything but a regular file.
TEST(EnvTest, OpenForAppendRefusesLinksAndTakesItsModeWhateverTheUmask) {
  ScopedUmask open_umask(0);
  TempDir dir("env-append");
  ASSERT_TRUE(WriteFile(dir / "bashrc", "export A=1\n"));
  ASSERT_TRUE(WriteFile(dir / "old.log", "one\n"));
  fs::create_symlink(dir / "bashrc", dir / "to-bashrc.log");
  fs::create_symlink(dir / "made-by-link", dir / "dangling.log");
  fs::create_symlink("/dev/null", dir / "to-null.log");
  fs::create_directories(dir / "dir.log");
  struct Case {
    const char* row;
    const char* name;
    const errs::Sentinel* refused;  // nullptr: appended
    std::string after;              // the file's content after the append
  } cases[] = {
      {"a new file", "new.log", nullptr, "line\n"},
      {"an existing file", "old.log", nullptr, "one\nline\n"},
      {"a link to a file of the user's", "to-bashrc.log", &kLinkRefused, ""},
      {"a dangling link", "dangling.log", &kLinkRefused, ""},
      {"a link to a device", "to-null.log", &kLinkRefused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    auto st = RealEnv().AppendFile(dir / c.name, "line\n", 0600);
    if (c.refused != nullptr) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(errs::Is(st.error(), *c.refused)) << st.error().Text();
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(ReadFile(dir / c.name), c.after);
    // A file it makes is ours alone; an existing one keeps its mode.
    if (std::string(c.name) == "new.log") {
      EXPECT_EQ(testkit::FileMode(dir / c.name) & 07777, 0600);
    }
  }
  EXPECT_FALSE(RealEnv().AppendFile(dir / "dir.log", "line\n", 0600));
  EXPECT_EQ(ReadFile(dir / "bashrc"), "export A=1\n");
  EXPECT_FALSE(fs::exists(dir / "made-by-link"));
}

// Folders are made level by level with exactly their mode: under umask 000
// no level of .pelmo/leader_artifacts/<run> may be left writable by others.
TEST(EnvTest, EnsureDirGivesEveryLevelItsModeUnderUmaskZero) {
  ScopedUmask open_umask(0);
  TempDir dir("env-mkdir");
  fs::create_directories(dir / "kept");
  fs::permissions(dir / "kept", fs::perms(0751));
  struct Case {
    const char* row;
    std::string path;
    mode_t mode;
    std::vector<std::pair<std::string, mode_t>> want;  // each level and its mode
  } cases[] = {
      {"three new levels", dir / "proj/.pelmo/leader_artifacts/run1", 0755,
       {{dir / "proj", 0755}, {dir / "proj/.pelmo", 0755}, {dir / "proj/.pelmo/leader_artifacts", 0755},
        {dir / "proj/.pelmo/leader_artifacts/run1", 0755}}},
      {"private levels", dir / "logs/a/b", 0700, {{dir / "logs", 0700}, {dir / "logs/a", 0700}, {dir / "logs/a/b", 0700}}},
      {"an existing level is left as it is", dir / "kept/new", 0700, {{dir / "kept", 0751}, {dir / "kept/new", 0700}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    auto st = RealEnv().EnsureDir(c.path, c.mode);
    ASSERT_TRUE(st) << st.error().Text();
    for (const auto& [level, mode] : c.want) {
      EXPECT_EQ(testkit::FileMode(level) & 07777, static_cast<int>(mode)) << level;
    }
  }
}

// Whether a path lies inside a folder is judged with every link resolved,
// also for a path not made yet.
TEST(EnvTest, CheckInsideResolvesLinksAndMissingLevels) {
  TempDir dir("env-inside");
  const std::string proj = dir / "proj";
  fs::create_directories(proj + "/.pelmo");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", proj + "/.pelmo/memory");
  fs::create_symlink(".pelmo", proj + "/state");
  struct Case {
    const char* row;
    std::string path;
    bool inside;
  } cases[] = {
      {"the folder itself", proj, true},
      {"a level not made yet", proj + "/.pelmo/logs/2026-01-01.jsonl", true},
      {"a link that stays inside", proj + "/state/x", true},
      {"a folder linked outside", proj + "/.pelmo/memory", false},
      {"a level not made yet under a folder linked outside", proj + "/.pelmo/memory/new/x.md", false},
      {"climbing out with ..", proj + "/../elsewhere", false},
      {"a sibling whose name starts the same", dir / "proj2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    auto st = RealEnv().CheckInside(c.path, proj);
    EXPECT_EQ(static_cast<bool>(st), c.inside);
    if (!c.inside && !st) {
      EXPECT_TRUE(errs::Is(st.error(), kOutsideFolder));
    }
  }
}

}  // namespace
}  // namespace pelmo::platform
