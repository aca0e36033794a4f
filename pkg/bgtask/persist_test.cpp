#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/bgtask/bgtask.h"
#include "pkg/log/log.h"
#include "pkg/platform/fault_env.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::bgtask {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::TempDir;
using namespace std::chrono_literals;

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::set<std::string> FileIds(const std::string& path) {
  auto tasks = DecodeFile(ReadFile(path));
  EXPECT_TRUE(tasks.has_value()) << (tasks ? "" : tasks.error().Text());
  std::set<std::string> ids;
  if (tasks) {
    for (const auto& t : *tasks) ids.insert(t.id);
  }
  return ids;
}

std::vector<std::string> CorruptCopies(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().find("bgtasks.json.corrupt-") == 0) out.push_back(e.path().string());
  }
  return out;
}

std::shared_ptr<Registry> Persisted(const std::string& path) {
  auto reg = NewRegistry();
  reg->SetPersistPath(path);
  return reg;
}

Task Job(std::string id, std::string session = "") {
  Task t;
  t.id = std::move(id);
  t.command = "run " + t.id;
  t.session_id = std::move(session);
  return t;
}

TEST(PersistTest, EveryChangeIsWrittenAndLoadsBack) {
  TempDir dir;
  const std::string path = dir / "state/bgtasks.json";  // the directory is created
  auto reg = Persisted(path);
  reg->Register(Job("a", "s1"));
  reg->Register(Job("b"));
  reg->UpdateFromQuery("a", Status::kCompleted, "all <done> & dusted\n");
  reg->Ack("b");

  EXPECT_EQ(ReadFile(path), EncodeFile(reg->Snapshot())) << "the file is the registry's whole content";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "command lines and output tails are private";

  auto fresh = Persisted(path);
  ASSERT_TRUE(fresh->Load().has_value());
  auto before = reg->Snapshot(), after = fresh->Snapshot();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].StatusWord(), before[i].StatusWord());
    EXPECT_EQ(after[i].last_snippet, before[i].last_snippet);
    EXPECT_EQ(after[i].disposition, before[i].disposition);
    EXPECT_EQ(after[i].notified, before[i].notified);
    EXPECT_EQ(after[i].session_id, before[i].session_id);
    EXPECT_EQ(after[i].started_at, before[i].started_at);
    EXPECT_EQ(after[i].last_checked, before[i].last_checked);
  }
}

TEST(PersistTest, LoadAddsUnknownTasksOnlyAndWritesNothing) {
  TempDir dir;
  const std::string path = dir / "bgtasks.json";
  auto writer = Persisted(path);
  writer->Register(Job("a"));
  writer->Register(Job("b"));
  const std::string on_disk = ReadFile(path);

  Registry reg;  // holds its own "a" already
  Task mine = Job("a");
  mine.command = "my own a";
  reg.Register(mine);
  reg.SetPersistPath(path);
  ASSERT_TRUE(reg.Load().has_value());
  auto snap = reg.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  for (const auto& t : snap) {
    if (t.id == "a") {
      EXPECT_EQ(t.command, "my own a");
    }
  }
  EXPECT_EQ(ReadFile(path), on_disk);

  // A missing file, an empty path and a document without tasks all load as nothing.
  struct Case {
    std::string path;
    std::optional<std::string> content;
  } fine[] = {{dir / "missing.json", std::nullopt}, {"", std::nullopt}, {dir / "v7.json", R"({"version": 7})"}};
  for (const auto& c : fine) {
    if (c.content) WriteFile(c.path, *c.content);
    Registry r;
    r.SetPersistPath(c.path);
    EXPECT_TRUE(r.Load().has_value()) << c.path;
    EXPECT_TRUE(r.Snapshot().empty()) << c.path;
  }
}

