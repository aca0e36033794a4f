/*
 * Runs real programs through the process runner and checks what comes back: exit status, collected
 * output, errors for failed starts, and what is left in /proc. Small builders make a Command or
 * SpawnOptions from an argv or shell script, and a guard context bounds runs and waits that could
 * otherwise hang. Scripts often print a pid with `$!`, which the test parses to follow a
 * grandchild after its parent is gone. Several tests put signal masks or inheritable descriptors
 * into the test process itself, so they must undo that before they end. It needs Linux tools and
 * /proc.
 */
#include "pkg/platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "pkg/platform/system.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Eventually;
using testkit::GoneOrZombie;
using testkit::TempDir;

// Every test runs under a generous limit, so a runner that hangs fails the
// test instead of the whole suite.
kit::Context Guard(std::chrono::seconds limit = 60s) {
  // Nothing calls the stored cancel functions, so a context from here ends only by its deadline.
  // The vector has no lock: call Guard from the test's own thread.
  static std::vector<kit::CancelFunc> keep;  // the contexts live for the test binary
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), limit);
  keep.push_back(cancel);
  return ctx;
}

// Other fields keep their defaults: stdin on /dev/null, no output cap, 1 s of kill grace and 500
// ms of drain grace.
Command Cmd(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  return c;
}
// The shell is the direct child, so `$$` in a script is the pid whose exit status the runner
// reports.
Command Sh(const std::string& script) { return Cmd({"/bin/sh", "-c", script}); }
SpawnOptions Opts(std::vector<std::string> argv) {
  SpawnOptions so;
  so.argv = std::move(argv);
  return so;
}

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. A
// failed start yields a default result with exit_code -1, so a later Success() check fails too
// instead of reading an empty result.
ProcessResult MustRun(const kit::Context& ctx, const Command& cmd) {
  auto res = platform::Run(ctx, cmd);
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Text());
  return res ? *res : ProcessResult{};
}

// Gives descriptor numbers as strings, as /proc names them. The iterator's own descriptor belongs
// to the test process and so doesn't show up for another pid. Throws filesystem_error when the
// process is already gone.
std::set<std::string> OpenFds(pid_t pid) {
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(e.path().filename().string());
  }
  return fds;
}

