/*
 * Runs real programs under pseudo-terminals and checks sessions, and the manager that lists them,
 * through their public calls. A test fills in options, starts a session, then alternates between
 * typing input and waiting for a pattern. Each wait consumes output and moves the session's
 * cursor, so the next one sees only what came later and the order of calls matters. Checks on
 * recorded output or an exit code first wait for the exit or poll for the expected state. Scripts
 * that end in a long sleep keep the program alive while the test reads, and dropping the session
 * kills it.
 */
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/kit/context.h"
#include "pkg/pty/manager.h"
#include "pkg/pty/session.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::pty {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: a hang guard, never a timing assertion.
constexpr auto kLong = 30s;

// Uses EXPECT because gtest's ASSERT macros return from the function and so need a void one. A
// failed start therefore comes back as null, and callers must assert the pointer before using it.
std::shared_ptr<Session> MustStart(SessionOptions opts) {
  auto s = Session::Start(opts);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return s ? *s : nullptr;
}

// Without startup files the prompt stays exactly "PTY$ ", which the prompt patterns rely on.
// HISTFILE keeps the typed commands out of the user's own history.
SessionOptions Bash() {
  SessionOptions o;
  o.argv = {"bash", "--norc", "--noprofile", "-i"};
  o.env = {{"PS1", "PTY$ "}, {"HISTFILE", "/dev/null"}};
  return o;
}

// The count includes the descriptor opendir itself holds, so it is one too high on every call.
// Only the difference between two calls means anything.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n;
}

