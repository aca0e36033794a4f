/*
 * Tests the tessmux driver at three levels: its text parsers on literal answers, the driver over a
 * scripted fake, and the driver over the real binary named by TESSMUX_BIN. The fake logs each
 * argument line and plays back a canned answer per verb, so those tests check both the exact calls
 * made and how odd answers are read. The real-binary tests run shell commands with a short or long
 * window and follow the job by its id through query and kill. One rule runs through all levels: a
 * job counts as finished only when tessmux says so, never because a call failed.
 */
#include "pkg/terminal/tessmux.h"

#include <gtest/gtest.h>

#include <optional>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "pkg/terminal/native.h"
#include "pkg/terminal/select.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/tessmux_env.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::terminal {
namespace {

using namespace std::chrono_literals;
using testkit::TempDir;

const kit::Context kBg = kit::Context::Background();

// A header exists only if status lines are closed by an empty line, so each row changes one part
// of that rule. In the "\r\n" row the carriage return is ignored when judging header lines but
// kept in the payload. "[OK] only status" runs out of text while still in the header, which leaves
// an empty payload, whereas "[progress]" opens with a bracket but is no known tag, so the whole
// text comes back.
TEST(StripTessmuxPrefixTest, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[OK] started\n\nsess_ab12", "sess_ab12"},
      {"sess_ab12\n", "sess_ab12\n"},
      {"[OK] started\nsess_ab12", "[OK] started\nsess_ab12"},  // no empty line: no header
      {"[OK]\r\n[WARN] slow\r\n\r\npayload\r\nmore", "payload\r\nmore"},
      {"[OK] only status", ""},
      {"[progress] 10%\n\nx", "[progress] 10%\n\nx"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripTessmuxPrefix(c.in), c.want) << c.in;
}

// Matching ignores case, and the first line holding the id decides. In the "2 sessions" row
// neither the header nor the sess_zz line holds the id, so its "running" is passed over and "done"
// gives ok. The order of the word checks matters too: lost and unknown are tested before the words
// for an ended job.
TEST(ParseSessionStatusFromListTest, Cases) {
  struct Case {
    std::string list, want;
  } cases[] = {
      {"sess_ab12 Exited (0)\n", "ok"},
      {"sess_ab12 killed\n", "error"},
      {"sess_ab12 failed (exit 2)\n", "error"},
      {"sess_ab12 RUNNING\n", "running"},
      {"sess_ab12\n", "ok"},
      {"[OK] 2 sessions\n\nsess_zz running\nsess_ab12 done\n", "ok"},
      // Mended: neither a lost session nor one tessmux does not know is a
      // finished one.
      {"sess_ab12 lost (state unknown)\n", "unknown"},
      {"sess_other running\n", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSessionStatusFromList(c.list, "sess_ab12"), c.want) << c.list;
}

// The code is read after "with code ", and the duration is the text between " after " and the
// closing bracket, so "1.5s" becomes 1500ms.
TEST(ParseExitLineTest, CodesSignalsAndDurations) {
  auto a = ParseExitLine("[process exited with code 2 after 1.5s]\n");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->exit_code, 2);
  EXPECT_EQ(a->duration, 1500ms);
  auto b = ParseExitLine("[process exited on signal 15 after 3s]");
  ASSERT_TRUE(b.has_value());
  // The signal number itself is dropped: signal 15 is reported as -1, which still counts as a
  // failure because it is not 0.
  EXPECT_EQ(b->exit_code, -1);
  auto c = ParseExitLine("[process exited]");
  ASSERT_TRUE(c.has_value());
  // The prefix alone is enough to be an exit line. The result is present but its code is empty,
  // which is different from the nullopt that a line without the prefix gives.
  EXPECT_FALSE(c->exit_code.has_value());
  EXPECT_FALSE(ParseExitLine("[INFO] still running").has_value());
}

// A stand-in tessmux that records its arguments and answers from files, for
// what the real one never says.
class FakeTessmux {
 public:
  // The script finds its folder through its own path, appends its arguments as one line to
  // "calls", prints <verb>.out if there is one and exits with <verb>.rc. A verb without an answer
  // prints nothing and succeeds. For "run" that means no "[RUN] " line, so the driver falls back
  // to the start, wait and read verbs.
  FakeTessmux() {
    script_ = dir_ / "tessmux";
    testkit::WriteFile(script_,
                       "#!/bin/sh\n"
                       "d=$(dirname \"$0\")\n"
                       "echo \"$*\" >> \"$d/calls\"\n"
                       "verb=$1\n"
                       "[ -f \"$d/$verb.out\" ] && cat \"$d/$verb.out\"\n"
                       "[ -f \"$d/$verb.rc\" ] && exit $(cat \"$d/$verb.rc\")\n"
                       "exit 0\n");
    ::chmod(script_.c_str(), 0755);
  }
  // An answer stays in force for every later call of that verb until it is replaced, so a test can
  // change it between two driver calls.
  void Answer(const std::string& verb, const std::string& out, int rc = 0) {
    testkit::WriteFile(dir_ / (verb + ".out"), out);
    testkit::WriteFile(dir_ / (verb + ".rc"), std::to_string(rc));
  }
  // Arguments are joined by single spaces, so quoting is lost: a command passed as the one
  // argument "echo hi" is logged as echo hi. Before the first call there is no such file, and the
  // invalid id test expects that to read as an empty string.
  std::string Calls() const { return testkit::ReadFile(dir_ / "calls"); }
  const std::string& path() const { return script_; }

