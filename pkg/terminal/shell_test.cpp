/*
 * Checks how shell settings become a program to run, mostly with tables of cases. The small text
 * functions come first, then the bash search, the making of a native driver, the choice of shell
 * for one run, and the name reported for a driver. Where files matter, a test builds its own tree
 * in a TempDir and, for PickShell, points PATH at it, so a pwsh installed on the machine has no
 * say. FakeDelegating plays the driver that has a fallback.
 */
#include "pkg/terminal/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/platform/platform.h"
#include "pkg/terminal/native.h"
#include "pkg/terminal/select.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::terminal {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Makes missing parent directories too. The stream is a temporary, closed at the end of its
// statement, so the file is written out before the mode changes.
void WriteExecutable(const std::string& path, const std::string& body = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << body;
  ::chmod(path.c_str(), 0755);
}

// Sets PATH for the life of the object (the tests of this file run on one thread).
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // old_ takes a copy before setenv, which may invalidate what getenv returned.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(NormalizeShellTest, Table) {
  // Only whole words count after trimming, so "git bash" with a blank inside is automatic, unlike
  // "git-bash".
  struct Case {
    const char* text;
    const char* word;
  } cases[] = {
      {"cmd", "cmd"},         {" CMD\t", "cmd"},      {"bash", "bash"},      {"Git-Bash", "bash"},
      {"gitbash", "bash"},    {"GIT-BASH", "bash"},   {"pwsh", "pwsh"},      {"  PowerShell  ", "pwsh"},
      {"auto", ""},           {"", ""},               {"zsh", ""},           {"git bash", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeShell(c.text), c.word) << "text " << c.text;
}

