// Several schedulers, in this process and in others, over one tasks file.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "pkg/scheduler/scheduler.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::scheduler {
namespace {

using namespace std::chrono_literals;
using testkit::ReadFile;
using testkit::TempDir;

// The id is left unset here; tests take it from what Add returns.
Task Schedule(const std::string& prompt) {
  Task t;
  t.kind = kKindSchedule;
  t.prompt = prompt;
  t.interval = 1h;
  return t;
}

// Splits on newlines and drops empty lines, so a trailing newline or blank line never inflates the
// counts the tests check.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Decodes the file itself instead of asking a scheduler, so the result shows what was persisted
// and not what one instance holds in memory. A decode failure is recorded and yields an empty set.
// Being a set, it would hide an id stored twice.
std::set<std::string> IdsOnFile(const std::string& path) {
  std::set<std::string> ids;
  auto tasks = DecodeFile(ReadFile(path));
  EXPECT_TRUE(tasks);
  if (tasks) {
    for (const auto& t : *tasks) ids.insert(t.id);
  }
  return ids;
}

// Runs the helper program as a child process with args after its path. A failed launch is recorded
// with EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value;
// callers then check Success() on the result.
platform::ProcessResult Writer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{SCHEDULER_TEST_WRITER};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testkit::RunChild(argv);
  EXPECT_TRUE(r);
  return r ? *r : platform::ProcessResult{};
}

TEST(SharedFile, NoSchedulerDropsTasksAnotherAdded) {
  TempDir dir("sched");
  const std::string path = dir.path() + "/scheduled_tasks.json";
  auto a = *New(path, {}, {});
  auto b = *New(path, {}, {});  // both loaded an empty file
  auto from_a = *a->Add(Schedule("from a"));
  auto from_b = *b->Add(Schedule("from b"));
  auto other = Writer({path, "add", "2", "from another process"});
  ASSERT_TRUE(other.Success()) << other.err;
  const auto other_ids = Lines(other.out);
  // Must stop the test on a mismatch, since other_ids[0] and other_ids[1] are indexed below.
  ASSERT_EQ(other_ids.size(), 2u);
  ASSERT_TRUE(a->Disable(from_a, "x"));  // a's write must keep everything b and the other process added

  const auto ids = IdsOnFile(path);
  EXPECT_EQ(ids, (std::set<std::string>{from_a, from_b, other_ids[0], other_ids[1]}));
  EXPECT_TRUE(a->Get(from_b)) << "a write takes in the tasks others added";
  EXPECT_FALSE(a->Get(from_a)->enabled);
}

TEST(SharedFile, DeletionsStick) {
  TempDir dir("sched");
  const std::string path = dir.path() + "/scheduled_tasks.json";
  auto a = *New(path, {}, {});
  auto x = *a->Add(Schedule("x"));
  auto y = *a->Add(Schedule("y"));
  auto b = *New(path, {}, {});  // b knows x and y
  ASSERT_TRUE(b->Get(x));

  // Deleted here: a later write elsewhere does not bring it back.
  ASSERT_TRUE(a->Delete(x));
  // b loaded x before the deletion, so this write comes from a scheduler whose loaded copy is out
  // of date.
  ASSERT_TRUE(b->Disable(y, "by b"));
  EXPECT_EQ(IdsOnFile(path), std::set<std::string>{y});
  EXPECT_FALSE(b->Get(x)) << "b learns of the deletion";

  // Deleted by another process: this scheduler's next write does not resurrect it.
  auto del = Writer({path, "delete", y});
  ASSERT_TRUE(del.Success()) << del.err;
  auto z = *a->Add(Schedule("z"));
  EXPECT_EQ(IdsOnFile(path), std::set<std::string>{z});
  EXPECT_FALSE(a->Get(y));

  // A change made elsewhere reaches a scheduler that had not touched the task.
  ASSERT_TRUE(b->Disable(z, "by b"));
  // Adding w makes a write to the file, and that write is where a should pick up b's change to z.
  ASSERT_TRUE(a->Add(Schedule("w")));
  EXPECT_FALSE(a->Get(z)->enabled);
  EXPECT_EQ(a->Get(z)->last_result, "by b");
}

TEST(SharedFile, ConcurrentWritersFromFourProcessesLoseNothing) {
  TempDir dir("sched");
  const std::string path = dir.path() + "/scheduled_tasks.json";
  // Sized up front so each thread assigns only its own element and no lock is needed; i is
  // captured by value because the loop keeps changing it.
  std::vector<platform::ProcessResult> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { results[i] = Writer({path, "add", "10", "writer " + std::to_string(i)}); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> want;
  for (const auto& r : results) {
    ASSERT_TRUE(r.Success()) << r.err;
    for (const auto& id : Lines(r.out)) want.insert(id);
  }
  // 4 writers times 10 tasks gives 40 only if no two processes produced the same id, as the set
  // would merge them.
  ASSERT_EQ(want.size(), 40u);
  EXPECT_EQ(IdsOnFile(path), want);
}

TEST(SharedFile, ADueTaskFiresInOneProcessOnly) {
  TempDir dir("sched");
  const std::string path = dir.path() + "/scheduled_tasks.json";
  const std::string fired = dir.path() + "/fired.txt";
  {
    // The inner block drops s before the child processes start, leaving the five tasks to them.
    auto s = *New(path, {}, {});
    for (int i = 0; i < 5; ++i) {
      Task loop;
      loop.kind = kKindLoop;  // due at once
      loop.prompt = "loop " + std::to_string(i);
      ASSERT_TRUE(s->Add(loop));
    }
  }
  std::vector<platform::ProcessResult> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = Writer({path, "check", fired}); });
  // Every child has to finish before results and the fired file are read.
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.Success()) << r.err;
  const auto lines = Lines(ReadFile(fired));
  EXPECT_EQ(lines.size(), 5u) << "each due task fired once across the processes";
  // The count alone could mislead: loops 0, 0, 1, 2, 3 make 5 lines but only 4 distinct ones, so a
  // double firing could mask a missed task.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 5u);
}

}  // namespace
}  // namespace pelmo::scheduler
