#include "cmd/tessmux/tessmux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testkit/peers.h"
#include "pkg/testkit/tessmux_env.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::tessmux {
namespace {

using testkit::Eventually;
using testkit::TessmuxEnv;

TEST(CompactOutputTest, Cases) {
  struct Case {
    const char* name;
    std::string raw;
    int tail;
    std::string want;
    size_t left_out;  // lines before the tail
  } cases[] = {
      {"plain lines, last newline dropped", "a\nb\n", 0, "a\nb", 0},
      {"progress bar keeps its last state", "get 10%\rget 50%\rget 100%\ndone\n", 0, "get 100%\ndone", 0},
      {"CRLF line ends", "a\r\nb\r\n", 0, "a\nb", 0},
      {"colour escapes go", "\x1b[1;31merror\x1b[0m: x\n", 0, "error: x", 0},
      {"title escape goes", "\x1b]0;title\x07text\n", 0, "text", 0},
      {"blank runs become one, ends trimmed", "\n\na\n\n\n\nb  \n\n", 0, "a\n\nb", 0},
      {"tail keeps the last lines and counts the others", "1\n2\n3\n4\n", 2, "3\n4", 2},
      {"tail larger than the output", "1\n2\n", 10, "1\n2", 0},
      {"empty", "", 5, "", 0},
  };
  for (const auto& c : cases) {
    size_t left_out = 99;
    EXPECT_EQ(CompactOutput(c.raw, c.tail, &left_out), c.want) << c.name;
    EXPECT_EQ(left_out, c.left_out) << c.name;
  }
}

TEST(ValidIdTest, OnlyPlainIdsReachPathsAndTargets) {
  for (const char* ok : {"sess_ab12", "task_x", "sess_A-b_9"}) EXPECT_TRUE(ValidId(ok)) << ok;
  for (const char* bad : {"", "sess_", "bg_1", "sess_../../x", "sess_a b", "sess_a;rm", "sess_a:0", "sess_a.b",
                          "sess_$(id)"}) {
    EXPECT_FALSE(ValidId(bad)) << bad;
  }
  EXPECT_FALSE(ValidId("sess_" + std::string(65, 'a')));
}

TEST(ExitRecordTest, RoundTripAndWords) {
  ExitRecord r{2, 0, false, 1000, 2500};
  auto back = DecodeExit(EncodeExit(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->code, 2);
  EXPECT_EQ(back->ended_ms, 2500);
  EXPECT_EQ(ExitLine(r), "[process exited with code 2 after 1.5s]");
  EXPECT_EQ(EndedState(r), "failed (exit 2)");
  EXPECT_EQ(EndedState(ExitRecord{0, 0, false, 0, 0}), "exited (0)");
  EXPECT_EQ(EndedState(ExitRecord{-1, 15, true, 0, 0}), "killed (signal 15)");
  EXPECT_EQ(ExitLine(ExitRecord{-1, 9, false, 0, 3000}), "[process exited on signal 9 after 3s]");
  EXPECT_FALSE(DecodeExit("garbage").has_value());
}

// The program itself, on a private tmux server.
class TessmuxProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::TmuxAvailable()) GTEST_SKIP() << "tmux missing";
  }
  static std::string Payload(const std::string& answer) {
    auto gap = answer.find("\n\n");
    return gap == std::string::npos ? answer : answer.substr(gap + 2);
  }
  static std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
};