TEST(PersistTest, UnreadableFileIsAnErrorAndIsNotReplaced) {
  TempDir dir;
  const std::string path = dir / "bgtasks.json";
  fs::create_directories(path);  // a directory where the file should be
  auto reg = Persisted(path);
  auto st = reg->Load();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("bgtask.Load " + path + ": ", 0), 0u) << st.error().Text();
  reg->Register(Job("a"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(reg->Snapshot().size(), 1u) << "the registry works on in memory";
}

// A job list others may write could name jobs the user never started: it is
// neither read nor replaced, and the registry works on in memory.
TEST(PersistTest, AFileOthersMayWriteIsNeitherReadNorReplaced) {
  TempDir dir;
  const std::string path = dir / "bgtasks.json";
  WriteFile(path, "[]");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto reg = Persisted(path);
  auto st = reg->Load();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("writable by group or others"), std::string::npos) << st.error().Text();
  reg->Register(Job("a"));
  EXPECT_EQ(reg->Snapshot().size(), 1u);
  EXPECT_EQ(ReadFile(path), "[]") << "the file was replaced";
}

// A write of the file that breaks on the way (full disk, a short write the
// disk then refuses to finish, a failed rename) leaves the file as the last
// good write made it, with no temporary beside it, and is reported
// ("bgtask.persist_failed"); the job stays in memory and goes out with the
// next write that works.
TEST(PersistTest, AFailedWriteKeepsTheLastFileWholeAndIsReported) {
  const auto cases = platform::AtomicSaveFaults("*.tmp-*", "*/bgtasks.json", 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::MemoryBuffer console;
    ASSERT_TRUE(log::Init(log::Level::kWarn, "", true, false, console.writer()).has_value());
    TempDir dir;
    const std::string path = dir / "bgtasks.json";
    platform::FaultEnv env;
    Options opts;
    opts.env = &env;
    auto reg = NewRegistry(opts);
    reg->SetPersistPath(path);
    reg->Register(Job("a"));
    const std::string before = ReadFile(path);
    ASSERT_EQ(FileIds(path), std::set<std::string>{"a"});

    for (const platform::Fault& f : c.faults) env.Add(f);
    reg->Register(Job("b"));
    EXPECT_EQ(ReadFile(path), before);
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
    const std::string logged = console.Text();
    EXPECT_NE(logged.find("bgtask.persist_failed"), std::string::npos) << logged;
    // A failed rename names the step; the two write failures the full disk.
    const bool renamed = c.faults.back().op == platform::EnvOp::kRename;
    EXPECT_NE(logged.find(renamed ? "rename " : "no space left on device"), std::string::npos) << logged;

    env.Clear();
    reg->Register(Job("c"));
    EXPECT_EQ(FileIds(path), (std::set<std::string>{"a", "b", "c"}));
    (void)log::Init(log::Level::kInfo, "", false, false);
  }
}

TEST(PersistTest, CorruptFileIsMovedAsideOnLoadAndNeverOverwritten) {
  struct Case {
    const char* content;
    const char* fault;
  } cases[] = {
      {"{\"version\": 2, \"tasks\": [", "cut short"},
      {"{\"tasks\": [{\"ID\": 12}]}", "wrong type"},
      {"\xff\xfe garbage", "not JSON at all"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "bgtasks.json";
    WriteFile(path, c.content);
    auto reg = Persisted(path);
    auto st = reg->Load();
    ASSERT_FALSE(st.has_value()) << c.fault;
    EXPECT_EQ(st.error().Text().rfind("bgtask.Load decode: ", 0), 0u) << st.error().Text();
    EXPECT_NE(st.error().Text().find("moved aside to " + path + ".corrupt-"), std::string::npos)
        << st.error().Text();
    auto copies = CorruptCopies(dir);
    ASSERT_EQ(copies.size(), 1u) << c.fault;
    EXPECT_EQ(ReadFile(copies[0]), c.content) << c.fault;
    EXPECT_TRUE(reg->Snapshot().empty());

    reg->Register(Job("fresh"));
    EXPECT_EQ(FileIds(path), std::set<std::string>{"fresh"}) << c.fault;
    EXPECT_EQ(ReadFile(copies[0]), c.content) << "the set-aside copy is kept: " << c.fault;
  }
}

TEST(PersistTest, CorruptFileFoundWhileWritingIsMovedAsideFirst) {
  TempDir dir;
  const std::string path = dir / "bgtasks.json";
  auto reg = Persisted(path);
  reg->Register(Job("a"));
  WriteFile(path, "{broken");
  reg->Register(Job("b"));
  EXPECT_EQ(FileIds(path), (std::set<std::string>{"a", "b"}));
  auto copies = CorruptCopies(dir);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadFile(copies[0]), "{broken");
}