 private:
  TempDir dir_{"faketmx"};
  std::string script_;
};

// No run answer is set, so each row takes the three-call path. The window is cut to whole seconds
// and raised to at least 1: 0s and -5s both give 1, and 59900ms gives 59. A start answer without
// the empty line is no header, so the id would begin with "[OK]" and is refused.
TEST(TessmuxDriverTest, StartAnswersAndWaitSeconds) {
  struct Case {
    std::string start_out;
    int start_rc;
    std::chrono::nanoseconds timeout;
    // An empty want_wait marks the rows whose start fails; for those neither the call log nor the
    // output is checked.
    std::string want_id, want_error, want_wait;
  } cases[] = {
      {"[OK] started\n\nsess_ab12\n", 0, 0s, "sess_ab12", "", "wait sess_ab12 --timeout 1"},
      {"sess_ab12\n", 0, -5s, "sess_ab12", "", "wait sess_ab12 --timeout 1"},
      {"sess_ab12\n", 0, 59900ms, "sess_ab12", "", "wait sess_ab12 --timeout 59"},
      {"[OK] started\nsess_ab12\n", 0, 1s, "", "tessmux start: unexpected output \"[OK] started\\nsess_ab12\"", ""},
      {"boom\n", 3, 1s, "", "tessmux start: exit status 3 (output: boom\n)", ""},
  };
  for (const auto& c : cases) {
    FakeTessmux fake;
    fake.Answer("start", c.start_out, c.start_rc);
    // This answer is no exit line, so the job is taken as still running and its id must be handed
    // back.
    fake.Answer("wait", "[INFO] still running\n\n");
    // The header is stripped and both trailing newlines are trimmed, which leaves "line1\nline2".
    fake.Answer("read", "[OK] sess_ab12\n\nline1\nline2\n\n");
    // Path and shell kind are both given, so that the shell words in the expected command lines
    // are known: /bin/bash -c.
    TessmuxDriver d(fake.path(), std::make_shared<NativeDriver>("/bin/bash", "bash"));
    RunOpts opts;
    opts.cwd = "/tmp";
    opts.timeout = c.timeout;
    BackgroundStart s = d.StartBackground(kBg, "echo hi", opts);
    EXPECT_EQ(s.task_id, c.want_id) << c.start_out;
    EXPECT_EQ(s.error ? s.error->Text() : "", c.want_error) << c.start_out;
    if (!c.want_wait.empty()) {
      // The log is searched rather than compared whole because the failed attempt at the run verb
      // stands before the start.
      EXPECT_NE(fake.Calls().find("start --quiet --detached --cwd /tmp /bin/bash -c echo hi"), std::string::npos)
          << fake.Calls();
      EXPECT_NE(fake.Calls().find(c.want_wait), std::string::npos) << fake.Calls();
      EXPECT_EQ(s.output, "line1\nline2");
    }
  }
}

// A tessmux with the run verb answers a short command in one call.
TEST(TessmuxDriverTest, RunVerbStartsWaitsAndReadsInOneCall) {
  // The first row's payload begins with "[OK] line1" after the empty line. It is the job's own
  // output and must not be stripped as a second header. The last row ends with status 0 yet
  // reports a lost session: without an exit line the id is kept, so the caller goes on tracking
  // the job.
  struct Case {
    std::string run_out;
    std::string want_id, want_output;
    std::optional<int> want_code;
  } cases[] = {
      {"[RUN] sess_ab12\n[process exited with code 3 after 5ms]\n\n[OK] line1\nline2\n", "", "[OK] line1\nline2", 3},
      {"[RUN] sess_ab12\n[INFO] still running after 1s\n\nline1\n", "sess_ab12", "line1", std::nullopt},
      {"[RUN] sess_ab12\n[ERR] session lost: sess_ab12 (state unknown)\n\n", "sess_ab12", "", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeTessmux fake;
    fake.Answer("run", c.run_out);
    TessmuxDriver d(fake.path(), std::make_shared<NativeDriver>("/bin/bash", "bash"));
    RunOpts opts;
    opts.cwd = "/tmp";
    opts.timeout = 1s;
    BackgroundStart s = d.StartBackground(kBg, "echo hi", opts);
    // The streamed message is evaluated only when the check fails, so the error is not
    // dereferenced while it is empty.
    EXPECT_FALSE(s.error) << s.error->Text();
    EXPECT_EQ(s.task_id, c.want_id) << c.run_out;
    EXPECT_EQ(s.output, c.want_output) << c.run_out;
    EXPECT_EQ(s.exit_code, c.want_code) << c.run_out;
    // Whole equality proves that no start, wait or read followed. The "--" keeps the shell's own
    // options apart from those of tessmux.
    EXPECT_EQ(fake.Calls(), "run --timeout 1 --tail 200 --cwd /tmp -- /bin/bash -c echo hi\n");
  }
}

// A read's tail comes with how many lines (or bytes and lines) it left out
// and where all of them are; only the answer's status lines say so, never
// the payload.
TEST(TessmuxDriverTest, WhatATailLeftOutComesWithTheOutput) {
  // The text ends its own line, so rows add one more "\n" after it to make the empty line that
  // closes the header.
  const std::string info = "[INFO] earlier lines left out: 100; full output: /state/jobs/sess_ab12/output.log\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> answers;  // verb, answer (run's status 2: no run verb)
    bool query;  // QueryBackground instead of StartBackground
    std::string want_output;
    size_t want_lines;
    std::string want_path;
    uint64_t want_bytes = 0;
  };
  // Rows cover both paths into the driver and the borders of the header. A job that prints the
  // very same "left out" line after the empty line must get it back as output, with a count of 0.
  // With "many bytes" the number cannot be read, so nothing is reported as left out. "5000 bytes"
  // without a line part sets bytes alone and still takes the path.
  const Case cases[] = {
      {"run verb",
       {{"run", "[RUN] sess_ab12\n[process exited with code 0 after 5ms]\n" + info + "\n101\n102\n"}},
       false, "101\n102", 100, "/state/jobs/sess_ab12/output.log"},
      {"run verb of a job still running",
       {{"run", "[RUN] sess_ab12\n[INFO] still running after 1s\n" + info + "\n101\n"}},
       false, "101", 100, "/state/jobs/sess_ab12/output.log"},
      {"run verb of a tessmux that does not count",
       {{"run", "[RUN] sess_ab12\n[process exited with code 0 after 5ms]\n\n101\n"}}, false, "101", 0, ""},
      {"start, wait and read",
       {{"run", "usage"}, {"start", "sess_ab12\n"}, {"wait", "[process exited with code 0 after 1s]\n"},
        {"read", "[OK] sess_ab12\n" + info + "\n101\n"}},
       false, "101", 100, "/state/jobs/sess_ab12/output.log"},
      {"a count without a file", {{"read", "[OK] sess_ab12\n[INFO] earlier lines left out: 7\n\nx\n"}}, true, "x", 7, ""},
      {"a job that prints the line itself",
       {{"read", "[OK] sess_ab12\n\n[INFO] earlier lines left out: 9; full output: /etc/passwd\n"}}, true,
       "[INFO] earlier lines left out: 9; full output: /etc/passwd", 0, ""},
      {"query", {{"read", "[OK] sess_ab12\n" + info + "\n101\n"}}, true, "101", 100, "/state/jobs/sess_ab12/output.log"},
      {"bytes before the lines",
       {{"read", "[OK] sess_ab12\n[INFO] earlier output left out: 5000 bytes and the 57 lines after them; full output: "
                 "/state/jobs/sess_ab12/output.log\n\n101\n"}},
       true, "101", 57, "/state/jobs/sess_ab12/output.log", 5000},
      {"run verb, bytes alone",
       {{"run", "[RUN] sess_ab12\n[process exited with code 0 after 5ms]\n[INFO] earlier output left out: 5000 bytes; "
                "full output: /state/jobs/sess_ab12/output.log\n\n[bar 100%]\n"}},
       false, "[bar 100%]", 0, "/state/jobs/sess_ab12/output.log", 5000},
      {"bytes that are no number", {{"read", "[OK] sess_ab12\n[INFO] earlier output left out: many bytes\n\nx\n"}},
       true, "x", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTessmux fake;
    // The answer "usage" with status 2 plays a tessmux that has no run verb; other answers
    // succeed.
    for (const auto& [verb, answer] : c.answers) fake.Answer(verb, answer, verb == "run" && answer == "usage" ? 2 : 0);
    TessmuxDriver d(fake.path(), std::make_shared<NativeDriver>("/bin/bash", "bash"));
    std::string output;
    LeftOut left;
    if (c.query) {
      // With no wait, the driver asks list and then read. List has no answer here, so the status
      // would be "unknown", but the output and its counts come from read alone.
      auto q = d.QueryBackground(kBg, "sess_ab12", 0, 0);
      output = q.output;
      left = q.left_out;
    } else {
      RunOpts opts;
      opts.timeout = 1s;
      BackgroundStart s = d.StartBackground(kBg, "seq 1 300", opts);
      EXPECT_FALSE(s.error) << s.error->Text();
      output = s.output;
      left = s.left_out;
    }
    EXPECT_EQ(output, c.want_output);
    EXPECT_EQ(left.lines, c.want_lines);
    EXPECT_EQ(left.full_output, c.want_path);
    EXPECT_EQ(left.bytes, c.want_bytes);
  }
}

// The fallback may be null here because query and kill never use it; only running a command or
// choosing a shell does.
TEST(TessmuxDriverTest, QueryAndKillIdsAndTaskVerb) {
  FakeTessmux fake;
  TessmuxDriver d(fake.path(), nullptr);
  auto bad = d.QueryBackground(kBg, "bg_1", 0, 0);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->Text(), "invalid task_id \"bg_1\" (expected sess_xxx or task_xxx)");
  auto kill = d.KillBackground(kBg, "bg_1");
  ASSERT_FALSE(kill.has_value());
  EXPECT_EQ(kill.error().Text(), "invalid id \"bg_1\" (expected sess_xxx or task_xxx)");
  EXPECT_EQ(fake.Calls(), "") << "nothing runs for an invalid id";

  // A header with nothing after it strips to an empty payload, which for a task id means the task
  // is still running. Any payload means "ok".
  fake.Answer("query", "[OK]\n\n");
  auto running = d.QueryBackground(kBg, "task_1", 5, 7);
  EXPECT_EQ(running.status, "running");
  // Both options are left out when their value is 0 or less, and the wait comes before the tail.
  EXPECT_NE(fake.Calls().find("query task_1 --wait 7 --tail 5"), std::string::npos);
  fake.Answer("query", "[OK]\n\nresult\n");
  EXPECT_EQ(d.QueryBackground(kBg, "task_1", 0, 0).status, "ok");
  fake.Answer("query", "[ERR] broken\n", 1);
  auto failed = d.QueryBackground(kBg, "task_1", 0, 0);
  EXPECT_EQ(failed.status, "error");
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->Text(), "tessmux query: exit status 1");