// A tail says what came before it and where all of it is, so that no reader
// takes the last lines for the whole output. Of a log longer than a read
// looks at (its last 512 KiB), only that end is read, however long the log:
// what comes before it is told in bytes. A window that is all one line (a
// progress bar redrawing it, a line longer than the window) shows that
// line's end.
TEST_F(TessmuxProgramTest, ATailSaysWhatItLeftOutAndWhereItIs) {
  if (!testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  TessmuxEnv env(TESSMUX_BIN);
  auto ran = env.Run({"run", "--timeout", "30", "--tail", "200", "--", "bash", "-c", "seq 1 300"});
  ASSERT_EQ(ran.exit_code, 0) << ran.out;
  ASSERT_EQ(ran.out.rfind("[RUN] sess_", 0), 0u) << ran.out;
  const std::string id = Trim(ran.out.substr(6, ran.out.find('\n') - 6));
  const std::string log = (std::filesystem::path(env.state_dir()) / "jobs" / id / "output.log").string();

  // Jobs' logs written by hand, past what a read looks at.
  const auto job_log = [&](const std::string& job, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(env.state_dir()) / "jobs" / job);
    const std::string path = (std::filesystem::path(env.state_dir()) / "jobs" / job / "output.log").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  std::string lines, bar;
  for (int i = 1; i <= 60000; ++i) {
    std::ostringstream n;
    n << std::setw(6) << std::setfill('0') << i;
    lines += "line " + n.str() + "\n";  // 12 bytes
    bar += "\rget " + n.str();          // 11 bytes
  }
  // 720000 bytes: the window starts at byte 195712, inside line 16310, which
  // ends at byte 195720; 43690 lines follow it.
  const std::string big_log = job_log("sess_biglog", lines);
  const std::string long_line_log = job_log("sess_longline", std::string(600000, 'x') + "END");
  const std::string bar_log = job_log("sess_bar", bar);
  const std::string ended_bar_log = job_log("sess_endedbar", bar + "\n");
  const std::string bar_then_done_log = job_log("sess_bardone", bar + "\ndone\n");
  // A log of 4 TiB whose start is a hole: a read that looked at it all would
  // not end in the test's time.
  const std::string huge_log = job_log("sess_hugelog", "");
  constexpr uint64_t kHole = uint64_t{4} << 40;
  // A file system without room for such a size (or without holes) leaves
  // that row out; every other row runs.
  std::error_code no_hole;
  std::filesystem::resize_file(huge_log, kHole, no_hole);
  if (!no_hole) {
    std::ofstream(huge_log, std::ios::binary | std::ios::app) << "last line 1\nlast line 2\n";
    ASSERT_EQ(std::filesystem::file_size(huge_log), kHole + 24);
  }

  std::string from_101;
  for (int i = 101; i <= 300; ++i) from_101 += std::to_string(i) + (i < 300 ? "\n" : "");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string header;  // the status line about left-out lines; empty: none
    std::string payload;
  };
  const Case cases[] = {
      {"run's tail", {}, "[INFO] earlier lines left out: 100; full output: " + log, from_101},
      {"read's tail", {"read", "--compact", "--tail", "200", id}, "[INFO] earlier lines left out: 100; full output: " + log,
       from_101},
      {"a read of everything leaves nothing out", {"read", "--compact", id}, "", ""},
      {"a log longer than a read's window", {"read", "--tail", "2", "sess_biglog"},
       "[INFO] earlier output left out: 195720 bytes and the 43688 lines after them; full output: " + big_log,
       "line 059999\nline 060000"},
      {"one line longer than the window", {"read", "sess_longline"},
       "[INFO] earlier output left out: 75715 bytes; full output: " + long_line_log, std::string(524285, 'x') + "END"},
      {"a progress bar redrawing its line", {"read", "--tail", "200", "sess_bar"},
       "[INFO] earlier output left out: 135712 bytes; full output: " + bar_log, "get 060000"},
      {"a progress bar that ended its line", {"read", "sess_endedbar"},
       "[INFO] earlier output left out: 135713 bytes; full output: " + ended_bar_log, "get 060000"},
      {"a progress bar, then lines", {"read", "sess_bardone"},
       "[INFO] earlier output left out: 660001 bytes; full output: " + bar_then_done_log, "done"},
      {"a log whose start is a hole of 4 TiB", {"read", "--tail", "5", "sess_hugelog"},
       "[INFO] earlier output left out: " + std::to_string(kHole + 12) + " bytes; full output: " + huge_log,
       "last line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (no_hole && c.args.size() == 4 && c.args[3] == "sess_hugelog") {
      std::cerr << "left out: " << c.name << ": " << no_hole.message() << "\n";
      continue;
    }
    std::string answer = ran.out;
    if (!c.args.empty()) {
      // A hang guard only: no read waits on anything.
      auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(60));
      platform::Command cmd;
      cmd.argv = {env.binary()};
      cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
      cmd.merge_stderr = true;
      auto r = platform::Run(ctx, cmd);
      cancel();
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_FALSE(r->timed_out) << "the read did not end";
      answer = r->out;
    }
    const std::string head = answer.substr(0, answer.find("\n\n"));
    if (c.header.empty()) {
      EXPECT_EQ(head.find("left out"), std::string::npos) << answer;
    } else {
      EXPECT_TRUE(head.ends_with("\n" + c.header)) << head;
    }
    if (!c.payload.empty()) {
      // A long payload is shown by its size and end.
      const auto shown = [](const std::string& s) {
        return s.size() <= 400 ? s : std::to_string(s.size()) + " bytes ending " + s.substr(s.size() - 200);
      };
      EXPECT_EQ(shown(Trim(Payload(answer))), shown(c.payload));
    }
  }
  EXPECT_EQ(ReadAll(log).rfind("1\n2\n3\n", 0), 0u) << "the named file holds the whole output";
}

