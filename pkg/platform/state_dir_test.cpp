#include "pkg/platform/state_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "pkg/platform/env.h"
#include "pkg/platform/state_file.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::ScopedUmask;
using testkit::TempDir;
using testkit::WriteFile;

// Every entry under dir with what it holds and its mode, to tell that
// nothing outside a state folder was written, re-moded or removed.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = fmt::format("{:o} ", st.st_mode & 07777);
    if (e.is_symlink()) what += "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) what += ReadFile(e.path().string());
    else what += "<dir>";
    out[e.path().string()] = what;
  }
  return out;
}

// Resolving runs both ways: openat2 where the kernel has it, and the walk of
// O_NOFOLLOW opens that stands in for it on older kernels.
class Walks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ForceNoFollowWalk(GetParam()); }
  void TearDown() override { ForceNoFollowWalk(false); }
};

// A project state folder beside a folder outside it, with one planted
// entry per row. Each row is a way a name under .pelmo could carry a step
// outside: the step must fail (or act on the entry itself), and nothing
// outside may change.
TEST_P(Walks, NoStepBeneathAStateFolderLeavesIt) {
  Env& env = RealEnv();
  struct Row {
    const char* name;
    // Plants under the state folder s, with the outside folder o.
    std::function<void(const fs::path& s, const fs::path& o)> plant;
    // The step, on the state folder s; true when it behaved.
    std::function<bool(const fs::path& s)> step;
  } rows[] = {
      {"a folder on the way is a link: logs appended there",
       [](const fs::path& s, const fs::path& o) { fs::create_directory_symlink(o, s / "logs"); },
       [&](const fs::path& s) {
         return !env.AppendFile((s / "logs/day.jsonl").string(), "x") && !env.EnsureDir((s / "logs/deep").string());
       }},
      {"a link two levels down: a state file replaced there",
       [](const fs::path& s, const fs::path& o) {
         fs::create_directories(s / "a");
         fs::create_directory_symlink(o, s / "a" / "b");
       },
       [&](const fs::path& s) { return !env.WriteFileAtomic((s / "a/b/tasks.json").string(), "[]"); }},
      {"the state file itself is a link: not read, not written, removed as itself",
       [](const fs::path& s, const fs::path& o) { fs::create_symlink(o / "tasks.json", s / "tasks.json"); },
       [&](const fs::path& s) {
         const std::string p = (s / "tasks.json").string();
         auto read = env.ReadBounded(p, {.max_bytes = 1 << 20});
         return !read && errs::Is(read.error(), kLinkRefused) && !env.WriteFileAtomic(p, "[]") &&
                env.Remove(p) == 0 && !fs::exists(fs::symlink_status(p));
       }},
      {"a folder listed through a link",
       [](const fs::path& s, const fs::path& o) { fs::create_directory_symlink(o, s / "backups"); },
       [&](const fs::path& s) {
         std::vector<DirEntry> entries;
         FileInfo info;
         return env.ListDir((s / "backups").string(), entries) == ELOOP && entries.empty() &&
                env.Stat((s / "backups").string(), info) == 0 && info.type == FileInfo::Type::kSymlink &&
                env.Remove((s / "backups/tasks.json").string()) == ELOOP;
       }},
      {"a name climbing out through a link with ..: taken as written, inside",
       [](const fs::path& s, const fs::path& o) {
         fs::create_directories(o / "sub");
         fs::create_directory_symlink(o / "sub", s / "up");
       },
       [&](const fs::path& s) {
         return env.WriteFileAtomic((s / "up/../tasks.json").string(), "mine") && ReadFile(s / "tasks.json") == "mine";
       }},
      {"a dangling link: nothing made where it points",
       [](const fs::path& s, const fs::path& o) { fs::create_symlink(o / "made.log", s / "stderr.log"); },
       [&](const fs::path& s) {
         UniqueFd fd;
         return !env.OpenForAppend((s / "stderr.log").string(), 0600, fd) &&
                env.Open((s / "stderr.log").string(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600, fd) == ELOOP;
       }},
      {"a FIFO: refused at once, never waited on", [](const fs::path&, const fs::path&) {},
       [&](const fs::path& s) {
         const std::string p = (s / "bgtasks.json").string();
         bool refused = false;
         UniqueFd fd;
         EXPECT_TRUE(testkit::ReturnsBesideFifo(p, [&] {
           auto read = env.ReadBounded(p, StateFileLimits());
           refused = !read && errs::Is(read.error(), kNotRegularFile) && env.SetMode(p, 0600) == EINVAL &&
                     !env.OpenForAppend(p, 0600, fd);
         }));
         return refused;
       }},
      {"a mode set on a link: the file it names keeps its mode",
       [](const fs::path& s, const fs::path& o) {
         fs::create_symlink(o / "tasks.json", s / "link");
         fs::create_directory_symlink(o, s / "dirlink");
       },
       [&](const fs::path& s) {
         return env.SetMode((s / "link").string(), 0700) == ELOOP && env.SetMode((s / "dirlink").string(), 0700) == ELOOP &&
                !env.EnsurePrivateDir((s / "dirlink").string());
       }},
      {"a rename into a linked folder, and a link made of a link's target",
       [](const fs::path& s, const fs::path& o) {
         fs::create_directory_symlink(o, s / "coldstore");
         ASSERT_TRUE(WriteFile(s / "entry", "cold"));
       },
       [&](const fs::path& s) {
         return env.Rename((s / "entry").string(), (s / "coldstore/entry").string()) == ELOOP &&
                env.Link((s / "entry").string(), (s / "coldstore/entry").string()) == ELOOP &&
                !env.RemoveTree((s / "coldstore/sub").string()) && ReadFile(s / "entry") == "cold";
       }},
      {"a tree removed: its links go as links",
       [](const fs::path& s, const fs::path& o) {
         fs::create_directories(s / "memory.prev/sub");
         fs::create_directory_symlink(o, s / "memory.prev/sub/out");
         fs::create_symlink(o / "tasks.json", s / "memory.prev/file");
       },
       [&](const fs::path& s) {
         return env.RemoveTree((s / "memory.prev").string()) && !fs::exists(fs::symlink_status(s / "memory.prev"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp("state-dir");
    const fs::path state = fs::path(tmp.path()) / "proj" / ".pelmo";
    const fs::path outside = fs::path(tmp.path()) / "outside";
    fs::create_directories(state);
    fs::permissions(state, fs::perms(0700));
    fs::create_directories(outside / "keep");
    ASSERT_TRUE(WriteFile(outside / "tasks.json", "[{\"prompt\":\"theirs\"}]"));
    ASSERT_TRUE(WriteFile(outside / "20240101_000000.000_x.txt", "a stamped name"));
    fs::permissions(outside, fs::perms(0755));
    row.plant(state, outside);
    auto opened = StateDir::Open(state.string(), /*allow_link=*/false);
    ASSERT_TRUE(opened) << opened.error().Text();
    AnchorStateDir(state.string(), false, *opened);
    const auto before = Snapshot(outside);

    EXPECT_TRUE(row.step(state));

    EXPECT_EQ(Snapshot(outside), before);
  }
}

// The folder is the one opened, for as long as it is there: swapping the
// name for a link afterwards sends nothing through the link.
TEST_P(Walks, TheFolderOpenedStaysTheOneUsed) {
  Env& env = RealEnv();
  TempDir tmp("state-dir");
  const fs::path proj = fs::path(tmp.path()) / "proj";
  const fs::path outside = fs::path(tmp.path()) / "outside";
  fs::create_directories(proj / ".pelmo");
  fs::create_directories(outside);
  auto opened = StateDir::Open((proj / ".pelmo").string(), false);
  ASSERT_TRUE(opened) << opened.error().Text();
  AnchorStateDir((proj / ".pelmo").string(), false, *opened);
  fs::rename(proj / ".pelmo", proj / "moved");
  fs::create_directory_symlink(outside, proj / ".pelmo");

  ASSERT_TRUE(env.EnsureDir((proj / ".pelmo/logs").string(), 0700));
  ASSERT_TRUE(env.AppendFile((proj / ".pelmo/logs/day.jsonl").string(), "line\n", 0600));

  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(ReadFile(proj / "moved/logs/day.jsonl"), "line\n");

  // Removed for good (the user cleared it while pelmo ran): the name is
  // opened again under the same rules. The link there is still refused...
  fs::remove_all(proj / "moved");
  EXPECT_FALSE(env.EnsureDir((proj / ".pelmo/logs").string(), 0700));
  EXPECT_FALSE(env.AppendFile((proj / ".pelmo/logs/day.jsonl").string(), "line\n", 0600));
  EXPECT_TRUE(fs::is_empty(outside));
  // ... and a folder made there anew is the one written.
  fs::remove(proj / ".pelmo");
  ASSERT_TRUE(env.EnsureDir((proj / ".pelmo/logs").string(), 0700));
  ASSERT_TRUE(env.AppendFile((proj / ".pelmo/logs/day.jsonl").string(), "again\n", 0600));
  EXPECT_EQ(ReadFile(proj / ".pelmo/logs/day.jsonl"), "again\n");
  EXPECT_TRUE(fs::is_empty(outside));
}

// The state folder itself: a link is used only when the caller says it may
// be (the user trusts the folder it lies in); a missing one is made by the
// first EnsureDir, with the mode asked whatever the umask, and then used.
TEST_P(Walks, TheFolderItselfLinkedOrMissing) {
  Env& env = RealEnv();
  ScopedUmask umask(0);
  struct Case {
    const char* name;
    bool link;        // .pelmo is a link to a folder outside
    bool allow_link;  // and the caller trusts it
    bool works;
  } cases[] = {
      {"a link, not trusted", true, false, false},
      {"a link in a trusted folder", true, true, true},
      {"missing: made by the first step", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("state-dir");
    const fs::path proj = fs::path(tmp.path()) / "proj";
    const fs::path outside = fs::path(tmp.path()) / "outside";
    fs::create_directories(proj);
    fs::create_directories(outside);
    fs::permissions(outside, fs::perms(0755));
    if (c.link) fs::create_directory_symlink(outside, proj / ".pelmo");
    AnchorStateDir((proj / ".pelmo").string(), c.allow_link);
    const auto before = Snapshot(outside);

    const bool made = static_cast<bool>(env.EnsureDir((proj / ".pelmo/logs").string(), 0700));
    EXPECT_EQ(made, c.works);
    if (!c.works) {
      EXPECT_EQ(Snapshot(outside), before);
      EXPECT_EQ(testkit::FileMode(outside.string()), 0755) << "nothing outside re-moded";
      continue;
    }
    const fs::path real = c.link ? outside : proj / ".pelmo";
    EXPECT_TRUE(fs::is_directory(real / "logs"));
    EXPECT_EQ(testkit::FileMode((real / "logs").string()), 0700);
    if (!c.link) {
      EXPECT_EQ(testkit::FileMode((proj / ".pelmo").string()), 0700) << "made with the mode asked";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StateDir, Walks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NoFollowWalk" : "Openat2"; });

// "Beneath" ends at a name boundary: a name that extends the folder's
// (.pelmorc, .pelmo-old) lies beside it. Were it taken for beneath, the step
// would go through the folder's descriptor with the rest of the name, and a
// write of .pelmorc would land in .pelmo/c.
TEST_P(Walks, ANameExtendingTheFoldersLiesBesideIt) {
  Env& env = RealEnv();
  TempDir tmp("state-dir");
  const fs::path proj = fs::path(tmp.path()) / "proj";
  const fs::path state = proj / ".pelmo";
  fs::create_directories(state);
  fs::permissions(state, fs::perms(0700));
  auto opened = StateDir::Open(state.string(), /*allow_link=*/false);
  ASSERT_TRUE(opened) << opened.error().Text();
  AnchorStateDir(state.string(), false, *opened);
  struct Row {
    const char* rel;  // under proj
    bool beneath;
  } rows[] = {
      {".pelmo", true},          {".pelmo/c", true},           {".pelmo/sub/../c", true},
      {".pelmorc", false},       {".pelmo-old", false},        {".pelmo-old/x", false},
      {".pelm", false},          {".pelmo/../.pelmorc", false}, {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(BeneathStateDir((proj / row.rel).string()), row.beneath) << row.rel;

  // The steps on those names act on them, by their own paths.
  ASSERT_TRUE(env.WriteFileAtomic((proj / ".pelmorc").string(), "rc"));
  ASSERT_TRUE(env.EnsureDir((proj / ".pelmo-old").string()));
  ASSERT_TRUE(env.WriteFileAtomic((proj / ".pelmo-old/x").string(), "old"));
  EXPECT_EQ(ReadFile(proj / ".pelmorc"), "rc");
  EXPECT_EQ(ReadFile(proj / ".pelmo-old/x"), "old");
  EXPECT_TRUE(fs::is_empty(state));
}

// Opening judges the folder that was opened.
TEST(StateDirTest, OpenJudgesWhatWasOpened) {
  TempDir tmp("state-dir");
  const fs::path root(tmp.path());
  fs::create_directories(root / "own");
  fs::create_directories(root / "open");
  fs::permissions(root / "open", fs::perms(0777));
  ASSERT_TRUE(WriteFile(root / "file", "x"));
  fs::create_directory_symlink(root / "own", root / "link");
  struct Case {
    const char* path;
    bool allow_link;
    const char* why;  // empty: opened
  } cases[] = {
      {"own", false, ""},
      {"open", false, "writable by group or others (mode 0777)"},
      {"file", false, "not a directory"},
      {"link", false, "is a symbolic link"},
      {"link", true, ""},
      {"none", false, "no such folder"},
  };
  for (const auto& c : cases) {
    auto got = StateDir::Open((root / c.path).string(), c.allow_link);
    if (std::string(c.why).empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
      EXPECT_EQ((*got)->path(), (root / c.path).string());
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << c.path << ": " << got.error().Text();
  }
}

}  // namespace
}  // namespace pelmo::platform
