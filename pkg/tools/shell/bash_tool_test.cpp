/*
 * Exercises the bash tool by having scripted fakes stand in for its two drivers, then runs a few
 * real commands through the native driver. A test sets the answer a fake will give, calls the tool
 * with JSON arguments, and compares the whole result text along with what the fake recorded. The
 * tool and the test share each fake by shared pointer, so an answer can be changed between calls.
 * Tests that need promotion attach the background fake, usually with a registry, before calling
 * the tool; without it the native fake receives the command. Exact texts are compared because the
 * model reads them, so a change of wording in the tool must be made here too.
 */
#include "pkg/tools/shell/bash_tool.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "pkg/terminal/native.h"
#include "pkg/tools/shell/command_common.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Call;
using testing::TempDir;

// Records what it was asked and answers as told.
class FakeDriver final : public terminal::Driver {
 public:
  // The native path builds its own messages without asking for this name.
  std::string Name() const override { return "native"; }
  // The interface declares this method const, so everything it records has to be mutable. The
  // command and options are stored before the failure check, which means a run that fails still
  // counts as having reached the driver.
  errs::Result<terminal::RunResult> Run(const kit::Context&, std::string_view command,
                                        const terminal::RunOpts& opts) const override {
    // Covers the recording and the reading of the scripted answer. The tests themselves read the
    // fields without the lock, after the call has returned.
    std::lock_guard lock(mu_);
    commands.emplace_back(command);
    last_opts = opts;
    // A set error wins over the answer, so a test can switch to failure without resetting the
    // other fields.
    if (fail) return errs::Fail(*fail);
    return answer;
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> commands;
  mutable terminal::RunOpts last_opts;
  terminal::RunResult answer;
  // Once set it stays set: every later run on this driver fails until the test clears it.
  std::optional<errs::Error> fail;
};

// Plays the background driver without starting anything: the scripted answer alone decides whether
// a command looks finished, promoted, interrupted or refused. It takes no lock, so it fits only
// tests that call the tool from one thread at a time.
class FakeBackground final : public terminal::BackgroundDriver {
 public:
  // Present because the interface requires it; the bash tool starts background jobs but does not
  // query them.
  terminal::BackgroundQuery QueryBackground(const kit::Context&, std::string_view, int, int) const override {
    return {};
  }
  terminal::BackgroundStart StartBackground(const kit::Context&, std::string_view command,
                                            const terminal::RunOpts& opts) const override {
    started.emplace_back(command);
    last_opts = opts;
    return answer;
  }
  mutable std::vector<std::string> started;
  mutable terminal::RunOpts last_opts;
  // The fields choose the tool's branch, tested in this order: an error, the interrupted flag,
  // then an empty task id (finished inside the window), and otherwise a task still running. A
  // default answer therefore means "finished, exit unknown, no output".
  terminal::BackgroundStart answer;
};

// A tool with only the native fake attached, as a front end without a background driver would have
// it. Each fixture owns its fakes, so nothing recorded in one leaks into another.
struct Fixture {
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  // Must be declared after the driver: members are initialised in declaration order, and this one
  // passes the driver on.
  std::shared_ptr<BashTool> tool = NewBashTool(driver);
  ExecEnv env;
  Fixture() {
    env.cwd = "/work/here";
    env.session_id = "sess-1";
    driver->answer.exit_code = 0;
    // Shown as "1.234s" in the expected texts: 1,234,567 microseconds are cut to whole
    // milliseconds, not rounded up to 1.235.
    driver->answer.duration = 1234567us;
  }
};

// Checks the pattern table by itself, without a tool or confirmation. The negative cases matter as
// much as the positive ones. In "git push origin main && rm -f notes.tmp" the -f must not count as
// a push option, because a word of the pattern cannot contain "&". In "rm -rf build" followed by a
// line break and "ls /", a bare line break ends the command, while a backslash before it joins the
// lines.
TEST(CheckDestructiveCommandTest, Table) {
  struct Case {
    const char* command;
    // The expected rule name, or an empty string when no pattern may match. Rows are tried in
    // table order and the first match is returned, so a command that breaks two rules reports the
    // earlier row even if its text comes later.
    const char* rule;
  } cases[] = {
      {"rm -rf /", "rm -rf <catastrophic-target>"},
      {"RM -RF ~", "rm -rf <catastrophic-target>"},
      {"rm -fr *", "rm -rf <catastrophic-target>"},
      {"rm -rf $HOME", "rm -rf <catastrophic-target>"},
      {"cd x && rm -r .. ; ls", "rm -rf <catastrophic-target>"},
      {"rm -rf /tmp/build", ""},
      {"rm -rf ./dist", ""},
      // The home folder and the root with a slash, a glob or quotes after
      // them, options apart or among others, and the target not first.
      {"rm -rf ~/", "rm -rf <catastrophic-target>"},
      {"rm -rf /*", "rm -rf <catastrophic-target>"},
      {"rm -rf \"$HOME\"", "rm -rf <catastrophic-target>"},
      {"rm -rf \"$HOME\"/*", "rm -rf <catastrophic-target>"},
      {"rm -rf \"${HOME}/\"", "rm -rf <catastrophic-target>"},
      {"rm -fr ~/*", "rm -rf <catastrophic-target>"},
      {"rm -rf ./", "rm -rf <catastrophic-target>"},
      {"rm -rf /usr/", "rm -rf <catastrophic-target>"},
      {"rm -r -f ~", "rm -rf <catastrophic-target>"},
      {"rm -Rfv -- /", "rm -rf <catastrophic-target>"},
      {"sudo rm --recursive --no-preserve-root /", "rm -rf <catastrophic-target>"},
      {"rm -rf build ~/", "rm -rf <catastrophic-target>"},
      {"rm -rf ~; echo gone", "rm -rf <catastrophic-target>"},
      {"echo $(rm -rf /)", "rm -rf <catastrophic-target>"},
      // Every hidden entry of one, and words joined across lines by a
      // backslash, as the shell joins them.
      {"rm -rf ~/.*", "rm -rf <catastrophic-target>"},
      {"rm -rf \"$HOME\"/.*", "rm -rf <catastrophic-target>"},
      {"rm -rf \\\n  ~/", "rm -rf <catastrophic-target>"},
      {"rm -rf build \\\n  /", "rm -rf <catastrophic-target>"},
      // A path below one of them, or a separate command that names one.
      {"rm -rf ./build", ""},
      {"rm -rf \"$HOME/.cache\"", ""},
      {"rm -rf ~/tmp/x", ""},
      {"rm -rf *.o", ""},
      {"rm -rf ./build && cd /", ""},
      {"rm -rf build\nls /", ""},
      {"rm -rf \"$HOME/build\"", ""},
      {"rm -rf /tmp/x", ""},
      {"rm -rf ~/.cache ./.git \"$HOME\"/.config", ""},
      {"rm -rf build \\\n  dist", ""},
      {"git reset --hard HEAD~1", "git reset --hard"},
      {"git clean -fdx", "git clean -f[d]"},
      {"git checkout -- .", "git checkout -- ."},
      {"git checkout -- src/a.c", ""},
      {"git push origin main --force", "git push --force / -f"},
      {"git push -f", "git push --force / -f"},
      {"git push --force-with-lease origin x", "git push --force / -f"},
      {"git push origin main", ""},
      // git's own options before push, -f among other letters, a forced refspec.
      {"git -C dir push --force", "git push --force / -f"},
      {"git -c a=b push -f", "git push --force / -f"},
      {"git -C \"my repo\" --no-pager push origin main -f", "git push --force / -f"},
      {"git --git-dir .git push --force-with-lease=main", "git push --force / -f"},
      {"git push -uf origin x", "git push --force / -f"},
      {"git push origin +main", "git push --force / -f"},
      {"git -C dir push origin main", ""},
      {"git push --follow-tags origin main", ""},
      {"git commit -m \"push -f\"", ""},
      {"git push origin main && rm -f notes.tmp", ""},
      {"git push \\\n  --force origin main", "git push --force / -f"},
      {"psql -c 'drop table users'", "DROP TABLE"},
      {"DROP   DATABASE prod;", "DROP DATABASE"},
      {"truncate table t", "TRUNCATE TABLE"},
      {"echo x > /dev/sda", "redirect to block device"},
      {"echo x > /dev/null", ""},
      {"dd if=img bs=4M of=/dev/mmcblk0", "dd to block device"},
      {"mkfs.ext4 /dev/sdb1", "mkfs"},
      {"format c:", "format <drive>:"},
      {"git reset --hard && rm -rf /", "rm -rf <catastrophic-target>"},  // the earlier row wins
      {"ls -la", ""},
  };
  // The command is streamed as the failure message, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(CheckDestructiveCommand(c.command), c.rule) << c.command;
}

// Calls Execute directly instead of through the helper, so that the outer errs::Result can be
// checked: bad arguments must come back as a value holding an error Result, which the model can
// read and correct.
TEST(BashToolTest, ArgumentErrors) {
  Fixture f;
  struct Case {
    // Raw text and not a json object, because one case is not JSON at all.
    std::string input;
    std::string prefix;
  } cases[] = {
      {"{\"command\": 5}", "invalid args: "},
      {"not json", "invalid args: "},
      {"{\"command\": \"ls\", \"timeout_seconds\": \"x\"}", "invalid args: "},
      {"{\"command\": \"   \\n\\t \"}", "command required"},
      {"{}", "command required"},
  };
  for (const auto& c : cases) {
    auto r = f.tool->Execute(kit::Context::Background(), c.input, f.env);
    ASSERT_TRUE(r.has_value()) << "never an error return";
    EXPECT_TRUE(r->is_error) << c.input;
    // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
    // of a decoding message is left open.
    EXPECT_EQ(r->Text().rfind(c.prefix, 0), 0u) << c.input << " -> " << r->Text();
  }
  // Covers the whole loop: a rejected call must return before anything is run.
  EXPECT_TRUE(f.driver->commands.empty());
}

// Follows one command through the three outcomes of the guard: held, confirmed by the model, and
// approved by the permission gate through the context.
TEST(BashToolTest, DestructiveCommandsNeedConfirmationOrApproval) {
  Fixture f;
  // The blanks around the command are removed before the guard looks at it. The refusal names the
  // rule, not the command.
  Result blocked = Call(*f.tool, f.env, {{"command", "  git push -f  "}});
  EXPECT_TRUE(blocked.is_error);
  EXPECT_EQ(blocked.Text(),
            "[DESTRUCTIVE COMMAND BLOCKED] pattern matched: \"git push --force / -f\"\n"
            "Before retrying, verify:\n"
            "  1. The target path/object is exactly what you intend.\n"
            "  2. The operation is recoverable (git-tracked, backed up, or test data).\n"
            "  3. No uncommitted changes will be lost.\n"
            "If all checks pass, resubmit with confirm_destructive=true.");
  EXPECT_TRUE(f.driver->commands.empty());

  EXPECT_FALSE(Call(*f.tool, f.env, {{"command", "git push -f"}, {"confirm_destructive", true}}).is_error);
  EXPECT_FALSE(Call(*f.tool, f.env, {{"command", "git push -f"}}, WithPermissionApproved(kit::Context::Background()))
                   .is_error);
  // Exactly two entries: the blocked call left none, and confirmation and approval each let one
  // through unchanged.
  EXPECT_EQ(f.driver->commands, (std::vector<std::string>{"git push -f", "git push -f"})) << "trimmed before the run";
}

// A time-out that is zero or negative counts as not given and falls back to the default of 60
// seconds. A directory in the call replaces the environment's one.
TEST(BashToolTest, TimeoutAndWorkingDirectory) {
  struct Case {
    json args;
    std::chrono::nanoseconds timeout;
    std::string cwd;
  } cases[] = {
      {{{"command", "ls"}}, 60s, "/work/here"},
      {{{"command", "ls"}, {"timeout_seconds", 0}}, 60s, "/work/here"},
      {{{"command", "ls"}, {"timeout_seconds", -5}}, 60s, "/work/here"},
      {{{"command", "ls"}, {"timeout_seconds", 600}, {"cwd", "/elsewhere"}}, 600s, "/elsewhere"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that the recorded options cannot be left over from the case
    // before.
    Fixture f;
    Result r = Call(*f.tool, f.env, c.args);
    EXPECT_FALSE(r.is_error) << c.args.dump() << ": " << r.Text();
    EXPECT_EQ(f.driver->last_opts.timeout, c.timeout) << c.args.dump();
    EXPECT_EQ(f.driver->last_opts.cwd, c.cwd) << c.args.dump();
    // The native path fills in only the directory and the time-out; the choice of shell and
    // environment stays with the driver.
    EXPECT_TRUE(f.driver->last_opts.shell.empty() && f.driver->last_opts.env.empty());
  }

  Fixture f;
  // One second over the limit. The comparison is strict, so 600 is accepted in the table above and
  // 601 is refused before the driver is called.
  Result capped = Call(*f.tool, f.env, {{"command", "make"}, {"timeout_seconds", 601}});
  EXPECT_TRUE(capped.is_error);
  EXPECT_EQ(capped.Text(),
            "timeout_seconds=601 exceeds the safe sync cap (600s) for this environment — tessmux (BackgroundDriver) "
            "is not wired so there is no way to promote a long command to background without killing it. Use "
            "bash_background_start for jobs >600s.");
  EXPECT_TRUE(f.driver->commands.empty());
}

// Pins the layout of a finished run. Any exit code other than 0 makes an error Result, negative
// ones included. When only stderr has text, the stdout heading is still written, with nothing
// below it: that is the blank line in the second case. The tool adds no line break after the
// output, so the last case ends right at "y".
TEST(BashToolTest, NormalResults) {
  struct Case {
    int exit_code;
    std::string out, err;
    std::string text;
    bool is_error;
  } cases[] = {
      {0, "", "", "exit_code=0 duration=1.234s\n(no output)", false},
      {2, "", "boom\n", "exit_code=2 duration=1.234s\n--- stdout ---\n\n--- stderr ---\nboom\n", true},
      {0, "hi\n", "", "exit_code=0 duration=1.234s\n--- stdout ---\nhi\n", false},
      {-1, "x", "y", "exit_code=-1 duration=1.234s\n--- stdout ---\nx\n--- stderr ---\ny", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.driver->answer.exit_code = c.exit_code;
    f.driver->answer.stdout_text = c.out;
    f.driver->answer.stderr_text = c.err;
    Result r = Call(*f.tool, f.env, {{"command", "x"}});
    EXPECT_EQ(r.Text(), c.text);
    EXPECT_EQ(r.is_error, c.is_error) << c.text;
  }
}

// Reuses one fixture for three calls, so the timed_out flag set here also holds for the second
// call. The context is not cancelled, which is what makes the tool report a time-out and not an
// interruption.
TEST(BashToolTest, TimedOutAndFailedRuns) {
  Fixture f;
  f.driver->answer.timed_out = true;
  f.driver->answer.exit_code = -1;
  f.driver->answer.stdout_text = "partial";
  f.driver->answer.stderr_text = "warn";
  Result r = Call(*f.tool, f.env, {{"command", "npm run dev"}, {"timeout_seconds", 5}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "command exceeded timeout (5s) and was killed. No background driver available to promote it.\n" +
                          DaemonTimeoutHint("bash") + "\n" +
                          "\n--- partial output (may be incomplete) ---\npartial\n--- partial stderr ---\nwarn");

  // With both streams empty the two sections disappear, and the answer ends with the hint and its
  // line break.
  f.driver->answer.stdout_text.clear();
  f.driver->answer.stderr_text.clear();
  r = Call(*f.tool, f.env, {{"command", "sleep 9"}, {"timeout_seconds", 1}});
  EXPECT_TRUE(r.Text().ends_with("只适合短命令。\n")) << "no partial sections without output: " << r.Text();

  // The expected text has "exec: " twice: one comes from this error, the other is put in front by
  // the tool.
  f.driver->fail = errs::Errorf("exec: {:?}: executable file not found in $PATH", "bash");
  r = Call(*f.tool, f.env, {{"command", "ls"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "exec: exec: \"bash\": executable file not found in $PATH");
}

// With a driver and a registry attached, the same tool takes the background path. The scripted
// answers are listed by position: task id, output, error, and two more optionals left unset here.
TEST(BashToolTest, BackgroundPromotion) {
  Fixture f;
  auto bg = std::make_shared<FakeBackground>();
  auto reg = bgtask::NewRegistry();
  // Changes the existing tool in place, so the returned reference can be ignored.
  f.tool->WithBackgroundPromote(bg, reg);

  // Finished inside the window: the output alone, no exit code, never an error.
  bg->answer = {"", "done\nok\n\n", std::nullopt, std::nullopt, std::nullopt};
  // 5000 seconds would be refused on the native path; here the value is only the length of the
  // waiting window and reaches the driver unchanged.
  Result r = Call(*f.tool, f.env, {{"command", "make"}, {"timeout_seconds", 5000}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.Text(), "done\nok");
  EXPECT_EQ(bg->last_opts.timeout, 5000s) << "no cap with a background driver";
  EXPECT_EQ(bg->last_opts.cwd, "/work/here");
  // Output made of line breaks alone is empty after trimming, so it is reported as no output.
  bg->answer = {"", "\n", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(Call(*f.tool, f.env, {{"command", "true"}}).Text(), "(no output)");

  // Still running at the end of the window: registered and left running.
  bg->answer = {"sess_ab12", "building...\n", std::nullopt, std::nullopt, std::nullopt};
  // The blanks around the command check that the registry gets the trimmed text, the same one the
  // driver was given.
  r = Call(*f.tool, f.env, {{"command", " make all "}, {"timeout_seconds", 30}, {"cwd", "/src"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.Text(),
            "[promoted to background after 30s — still running]\ntask_id=sess_ab12\n\n"
            "Use bash_background_query(task_id=\"sess_ab12\") to poll progress or fetch the final output, "
            "bash_background_kill to stop it. The command lives in tessmux's session — independent of this turn.\n"
            "\n--- partial output captured during the sync window ---\nbuilding...");
  auto tasks = reg->Snapshot();
  // One task after three calls: the two that finished inside the window had no task id and
  // registered nothing.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "sess_ab12");
  EXPECT_EQ(tasks[0].command, "make all");
  EXPECT_EQ(tasks[0].cwd, "/src");
  EXPECT_EQ(tasks[0].status, bgtask::Status::kRunning);
  EXPECT_EQ(tasks[0].kind, "bash");
  EXPECT_EQ(tasks[0].session_id, "sess-1");

  // The answer has both an error and output. The error is tested first and the output field is
  // dropped; the words appear once because the error text itself contains them.
  bg->answer = {"", "tessmux said no", errs::Errorf("tessmux start: exit status 1 (output: tessmux said no)"),
                std::nullopt, std::nullopt};
  r = Call(*f.tool, f.env, {{"command", "make"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "bash start: tessmux start: exit status 1 (output: tessmux said no)");
  EXPECT_TRUE(f.driver->commands.empty()) << "the native driver is not used";
}

// A command the user interrupted was ended: the answer says so, never that
// it timed out or went on in the background, and nothing is registered.
TEST(BashToolTest, InterruptedCommandIsReportedEndedNeverPromotedOrTimedOut) {
  // Shared by both paths, which build their answer with the same helper.
  const std::string ended =
      "[interrupted] the command was stopped before it finished: it and its whole process group were ended, "
      "nothing was left running in the background.";
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  // Cancelled before any call. The fakes ignore the context, so the command still reaches them and
  // the tool sees the cancellation only afterwards, as it would when a run is cut short.
  cancel();

  // Through the background driver: it ended the job when the call's context ended.
  Fixture f;
  auto bg = std::make_shared<FakeBackground>();
  auto reg = bgtask::NewRegistry();
  f.tool->WithBackgroundPromote(bg, reg);
  bg->answer = terminal::BackgroundStart{};
  bg->answer.output = "compiling\n";
  // This flag alone decides the background case; the tool does not look at the context there.
  bg->answer.interrupted = true;
  Result r = Call(*f.tool, f.env, {{"command", "make"}}, ctx);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), ended + "\n--- partial output (may be incomplete) ---\ncompiling");
  EXPECT_TRUE(reg->Snapshot().empty()) << "nothing registered";

  // Natively: the driver reports a cancelled run as timed out; the tool
  // tells the cancellation from the run's own time limit.
  Fixture n;
  // The native result has no interrupted flag, so the tool asks the context why a timed-out run
  // ended.
  n.driver->answer.timed_out = true;
  n.driver->answer.exit_code = -1;
  n.driver->answer.stderr_text = "warn";
  r = Call(*n.tool, n.env, {{"command", "make"}, {"timeout_seconds", 30}}, ctx);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), ended + "\n--- partial output (may be incomplete) ---\n\n--- partial stderr ---\nwarn");
  // The same driver answer without the cancelled context must give the time-out text, which shows
  // that the context makes the difference.
  r = Call(*n.tool, n.env, {{"command", "make"}, {"timeout_seconds", 30}});
  EXPECT_EQ(r.Text().rfind("command exceeded timeout (30s) and was killed.", 0), 0u) << "a real time-out: " << r.Text();
}

// A known exit code turns the background answer into the form of a synchronous run, with one
// output section because both streams arrive merged. The code 0 counts as known too: it adds the
// status line, which an unset code does not.
TEST(BashToolTest, CommandEndingInTheWindowReportsItsExitStatus) {
  Fixture f;
  auto bg = std::make_shared<FakeBackground>();
  f.tool->WithBackgroundPromote(bg, bgtask::NewRegistry());
  struct Case {
    int exit_code;
    std::string output;
    bool is_error;
    std::string want;
  } cases[] = {
      {2, "no such file\n", true, "exit_code=2 duration=1.25s\n--- output ---\nno such file"},
      {0, "fine\n", false, "exit_code=0 duration=1.25s\n--- output ---\nfine"},
      {-1, "", true, "exit_code=-1 duration=1.25s\n(no output)"},  // ended by a signal
  };
  for (const auto& c : cases) {
    bg->answer = terminal::BackgroundStart{};
    bg->answer.output = c.output;
    bg->answer.exit_code = c.exit_code;
    // Written as "1.25s", without a trailing zero.
    bg->answer.duration = 1250ms;
    Result r = Call(*f.tool, f.env, {{"command", "ls missing"}});
    EXPECT_EQ(r.is_error, c.is_error) << c.want;
    EXPECT_EQ(r.Text(), c.want);
  }
}

// The driver hands back the last lines of a long output: every answer
// says how many lines came before them and where all of them are.
TEST(BashToolTest, ATailSaysHowManyLinesItLeftOut) {
  Fixture f;
  auto bg = std::make_shared<FakeBackground>();
  f.tool->WithBackgroundPromote(bg, bgtask::NewRegistry());
  const std::string note = "[100 earlier lines left out; the last 2 follow. Full output: /state/jobs/sess_ab12/output.log]";
  struct Case {
    std::string name;
    std::string task_id;
    std::optional<int> exit_code;
    bool interrupted;
    std::string path;
    // Only the end is compared, because the beginning differs by branch: a status line, the
    // promotion text or the interruption text.
    std::string want;  // the answer's end
  };
  const Case cases[] = {
      {"finished, its exit unknown", "", std::nullopt, false, "/state/jobs/sess_ab12/output.log", note + "\n299\n300"},
      {"finished with its exit code", "", 0, false, "/state/jobs/sess_ab12/output.log",
       "--- output ---\n" + note + "\n299\n300"},
      {"still running", "sess_ab12", std::nullopt, false, "/state/jobs/sess_ab12/output.log",
       "--- partial output captured during the sync window ---\n" + note + "\n299\n300"},
      {"interrupted", "", std::nullopt, true, "/state/jobs/sess_ab12/output.log",
       "--- partial output (may be incomplete) ---\n" + note + "\n299\n300"},
      {"whole output not kept", "", std::nullopt, false, "", "[100 earlier lines left out; the last 2 follow]\n299\n300"},
  };
  // Each case selects another branch of the background path, to show that the note is added before
  // the branches part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bg->answer = terminal::BackgroundStart{};
    bg->answer.task_id = c.task_id;
    // The "2" in the note is the number of lines here once the trailing line break is trimmed; the
    // 100 comes from left_out below. The fake does not run the command, so its real output plays
    // no part.
    bg->answer.output = "299\n300\n";
    bg->answer.exit_code = c.exit_code;
    bg->answer.interrupted = c.interrupted;
    // With an empty path the note drops its "Full output" part, as the last case expects.
    bg->answer.left_out = {100, c.path};
    Result r = Call(*f.tool, f.env, {{"command", "seq 1 300"}});
    EXPECT_TRUE(r.Text().ends_with(c.want)) << r.Text();
  }
  bg->answer = terminal::BackgroundStart{};
  bg->answer.output = "1\n2\n";
  EXPECT_EQ(Call(*f.tool, f.env, {{"command", "seq 1 2"}}).Text(), "1\n2") << "a whole output has no note";
}

// Promotion needs the registry, since the background path registers a running task without
// checking for null. Lacking one, the tool falls back to the native driver. The 600-second limit
// depends only on the background driver being absent, so 900 seconds pass.
TEST(BashToolTest, BackgroundDriverWithoutRegistryRunsNativelyWithoutTheCap) {
  Fixture f;
  f.tool->WithBackgroundPromote(std::make_shared<FakeBackground>(), nullptr);
  Result r = Call(*f.tool, f.env, {{"command", "make"}, {"timeout_seconds", 900}});
  EXPECT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(f.driver->last_opts.timeout, 900s);
}

// The schema is chosen anew on each call, so one tool gives the plain form first and the longer
// limit once the driver is attached.
TEST(BashToolTest, SchemaDependsOnTheBackgroundDriver) {
  Fixture f;
  json plain = json::parse(f.tool->InputSchema());
  EXPECT_EQ(plain["properties"]["timeout_seconds"]["maximum"], 600);
  EXPECT_NE(plain["properties"]["timeout_seconds"]["description"].get<std::string>().find("Cap: 600s."),
            std::string::npos);
  EXPECT_EQ(plain["required"], json::array({"command"}));
  f.tool->WithBackgroundPromote(std::make_shared<FakeBackground>(), bgtask::NewRegistry());
  json promote = json::parse(f.tool->InputSchema());
  EXPECT_EQ(promote["properties"]["timeout_seconds"]["maximum"], 1800);
  EXPECT_NE(promote["properties"]["timeout_seconds"]["description"].get<std::string>().find("Cap: 1800s."),
            std::string::npos);
  EXPECT_EQ(f.tool->Name(), "bash");
  EXPECT_EQ(f.tool->Modes(), (std::vector<std::string>{"primary", "worker"}));
  EXPECT_EQ(SafetyOf(f.tool.get()), Safety::kMutating);
  EXPECT_FALSE(f.tool->Description().empty());
}

// End to end through the real native driver.
TEST(BashToolTest, RealRunsThroughTheNativeDriver) {
  // Declared first so that the directory outlives the runs that use it as their working directory.
  TempDir dir;
  auto tool = NewBashTool(std::make_shared<terminal::NativeDriver>("/bin/bash", "bash"));
  ExecEnv env;
  env.cwd = dir.path();
  // Checks directory, exit code and text conversion in one run. The four stderr bytes are not
  // valid UTF-8, yet 中文 is expected in the result.
  Result r = Call(*tool, env, {{"command", "pwd; printf '\\326\\320\\316\\304' >&2; exit 3"}});
  EXPECT_TRUE(r.is_error);
  // A pattern, because the duration and the temporary path vary. The empty line before the stderr
  // heading comes from the line break pwd prints plus the one that starts the heading.
  EXPECT_TRUE(std::regex_match(r.Text(), std::regex("exit_code=3 duration=[0-9.]+m?s\n--- stdout ---\n/.*\n\n--- stderr ---\n中文")))
      << r.Text();

  // The sleep is far longer than the limit, so the run can end this early only by being killed.
  // What was printed before that must survive, and on this path its final line break is kept.
  r = Call(*tool, env, {{"command", "echo started; sleep 300"}, {"timeout_seconds", 1}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text().rfind("command exceeded timeout (1s) and was killed.", 0), 0u) << r.Text();
  EXPECT_TRUE(r.Text().ends_with("\n--- partial output (may be incomplete) ---\nstarted\n")) << r.Text();

  // Prints a million characters without a line break. Cutting the output sets the truncated flag
  // but does not make a successful command an error.
  r = Call(*tool, env, {{"command", "head -c 1000000 /dev/zero | tr '\\0' x"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_TRUE(r.truncated);
  // On failure only the last 40 characters are shown, to keep the huge output out of the log.
  EXPECT_TRUE(r.Text().ends_with("\n[stdout truncated]")) << r.Text().substr(r.Text().size() - 40);
}

}  // namespace
}  // namespace pelmo::tools::builtin