// Short jobs end their sessions while others start: a start that reaches the
// server as its last session ends must still start its job.
TEST_F(TessmuxProgramTest, StartsRacingAServerThatIsLeavingAllSucceed) {
  if (!testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  TessmuxEnv env(TESSMUX_BIN);
  std::atomic<int> failed{0};
  std::string first_failure;
  std::mutex mu;
  for (int round = 0; round < 8; ++round) {
    std::vector<std::thread> starters;
    for (int i = 0; i < 10; ++i) {
      starters.emplace_back([&] {
        auto r = env.Run({"start", "--quiet", "true"});
        if (r.exit_code != 0) {
          std::lock_guard lock(mu);
          if (failed++ == 0) first_failure = r.out;
        }
      });
    }
    for (auto& t : starters) t.join();
  }
  EXPECT_EQ(failed.load(), 0) << first_failure;
}

TEST_F(TessmuxProgramTest, StartWaitReadListAndExitStatus) {
  if (!testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  TessmuxEnv env(TESSMUX_BIN);
  testkit::TempDir work("tmxwork");
  auto started = env.Run({"start", "--quiet", "--cwd", work.path(), "bash", "-c", "pwd; echo \"it's\"; exit 3"});
  ASSERT_EQ(started.exit_code, 0) << started.out;
  const std::string id = Trim(started.out);
  ASSERT_EQ(id.rfind("sess_", 0), 0u) << id;

  auto waited = env.Run({"wait", id, "--timeout", "30"});
  EXPECT_EQ(Trim(waited.out).rfind("[process exited with code 3 after", 0), 0u) << waited.out;
  auto read = env.Run({"read", "--compact", "--tail", "200", id});
  EXPECT_EQ(Trim(Payload(read.out)), work.path() + "\nit's");
  auto list = env.Run({"list"});
  EXPECT_NE(list.out.find(id + " failed (exit 3)"), std::string::npos) << list.out;
  auto kill = env.Run({"kill", id});
  EXPECT_NE(kill.exit_code, 0);
  EXPECT_NE(kill.out.find("session may have exited"), std::string::npos) << kill.out;

  // A relative directory is ours, not the tmux server's.
  platform::Command rel;
  rel.argv = {TESSMUX_BIN, "start", "--quiet", "--cwd", "sub", "pwd"};
  rel.dir = work.path();
  std::filesystem::create_directories(work / "sub");
  auto rel_run = platform::Run(kit::Context::Background(), rel);
  ASSERT_TRUE(rel_run.has_value());
  const std::string rel_id = Trim(rel_run->out);
  env.Run({"wait", rel_id, "--timeout", "30"});
  EXPECT_EQ(Trim(Payload(env.Run({"read", rel_id}).out)), work / "sub");

  struct stat st {};
  ASSERT_EQ(::stat(env.state_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the state dir is ours alone";
}

TEST_F(TessmuxProgramTest, KillEndsTheWholeGroupAndIsRecorded) {
  if (!testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  TessmuxEnv env(TESSMUX_BIN);
  testkit::TempDir work("tmxwork");
  const std::string marker = work / "child.pid";
  auto started = env.Run({"start", "--quiet", "bash", "-c",
                          "sleep 300 & echo $! > '" + marker + "'; echo up; wait"});
  const std::string id = Trim(started.out);
  ASSERT_EQ(id.rfind("sess_", 0), 0u) << started.out;
  ASSERT_TRUE(Eventually([&] { return Payload(env.Run({"read", id}).out).find("up") != std::string::npos; }));
  EXPECT_NE(env.Run({"list"}).out.find(id + " running"), std::string::npos);
  auto waited = env.Run({"wait", id, "--timeout", "1"});
  EXPECT_NE(waited.out.find("still running"), std::string::npos) << waited.out;

  auto kill = env.Run({"kill", id});
  EXPECT_EQ(kill.exit_code, 0) << kill.out;
  EXPECT_NE(env.Run({"list"}).out.find(id + " killed"), std::string::npos);
  const pid_t grandchild = std::stoi(testkit::ReadFile(marker));
  EXPECT_TRUE(Eventually([&] { return ::kill(grandchild, 0) != 0; })) << "the background grandchild was ended too";

  // A kill right after the start, before the job is under way, still ends it.
  const std::string quick = Trim(env.Run({"start", "--quiet", "sleep", "300"}).out);
  auto quick_kill = env.Run({"kill", quick});
  EXPECT_EQ(quick_kill.exit_code, 0) << quick_kill.out;
  EXPECT_NE(env.Run({"list"}).out.find(quick + " killed"), std::string::npos);

  auto gone = env.Run({"kill", "sess_doesnotexist"});
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_NE(gone.out.find("session not found"), std::string::npos);
}

TEST_F(TessmuxProgramTest, LostSessionIsUnknownNeverExited) {
  if (!testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  TessmuxEnv env(TESSMUX_BIN);
  testkit::TempDir work("tmxwork");
  const std::string job_pid = work / "job.pid";
  const std::string id =
      Trim(env.Run({"start", "--quiet", "bash", "-c", "echo $$ > '" + job_pid + "'; exec sleep 300"}).out);
  ASSERT_EQ(id.rfind("sess_", 0), 0u);
  // Nothing is left to end the job once its wrapper is gone: the test does.
  struct KillJob {
    std::string path;
    ~KillJob() {
      const std::string pid = testkit::ReadFile(path);
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  } kill_job{job_pid};
  ASSERT_TRUE(Eventually([&] { return !testkit::ReadFile(job_pid).empty(); }));
  // The wrapper and the tmux server die without a word (a crash, a reboot).
  const std::string pid_file = env.state_dir() + "/jobs/" + id + "/wrapper.pid";
  ASSERT_TRUE(Eventually([&] { return !testkit::ReadFile(pid_file).empty(); }));
  const pid_t wrapper = std::stoi(testkit::ReadFile(pid_file));
  ::kill(wrapper, SIGKILL);
  platform::Command killsrv;
  killsrv.argv = {"tmux", "-S", env.state_dir() + "/tmux.sock", "kill-server"};
  (void)platform::Run(kit::Context::Background(), killsrv);

  auto list = env.Run({"list"});
  EXPECT_NE(list.out.find(id + " lost (state unknown)"), std::string::npos) << list.out;
  auto waited = env.Run({"wait", id, "--timeout", "5"});
  EXPECT_EQ(waited.out.find("[process exited"), std::string::npos) << waited.out;
  EXPECT_NE(waited.out.find("session lost"), std::string::npos) << waited.out;
}

// Ended jobs older than a week are cleared once a later job has ended (off
// the path of any start); younger ones and jobs still without a record stay.
TEST_F(TessmuxProgramTest, AnEndedJobClearsWeekOldJobs) {
  TessmuxEnv env(TESSMUX_BIN);
  ASSERT_EQ(env.Run({"list"}).exit_code, 0);  // makes the state directory
  const std::filesystem::path jobs = std::filesystem::path(env.state_dir()) / "jobs";
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t day = 24 * 3600 * 1000;
  struct Job {
    std::string id;
    std::optional<int64_t> ended_ms;  // none: no exit record (still running, or lost)
    bool kept;
  };
  const std::vector<Job> old_jobs = {
      {"sess_eightdays", now - 8 * day, false},
      {"sess_longgone", 1, false},
      {"sess_sixdays", now - 6 * day, true},
      {"sess_norecord", std::nullopt, true},
  };
  for (const Job& j : old_jobs) {
    std::filesystem::create_directories(jobs / j.id);
    if (j.ended_ms) std::ofstream(jobs / j.id / "exit") << EncodeExit(ExitRecord{0, 0, false, *j.ended_ms - 10, *j.ended_ms});
  }

  auto ran = env.Run({"run", "--timeout", "30", "--", "true"});
  ASSERT_EQ(ran.exit_code, 0) << ran.out;
  ASSERT_EQ(ran.out.rfind("[RUN] sess_", 0), 0u) << ran.out;
  const std::string id = Trim(ran.out.substr(6, ran.out.find('\n') - 6));
  // The clearing is the job's wrapper's last act: wait for the wrapper to go.
  const std::string pid = std::to_string(std::stoi(ReadAll(jobs / id / "wrapper.pid")));
  EXPECT_TRUE(Eventually([&] {
    const std::string stat = ReadAll("/proc/" + pid + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;  // gone, or ended and not yet reaped
  }));
  for (const Job& j : old_jobs) EXPECT_EQ(std::filesystem::exists(jobs / j.id), j.kept) << j.id;
  EXPECT_TRUE(std::filesystem::exists(jobs / id / "exit")) << "the job that cleared is kept";
}

// A detached job's wrapper lives on its own: a session of its own and
// nothing of its starter's (whoever reads the starter's answer must not wait
// on the job through a descriptor the wrapper kept).
TEST_F(TessmuxProgramTest, DetachedWrapperKeepsNothingOfItsStarter) {
  TessmuxEnv env(TESSMUX_BIN);
  auto started = env.Run({"start", "--quiet", "--detached", "sleep", "300"});
  ASSERT_EQ(started.exit_code, 0) << started.out;
  const std::string id = Trim(started.out);
  const std::filesystem::path job = std::filesystem::path(env.state_dir()) / "jobs" / id;
  const pid_t pid = std::stoi(ReadAll(job / "wrapper.pid"));
  EXPECT_EQ(::getsid(pid), pid);
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec),
              "/dev/null")
        << "fd " << fd;
  }
  auto list = env.Run({"list"});
  EXPECT_NE(list.out.find(id + " running"), std::string::npos) << list.out;
  auto killed = env.Run({"kill", id});
  EXPECT_NE(killed.out.find("[OK] killed " + id), std::string::npos) << killed.out;
}

// A wrapper is known by its pid and the time that process started: a pid
// file naming a live process that started at another time (a recycled pid)
// is a lost job, never a running one.
TEST_F(TessmuxProgramTest, WrapperIsKnownByPidAndStartTime) {
  TessmuxEnv env(TESSMUX_BIN);
  ASSERT_EQ(env.Run({"list"}).exit_code, 0);  // makes the state directory
  const std::filesystem::path jobs = std::filesystem::path(env.state_dir()) / "jobs";
  // Our own start time, field 22 of /proc/self/stat.
  const std::string stat = ReadAll("/proc/self/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i < 22; ++i) in >> field;
  uint64_t started = 0;
  in >> started;
  ASSERT_GT(started, 0u);
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string id, pid_file, word;
  };
  const std::vector<Case> cases = {
      {"sess_samestart", me + " " + std::to_string(started), "running"},
      {"sess_laterstart", me + " " + std::to_string(started + 1), "lost (state unknown)"},
      {"sess_notrun", me, "lost (state unknown)"},  // an older pid file: the process must run __run
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(jobs / c.id);
    std::ofstream(jobs / c.id / "wrapper.pid") << c.pid_file;
  }
  auto list = env.Run({"list"});
  for (const Case& c : cases) EXPECT_NE(list.out.find(c.id + " " + c.word), std::string::npos) << c.id << "\n" << list.out;
  for (const Case& c : cases) std::filesystem::remove_all(jobs / c.id);  // nothing for the clean-up to kill
}

TEST_F(TessmuxProgramTest, BadIdsAndVerbsAreRefused) {
  if (!testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  TessmuxEnv env(TESSMUX_BIN);
  for (std::vector<std::string> args : {std::vector<std::string>{"read", "sess_../../etc"},
                                        {"kill", "sess_x;rm"}, {"wait", "bg_1", "--timeout", "1"},
                                        {"bogus"}, {"start"}}) {
    auto r = env.Run(args);
    EXPECT_NE(r.exit_code, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(r.out.rfind("[ERR]", 0), 0u) << r.out;
  }
  auto q = env.Run({"query", "task_abc"});
  EXPECT_NE(q.exit_code, 0);
  EXPECT_NE(q.out.find("task not found"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::tessmux