TEST(SessionTest, DrivesAnInteractiveBash) {
  auto s = MustStart(Bash());
  ASSERT_TRUE(s);
  // The pattern is anchored at the line's end, so an echoed "PTY$ echo ..." line is no match and a
  // wait runs on to the next bare prompt.
  ASSERT_TRUE(s->SetPrompt(R"(PTY\$ *$)").has_value());
  WaitResult first = s->Wait(kit::Context(), "", kLong);
  ASSERT_TRUE(first.matched) << first.output;
  EXPECT_EQ(first.match_line, "PTY$");

  // The echo of this input shows $((6*7)), not 42, so finding "42 a  b" proves that bash ran the
  // command. The carriage return is what the Enter key sends.
  ASSERT_TRUE(s->Write(kit::Context(), "echo $((6*7)) 'a  b'\r").has_value());
  WaitResult r = s->Wait(kit::Context(), "", kLong);
  ASSERT_TRUE(r.matched) << r.output;
  EXPECT_FALSE(r.timed_out);
  EXPECT_THAT(r.output, HasSubstr("42 a  b\r\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("\x1b"))) << "escapes are stripped";
  EXPECT_EQ(s->LastLine(), "42 a  b");
  EXPECT_EQ(s->CurrentLine(), "PTY$") << "the prompt waits without a line end";
  EXPECT_EQ(s->Info().status, Status::kRunning);

  // A wait for a marker the prompt precedes still ends at the marker.
  ASSERT_TRUE(s->Write(kit::Context(), "printf 'MARK%s\\n' 1; sleep 0.2\r").has_value());
  // The echoed command holds MARK%s and not MARK1, so only what printf writes can match.
  WaitResult m = s->Wait(kit::Context(), "MARK1", kLong);
  ASSERT_TRUE(m.matched) << m.output;
  EXPECT_EQ(m.match_line, "MARK1");

  const pid_t pid = s->pid();
  ASSERT_TRUE(s->Kill().has_value());
  ASSERT_TRUE(s->WaitExit(kit::Context(), kLong));
  EXPECT_EQ(s->status(), Status::kExited);
  EXPECT_TRUE(testkit::GoneOrZombie(pid));
  // Signal 0 delivers nothing and only tests that the pid exists. It still succeeds for a zombie,
  // so this is stricter than the check above and needs the exit status to have been collected.
  EXPECT_TRUE(testkit::Eventually([&] { return ::kill(pid, 0) != 0; })) << "the child must be reaped";
}

TEST(SessionTest, DrivesAnInteractivePython) {
  if (::access("/usr/bin/python3", X_OK) != 0) PELMO_MISSING_PEER() << "/usr/bin/python3 is missing";
  SessionOptions o;
  o.argv = {"/usr/bin/python3", "-i", "-q"};
  o.env = {{"PYTHONSTARTUP", ""}};
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  // No prompt is registered in this test, so each wait has to name the one it expects.
  WaitResult banner = s->Wait(kit::Context(), R"(>>> $)", kLong);
  ASSERT_TRUE(banner.matched) << banner.output;
  // The doubled word and the 42 appear only in the result, not in the echoed source. The accented
  // letter also checks that a multi-byte character survives both directions.
  ASSERT_TRUE(s->Write(kit::Context(), "print('h\u00e9llo ' * 2 + str(6*7))\r").has_value());
  WaitResult r = s->Wait(kit::Context(), R"(>>> $)", kLong);
  ASSERT_TRUE(r.matched) << r.output;
  EXPECT_THAT(r.output, HasSubstr("h\u00e9llo h\u00e9llo 42"));
  ASSERT_TRUE(s->Write(kit::Context(), "raise SystemExit(3)\r").has_value());
  // With an empty pattern and no registered prompt nothing can match, so only the exit ends this
  // wait before its timeout.
  WaitResult end = s->Wait(kit::Context(), "", kLong);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(s->status(), Status::kExited);
  EXPECT_EQ(s->exit_code(), 3);
  auto w = s->Write(kit::Context(), "1\r");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "session " + s->id() +
                                  " has exited (exit_code=3) — cannot send input to a closed session");
  EXPECT_TRUE(s->Kill().has_value()) << "killing an exited session is no error";
}

TEST(SessionTest, CharacterCutByAReadIsHeldUntilComplete) {
  SessionOptions o;
  // "é" is \303\251: the two halves arrive a second apart.
  o.argv = {"/bin/sh", "-c", "printf 'A\\303'; sleep 1; printf '\\251B\\n'; sleep 60"};
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  // Matches while the character after A may be only half there. That half must stay behind the
  // cursor's reach, so that the next wait starts with it and can join it to the second byte.
  WaitResult a = s->Wait(kit::Context(), "A", kLong);
  ASSERT_TRUE(a.matched);
  std::string seen = a.output;
  // On a loaded machine both halves may come in one read.
  if (seen.find('B') == std::string::npos) {
    WaitResult b = s->Wait(kit::Context(), "B", kLong);
    ASSERT_TRUE(b.matched);
    seen += b.output;
  }
  EXPECT_EQ(seen, "A\u00e9B\r\n");
  EXPECT_THAT(seen, Not(HasSubstr("\uFFFD")));
  // ReadAll ignores the cursor, so it returns the whole text although the waits have consumed it.
  EXPECT_EQ(s->ReadAll(false), "A\u00e9B\r\n");
}

TEST(SessionTest, ReadNewHoldsACutCharacterAndKeepsBlankOutput) {
  SessionOptions o;
  o.argv = {"/bin/sh", "-c", "printf '\\n\\n'"};
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitExit(kit::Context(), kLong));
  ReadResult first = s->ReadNew(false);
  EXPECT_EQ(first.text, "\r\n\r\n");
  EXPECT_EQ(first.offset, 0) << "blank output stays unconsumed";
  // The same text comes back because the first read left the cursor at 0.
  EXPECT_EQ(s->ReadNew(false).text, "\r\n\r\n");

  o.argv = {"/bin/sh", "-c", "printf 'x\\344\\270'; sleep 60"};  // two of the three bytes of U+4E2D
  auto cut = MustStart(o);
  ASSERT_TRUE(cut);
  // Three bytes are the x and the two halves of the cut character. Reading earlier could find less
  // and would not exercise the cut.
  ASSERT_TRUE(testkit::Eventually([&] { return cut->buffer().Total() >= 3; }));
  ReadResult r = cut->ReadNew(false);
  EXPECT_EQ(r.text, "x");
  EXPECT_EQ(r.offset, 1) << "the cut character waits for its last byte";
}

TEST(SessionTest, WaitReportsBytesLostToTheRing) {
  SessionOptions o;
  o.ring_size = 1024;
  o.argv = {"/bin/sh", "-c", "head -c 5000 /dev/zero | tr '\\0' x; echo; echo END; sleep 60"};
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(testkit::Eventually([&] { return s->buffer().Total() > 5000; }));
  // LastLine becomes END only once that line's end has arrived. From then on the script prints
  // nothing, so the total is final and the exact sum below holds.
  ASSERT_TRUE(testkit::Eventually([&] { return s->LastLine() == "END"; }));
  WaitResult r = s->Wait(kit::Context(), "END", kLong);
  ASSERT_TRUE(r.matched);
  EXPECT_GT(r.skipped, 0);
  // Each byte is either lost or returned. The total is 5007: 5000 x, two for the bare echo's CR LF
  // and five for END with its CR LF.
  EXPECT_EQ(r.skipped + static_cast<int64_t>(r.output.size()), s->buffer().Total());
}

