/*
 * Checks how the entry picks a session for --resume, prints its version, classifies standard input
 * and serves its profiling pages. The resume tests pass lambdas in place of the session store, the
 * set-aside step and the claimer, then run a table of values through ResolveResume and compare the
 * id or the exact error text. Where a callback has side effects, the calls it received are
 * recorded and compared too, so order and absence of calls are part of the contract. The profiling
 * tests use the real /proc once, then a counting reader and a hand-moved clock.
 */
#include "cmd/pelmo/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/pelmo/pprof.h"

namespace pelmo::entry {
namespace {

// Runs with the default null set-aside and claimer, so the result depends on the value and the
// listed ids alone.
TEST(ResolveResume, Table) {
  // Newest first, as the session store lists them.
  SessionLister three = [](const std::string&) -> errs::Result<std::vector<std::string>> {
    // "ab" is a whole id and also begins "ab12" and "abz9", which lets the table tell exact
    // matching from prefix matching.
    return std::vector<std::string>{"ab12", "ab", "abz9", "cd34"};
  };
  SessionLister none = [](const std::string&) -> errs::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  SessionLister broken = [](const std::string&) -> errs::Result<std::vector<std::string>> {
    // A lister failure must come back with its text unchanged, without the --resume prefix the
    // other errors carry.
    return errs::Fail("session.List: permission denied");
  };
  // An empty want_err marks a row that must succeed, and want_id is then compared, even when it is
  // empty as for the value "".
  struct Case {
    std::string value;
    SessionLister lister;
    std::string want_id, want_err;
  } cases[] = {
      {"", three, "", ""},
      {"__last__", three, "ab12", ""},
      {"__last__", none, "", "no sessions to resume in this project"},
      {"cd", three, "cd34", ""},
      // An exact id wins although it also begins other ids.
      {"ab", three, "ab", ""},
      {"abz", three, "abz9", ""},
      {"a", three, "", "--resume \"a\" is ambiguous: [ab12 ab abz9]"},
      {"zz", three, "", "--resume \"zz\": no such session in /w (a session is resumed from the folder it was started in)"},
      {"ab", broken, "", "session.List: permission denied"},
  };
  for (const auto& c : cases) {
    auto got = ResolveResume(c.value, "/w", c.lister);
    if (c.want_err.empty()) {
      // ASSERT leaves the test before got-> is used on an error; a failure here also skips the
      // remaining rows.
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      EXPECT_EQ(got->id, c.want_id) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Text(), c.want_err);
    }
  }
}

TEST(ResolveResume, UnreadableFilesAreNamedWhenTheyDecide) {
  // Readable: "ab12", "cd34". Unreadable files, by id: "ab", "zz1", "zz2".
  SessionLister readable = [](const std::string&) -> errs::Result<std::vector<std::string>> {
    return std::vector<std::string>{"ab12", "cd34"};
  };
  SessionLister none = [](const std::string&) -> errs::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  // Shared by reference with the lambda below and cleared for each row, so it holds one row's
  // calls in order.
  std::vector<std::string> asked;  // what was set aside, as "id/exact"
  UnreadableSetAside damaged = [&](const std::string& cwd, const std::string& id, bool exact) {
    EXPECT_EQ(cwd, "/w");
    asked.push_back(id + (exact ? "/exact" : "/prefix"));
    std::vector<UnreadableSession> out;
    for (std::string name : {"ab", "zz1", "zz2"}) {
      // rfind(id, 0) == 0 means "begins with id". An empty id therefore matches all three names,
      // which is how the bare --resume row with no readable session reports every damaged file.
      if (exact ? name == id : name.rfind(id, 0) == 0) {
        UnreadableSession f{"/s/" + name + ".jsonl", "its first line is not a session record (not JSON)",
                            "/s/" + name + ".jsonl.corrupt-1", ""};
        // An empty moved_to with a move_error is the failed move; its message must say "could not
        // be moved aside" instead of naming a new place.
        if (name == "zz2") f = {"/s/zz2.jsonl", "read /s/zz2.jsonl: Input/output error", "", "busy"};
        out.push_back(f);
      }
    }
    return out;
  };
  const std::string ab = "session file /s/ab.jsonl cannot be read (its first line is not a session record (not "
                         "JSON)); moved aside to /s/ab.jsonl.corrupt-1";
  const std::string zz1 = "session file /s/zz1.jsonl cannot be read (its first line is not a session record (not "
                          "JSON)); moved aside to /s/zz1.jsonl.corrupt-1";
  const std::string zz2 =
      "session file /s/zz2.jsonl cannot be read (read /s/zz2.jsonl: Input/output error); it could not be moved "
      "aside: busy";
  // want_asked fixes the order of the lookups. For "zz" no listed id matches, so the exact
  // question comes first and finds nothing, then the prefix question finds zz1 and zz2. For "cd"
  // the exact question is still asked before the prefix match cd34 is accepted, because a damaged
  // file with exactly that id would win, as it does for "ab".
  struct Case {
    std::string value;
    SessionLister lister;
    std::string want_id, want_err;
    std::vector<std::string> want_asked;
  } cases[] = {
      // A readable answer never touches the damaged files.
      {"__last__", readable, "ab12", "", {}},
      {"cd", readable, "cd34", "", {"cd/exact"}},
      {"ab12", readable, "ab12", "", {}},
      // The id named exactly is the damaged file, although "ab12" begins with it.
      {"ab", readable, "", "--resume \"ab\": " + ab, {"ab/exact"}},
      {"zz", readable, "", "--resume \"zz\": " + zz1 + "; " + zz2, {"zz/exact", "zz/prefix"}},
      {"qq", readable, "", "--resume \"qq\": no such session in /w (a session is resumed from the folder it was started in)",
       {"qq/exact", "qq/prefix"}},
      {"__last__", none, "", "no sessions to resume in this project; " + ab + "; " + zz1 + "; " + zz2, {"/prefix"}},
  };
  for (const auto& c : cases) {
    asked.clear();
    auto got = ResolveResume(c.value, "/w", c.lister, damaged);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      EXPECT_EQ(got->id, c.want_id) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Text(), c.want_err);
    }
    // Compared for failing rows as well, since setting files aside changes the disk whatever the
    // outcome.
    EXPECT_EQ(asked, c.want_asked) << c.value;
  }
}