// The exit 255 row keeps a real code apart from the -1 that stands for death by signal. In the
// kill rows the shell signals itself, so the signal is the direct child's own end.
TEST(RunTest, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int exit_code;
    int term_signal;
  } cases[] = {
      {"true", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -KILL $$", -1, SIGKILL},
      {"kill -SEGV $$", -1, SIGSEGV},
  };
  for (const auto& c : cases) {
    ProcessResult r = MustRun(Guard(), Sh(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.term_signal, c.term_signal) << c.script;
    EXPECT_FALSE(r.timed_out || r.canceled) << c.script;
    EXPECT_EQ(r.Success(), c.exit_code == 0) << c.script;
  }
}

TEST(RunTest, StartFailuresAreErrors) {
  auto missing = platform::Run(Guard(), Cmd({"pelmo-no-such-program", "x"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errs::Is(missing.error(), kExecNotFound));
  EXPECT_EQ(missing.error().Text(),
            "exec: \"pelmo-no-such-program\": executable file not found in $PATH");

  // The slash keeps the PATH search out of it, and the error text carries the path and the
  // system's reason.
  auto missing_path = platform::Run(Guard(), Cmd({"/nonexistent/prog"}));
  ASSERT_FALSE(missing_path.has_value());
  EXPECT_EQ(missing_path.error().Text(), "fork/exec /nonexistent/prog: no such file or directory");

  TempDir tmp;
  testkit::WriteFile(tmp / "script", "#!/bin/sh\necho hi\n");  // not executable
  auto not_exec = platform::Run(Guard(), Cmd({tmp / "script"}));
  ASSERT_FALSE(not_exec.has_value());
  EXPECT_THAT(not_exec.error().Text(), ::testing::HasSubstr("permission denied"));

  // `true` can be found and run, so the missing directory is the only thing left to fail.
  Command in_missing = Cmd({"true"});
  in_missing.dir = tmp / "missing";
  auto bad_dir = platform::Run(Guard(), in_missing);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_THAT(bad_dir.error().Text(), ::testing::StartsWith("chdir "));

  EXPECT_FALSE(platform::Run(Guard(), Command{}).has_value()) << "empty argv";
}

TEST(RunTest, LookPathSkipsRelativeAndNonExecutableEntries) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  fs::create_directories(tmp / "plain");
  testkit::WriteFile(tmp / "plain/tool", "#!/bin/sh\n");
  testkit::WriteFile(tmp / "bin/tool", "#!/bin/sh\n");
  fs::permissions(tmp / "bin/tool", fs::perms::owner_all);
  // The search path has four entries: a relative one, an empty one, `plain` and `bin`.
  // `plain/tool` exists but lacks the execute bit, so the search must go on past it to `bin/tool`.
  auto found = LookPath("tool", "relative/dir::" + (tmp / "plain") + ":" + (tmp / "bin"));
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(*found, tmp / "bin/tool");
  // With `plain` alone, the file that can't be executed counts as not found.
  auto none = LookPath("tool", tmp / "plain");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errs::Is(none.error(), kExecNotFound));
}

TEST(RunTest, LargeOutputOnBothPipesAndStdinDoesNotDeadlock) {
  // tee copies stdin to stdout and stderr at once: a runner that writes all of
  // stdin before reading, or drains one pipe before the other, blocks forever.
  std::string input;
  // Six million bytes are far more than a pipe holds, and the numbered lines make a lost or
  // swapped chunk change the content.
  for (int i = 0; input.size() < 6'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  Command cmd = Sh("tee /dev/stderr");
  cmd.stdin_data = input;
  ProcessResult r = MustRun(Guard(), cmd);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out.size(), input.size());
  // Compared inside EXPECT_TRUE, since a failed EXPECT_EQ would print both multi-megabyte strings.
  EXPECT_TRUE(r.out == input);
  EXPECT_TRUE(r.err == input);
  EXPECT_FALSE(r.out_truncated || r.err_truncated);

  // stderr first: a runner reading stdout to its end first never gets there.
  ProcessResult r2 = MustRun(Guard(), Sh("head -c 5000000 /dev/zero >&2; head -c 5000000 /dev/zero"));
  EXPECT_EQ(r2.out.size(), 5'000'000u);
  EXPECT_EQ(r2.err.size(), 5'000'000u);
}

TEST(RunTest, OutputCapAppliesWhileReading) {
  struct Case {
    const char* name;
    uint64_t size;
    size_t cap;
    bool truncated;
  } cases[] = {
      {"exactly the cap is kept whole", 1000, 1000, false},
      {"one byte past the cap", 1001, 1000, true},
      {"no cap", 70000, 0, false},
      // The child must finish: bytes past the cap are read and dropped.
      {"100 MB under a 1 MB cap", 100'000'000, 1'000'000, true},
  };
  for (const auto& c : cases) {
    Command cmd = Sh("head -c " + std::to_string(c.size) + " /dev/zero; head -c " +
                     std::to_string(c.size) + " /dev/zero >&2");
    cmd.output_cap = c.cap;
    // A plain integer is enough, because on_output runs on the thread that called Run.
    uint64_t streamed = 0;
    cmd.on_output = [&](std::string_view chunk, bool) { streamed += chunk.size(); };
    ProcessResult r = MustRun(Guard(), cmd);
    // The cap counts per stream: 1001 bytes under a cap of 1000 keep 1000 in out and another 1000
    // in err, while the callback sees 2002. A cap of 0 keeps all 70000.
    size_t kept = c.cap == 0 ? c.size : std::min<uint64_t>(c.size, c.cap);
    EXPECT_TRUE(r.Success()) << c.name;
    EXPECT_EQ(r.out.size(), kept) << c.name;
    EXPECT_EQ(r.err.size(), kept) << c.name;
    EXPECT_EQ(r.out_truncated, c.truncated) << c.name;
    EXPECT_EQ(r.err_truncated, c.truncated) << c.name;
    EXPECT_EQ(r.out_bytes, c.size) << c.name;
    EXPECT_EQ(streamed, 2 * c.size) << c.name << ": the callback sees everything";
  }
}

TEST(RunTest, MergedStderrKeepsOrderInOut) {
  // Both streams share one pipe, so the bytes arrive in the order the shell wrote them. Two pipes
  // would lose the order between b and its neighbours.
  Command cmd = Sh("echo a; echo b >&2; echo c");
  cmd.merge_stderr = true;
  std::string seen;
  cmd.on_output = [&](std::string_view chunk, bool is_stderr) {
    EXPECT_FALSE(is_stderr);
    seen += chunk;
  };
  ProcessResult r = MustRun(Guard(), cmd);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");
  // Chunk boundaries are not fixed, so the joined chunks are compared rather than the number of
  // calls.
  EXPECT_EQ(seen, r.out);
}

TEST(RunTest, EnvironmentAndWorkingDirectory) {
  ::setenv("PELMO_TEST_INHERITED", "from-parent", 1);
  // `pwd -P` prints the path with symlinks resolved, which is why the expected value goes through
  // fs::canonical.
  Command cmd = Sh("printf '%s|%s|%s' \"$PELMO_TEST_INHERITED\" \"$PELMO_TEST_SET\" \"$(pwd -P)\"");
  TempDir tmp;
  cmd.dir = tmp.path();
  cmd.env_overrides = {{"PELMO_TEST_SET", "over"}};
  ProcessResult r = MustRun(Guard(), cmd);
  EXPECT_EQ(r.out, "from-parent|over|" + fs::canonical(tmp.path()).string());

  // An override replaces the inherited value rather than adding a duplicate.
  cmd.env_overrides = {{"PELMO_TEST_INHERITED", "replaced"}};
  cmd.dir.clear();
  // PELMO_TEST_SET is no longer overridden and prints as nothing between the bars. The rest is the
  // test's own working directory, so just the prefix is checked.
  EXPECT_THAT(MustRun(Guard(), cmd).out, ::testing::StartsWith("replaced||"));

  // Runs env directly: a shell in between could add variables of its own, such as PWD, to the
  // listing.
  Command clean = Cmd({"/usr/bin/env"});
  clean.env_overrides = {{"ONLY", "this"}};
  clean.inherit_env = false;
  EXPECT_EQ(MustRun(Guard(), clean).out, "ONLY=this\n");
  ::unsetenv("PELMO_TEST_INHERITED");
}

TEST(RunTest, ChildStartsWithCleanSignalStateAndNoStrayDescriptors) {
  // Ignored signals and the blocked mask survive exec, so without a reset in the child they would
  // appear in its status. Where SIGUSR1 is 10, an inherited block would read 0000000000000200 in
  // SigBlk.
  IgnoreWriteSignals();
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  // A number below 3 would be taken for a standard stream and the check on the shell's descriptors
  // would prove nothing.
  ASSERT_GE(leaked, 3);

  ProcessResult r = MustRun(Guard(), Cmd({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  Command fds = Sh("ls /proc/$$/fd");
  ProcessResult f = MustRun(Guard(), fds);
  ::close(leaked);
  // The mask goes back only after both runs, as the children must be started while SIGUSR1 is
  // blocked here.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // The shell's 0, 1, 2 (and whatever ls of its own opens does not show
  // under the shell's pid), never the leaked descriptor.
  EXPECT_EQ(f.out, "0\n1\n2\n");
}

TEST(RunTest, DeadlineKillsTheWholeGroup) {
  // The grandchild ignores SIGTERM: only the SIGKILL to the group takes it.
  Command cmd = Sh("sh -c 'trap \"\" TERM; exec sleep 100' & echo $!; sleep 100");
  cmd.kill_grace = 300ms;
  // The derived context ends at the earlier deadline, here 1 s. SIGTERM then goes to the group,
  // and SIGKILL follows after at most 300 ms.
  auto [ctx, cancel] = kit::WithTimeout(Guard(), 1s);
  ProcessResult r = MustRun(ctx, cmd);
  cancel();
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.canceled);
  EXPECT_EQ(r.exit_code, -1);
  // The outer shell has no trap and dies of SIGTERM. The status is the direct child's, even though
  // the grandchild needs SIGKILL.
  EXPECT_EQ(r.term_signal, SIGTERM);
  // The inner shell execs sleep and so keeps its pid: the number printed from `$!` is the process
  // that ignores SIGTERM.
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 1) << r.out;
  EXPECT_TRUE(Eventually([&] { return GoneOrZombie(grandchild); })) << "grandchild " << grandchild;
  EXPECT_LT(r.duration, 30s);
}

TEST(RunTest, CancellationIsPromptAndReportedAsSuch) {
  auto [ctx, cancel] = kit::WithCancel(Guard());
  Command cmd = Sh("trap '' TERM; echo started; sleep 100");  // SIGTERM is ignored: SIGKILL must follow
  cmd.kill_grace = 200ms;
  // Written by the callback on this thread and read by the canceller thread, hence atomic.
  std::atomic<bool> started{false};
  cmd.on_output = [&](std::string_view, bool) { started = true; };
  // Waits for the output because `echo` comes after `trap`: a cancel before that could let SIGTERM
  // end the shell, and term_signal would not be SIGKILL. The init-capture copies cancel, since
  // C++17 lambdas can't capture a structured binding directly.
  std::thread canceller([&, cancel = cancel] {
    Eventually([&] { return started.load(); });
    cancel();
  });
  ProcessResult r = MustRun(ctx, cmd);
  canceller.join();
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n") << "output before the kill is kept";
  EXPECT_LT(r.duration, 30s);

  // A context that has already ended starts nothing.
  ProcessResult dead = MustRun(ctx, Sh("echo should-not-run"));
  EXPECT_TRUE(dead.canceled);
  EXPECT_EQ(dead.out, "");
}

TEST(RunTest, BackgroundedGrandchildHoldingThePipesDoesNotHang) {
  // The shell exits at once, its background job keeps stdout and stderr open.
  Command cmd = Sh("sleep 60 & echo $!");
  cmd.drain_grace = 200ms;
  ProcessResult r = MustRun(Guard(), cmd);
  EXPECT_TRUE(r.Success());
  EXPECT_FALSE(r.timed_out || r.canceled);
  EXPECT_LT(r.duration, 30s) << "waited for the background job";
  pid_t holder = std::atoi(r.out.c_str());
  // Empty output would parse as 0, and kill with pid 0 signals the test's own process group.
  ASSERT_GT(holder, 1);
  ::kill(holder, SIGKILL);

  // Within the grace, what the background job still writes is collected.
  Command late = Sh("(sleep 0.2; echo late) & echo early");
  // The 20 s are a limit, not a fixed delay: the pipes close once the background job has written
  // its line, after about 0.2 s.
  late.drain_grace = 20s;
  EXPECT_EQ(MustRun(Guard(), late).out, "early\nlate\n");
}

TEST(RunTest, ChildNotReadingStdinDoesNotKillUs) {
  Command cmd = Sh("exit 0");
  // Too much for a pipe to hold, so the runner is still writing when the reader goes away. An
  // unhandled SIGPIPE would end the test binary, and the failed write must not turn the child's
  // exit 0 into a failure.
  cmd.stdin_data = std::string(8'000'000, 'x');
  ProcessResult r = MustRun(Guard(), cmd);
  EXPECT_TRUE(r.Success());
}

TEST(SpawnTest, OwnGroupOnlyStandardStreamsAndReapedOnDrop) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // inheritable on purpose
  // Declared outside the block because it is checked after the handle is destroyed.
  pid_t pid;
  {
    SpawnOptions so = Opts({"sleep", "100"});
    so.out = Stdio::Pipe();
    auto p = Spawn(so);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    pid = (*p)->pid();
    // Checked without waiting: the group must already exist when Spawn returns, or an early group
    // signal would miss the child.
    EXPECT_EQ(::getpgid(pid), pid);
    // sleep opens locale files for a moment as it starts; a leaked
    // descriptor would stay for good.
    EXPECT_TRUE(Eventually([&] { return OpenFds(pid) == std::set<std::string>{"0", "1", "2"}; }));
    EXPECT_GE((*p)->stdout_fd(), 0);
    EXPECT_LT((*p)->stdin_fd(), 0);
    EXPECT_FALSE((*p)->TryWait().has_value());
  }
  ::close(leaked[0]);
  ::close(leaked[1]);
  // Dropping the handle killed and reaped the child: no zombie is left to us.
  errno = 0;
  // waitpid would give 0 for a child still running and its pid for a zombie. Only -1 with ECHILD
  // shows that it was reaped.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnTest, WaitGivesUpWithItsContextAndTerminateEndsTheGroup) {
  // The final `wait` keeps the shell alive beside its job, so the group has two members when
  // Terminate is called.
  SpawnOptions so = Opts({"/bin/sh", "-c", "sleep 100 & echo $!; wait"});
  so.out = Stdio::Pipe();
  auto p = Spawn(so);
  ASSERT_TRUE(p.has_value());
  Process& proc = **p;
  auto [short_ctx, cancel] = kit::WithTimeout(Guard(), 200ms);
  auto w = proc.Wait(short_ctx);
  cancel();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(errs::Is(w.error(), errs::kDeadlineExceeded));
  EXPECT_FALSE(proc.HasExited());

  // The pid line has been waiting in the pipe since the start. Zero filling and reading one byte
  // less keep the buffer terminated for atoi.
  char buf[32] = {};
  ASSERT_GT(::read(proc.stdout_fd(), buf, sizeof(buf) - 1), 0);
  pid_t grandchild = std::atoi(buf);
  ExitStatus st = proc.Terminate(2s);
  EXPECT_EQ(st.term_signal, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return GoneOrZombie(grandchild); }));
  // The child is already reaped, so this must come from the stored status; there is nothing left
  // for the kernel to report.
  auto again = proc.Wait(Guard());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->term_signal, SIGTERM);
}