TEST(SessionTest, WaitEndsOnCancellationTimeoutAndExit) {
  SessionOptions o;
  o.argv = {"sleep", "300"};
  auto s = MustStart(o);
  ASSERT_TRUE(s);

  auto [ctx, cancel] = kit::WithCancel(kit::Context());
  // The init-capture gives the thread its own copy; before C++20 a structured binding cannot be
  // captured by name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // sleep prints nothing and the timeout is an hour, so the cancellation after 100 ms is what ends
  // this wait.
  WaitResult c = s->Wait(ctx, "never", std::chrono::hours(1));
  // Joined before any assertion that could return early, since destroying a joinable std::thread
  // terminates the process.
  canceller.join();
  EXPECT_TRUE(c.canceled);
  EXPECT_FALSE(c.matched);
  EXPECT_FALSE(c.timed_out);

  WaitResult t = s->Wait(kit::Context(), "", 50ms);
  EXPECT_TRUE(t.timed_out);
  WaitResult once = s->Wait(kit::Context(), "", 0ms);
  EXPECT_TRUE(once.timed_out) << "a zero timeout still reads once";

  o.argv = {"/bin/sh", "-c", "echo bye; exit 4"};
  auto quick = MustStart(o);
  ASSERT_TRUE(quick);
  // Nothing can match here, so the exit has to end the wait, and the output printed before it must
  // still be delivered.
  WaitResult e = quick->Wait(kit::Context(), "", std::chrono::hours(1));
  EXPECT_FALSE(e.timed_out);
  EXPECT_FALSE(e.matched);
  EXPECT_THAT(e.output, HasSubstr("bye"));
  EXPECT_EQ(quick->exit_code(), 4);
  ASSERT_TRUE(quick->exited_at().has_value());
}

TEST(SessionTest, ArgumentsKeepTheirBoundaries) {
  SessionOptions o;
  // printf repeats its format for each argument, so a word that was split would show up as an
  // extra bracketed line. An expanded $HOME would show as well.
  o.argv = {"printf", "[%s]\\n", "a b", "it's", "$HOME;"};
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitExit(kit::Context(), kLong));
  EXPECT_EQ(s->ReadAll(false), "[a b]\r\n[it's]\r\n[$HOME;]\r\n");
  // A single quote inside a quoted word closes the quotes, adds an escaped quote and reopens them,
  // so it's becomes 'it'\''s'. Checking only the end allows a directory before printf.
  EXPECT_THAT(s->command(), ::testing::EndsWith("printf '[%s]\\n' 'a b' 'it'\\''s' '$HOME;'"));

  // A word no program answers to goes through the shell, still quoted.
  EXPECT_EQ(ResolveCommand({"no-such-program-xyz", "a b", "it's"}),
            (std::vector<std::string>{"/bin/sh", "-c", "no-such-program-xyz 'a b' 'it'\\''s'"}));
  // The directory does not exist, so the shell's complaint names it. Split into two words, the
  // message would not contain "/ a".
  o.argv = {"cd", "/ a"};
  auto builtin = MustStart(o);
  ASSERT_TRUE(builtin);
  ASSERT_TRUE(builtin->WaitExit(kit::Context(), kLong));
  EXPECT_THAT(builtin->ReadAll(false), HasSubstr("/ a")) << "the shell saw one argument";
}

