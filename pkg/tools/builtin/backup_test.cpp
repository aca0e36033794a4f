#include "pkg/tools/builtin/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/platform/dirs.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class RetentionGuard {
 public:
  RetentionGuard() : saved_(BackupRetentionDays()) {}
  ~RetentionGuard() { SetBackupRetentionDays(saved_); }

 private:
  int64_t saved_;
};

TEST(BackupDirFor, MirrorsBelowTheProjectRoot) {
  TempDir dir;
  const std::string w = dir / "w";
  fs::create_directories(w + "/docs");
  testkit::MakeProjectRoot(w);
  struct Case {
    std::string file, want;
  } cases[] = {
      {w + "/docs/report.txt", w + "/.pelmo/backups/docs"},
      {w + "/report.txt", w + "/.pelmo/backups"},
      {dir / "elsewhere/x.txt", w + "/.pelmo/backups"},
      {"/other/drive/y.txt", w + "/.pelmo/backups"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupDirFor(c.file, platform::FindProjectConfigDir(w, {}).dir), c.want) << c.file;
}

// The fault this guards against: a copy taken in a subdirectory of a project
// used to create <subdir>/.pelmo, after which every session started there
// lost the project's configuration, skills, task lists and memory (the
// nearest .pelmo wins). Copies now go to the .pelmo the sessions already use.
TEST(BackupDirFor, NeverHidesAParentProjectStateDirectory) {
  TempDir dir;
  const std::string proj = dir / "proj";
  const std::string sub = proj + "/sub";
  fs::create_directories(proj + "/.pelmo");
  fs::create_directories(sub + "/pkg");
  testing::WriteFile(proj + "/.pelmo/config.toml", "x=1\n");
  testing::WriteFile(sub + "/pkg/a.go", "old\n");

  const std::string before = platform::FindProjectConfigDir(sub, {}).dir;
  ASSERT_EQ(before, proj + "/.pelmo");
  const std::string target = BackupDirFor(sub + "/pkg/a.go", before);
  EXPECT_EQ(target, proj + "/.pelmo/backups/sub/pkg");
  ASSERT_TRUE(BackupFile(sub + "/pkg/a.go", target));

  EXPECT_FALSE(testing::Exists(sub + "/.pelmo"));
  EXPECT_EQ(platform::FindProjectConfigDir(sub, {}).dir, before);
  EXPECT_EQ(platform::FindProjectConfigDir(sub + "/pkg", {}).dir, before);
  auto copies = testkit::DirNames(target);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::ReadFile(target + "/" + copies[0]), "old\n");
}

TEST(BackupFile, CopiesOldBytesAndCreatesOnlyWhatIsNeeded) {
  TempDir dir;
  const std::string w = dir / "w";
  fs::create_directories(w + "/docs");
  // The folders BackupDirFor gives for a project at w, spelt out, so that a
  // .pelmo above the scratch folder cannot move the copies elsewhere.
  const std::string docs_copies = w + "/.pelmo/backups/docs";
  const std::string top_copies = w + "/.pelmo/backups";
  // A missing file leaves no trace: no copy, no directories.
  ASSERT_TRUE(BackupFile(w + "/docs/new.txt", docs_copies));
  EXPECT_FALSE(testing::Exists(w + "/.pelmo"));

  testing::WriteFile(w + "/docs/report.txt", "old content\n");
  ::chmod((w + "/docs/report.txt").c_str(), 0644);
  testing::WriteFile(w + "/.env", "TOKEN=secret\n");
  ::chmod((w + "/.env").c_str(), 0600);
  ASSERT_TRUE(BackupFile(w + "/docs/report.txt", docs_copies));
  ASSERT_TRUE(BackupFile(w + "/.env", top_copies));

  // The state directory this created is private; the levels below are not.
  EXPECT_EQ(testing::ModeOf(w + "/.pelmo"), 0700u);
  EXPECT_EQ(testing::ModeOf(w + "/.pelmo/backups/docs"), 0755u);
  auto docs = testkit::DirNames(w + "/.pelmo/backups/docs");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(HasBackupTimestampPrefix(docs[0]));
  EXPECT_EQ(docs[0].substr(20), "report.txt");
  EXPECT_EQ(testing::ReadFile(w + "/.pelmo/backups/docs/" + docs[0]), "old content\n");
  EXPECT_EQ(testing::ModeOf(w + "/.pelmo/backups/docs/" + docs[0]), 0644u);
  // A secret keeps its privacy in the copy.
  std::string env_copy;
  for (const auto& n : testkit::DirNames(w + "/.pelmo/backups")) {
    if (n.size() > 20 && n.substr(20) == ".env") env_copy = n;
  }
  ASSERT_FALSE(env_copy.empty());
  EXPECT_EQ(testing::ModeOf(w + "/.pelmo/backups/" + env_copy), 0600u);
}