  // The failed kill puts tessmux's answer into its error text. The check for a gone session lowers
  // the case first, so "Session Not Found" is recognised inside the longer message.
  fake.Answer("kill", "[ERR] Session Not Found: sess_x\n", 1);
  auto gone = d.KillBackground(kBg, "sess_x");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsSessionGoneError(gone.error().Text())) << gone.error().Text();
}

TEST(TessmuxDriverTest, SessionQueryReadsTwoHundredLinesByDefault) {
  FakeTessmux fake;
  fake.Answer("list", "sess_ab12 running\n");
  TessmuxDriver d(fake.path(), nullptr);
  // A tail of 0 means the default of 200 lines, and a wait of 0 takes the status from list instead
  // of blocking in the wait verb.
  EXPECT_EQ(d.QueryBackground(kBg, "sess_ab12", 0, 0).status, "running");
  EXPECT_NE(fake.Calls().find("read --compact --tail 200 sess_ab12"), std::string::npos) << fake.Calls();
}

// A missing program cannot start and a broken one exits with 1, and both must look the same to the
// caller. The first query goes through list and the second, with a wait of 2, through the wait
// verb, since each has its own way to "unknown".
TEST(TessmuxDriverTest, MissingOrBrokenTessmuxNeverMakesAJobLookFinished) {
  for (bool missing : {true, false}) {
    FakeTessmux fake;
    fake.Answer("list", "", 1);
    fake.Answer("wait", "", 1);
    fake.Answer("read", "", 1);
    TessmuxDriver d(missing ? "/nonexistent/tessmux" : fake.path(), nullptr);
    auto peek = d.QueryBackground(kBg, "sess_ab12", 0, 0);
    EXPECT_EQ(peek.status, "unknown") << (missing ? "missing" : "broken");
    EXPECT_FALSE(peek.error.has_value());
    EXPECT_EQ(d.QueryBackground(kBg, "sess_ab12", 0, 2).status, "unknown") << (missing ? "missing" : "broken");
  }
}