TEST(SessionTest, KillTakesEveryJobOfTheTerminalAndLeaksNoDescriptor) {
  // Taken before the session exists; the session then lives in an inner scope, so its destructor
  // has run when the descriptors are counted again.
  const int fds_before = OpenFds();
  pid_t leader = 0, job = 0;
  {
    auto s = MustStart(Bash());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SetPrompt(R"(PTY\$ *$)").has_value());
    ASSERT_TRUE(s->Wait(kit::Context(), "", kLong).matched);
    // Job control gives the background job a process group of its own.
    ASSERT_TRUE(s->Write(kit::Context(), "sleep 301 & echo JOB=$!\r").has_value());
    // The echo shows JOB=$!, which has no digit after the equals sign, so only the real output
    // matches.
    WaitResult r = s->Wait(kit::Context(), R"(JOB=\d+)", kLong);
    ASSERT_TRUE(r.matched) << r.output;
    job = std::stoi(r.match_line.substr(r.match_line.find('=') + 1));
    leader = s->pid();
    // Confirms the premise: signalling the leader's process group alone would miss this job.
    ASSERT_NE(::getpgid(job), leader);
    ASSERT_TRUE(s->Kill().has_value());
    ASSERT_TRUE(s->WaitExit(kit::Context(), kLong));
  }
  // The job is bash's child, not ours, so whichever process inherits it does the reaping and a
  // zombie is accepted. The leader is our own child and must be gone entirely.
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::GoneOrZombie(job); }));
  EXPECT_TRUE(testkit::Eventually([&] { return ::kill(leader, 0) != 0; })) << "the leader is reaped";
  EXPECT_EQ(OpenFds(), fds_before);
}

TEST(SessionTest, LastLineSkipsBlankLinesAndInfoCutsLongOnes) {
  SessionOptions o;
  const std::string long_line(250, 'z');
  // The lines around the long one hold only blanks, one of them behind an escape sequence. None of
  // them may replace the last line that has text.
  o.argv = {"/bin/sh", "-c", "echo first; printf '\\033[0m  \\n\\n'; echo " + long_line + "; printf '   \\n'"};
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitExit(kit::Context(), kLong));
  EXPECT_EQ(s->LastLine(), long_line);
  // 250 bytes exceed the limit of 200, so 197 are kept and the three dots bring the result to
  // exactly 200.
  EXPECT_EQ(s->Info().last_line, std::string(197, 'z') + "...");
  BufferStats st = s->Stats();
  EXPECT_EQ(st.total_bytes, s->buffer().Total());
  // Nothing here has consumed output: LastLine and Info leave the cursor at 0, so all bytes still
  // count as new.
  EXPECT_EQ(st.new_bytes, st.total_bytes);
  EXPECT_EQ(st.cursor_position, 0);
}

TEST(SessionTest, PromptPatternsAndGrep) {
  SessionOptions o;
  o.argv = {"/bin/sh", "-c", "printf 'one\\ntwo\\n$ '; sleep 60"};
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  auto bad = s->SetPrompt("(unclosed");
  EXPECT_FALSE(bad.has_value());
  EXPECT_FALSE(s->HasPrompt()) << "a bad pattern changes nothing";
  ASSERT_TRUE(s->SetPrompt(R"(\$ *$)").has_value());
  ASSERT_TRUE(s->SetPrompt("(bad").has_value() == false);
  EXPECT_TRUE(s->HasPrompt()) << "the previous prompt stays";
  WaitResult r = s->Wait(kit::Context(), "", kLong);
  ASSERT_TRUE(r.matched) << r.output;
  EXPECT_EQ(r.match_line, "$");
  auto g = s->Grep("^t", "all", 0);
  ASSERT_TRUE(g.has_value());
  // Grep keeps the terminal's carriage return, unlike match_line, which is trimmed. The wait above
  // had already consumed this line, but the scope "all" ignores the cursor.
  EXPECT_EQ(*g, (std::vector<std::string>{"two\r"}));
  auto invalid = s->Grep("(", "all", 0);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_THAT(invalid.error().Text(), ::testing::StartsWith("invalid pattern: "));
  EXPECT_TRUE(s->SetPrompt("").has_value());
  EXPECT_FALSE(s->HasPrompt());
}

TEST(SessionTest, APromptSplitAcrossReadsStillMatches) {
  SessionOptions o;
  // The prompt's second half comes only after our input (not echoed), so the
  // two halves are always two reads.
  o.argv = {"/bin/sh", "-c", "stty -echo; printf 'out\\n>>'; read -r x; printf '> '; sleep 60"};
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  // The first wait consumes the prompt's first half; the second must still
  // see the whole prompt line.
  WaitResult first = s->Wait(kit::Context(), ">>$", kLong);
  ASSERT_TRUE(first.matched) << first.output;
  ASSERT_TRUE(s->Write(kit::Context(), "go\r").has_value());
  // Only "> " is new, which cannot match alone. The wait puts the unfinished ">>" from before the
  // cursor in front of it and tests ">>> ", while output still holds just the new bytes.
  WaitResult r = s->Wait(kit::Context(), ">>> $", kLong);
  ASSERT_TRUE(r.matched) << r.output;
  EXPECT_EQ(r.output, "> ");
  EXPECT_EQ(r.match_line, ">>>");
}