TEST(ResolveResume, ASessionOpenInAnotherProcessIsPassedOverOrRefused) {
  // Newest first; "ab12" and "ab" are open in other processes.
  SessionLister four = [](const std::string&) -> errs::Result<std::vector<std::string>> {
    return std::vector<std::string>{"ab12", "ab", "abz9", "cd34"};
  };
  SessionLister busy_only = [](const std::string&) -> errs::Result<std::vector<std::string>> {
    return std::vector<std::string>{"ab12", "ab"};
  };
  std::vector<std::string> asked;
  SessionClaimer claim = [&](const std::string& cwd, const std::string& id) {
    EXPECT_EQ(cwd, "/w");
    // Records claims in order: bare --resume must try ids newest first and stop at the first one
    // not refused, so "cd34" is not claimed once "abz9" is taken.
    asked.push_back(id);
    // For other ids the claim stays empty, with neither a hold nor a refusal, and the session must
    // still be chosen.
    SessionClaim c;
    if (id == "ab12") c.held_elsewhere = "session ab12 is open in another pelmo process (pid 41)";
    if (id == "ab") c.held_elsewhere = "session ab is open in another pelmo process (pid 42)";
    return c;
  };
  const std::string ab12 = "session ab12 is open in another pelmo process (pid 41)";
  const std::string ab = "session ab is open in another pelmo process (pid 42)";
  // want_passed_over is compared on success only, because an error carries no Resumed; there the
  // refusals have to appear in want_err. The ambiguous "a" must fail before any claim is made.
  struct Case {
    std::string value;
    SessionLister lister;
    std::string want_id, want_err;
    std::vector<std::string> want_passed_over, want_asked;
  } cases[] = {
      // Bare --resume continues the most recent conversation no other
      // terminal has open, and says which ones it passed over.
      {"__last__", four, "abz9", "", {ab12, ab}, {"ab12", "ab", "abz9"}},
      {"__last__", busy_only, "", "no sessions to resume in this project: " + ab12 + "; " + ab, {}, {"ab12", "ab"}},
      // A session named by the user is that one or nothing.
      {"ab", four, "", "--resume \"ab\": " + ab, {}, {"ab"}},
      {"ab1", four, "", "--resume \"ab1\": " + ab12, {}, {"ab12"}},
      {"cd", four, "cd34", "", {}, {"cd34"}},
      // Nothing to open: nothing asked for.
      {"", four, "", "", {}, {}},
      {"a", four, "", "--resume \"a\" is ambiguous: [ab12 ab abz9]", {}, {}},
  };
  for (const auto& c : cases) {
    asked.clear();
    auto got = ResolveResume(c.value, "/w", c.lister, nullptr, claim);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      EXPECT_EQ(got->id, c.want_id) << c.value;
      EXPECT_EQ(got->passed_over, c.want_passed_over) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Text(), c.want_err);
    }
    EXPECT_EQ(asked, c.want_asked) << c.value;
  }
}