TEST(IsGitBashPathTest, Table) {
  struct Case {
    const char* path;
    bool git_bash;
  } cases[] = {
      {R"(C:\Program Files\Git\bin\bash.exe)", true},
      {"C:/Program Files/Git/usr/bin/BASH.EXE", true},
      {"/usr/bin/bash", false},  // a Unix bash needs neither MSYS variables nor path rewriting
      {"bash", false},
      {"bash.exe", false},  // a bare name has no directory
      {"", false},
      {"/opt/mybash.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGitBashPath(c.path), c.git_bash) << c.path;
}

TEST(FixWindowsPathsTest, Table) {
  // In the row with 'it''s', four quotes make five pieces: outside, inside, an empty outside one,
  // inside, outside. Skipping the empty piece would flip the count and leave C:\t unchanged. In
  // the last row nothing follows the backslash, and the pattern wants at least one character
  // there.
  struct Case {
    const char* in;
    const char* out;
    const char* fault;
  } cases[] = {
      {R"(cd D:\work\src && make)", "cd D:/work/src && make", "plain drive path"},
      {R"(echo 'C:\x')", R"(echo 'C:\x')", "inside single quotes stays"},
      {R"(type "C:\a b\c.txt")", R"(type "C:/a b\c.txt")", "stops at a blank"},
      {R"(a 'q' D:\p 'C:\r' E:\s)", R"(a 'q' D:/p 'C:\r' E:/s)", "alternating quote pieces"},
      {R"(x|C:\a\b;y)", R"(x|C:/a/b;y)", "stops at operators"},
      {R"(ab:\c)", R"(ab:\c)", "needs a word boundary before the drive letter"},
      {"no backslash C:/x", "no backslash C:/x", "nothing to do"},
      {R"(printf 'it''s' C:\t)", R"(printf 'it''s' C:/t)", "empty piece between quotes"},
      {"", "", "empty"},
      {R"(echo \n C:\)", R"(echo \n C:\)", "a drive with nothing after the backslash"},
  };
  for (const auto& c : cases) EXPECT_EQ(FixWindowsPaths(c.in), c.out) << c.fault;
}

TEST(SearchBashTest, PathThenGitSiblingThenFixedCandidates) {
  TempDir tmp;
  WriteExecutable(tmp / "a/bash");
  WriteExecutable(tmp / "root/cmd/git");
  WriteExecutable(tmp / "root/bin/bash");
  WriteExecutable(tmp / "fixed/bash");
  fs::create_directories(tmp / "dir-not-file");
  // The first two entries can't be chosen, so an answer from the third shows that the search goes
  // on past them.
  const std::vector<std::string> fixed = {tmp / "missing", tmp / "dir-not-file", tmp / "fixed/bash"};

  // Both directories are on the search path; bash is looked for first, so the git in the second
  // one doesn't matter.
  EXPECT_EQ(SearchBash(tmp / "a:" + tmp / "root/cmd", fixed), tmp / "a/bash");
  EXPECT_EQ(SearchBash(tmp / "root/cmd", fixed), tmp / "root/bin/bash") << "bin/bash beside git's parent";
  EXPECT_EQ(SearchBash(tmp / "nothing", fixed), tmp / "fixed/bash") << "directories are passed over";
  EXPECT_EQ(SearchBash(tmp / "nothing", {tmp / "missing"}), "");
  // A git whose installation has no bin/bash falls through to the fixed list.
  WriteExecutable(tmp / "lone/cmd/git");
  EXPECT_EQ(SearchBash(tmp / "lone/cmd", fixed), tmp / "fixed/bash");
}

TEST(NewNativeDriverForTest, BashPathAndSearchTable) {
  TempDir tmp;
  WriteExecutable(tmp / "mybash");  // not named bash.exe: taken as given all the same
  fs::create_directories(tmp / "somedir");
  struct Case {
    std::string shell_text, bash_path;
    std::string want_shell, want_bash;
    // One where a search is needed, zero where the path names a file or the word is pwsh or cmd. A
    // needless search would fail the row even if the resulting driver were right.
    int want_searches;
    const char* fault;
  } cases[] = {
      {"  PowerShell ", "", "pwsh", "", 0, "pwsh needs no bash search"},
      {"Git-Bash", "", "bash", "/found/bash", 1, "search when no path given"},
      {"zsh", "", "", "/found/bash", 1, "unknown word is automatic"},
      {"auto", tmp / "mybash", "", tmp / "mybash", 0, "a file is taken as given"},
      {"", tmp / "somedir", "", "/found/bash", 1, "a directory is ignored"},
      {"", tmp / "missing", "", "/found/bash", 1, "a missing file is ignored"},
      {"cmd", "", "cmd", "", 0, "cmd does no search"},
      {"cmd", tmp / "somedir", "cmd", "", 0, "cmd with a bad path does no search either"},
      {"pwsh", tmp / "mybash", "pwsh", tmp / "mybash", 0, "an explicit file is kept for pwsh too"},
  };
  for (const auto& c : cases) {
    int searches = 0;
    auto d = NewNativeDriverFor(c.shell_text, c.bash_path, [&] {
      ++searches;
      // The test never creates this path: a search answer is taken as given, unlike a configured
      // path, which must name an existing file.
      return std::string("/found/bash");
    });
    EXPECT_EQ(d->shell(), c.want_shell) << c.fault;
    EXPECT_EQ(d->bash_path(), c.want_bash) << c.fault;
    EXPECT_EQ(searches, c.want_searches) << c.fault;
  }
}

TEST(PickShellTest, Table) {
  TempDir tmp;
  const std::string sys = platform::Current().DefaultShell();
  const std::string git_bash = R"(C:\Git\bin\bash.exe)";
  const std::string cmd = R"(cd D:\w && ls)";
  // A run's word beats the driver's, but only when it means something: "CMD" overrides bash, while
  // "zsh" normalizes to automatic and leaves the driver's pwsh in place. Asked for by name, pwsh
  // is returned even when PATH lacks it; only the automatic choice looks.
  struct Case {
    std::string driver_shell, bash_path, run_shell;
    bool pwsh_on_path;
    ShellInvocation want;
    const char* fault;
  } cases[] = {
      {"bash", "/usr/bin/bash", "", false, {"/usr/bin/bash", {"-c", cmd}, true}, "unix bash: no login, no rewriting"},
      {"bash", git_bash, "", false, {git_bash, {"-lc", "cd D:/w && ls"}, true}, "git bash rewrites paths"},
      {"cmd", "", "bash", false, {"bash", {"-c", cmd}, true}, "bare bash from PATH"},
      {"bash", "/usr/bin/bash", "CMD", false, {sys, {"-c", cmd}, false}, "run shell wins"},
      {"", "/usr/bin/bash", "pwsh", false,
       {"pwsh", {"-NoProfile", "-NonInteractive", "-Command", cmd}, false}, "pwsh args"},
      {"", "/usr/bin/bash", "", true, {"/usr/bin/bash", {"-c", cmd}, true}, "auto prefers bash"},
      {"", "", "", true, {"pwsh", {"-NoProfile", "-NonInteractive", "-Command", cmd}, false}, "auto: pwsh next"},
      {"", "", "auto", false, {sys, {"-c", cmd}, false}, "auto: system shell last"},
      {"pwsh", "/usr/bin/bash", "zsh", false,
       {"pwsh", {"-NoProfile", "-NonInteractive", "-Command", cmd}, false}, "unknown run word: driver's own"},
  };
  WriteExecutable(tmp / "withpwsh/pwsh");
  fs::create_directories(tmp / "empty");
  for (const auto& c : cases) {
    // Set anew for each row and put back at its end. Without it, a pwsh installed on the machine
    // would change the row that expects the system shell.
    ScopedPath path(c.pwsh_on_path ? tmp / "withpwsh" : tmp / "empty");
    NativeDriver d(c.bash_path, c.driver_shell);
    ShellInvocation got = d.PickShell(c.run_shell, cmd);
    EXPECT_EQ(got.program, c.want.program) << c.fault;
    EXPECT_EQ(got.args, c.want.args) << c.fault;
    EXPECT_EQ(got.is_bash, c.want.is_bash) << c.fault;
  }
}

// Has a fallback without being a NativeDriver, so ShellName must reach it through the HasFallback
// cast. Run starts nothing and returns an empty result.
class FakeDelegating final : public Driver, public HasFallback {
 public:
  explicit FakeDelegating(std::shared_ptr<Driver> fallback) : fallback_(std::move(fallback)) {}
  std::string Name() const override { return "tessmux"; }
  errs::Result<RunResult> Run(const kit::Context&, std::string_view, const RunOpts&) const override {
    return RunResult{};
  }
  std::shared_ptr<Driver> Fallback() const override { return fallback_; }

 private:
  std::shared_ptr<Driver> fallback_;
};

TEST(ShellNameTest, Table) {
  // The word is looked at before the path: cmd gives sh though a bash is set. With the word bash
  // an empty path still gives bash, since the run would take one from PATH; only the automatic
  // word can give an empty name here.
  struct Case {
    std::string shell, bash_path, want;
  } cases[] = {
      {"cmd", "/usr/bin/bash", "sh"},
      {"pwsh", "", "pwsh"},
      {"bash", "/usr/bin/bash", "bash"},
      {"bash", R"(C:\Git\bin\bash.exe)", "git-bash"},
      {"bash", "", "bash"},
      {"", "", ""},  // automatic without bash: empty although runs use pwsh or sh
      {"", "/usr/bin/bash", "bash"},
      {"", "D:/Git/bin/bash.exe", "git-bash"},
  };
  for (const auto& c : cases) {
    NativeDriver d(c.bash_path, c.shell);
    EXPECT_EQ(ShellName(&d), c.want) << "shell=" << c.shell << " bash=" << c.bash_path;
  }
  EXPECT_EQ(ShellName(nullptr), "");
  auto native = std::make_shared<NativeDriver>("/usr/bin/bash", "bash");
  FakeDelegating delegating(native);
  EXPECT_EQ(ShellName(&delegating), "bash") << "a delegating driver reports its fallback";
  FakeDelegating orphan(nullptr);
  EXPECT_EQ(ShellName(&orphan), "");
}

TEST(SyncDriverOfTest, FallbackOrTheDriverItself) {
  auto native = std::make_shared<NativeDriver>("", "");
  // Comparing the pointers checks identity: the very same driver must come back. With no fallback
  // to give, the delegating driver itself is the answer.
  EXPECT_EQ(SyncDriverOf(native), native);
  auto delegating = std::make_shared<FakeDelegating>(native);
  EXPECT_EQ(SyncDriverOf(delegating), native);
  auto orphan = std::make_shared<FakeDelegating>(nullptr);
  EXPECT_EQ(SyncDriverOf(orphan), orphan);
}

TEST(SelectDriverTest, NativeDriverFromTheSettings) {
  TempDir tmp;
  WriteExecutable(tmp / "bash");
  // With prefer_tessmux on, the native driver comes back by itself only where LocateTessmux finds
  // no program. The bash file is kept although the word is cmd, so a run that asks for bash can
  // use it.
  auto d = SelectDriver(true, " cmd ", tmp / "bash");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Name(), "native");
  auto* native = dynamic_cast<NativeDriver*>(d.get());
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->shell(), "cmd");
  EXPECT_EQ(native->bash_path(), tmp / "bash");
}

}  // namespace
}  // namespace pelmo::terminal