TEST(PersistTest, IgnoredObservationWritesNothing) {
  TempDir dir;
  const std::string path = dir / "bgtasks.json";
  auto reg = Persisted(path);
  reg->Register(Job("j"));
  reg->UpdateFromQuery("j", Status::kCompleted, "out");
  fs::remove(path);
  reg->UpdateFromQuery("j", Status::kRunning, "more");
  EXPECT_FALSE(fs::exists(path)) << "a finished job seen running again is not a change";
  reg->UpdateFromQuery("j", std::nullopt, "");
  EXPECT_TRUE(fs::exists(path)) << "any other observation rewrites the file";
}

TEST(PersistTest, TwoRegistriesOfOneProcessKeepEachOthersTasks) {
  TempDir dir;
  const std::string path = dir / "bgtasks.json";
  auto r1 = Persisted(path), r2 = Persisted(path);
  ASSERT_TRUE(r1->Load().has_value());
  ASSERT_TRUE(r2->Load().has_value());
  constexpr int kEach = 40;
  std::thread t1([&] {
    for (int i = 0; i < kEach; ++i) r1->Register(Job("one-" + std::to_string(i), "s1"));
  });
  std::thread t2([&] {
    for (int i = 0; i < kEach; ++i) r2->Register(Job("two-" + std::to_string(i), "s2"));
  });
  t1.join();
  t2.join();
  EXPECT_EQ(FileIds(path).size(), 2u * kEach);
  EXPECT_EQ(r1->Snapshot().size(), static_cast<size_t>(kEach)) << "another registry's tasks are not adopted";
}

TEST(PersistTest, SeveralProcessesKeepEachOthersTasks) {
  TempDir dir;
  const std::string path = dir / "bgtasks.json";
  constexpr int kEach = 40;
  std::vector<std::unique_ptr<platform::Process>> writers;
  for (const char* prefix : {"p1-", "p2-"}) {
    platform::SpawnOptions so;
    so.argv = {BGTASK_TEST_WRITER, path, prefix, std::to_string(kEach)};
    so.err = platform::Stdio::Inherit();
    auto p = platform::Spawn(so);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    writers.push_back(std::move(*p));
  }
  auto mine = Persisted(path);
  for (int i = 0; i < kEach; ++i) mine->Register(Job("me-" + std::to_string(i)));
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 60s);
  for (auto& w : writers) {
    auto st = w->Wait(ctx);
    ASSERT_TRUE(st.has_value()) << "writer hung";
    EXPECT_TRUE(st->Success());
  }
  cancel();
  auto ids = FileIds(path);
  EXPECT_EQ(ids.size(), 3u * kEach);
  for (const char* prefix : {"p1-", "p2-", "me-"}) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(ids.count(prefix + std::to_string(i)), 1u) << prefix << i;
    }
  }
}

TEST(PersistTest, JobFinishedElsewhereIsNotSetBackToRunning) {
  TempDir dir;
  const std::string path = dir / "bgtasks.json";
  auto seed = Persisted(path);
  seed->Register(Job("t"));
  auto r1 = Persisted(path), r2 = Persisted(path);
  ASSERT_TRUE(r1->Load().has_value());
  ASSERT_TRUE(r2->Load().has_value());

  ASSERT_TRUE(r2->Kill("t"));
  r1->Register(Job("x"));  // r1 still holds "t" as running
  auto tasks = DecodeFile(ReadFile(path));
  ASSERT_TRUE(tasks.has_value());
  std::map<std::string, std::string> status;
  for (const auto& t : *tasks) status[t.id] = t.StatusWord();
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"t", "failed"}, {"x", "running"}}));
}

TEST(PersistTest, PrunedJobsLeaveTheFileForGood) {
  TempDir dir;
  const std::string path = dir / "bgtasks.json";
  auto reg = Persisted(path);
  for (const char* id : {"old", "mid", "new"}) {
    Task t = Job(id);
    t.SetStatusWord("completed");
    t.notified = true;
    reg->Register(t);
    std::this_thread::sleep_for(2ms);  // distinct start times: "new" is newest
  }
  reg->Register(Job("live"));
  ASSERT_EQ(reg->PruneCompleted(1), 2);
  EXPECT_EQ(FileIds(path), (std::set<std::string>{"new", "live"})) << "the merge must not bring pruned jobs back";

  reg->UpdateFromQuery("live", std::nullopt, "more output");  // a later write
  EXPECT_EQ(FileIds(path), (std::set<std::string>{"new", "live"}));

  auto next = Persisted(path);  // a new process
  ASSERT_TRUE(next->Load().has_value());
  EXPECT_EQ(next->Snapshot().size(), 2u);

  // A registry that loaded the pruned file before keeps the jobs it holds,
  // but pruning by the first registry also keeps them out of its own Load.
  ASSERT_TRUE(reg->Load().has_value());
  EXPECT_EQ(reg->Snapshot().size(), 2u);
}