TEST(SessionTest, StartFailures) {
  auto empty = Session::Start(SessionOptions{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "command is required");
  SessionOptions o;
  o.argv = {"true"};
  // A bad directory must fail Start itself instead of yielding a session that exits at once.
  o.cwd = "/no/such/dir/here";
  auto bad_dir = Session::Start(o);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_THAT(bad_dir.error().Text(), ::testing::StartsWith("start process: "));
}

// Drops the function it is given and reports an error, which imitates a system that cannot create
// another thread.
kit::ThreadStarter Refusing() {
  return [](std::function<void()>) -> errs::Result<std::thread> { return errs::Fail("out of threads"); };
}

TEST(SessionTest, AThreadThatCannotStartFailsTheStart) {
  SessionOptions o;
  o.argv = {"sleep", "300"};
  o.starter = Refusing();
  auto s = Session::Start(o);
  ASSERT_FALSE(s.has_value());
  // Each layer puts its own prefix before the starter's message.
  EXPECT_EQ(s.error().Text(), "start process: pty reader: out of threads");

  ManagerOptions mo;
  mo.starter = Refusing();
  // Making the manager succeeds even so; the refusal surfaces in the first Create.
  auto m = NewManager(mo);
  auto made = m->Create({"sleep", "300"}, "pty", "", {}, "agent-a");
  ASSERT_FALSE(made.has_value()) << "no session without a reaper to forget it";
  EXPECT_EQ(made.error().Text(), "pty reaper: out of threads");
  EXPECT_TRUE(m->List().empty());
  m->Close();
}

TEST(ManagerTest, FilesListsFindsAndForgetsSessions) {
  auto m = NewManager();
  auto a = m->Create({"sleep", "300"}, "pty", "", {}, "agent-a");
  auto b = m->Create({"/bin/sh", "-c", "exit 0"}, "pty", "", {}, "agent-b");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_THAT((*a)->id(), ::testing::MatchesRegex("sess_[0-9a-f]{8}"));
  EXPECT_EQ((*m->Get((*a)->id()))->id(), (*a)->id());
  auto missing = m->Get("sess_nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "session not found: sess_nope");
  // The second session may already have exited, but it stays listed until it is reaped, so the
  // count does not depend on timing.
  EXPECT_EQ(m->List().size(), 2u);
  ASSERT_EQ(m->ListByOwner("agent-a").size(), 1u);
  EXPECT_EQ(m->ListByOwner("agent-a")[0].owner, "agent-a");
  // Compares pointers: the manager hands out the same session object, not a copy.
  EXPECT_EQ(m->FindRunning("agent-a", {"SLEEP", ""}), *a);
  ASSERT_TRUE((*b)->WaitExit(kit::Context(), kLong));
  EXPECT_EQ(m->FindRunning("agent-b", {}), nullptr) << "an exited session is not running";

  const SystemTime exited = *(*b)->exited_at();
  // Reap takes the current time as an argument, so the test passes moments counted from the
  // recorded exit instead of sleeping. The two calls place the cutoff between 9 and 11 minutes.
  EXPECT_EQ(m->Reap(exited + std::chrono::minutes(9)), 0) << "still listed 9 minutes after the exit";
  EXPECT_EQ(m->Reap(exited + std::chrono::minutes(11)), 1);
  EXPECT_EQ(m->List().size(), 1u);

  const pid_t pid = (*a)->pid();
  EXPECT_EQ(m->KillByOwner("agent-a"), 1);
  ASSERT_TRUE((*a)->WaitExit(kit::Context(), kLong));
  EXPECT_EQ(m->List().size(), 1u) << "a killed session stays listed as exited";
  EXPECT_EQ(m->List()[0].status, Status::kExited);

  auto c = m->Create({"sleep", "300"}, "pty", "", {}, "agent-a");
  ASSERT_TRUE(c.has_value());
  // Saved now because the processes are checked by number after Close.
  const pid_t pid_c = (*c)->pid();
  m->Close();
  EXPECT_TRUE(m->List().empty());
  // The test still holds both sessions, so no destructor has run and the death of the second one
  // must come from Close.
  EXPECT_TRUE(testkit::Eventually([&] { return ::kill(pid, 0) != 0 && ::kill(pid_c, 0) != 0; }));
  m->Close();  // again: harmless
}

}  // namespace
}  // namespace pelmo::pty
