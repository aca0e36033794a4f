/*
 * Runs real shell commands through NativeDriver::Run and checks what comes back: exit codes,
 * captured text, the truncation and time-out flags, and which processes outlive a run. Contexts
 * come from Guard, so a run that hangs ends as a time-out after a minute instead of blocking the
 * suite. Tests of process groups let the shell write a background process's id to a file, which
 * ReadPid polls before the test probes or kills that process. The last test calls
 * DecodeOutputBytes directly.
 */
#include "pkg/terminal/native.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/terminal/decode.h"
#include "pkg/textutil/utf8.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::terminal {
namespace {

namespace fs = std::filesystem;
using testkit::Eventually;
using testkit::GoneOrZombie;
using testkit::ReadFile;
using testkit::TempDir;
using namespace std::chrono_literals;

// A hang guard for each run: generous, never a timing assertion.
kit::Context Guard() {
  // The cancel functions pile up here uncalled, so a guard context ends by its 60 s limit.
  static std::vector<kit::CancelFunc> keep;
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 60s);
  keep.push_back(cancel);
  return ctx;
}

// Polls until the file holds a number above 1. The shell creates the file before it writes to it,
// and atoi gives 0 for empty text, so an early look just leads to another try. If the wait runs
// out, the last value read comes back, perhaps 0, so check it before sending a signal.
pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  Eventually([&] {
    pid = std::atoi(ReadFile(path).c_str());
    return pid > 1;
  });
  return pid;
}

// A start error fails the test without ending it, and the caller goes on with an empty result. A
// time-out or cancellation is no error here: it arrives as a value with timed_out set.
RunResult MustRun(const NativeDriver& d, const kit::Context& ctx, const std::string& command,
                  const RunOpts& opts = {}) {
  auto r = d.Run(ctx, command, opts);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : RunResult{};
}

const NativeDriver& Bash() {
  static const NativeDriver d("/bin/bash", "bash");
  return d;
}

TEST(NativeRunTest, ExitCodesAndStreams) {
  struct Case {
    std::string command;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {"echo hi; echo oops >&2", 0, "hi\n", "oops\n"},
      {"exit 3", 3, "", ""},
      {"printf x; exit 2", 2, "x", ""},
      {"kill -9 $$", -1, "", ""},  // no exit status: ended by a signal
      {"cat; echo read-eof", 0, "read-eof\n", ""},  // stdin is empty, not our terminal
  };
  for (const auto& c : cases) {
    RunResult r = MustRun(Bash(), Guard(), c.command);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(r.stdout_text, c.out) << c.command;
    EXPECT_EQ(r.stderr_text, c.err) << c.command;
    EXPECT_FALSE(r.timed_out) << c.command;
    EXPECT_FALSE(r.truncated) << c.command;
    EXPECT_GT(r.duration.count(), 0) << c.command;
  }
}

TEST(NativeRunTest, WorkingDirectoryAndEnvironment) {
  TempDir tmp;
  RunOpts opts;
  opts.cwd = tmp.path();
  // PELMO_B is given twice and the later entry wins; the last two entries aren't proper KEY=value
  // pairs and must not keep the run from starting.
  opts.env = {"PELMO_A=1", "PELMO_B=first", "PELMO_B=second", "novalue", "=empty-key"};
  // pwd -P prints the path with symbolic links resolved, hence canonical in the check below. The
  // last item prints "unset" only when the variable doesn't exist, so a plain bash gets no MSYS
  // addition.
  RunResult r = MustRun(Bash(), Guard(), R"x(printf '%s|%s|%s|%s' "$(pwd -P)" "$PELMO_A" "$PELMO_B" "${MSYS_NO_PATHCONV-unset}")x", opts);
  EXPECT_EQ(r.stdout_text, fs::canonical(tmp.path()).string() + "|1|second|unset");

  RunOpts missing;
  missing.cwd = tmp / "does-not-exist";
  auto failed = Bash().Run(Guard(), "true", missing);
  ASSERT_FALSE(failed.has_value()) << "a missing directory is a start error";
  EXPECT_NE(failed.error().Text().find("does-not-exist"), std::string::npos) << failed.error().Text();
}