// However many running jobs a project's file holds (other sessions', or
// planted), a refresh within limits asks about a bounded few: the session's
// own first, then those asked least recently, so that every job has its turn
// over several refreshes; never another session's; several at once; none
// once the caller's time is up; and the answers cost one write of the file.
TEST(PersistTest, ABoundedRefreshAsksAFewJobsAtATimeAndWritesOnce) {
  TempDir dir("bg");
  platform::FaultEnv env;
  const std::string path = dir.path() + "/bgtasks.json";
  Options o;
  o.env = &env;
  Registry reg(o);
  reg.SetPersistPath(path);
  std::set<std::string> strangers;
  for (int i = 0; i < 40; ++i) {
    strangers.insert("sess_planted" + std::to_string(i));
    reg.Register(Job("sess_planted" + std::to_string(i)));
  }
  reg.Register(Job("sess_mine_a", "S"));
  reg.Register(Job("sess_mine_b", "S"));
  reg.Register(Job("sess_other", "OTHER"));
  auto writes = [&] {
    size_t n = 0;
    for (const auto& c : env.Calls()) n += c.starts_with("rename ") && c.ends_with("-> " + path) ? 1 : 0;
    return n;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> asked;
  int in_flight = 0, most_at_once = 0;
  const RefreshLimits limits{.session_id = "S", .max_jobs = 8, .parallel = 4};
  auto query = [&](const kit::Context&, const std::string& id) -> errs::Result<Observation> {
    std::unique_lock lock(mu);
    asked.push_back(id);
    most_at_once = std::max(most_at_once, ++in_flight);
    // The first is held until a second query runs beside it (or long
    // enough that a refresh asking one at a time still ends).
    cv.notify_all();
    if (asked.size() == 1) cv.wait_for(lock, 5s, [&] { return asked.size() >= 2; });
    --in_flight;
    return Observation{std::nullopt, "output of " + id};
  };

  const size_t before = writes();
  EXPECT_TRUE(reg.RefreshAll(kit::Context::Background(), query, limits).empty());
  ASSERT_EQ(asked.size(), 8u);
  EXPECT_EQ(writes(), before + 1) << "eight answers, one write";
  EXPECT_GE(most_at_once, 2) << "queries run side by side";
  EXPECT_LE(most_at_once, 4);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "sess_mine_a"), 1) << "the session's own jobs go first";
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "sess_mine_b"), 1);

  // The session's own jobs are asked every time; the others take turns,
  // none asked twice before every one was asked; another session's never.
  auto stranger_counts = [&] {
    std::map<std::string, int> n;
    for (const auto& id : asked) {
      if (strangers.count(id)) n[id]++;
    }
    return n;
  };
  for (int round = 1; round < 6; ++round) reg.RefreshAll(kit::Context::Background(), query, limits);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "sess_mine_a"), 6);
  auto counts = stranger_counts();
  EXPECT_EQ(counts.size(), 36u) << "six refreshes of six strangers each";
  for (const auto& [id, n] : counts) EXPECT_EQ(n, 1) << id;
  reg.RefreshAll(kit::Context::Background(), query, limits);
  EXPECT_EQ(stranger_counts().size(), strangers.size()) << "the seventh reaches the last four";
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "sess_other"), 0);

  // A caller whose time is up asks nothing and writes nothing.
  auto [ended, cancel] = kit::WithCancel(kit::Context::Background());
  cancel();
  const size_t asked_before = asked.size(), writes_before = writes();
  reg.RefreshAll(ended, query, limits);
  EXPECT_EQ(asked.size(), asked_before);
  EXPECT_EQ(writes(), writes_before);
}

}  // namespace
}  // namespace pelmo::bgtask