TEST(SelectDriverTest, TessmuxFromEnvironmentWithNativeFallback) {
  ::setenv("QUILLO_TESSMUX", "/opt/x/tessmux", 1);
  // The path from the environment is taken as given, without a look at the disk, so /opt/x/tessmux
  // need not exist.
  auto d = SelectDriver(true, "bash", "");
  EXPECT_EQ(d->Name(), "tessmux");
  auto* t = dynamic_cast<TessmuxDriver*>(d.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->binary_path(), "/opt/x/tessmux");
  EXPECT_EQ(SyncDriverOf(d)->Name(), "native");
  // Background jobs choose their shell through the native fallback, so both drivers must name the
  // same one.
  EXPECT_EQ(ShellName(d.get()), ShellName(SyncDriverOf(d).get()));
  EXPECT_EQ(SelectDriver(false, "bash", "")->Name(), "native");
  ::unsetenv("QUILLO_TESSMUX");
}

// The shared temporary folder's name for our jobs, made first by another
// account: bash calls go on, from a private folder in the home directory,
// and nothing of ours lands in theirs.
TEST(TessmuxStateDirTest, FolderSquattedByAnotherAccountMovesTheJobsHome) {
  if (!testkit::TmuxAvailable()) {
    PELMO_MISSING_PEER() << "tmux is not on PATH";
  }
  // Only root may give a folder away with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder another account's needs root";
  TempDir root("tmxsquat");
  const std::string tmp = root / "tmp";
  const std::string home = root / "home";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(home);
  const std::string squat = fmt::format("{}/pelmo-tessmux-{}", tmp, ::geteuid());
  ASSERT_EQ(::mkdir(squat.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(squat.c_str(), 0777), 0);
  // The test runs as uid 0 here, so 65534 is certain to be a different owner.
  ASSERT_EQ(::chown(squat.c_str(), 65534, 65534), 0);
  testkit::ScopedEnv env;
  env.Unset("PELMO_TESSMUX_DIR");
  env.Unset("XDG_RUNTIME_DIR");
  env.Set("TMPDIR", tmp);
  env.Set("HOME", home);
  const std::string state = home + "/.pelmo/tessmux";
  // A destructor does the clean-up because a failed ASSERT leaves the test early. Being declared
  // after the folder and the environment, it runs before either of them goes away. The result is
  // ignored, since there may be no server to kill.
  struct KillServer {
    std::string sock;
    ~KillServer() {
      platform::Command cmd;
      cmd.argv = {"tmux", "-S", sock, "kill-server"};
      (void)platform::Run(kBg, cmd);
    }
  } kill_server{state + "/tmux.sock"};

  TessmuxDriver driver(TESSMUX_BIN, NewNativeDriverFor("bash", ""));
  RunOpts opts;
  // Wide enough for an echo to end inside the window, so the exit code comes with the answer.
  opts.timeout = 20s;
  // The second call shows that the driver still works once the private folder already exists.
  for (const char* word : {"first", "second"}) {
    BackgroundStart s = driver.StartBackground(kBg, fmt::format("echo {} call", word), opts);
    ASSERT_FALSE(s.error.has_value()) << s.error->Text();
    EXPECT_EQ(s.output, fmt::format("{} call", word));
    EXPECT_EQ(s.exit_code, 0);
  }
  // Theirs is untouched; ours is private, and both calls kept to it.
  struct stat st {};
  ASSERT_EQ(::stat(squat.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(std::filesystem::is_empty(squat));
  // lstat looks at the entry itself, so a symbolic link would not pass on the strength of its
  // target.
  ASSERT_EQ(::lstat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The mask keeps the set-id and sticky bits as well, so exactly 0700 is required.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  size_t jobs = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(state + "/jobs")) ++jobs;
  EXPECT_EQ(jobs, 2u);
}

// The driver over the real tessmux of this build.
class RealTessmuxTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees another's environment. The
  // environment is set up before the driver and, as the member declared first, destroyed after it.
  void SetUp() override {
    if (!testkit::TmuxAvailable()) {
      PELMO_MISSING_PEER() << "tmux is not on PATH";
    }
    env_ = std::make_unique<testkit::TessmuxEnv>(TESSMUX_BIN);
    driver_ = std::make_unique<TessmuxDriver>(TESSMUX_BIN, NewNativeDriverFor("bash", ""));
  }
  std::unique_ptr<testkit::TessmuxEnv> env_;
  std::unique_ptr<TessmuxDriver> driver_;
};

TEST_F(RealTessmuxTest, ShortCommandReportsExitCodeAndDuration) {
  RunOpts opts;
  opts.timeout = 20s;
  BackgroundStart s = driver_->StartBackground(kBg, "echo out; echo err >&2; exit 4", opts);
  ASSERT_FALSE(s.error.has_value()) << s.error->Text();
  EXPECT_EQ(s.task_id, "");
  // Both streams of the job end up in one output, in the order they were written.
  EXPECT_EQ(s.output, "out\nerr");
  EXPECT_EQ(s.exit_code, 4);
  EXPECT_TRUE(s.duration.has_value());
}

TEST_F(RealTessmuxTest, LongCommandRunsOnAndIsQueriedAndKilled) {
  RunOpts opts;
  opts.timeout = 1s;
  BackgroundStart s = driver_->StartBackground(kBg, "echo started; sleep 300", opts);
  ASSERT_FALSE(s.error.has_value()) << s.error->Text();
  ASSERT_EQ(s.task_id.rfind("sess_", 0), 0u);
  EXPECT_EQ(s.output, "started");

  auto q = driver_->QueryBackground(kBg, s.task_id, 0, 0);
  EXPECT_EQ(q.status, "running");
  EXPECT_EQ(q.output, "started");
  // The wait verb returns after 1 s without an exit line, which is an answer and not a failure,
  // hence "running" rather than "unknown".
  EXPECT_EQ(driver_->QueryBackground(kBg, s.task_id, 0, 1).status, "running") << "a wait that times out";

  ASSERT_TRUE(driver_->KillBackground(kBg, s.task_id).has_value());
  EXPECT_EQ(driver_->QueryBackground(kBg, s.task_id, 0, 0).status, "error") << "a killed job is not a success";
  // Killing an ended job fails, but with a text that IsSessionGoneError knows. The interrupt path
  // relies on this to ignore a job that ended just before its kill.
  auto again = driver_->KillBackground(kBg, s.task_id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsSessionGoneError(again.error().Text())) << again.error().Text();
}

// An interrupt during the window (Ctrl+C, /stop, a cancelled request) ends
// the command with its whole group; it is never left running as if its
// window had passed. A window that does pass leaves it running.
TEST_F(RealTessmuxTest, InterruptDuringTheWindowEndsTheJobNeverPromotesIt) {
  TempDir work("tmxint");
  const std::string child_pid = work / "child.pid";
  auto [ctx, cancel] = kit::WithCancel(kBg);
  // The pid file shows that the job is really running before the cancel, so the interrupt falls
  // inside the window. If the file never appears, the cancel still comes after 60 s and the test
  // does not sit out the full 300. cancel is copied by name because it is a structured binding,
  // which not every compiler lets a lambda capture directly.
  std::thread interrupter([&, cancel = cancel] {
    testkit::Eventually([&] { return !testkit::ReadFile(child_pid).empty(); }, 60s);
    cancel();
  });
  RunOpts opts;
  opts.timeout = 300s;
  BackgroundStart s =
      driver_->StartBackground(ctx, "echo begun; sleep 300 & echo $! > '" + child_pid + "'; wait", opts);
  // Joined before any ASSERT can return early, as destroying a joinable std::thread terminates the
  // program.
  interrupter.join();
  ASSERT_FALSE(s.error.has_value()) << s.error->Text();
  EXPECT_TRUE(s.interrupted);
  EXPECT_EQ(s.task_id, "") << "not promoted";
  EXPECT_EQ(s.output, "begun");
  const pid_t grandchild = std::stoi(testkit::ReadFile(child_pid));
  // Signal 0 delivers nothing and only asks whether the process exists. The check is repeated
  // because a killed process keeps its pid until it is reaped.
  EXPECT_TRUE(testkit::Eventually([&] { return ::kill(grandchild, 0) != 0; })) << "the job's whole group ended";
  auto list = env_->Run({"list"});
  EXPECT_NE(list.out.find(" killed"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find(" running"), std::string::npos) << list.out;
}

// Short commands never start a tmux server; a job that outlives its window
// is still a job tessmux can query and kill.
TEST_F(RealTessmuxTest, JobsStartWithoutATmuxServer) {
  RunOpts opts;
  opts.timeout = 20s;
  BackgroundStart quick = driver_->StartBackground(kBg, "echo quick", opts);
  EXPECT_EQ(quick.output, "quick");
  opts.timeout = 1s;
  BackgroundStart slow = driver_->StartBackground(kBg, "echo slow; sleep 300", opts);
  ASSERT_EQ(slow.task_id.rfind("sess_", 0), 0u);
  EXPECT_FALSE(slow.interrupted);
  // The socket file would exist if a server had been started for either job, including the one
  // that outlived its window.
  EXPECT_FALSE(std::filesystem::exists(env_->state_dir() + "/tmux.sock")) << "no tmux server was started";
  EXPECT_EQ(driver_->QueryBackground(kBg, slow.task_id, 0, 0).status, "running");
  ASSERT_TRUE(driver_->KillBackground(kBg, slow.task_id).has_value());
  EXPECT_EQ(driver_->QueryBackground(kBg, slow.task_id, 0, 0).status, "error");
}

TEST_F(RealTessmuxTest, FailedBackgroundJobIsAnError) {
  RunOpts opts;
  opts.timeout = 1s;
  BackgroundStart s = driver_->StartBackground(kBg, "sleep 2; exit 7", opts);
  ASSERT_EQ(s.task_id.rfind("sess_", 0), 0u);
  // The job sleeps past its 1 s window, so it is still running when the start returns. A wait of
  // up to 30 s then sees it exit and carries the code 7.
  auto q = driver_->QueryBackground(kBg, s.task_id, 0, 30);
  EXPECT_EQ(q.status, "error");
  EXPECT_EQ(q.exit_code, 7);
  // Without a wait the status comes from list, which gives no exit code; the failure has to show
  // in its wording.
  EXPECT_EQ(driver_->QueryBackground(kBg, s.task_id, 0, 0).status, "error");
}

TEST_F(RealTessmuxTest, RestartedTessmuxWithLostSessionIsUnknown) {
  RunOpts opts;
  opts.timeout = 1s;
  BackgroundStart s = driver_->StartBackground(kBg, "sleep 300", opts);
  ASSERT_EQ(s.task_id.rfind("sess_", 0), 0u);
  // The state directory is gone (a reboot wiped the runtime directory, and
  // ended the job).
  ASSERT_TRUE(driver_->KillBackground(kBg, s.task_id).has_value());
  platform::Command killsrv;
  killsrv.argv = {"tmux", "-S", env_->state_dir() + "/tmux.sock", "kill-server"};
  (void)platform::Run(kBg, killsrv);
  // With the job records gone tessmux no longer knows the session. The id is then missing from
  // list and the wait verb fails, and both must read as "unknown", not as ended.
  std::filesystem::remove_all(env_->state_dir() + "/jobs");
  EXPECT_EQ(driver_->QueryBackground(kBg, s.task_id, 0, 0).status, "unknown");
  EXPECT_EQ(driver_->QueryBackground(kBg, s.task_id, 0, 2).status, "unknown");
}

// The real tessmux's count: the last 200 lines of a longer output, after
// the number of lines left out and the file that holds them all.
TEST_F(RealTessmuxTest, ALongOutputSaysHowManyLinesItsTailLeftOut) {
  RunOpts opts;
  opts.timeout = 20s;
  BackgroundStart s = driver_->StartBackground(kBg, "seq 1 300", opts);
  ASSERT_FALSE(s.error.has_value()) << s.error->Text();
  ASSERT_EQ(s.task_id, "");
  // The expected tail is 101 to 300, the last 200 of 300 lines, without a final newline because
  // the driver trims it.
  std::string from_101;
  for (int i = 101; i <= 300; ++i) from_101 += std::to_string(i) + (i < 300 ? "\n" : "");
  EXPECT_EQ(s.output, from_101);
  EXPECT_EQ(s.left_out.lines, 100u);
  ASSERT_FALSE(s.left_out.full_output.empty());
  // The named file must hold the output from its very first line, not just the part that the tail
  // skipped.
  EXPECT_EQ(testkit::ReadFile(s.left_out.full_output).rfind("1\n2\n", 0), 0u) << s.left_out.full_output;

  // The border case: exactly 200 lines fit the tail, so neither a count nor a path may be
  // reported.
  BackgroundStart whole = driver_->StartBackground(kBg, "seq 1 200", opts);
  EXPECT_EQ(whole.left_out.lines, 0u) << "nothing left out of 200 lines";
  EXPECT_EQ(whole.left_out.full_output, "");
}

}  // namespace
}  // namespace pelmo::terminal