TEST(NativeRunTest, ProgramThatCannotStartIsAnError) {
  NativeDriver d("/nonexistent/bin/bash", "bash");
  auto r = d.Run(Guard(), "echo hi", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("/nonexistent/bin/bash"), std::string::npos) << r.error().Text();

  // pwsh asked for by name where it is not installed gives a clear start error.
  TempDir empty;
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  NativeDriver pwsh("", "pwsh");
  auto p = pwsh.Run(Guard(), "Get-Date", {});
  ::setenv("PATH", saved.c_str(), 1);
  // Checked only once PATH is back, because a failing ASSERT leaves the test at once and later
  // tests would inherit the empty directory as PATH.
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Text().find("\"pwsh\": executable file not found"), std::string::npos) << p.error().Text();
}

TEST(NativeRunTest, GitBashGetsMsysVariablesAndRewrittenPaths) {
  TempDir tmp;
  // A stand-in for Git Bash: reports its environment and the command it got.
  const std::string fake = tmp / "Git/bin/bash.exe";
  fs::create_directories(fs::path(fake).parent_path());
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$MSYS_NO_PATHCONV\" \"$MSYS2_ARG_CONV_EXCL\" \"$1\" \"$2\"\n";
  ::chmod(fake.c_str(), 0755);
  NativeDriver d(fake, "bash");
  RunOpts opts;
  opts.env = {"MSYS_NO_PATHCONV=0"};  // the caller's entries come after the additions
  RunResult r = MustRun(d, Guard(), R"(cd D:\src && ls 'C:\q')", opts);
  // The caller's 0 wins over the driver's own value, D:\src is rewritten, and C:\q stays as it is
  // because it stands in single quotes.
  EXPECT_EQ(r.stdout_text, R"(0|*|-lc|cd D:/src && ls 'C:\q')");
}

TEST(NativeRunTest, SystemShellForTheCmdWord) {
  NativeDriver d("", "cmd");
  RunResult r = MustRun(d, Guard(), "echo $0");
  EXPECT_EQ(r.stdout_text, "/bin/sh\n") << "the cmd word runs the POSIX shell with -c";
}

TEST(NativeRunTest, TimeLimitKillsTheWholeGroup) {
  TempDir tmp;
  const std::string pidfile = tmp / "grandchild.pid";
  // The grandchild ignores SIGTERM and sits in the background holding the
  // pipes; the shell exits 1 from its trap. The run still reports a time-out.
  RunOpts opts;
  opts.timeout = 2s;
  // An ignored signal stays ignored across exec, so the first sleep survives SIGTERM and only
  // SIGKILL ends it; exec also keeps the pid that $! reported. The shell sits in wait because bash
  // runs a trap at once there, but during a foreground child only after that child ends.
  std::string command = "sh -c 'trap \"\" TERM; exec sleep 300' & echo $! > " + pidfile +
                        "; trap 'exit 1' TERM; echo started; sleep 300 & wait";
  RunResult r = MustRun(Bash(), Guard(), command, opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1) << "the trap's exit status 1 is not the answer";
  EXPECT_EQ(r.stdout_text, "started\n") << "output before the kill is kept";
  pid_t grandchild = ReadPid(pidfile);
  ASSERT_GT(grandchild, 1);
  // A zombie counts as gone: the orphan isn't our child, so the test can't reap it.
  EXPECT_TRUE(Eventually([&] { return GoneOrZombie(grandchild); })) << "grandchild " << grandchild << " survived";
}

TEST(NativeRunTest, CancellationKillsTheGroupAndCountsAsTimedOut) {
  TempDir tmp;
  const std::string pidfile = tmp / "grandchild.pid";
  auto [ctx, cancel] = kit::WithCancel(Guard());
  std::thread canceller([&, cancel = cancel] {
    // Cancelling only after the pid is on file makes sure there is a grandchild to kill.
    ReadPid(pidfile);
    cancel();
  });
  RunResult r = MustRun(Bash(), ctx, "sleep 300 & echo $! > " + pidfile + "; wait");
  canceller.join();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  pid_t grandchild = ReadPid(pidfile);
  EXPECT_TRUE(Eventually([&] { return GoneOrZombie(grandchild); })) << "grandchild " << grandchild << " survived";

  // A context that has already ended starts nothing.
  RunResult dead = MustRun(Bash(), ctx, "echo should-not-run");
  EXPECT_TRUE(dead.timed_out);
  EXPECT_EQ(dead.stdout_text, "");
}

TEST(NativeRunTest, BackgroundChildHoldingThePipesDoesNotHang) {
  TempDir tmp;
  const std::string pidfile = tmp / "holder.pid";
  // The sleep inherits both output pipes, so waiting for end of file would take 300 s; the shell's
  // own exit has to end the run.
  RunResult r = MustRun(Bash(), Guard(), "sleep 300 & echo $! > " + pidfile + "; echo done");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "done\n");
  pid_t holder = ReadPid(pidfile);
  // The run leaves the holder alive, so the test ends it. The condition matters: kill with pid 0
  // would signal our own process group.
  if (holder > 1) ::kill(holder, SIGKILL);
}