TEST(SpawnTest, WaitReturnsTheExitStatus) {
  auto p = Spawn(Opts({"/bin/sh", "-c", "exit 7"}));
  ASSERT_TRUE(p.has_value());
  auto st = (*p)->Wait(Guard());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->exit_code, 7);
  EXPECT_EQ((*p)->status()->exit_code, 7);
}

TEST(SpawnTest, TerminalBecomesControllingTerminal) {
  // O_NOCTTY keeps the terminal from becoming the test process's own controlling terminal, which
  // would stop the child from taking it.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave = ::ptsname(master);
  // Opening /dev/tty works only with a controlling terminal, and `&&` makes exit code 0 mean that
  // each step passed.
  SpawnOptions so = Opts({"/bin/sh", "-c", "test -t 0 && test -t 1 && : </dev/tty && tty"});
  so.tty_path = slave;
  auto p = Spawn(so);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // The child may have exited by now, but it isn't reaped before Wait below, so its id still
  // answers.
  EXPECT_EQ(::getsid((*p)->pid()), (*p)->pid());
  std::string out;
  char buf[256];
  // Read until the child is done and the terminal hangs up (EIO).
  for (;;) {
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  auto st = (*p)->Wait(Guard());
  ::close(master);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->exit_code, 0) << out;
  // A substring match, because the terminal turns the newline into a carriage return and newline.
  EXPECT_THAT(out, ::testing::HasSubstr(slave));
}