// A copy reads and writes its file whole: a file over the cap gets none,
// whether its size says so (a sparse file) or it only goes on past the cap
// (a link to /proc/self/pagemap, which says it is empty); nothing is left
// in the backups folder either way.
TEST(BackupFile, AFileOverTheCapGetsNoCopy) {
  TempDir dir;
  const std::string w = dir / "w";
  fs::create_directories(w);
  const std::string copies = w + "/.pelmo/backups";
  {
    const int fd = ::open((w + "/big.img").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kBackupMaxBytes + 1), 0);
    ::close(fd);
  }
  fs::create_symlink("/proc/self/pagemap", w + "/pagemap");
  struct Row {
    const char* name;
    std::string want;
  } rows[] = {
      {"big.img", fmt::format("backup read {0}/big.img: read {0}/big.img: {1} bytes, over {2}: file too large", w,
                              kBackupMaxBytes + 1, kBackupMaxBytes)},
      {"pagemap", "file too large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto st = BackupFile(w + "/" + row.name, copies);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(row.want), std::string::npos) << st.error().Text();
    EXPECT_TRUE(!fs::exists(copies) || fs::is_empty(copies));
  }
}

// Edits in quick succession back a file up several times within one
// millisecond; every copy must survive, each with its own bytes.
TEST(BackupFile, CopiesMadeInTheSameMillisecondAllSurvive) {
  TempDir dir;
  const std::string w = dir / "w";
  testkit::MakeProjectRoot(w);
  const std::string file = w + "/f.txt";
  const std::string backups = BackupDirFor(file, platform::FindProjectConfigDir(w, {}).dir);
  constexpr int kCopies = 50;
  for (int i = 0; i < kCopies; ++i) {
    ASSERT_TRUE(BackupContent(file, "version " + std::to_string(i) + "\n", 0644, backups));
  }
  const auto names = testkit::DirNames(backups);
  ASSERT_EQ(names.size(), static_cast<size_t>(kCopies));
  std::set<std::string> contents;
  for (const auto& n : names) {
    EXPECT_TRUE(HasBackupTimestampPrefix(n)) << n;
    EXPECT_EQ(n.substr(20), "f.txt");
    contents.insert(testing::ReadFile(backups + "/" + n));
  }
  EXPECT_EQ(contents.size(), static_cast<size_t>(kCopies));
}

TEST(BackupNames, FormatAndRecognition) {
  using namespace std::chrono;
  // 14 March 2025 09:30:05.042 UTC.
  const system_clock::time_point when = sys_days{year{2025} / 3 / 14} + hours(9) + minutes(30) + seconds(5) +
                                        milliseconds(42);
  EXPECT_EQ(BackupName(when, "report.txt"), "20250314_093005.042_report.txt");
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"20250314_093005.042_r", true},
      {"20250314_093005.042_", true},
      {"20250314_093005.04", false},        // too short
      {"20250314-093005.042_r", false},     // wrong separator
      {"2025031_4093005.042_r", false},     // separator after the seventh digit
      {"20250314_093005_042_r", false},
      {"2025031a_093005.042_r", false},
      {"notes.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasBackupTimestampPrefix(c.name), c.ok) << c.name;
}

TEST(Pruning, ExpiredCopiesOnlyAndOnlyWithRetention) {
  RetentionGuard guard;
  TempDir dir;
  const std::string w = dir / "w";
  const std::string tree = w + "/.pelmo/backups";
  fs::create_directories(tree + "/deep/er");
  auto plant = [&](const std::string& path, double age_days) {
    testing::WriteFile(path, "x");
    testing::SetMtime(path, -age_days * 86400);
  };
  const std::string old_top = tree + "/20240101_000000.000_a.txt";
  const std::string old_deep = tree + "/deep/er/20240101_000000.000_b.txt";
  const std::string fresh = tree + "/20240101_000000.000_c.txt";
  const std::string unrelated = tree + "/keep-me.txt";
  plant(old_top, 16);
  plant(old_deep, 16);
  plant(fresh, 14);
  plant(unrelated, 100);

  SetBackupRetentionDays(0);
  SweepBackupsRecursive(tree);
  PruneBackups(tree);
  EXPECT_TRUE(testing::Exists(old_top));
  SetBackupRetentionDays(-3);
  EXPECT_EQ(BackupRetentionDays(), 0);
  SweepBackupsRecursive(tree);
  EXPECT_TRUE(testing::Exists(old_deep));

  SetBackupRetentionDays(15);
  // A new copy prunes its own directory only.
  testing::WriteFile(w + "/a.txt", "new");
  ASSERT_TRUE(BackupFile(w + "/a.txt", tree));
  EXPECT_FALSE(testing::Exists(old_top));
  EXPECT_TRUE(testing::Exists(old_deep));
  EXPECT_TRUE(testing::Exists(fresh));
  EXPECT_TRUE(testing::Exists(unrelated));
  SweepBackupsRecursive(tree);
  EXPECT_FALSE(testing::Exists(old_deep));
  EXPECT_TRUE(testing::Exists(fresh));
  EXPECT_TRUE(testing::Exists(unrelated));
  SweepBackupsRecursive(dir / "missing");  // no root: nothing happens
}

TEST(Pruning, SweepDoesNotFollowLinksOutOfTheTree) {
  RetentionGuard guard;
  SetBackupRetentionDays(15);
  TempDir dir;
  fs::create_directories(dir / "tree");
  fs::create_directories(dir / "outside");
  const std::string victim = dir / "outside/20240101_000000.000_x.txt";
  testing::WriteFile(victim, "x");
  testing::SetMtime(victim, -30 * 86400.0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/link").c_str()), 0);
  SweepBackupsRecursive(dir / "tree");
  EXPECT_TRUE(testing::Exists(victim));
}

}  // namespace
}  // namespace pelmo::tools::builtin