// An empty Version prints as "dev", while an empty commit or build time drops its whole line.
TEST(VersionText, PrintsOnlyKnownFacts) {
  EXPECT_EQ(VersionText({"", "", ""}), "pelmo dev\n");
  EXPECT_EQ(VersionText({"0.1.26", "abc1234", ""}), "pelmo 0.1.26\ncommit: abc1234\n");
  EXPECT_EQ(VersionText({"0.1.26", "abc1234", "2026-12-16T07:00:00Z"}),
            "pelmo 0.1.26\ncommit: abc1234\nbuilt:  2026-12-16T07:00:00Z\n");
}

// Only the exact lower-case "off" disables profiling. Unset, empty, zero, above 65535 or with
// trailing letters, the value falls back to 6060 instead of failing.
TEST(Profiling, BasePortFromEnvironment) {
  struct Case {
    const char* env;
    std::optional<int> want;
  } cases[] = {
      {nullptr, 6060}, {"", 6060},   {"on", 6060},      {"off", std::nullopt}, {"OFF", 6060},
      {"0", 6060},     {"70000", 6060}, {"7070", 7070}, {"65535", 65535},      {"12ab", 6060},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfilingBasePort(c.env), c.want) << (c.env ? c.env : "(unset)");
}

TEST(Profiling, PagesReportThreadsAndMemory) {
  ProfilePages pages;
  auto threads = pages.Page("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_NE(threads->find("threads: "), std::string::npos);
  // On Linux the main thread's id equals the process id, so the pid must show up among the listed
  // threads.
  EXPECT_NE(threads->find(std::to_string(::getpid())), std::string::npos) << "main thread listed";
  auto memory = pages.Page("/debug/pprof/memory");
  ASSERT_TRUE(memory);
  EXPECT_NE(memory->find("VmRSS:"), std::string::npos);
  EXPECT_FALSE(pages.Page("/debug/pprof/nope"));
  EXPECT_EQ(ProfilingHint("127.0.0.1:6061"), "curl -s http://127.0.0.1:6061/debug/pprof/threads");
}

// Anyone on the machine may flood the profiling port: however many requests
// come at once, a page reads /proc once per kPageLife.
TEST(Profiling, ABurstOfRequestsReadsProcOncePerPageLife) {
  // Guards reads and now, which the client threads reach through the callbacks. It is not
  // recursive, so the test must release it before calling pages.Page, or a callback would
  // deadlock.
  std::mutex mu;
  std::map<std::string, int> reads;  // by path; "task list" for the thread list
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  ProcReader proc{
      [&](const std::string& path) {
        std::lock_guard lock(mu);
        ++reads[path];
        // 16 is the length of "/proc/self/task/", so "/proc/self/task/12/comm" gives "worker-12".
        if (path.ends_with("/comm")) return std::string("worker-") + path.substr(16, path.find('/', 16) - 16) + "\n";
        // The thread name here is "a) b", so the fields start after the last ')'. Counted from
        // there, 250 and 100 are the user and system times in clock ticks; at 100 ticks a second,
        // 250 is the 2.50 looked for below.
        if (path.ends_with("/stat")) return std::string("7 (a) b) S 1 1 1 0 -1 0 0 0 0 0 250 100 0 0\n");
        return std::string("VmRSS:\t 1234 kB\nOther: 1\n");
      },
      [&] {
        std::lock_guard lock(mu);
        ++reads["task list"];
        return std::vector<int>{11, 12, 13};
      }};
  ProfilePages pages(proc, [&] {
    std::lock_guard lock(mu);
    return now;
  });
  // Eight threads ask 50 times for both pages, 800 requests in all, and are joined before
  // returning so that the counts are final when checked.
  auto burst = [&] {
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
      clients.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto threads = pages.Page("/debug/pprof/threads");
          auto memory = pages.Page("/debug/pprof/memory");
          EXPECT_TRUE(threads && memory);
        }
      });
    }
    for (auto& c : clients) c.join();
  };
  // The counts are never reset, so times is the total since the start, not the reads of the last
  // burst.
  auto expect_reads = [&](int times) {
    std::lock_guard lock(mu);
    EXPECT_EQ(reads["task list"], times);
    for (int tid : {11, 12, 13}) {
      EXPECT_EQ(reads[fmt::format("/proc/self/task/{}/comm", tid)], times) << tid;
      EXPECT_EQ(reads[fmt::format("/proc/self/task/{}/stat", tid)], times) << tid;
    }
    EXPECT_EQ(reads["/proc/self/status"], times);
  };

  burst();
  expect_reads(1);
  // Served from the copy the first burst made, as the clock has not moved.
  const std::string page = *pages.Page("/debug/pprof/threads");
  EXPECT_NE(page.find("threads: 3"), std::string::npos) << page;
  EXPECT_NE(page.find("worker-12"), std::string::npos) << page;
  EXPECT_NE(page.find("2.50"), std::string::npos) << "user time after the name's last ')': " << page;
  EXPECT_NE(pages.Page("/debug/pprof/memory")->find("VmRSS:\t 1234 kB"), std::string::npos);

  {
    std::lock_guard lock(mu);
    // One millisecond short of kPageLife the stored page must still be used, so the total stays at
    // 1.
    now += kPageLife - std::chrono::milliseconds(1);
  }
  burst();
  expect_reads(1);
  {
    std::lock_guard lock(mu);
    // The page's age is now exactly kPageLife, which already counts as expired; the next burst
    // causes one more read, not one per thread.
    now += std::chrono::milliseconds(1);
  }
  burst();
  expect_reads(2);
  // The index reads nothing.
  EXPECT_TRUE(pages.Page("/debug/pprof/"));
  expect_reads(2);
}

TEST(StdinKind, PipeVersusCharacterDevice) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_TRUE(HasStdinPipe(p[0]));
  ::close(p[0]);
  ::close(p[1]);
  // /dev/null is a character device, so it stands for a terminal here without the test needing
  // one.
  int null_fd = ::open("/dev/null", O_RDONLY);
  EXPECT_FALSE(HasStdinPipe(null_fd));
  ::close(null_fd);
  // An fd that cannot be inspected counts as a terminal, not a pipe.
  EXPECT_FALSE(HasStdinPipe(9999));
}

}  // namespace
}  // namespace pelmo::entry