TEST(NativeRunTest, OutputCapsAppliedPerStream) {
  const size_t cap = kNativeOutputCap;
  struct Case {
    std::string command;
    size_t out_len, err_len;
    bool out_cut, err_cut;
  } cases[] = {
      {"head -c " + std::to_string(cap) + " /dev/zero | tr '\\0' a", cap, 0, false, false},
      {"head -c " + std::to_string(cap + 1) + " /dev/zero | tr '\\0' a", cap, 0, true, false},
      {"head -c 5000000 /dev/zero | tr '\\0' b >&2; echo ok", 3, cap, false, true},
      {"yes | head -c 20000000", cap, 0, true, false},
  };
  for (const auto& c : cases) {
    RunResult r = MustRun(Bash(), Guard(), c.command);
    const std::string out_marker = "\n[stdout truncated]", err_marker = "\n[stderr truncated]";
    EXPECT_EQ(r.truncated, c.out_cut || c.err_cut) << c.command;
    // The marker comes on top of the cap: cap + 1 bytes give 262144 kept bytes plus 19 of marker,
    // 262163 in all, while exactly cap bytes get none.
    EXPECT_EQ(r.stdout_text.size(), c.out_len + (c.out_cut ? out_marker.size() : 0)) << c.command;
    EXPECT_EQ(r.stderr_text.size(), c.err_len + (c.err_cut ? err_marker.size() : 0)) << c.command;
    if (c.out_cut) {
      EXPECT_TRUE(r.stdout_text.ends_with(out_marker)) << c.command;
    }
    if (c.err_cut) {
      EXPECT_TRUE(r.stderr_text.ends_with(err_marker)) << c.command;
    }
  }
}

TEST(NativeRunTest, EndlessOutputUnderATimeLimitStaysBounded) {
  RunOpts opts;
  opts.timeout = 1s;
  RunResult r = MustRun(Bash(), Guard(), "yes hello", opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.stdout_text.size(), kNativeOutputCap + std::string("\n[stdout truncated]").size());
}

TEST(NativeRunTest, OutputDecoding) {
  struct Case {
    std::string command;
    std::string want;
    const char* fault;
  } cases[] = {
      {R"(printf '\344\270\255\346\226\207')", "中文", "UTF-8 as it is"},
      {R"(printf '\326\320\316\304')", "中文", "GBK decoded as GB18030"},
      {R"(printf 'ok\377\376')", "ok\uFFFD", "neither: invalid bytes replaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustRun(Bash(), Guard(), c.command).stdout_text, c.want) << c.fault;

  // A cap that falls inside a character drops the half character, not the text.
  std::string command = "head -c " + std::to_string(kNativeOutputCap - 1) +
                        R"( /dev/zero | tr '\0' a; printf '\344\270\255\346\226\207')";
  // Only the first byte of the first three-byte character fits under the cap, so it is dropped and
  // cap - 1 letters remain.
  RunResult r = MustRun(Bash(), Guard(), command);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.stdout_text, std::string(kNativeOutputCap - 1, 'a') + "\n[stdout truncated]");
}

TEST(DecodeOutputBytesTest, Table) {
  // In the row for 你, the final \xe3 alone looks like the start of a three-byte UTF-8 character;
  // dropping it as cut would lose a whole GBK character.
  struct Case {
    std::string bytes, want;
    const char* fault;
  } cases[] = {
      {"", "", "empty"},
      {"plain", "plain", "ascii"},
      {"a\xe4\xb8", "a", "UTF-8 cut inside a character"},
      {"\xd6\xd0\xce\xc4", "中文", "GBK"},
      {"\xd6\xd0\xce", "中", "GBK cut inside a character"},
      {"abc\xc4\xe3", "abc你", "a complete GBK character is not mistaken for a cut UTF-8 one"},
      {"\xff", "\uFFFD", "undecodable"},
  };
  for (const auto& c : cases) {
    std::string got = DecodeOutputBytes(c.bytes);
    EXPECT_EQ(got, c.want) << c.fault;
    EXPECT_TRUE(textutil::ValidUTF8(got)) << c.fault;
  }
}

}  // namespace
}  // namespace pelmo::terminal