TEST(KillProcessGroupTest, RefusesOurOwnAndEveryProcess) {
  // kill(2) addresses a group by its negated id: 0 means the caller's group, 1 becomes -1 for
  // every process it may signal, and -42 would become the single process 42.
  for (pid_t bad : {0, 1, -1, -42}) EXPECT_FALSE(KillProcessGroup(bad).has_value()) << bad;
  auto p = Spawn(Opts({"sleep", "100"}));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(KillProcessGroup((*p)->pid()).has_value());
  // KillProcessGroup only sends the signal; the handle still has to reap the child.
  auto st = (*p)->Wait(Guard());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->term_signal, SIGKILL);
  // The group is gone now: still not an error.
  EXPECT_TRUE(KillProcessGroup((*p)->pid()).has_value());
}

TEST(StartDetachedTest, OwnSessionNullStreamsNoInheritedDescriptors) {
  TempDir tmp;
  int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(leaked, 3);
  // env.txt is a relative name, so finding it in the temporary directory also proves the working
  // directory. `exec` keeps the pid, so the one returned stays valid for the checks below.
  auto pid = StartDetached({"/bin/sh", "-c", "echo \"$PELMO_DETACHED\" > env.txt; exec sleep 100"},
                           {{"PELMO_DETACHED", "yes"}}, tmp.path());
  ::close(leaked);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  ASSERT_TRUE(Eventually([&] { return testkit::ReadFile(tmp / "env.txt") == "yes\n"; }));
  // Once the shell has become sleep, its descriptors are the detached start's own.
  ASSERT_TRUE(Eventually([&] {
    // The kernel changes comm at exec, which marks the moment when the shell's own descriptors no
    // longer count.
    return testkit::ReadFile("/proc/" + std::to_string(*pid) + "/comm") == "sleep\n";
  }));
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_TRUE(Eventually([&] { return OpenFds(*pid) == std::set<std::string>{"0", "1", "2"}; }));
  for (const char* fd : {"0", "1", "2"}) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/" + fd), "/dev/null") << fd;
  }
  ::kill(*pid, SIGKILL);
  // Reaped by the runner's own waiter: nothing for us to wait for, no zombie.
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }));

  // A program that can't be found is reported to the caller at once, not left to the detached
  // side.
  auto missing = StartDetached({"pelmo-no-such-daemon"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errs::Is(missing.error(), kExecNotFound));
}

}  // namespace
}  // namespace pelmo::platform
