/*
 * Runs Store against a real SQLite file in a scratch directory, so each test starts from an empty
 * database and sees what was really stored. The fixture opens the store, Make adds tasks and gives
 * back their ids, and the tests build small trees from those ids before they update, query or
 * count. Q, Named and Counts keep the expected values short. Refusals are checked by their exact
 * error text, and one test closes and reopens the store to see that tasks persist. The last test
 * needs no store: it checks the status words by themselves.
 */
#include "cmd/workloom/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/testkit/testkit.h"

namespace pelmo::workloomd {
namespace {

// Zero and empty arguments mean no restriction: node 0 takes the whole forest, depth 0 goes all
// the way down, limit 0 lists everything, and empty lists filter nothing. Q() therefore lists all
// tasks.
QueryOptions Q(int64_t node = 0, int64_t depth = 0, int64_t limit = 0, std::vector<TaskStatus> status = {},
                std::vector<TaskStatus> exclude = {}) {
  QueryOptions q;
  q.node = node;
  q.depth = depth;
  q.limit = limit;
  q.status = std::move(status);
  q.exclude_status = std::move(exclude);
  return q;
}

NewTask Named(std::string name, int64_t parent = 0) {
  NewTask t;
  t.name = std::move(name);
  t.parent_id = parent;
  return t;
}

Stats Counts(int64_t todo, int64_t in_progress, int64_t blocked, int64_t done, int64_t failed, int64_t skipped,
             int64_t cancelled) {
  Stats s;
  s.todo = todo;
  s.in_progress = in_progress;
  s.blocked = blocked;
  s.done = done;
  s.failed = failed;
  s.skipped = skipped;
  s.cancelled = cancelled;
  s.total = todo + in_progress + blocked + done + failed + skipped + cancelled;
  return s;
}

class WorkloomStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir_ / "workloom.db");
    // A fatal failure in SetUp keeps the test body from running, so the tests may use store_
    // without a null check.
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. A failed create gives
  // 0, which as a parent means a new root, so look at the first reported failure before any later
  // mismatch in the tree.
  int64_t Make(const std::string& name, int64_t parent = 0, std::optional<TaskStatus> status = std::nullopt,
               Extra extra = {}) {
    NewTask t;
    t.name = name;
    t.parent_id = parent;
    t.status = status;
    t.extra = std::move(extra);
    auto made = store_->Create(t);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? made->id : 0;
  }

  // Keeps the order Query gave, so comparing with a vector checks the order as well as the
  // selection.
  std::vector<int64_t> IDs(const QueryOptions& q) {
    auto tasks = store_->Query(q);
    EXPECT_TRUE(tasks) << tasks.error().Text();
    std::vector<int64_t> out;
    if (tasks) {
      for (const auto& t : *tasks) out.push_back(t.id);
    }
    return out;
  }

  // Declared before store_ so that it is destroyed after it: the database is closed before its
  // directory goes away.
  testkit::TempDir dir_{"workloom-store"};
  std::unique_ptr<Store> store_;
};

TEST_F(WorkloomStoreTest, CreateGivesTheTaskBackAsStored) {
  const int64_t root = Make("root");
  NewTask t;
  // The leading dash and the newline in the description must come back unchanged, as plain text.
  t.name = "-starts with a dash";
  t.parent_id = root;
  t.description = "line one\nline two";
  t.extra = {{"purpose", "p"}, {"depends_on", "12,13"}, {"empty", ""}};
  auto made = store_->Create(t);
  ASSERT_TRUE(made) << made.error().Text();
  // Ids must grow with creation, since listing in id order is what puts a parent before its
  // children.
  EXPECT_GT(made->id, root);
  EXPECT_EQ(made->parent_id, root);
  EXPECT_EQ(made->name, t.name);
  EXPECT_EQ(made->description, t.description);
  EXPECT_EQ(made->status, TaskStatus::kTodo) << "no status given: todo";
  // A list keeps its commas; an empty value is not stored.
  EXPECT_EQ(made->extra, (Extra{{"purpose", "p"}, {"depends_on", "12,13"}}));
  EXPECT_EQ(made->created_at, made->updated_at);

  auto got = store_->Get(made->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->extra.at("depends_on"), "12,13");
}

TEST_F(WorkloomStoreTest, RefusesWhatWouldBreakTheTree) {
  const int64_t root = Make("root");
  struct Case {
    const char* what;
    NewTask task;
    const char* error;
  } cases[] = {
      {"blank name", Named(" \t\n"), "name required"},
      {"unknown parent", Named("x", 999), "parent task 999 not found"},
  };
  for (const auto& c : cases) {
    auto made = store_->Create(c.task);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().Text(), c.error) << c.what;
  }
  EXPECT_FALSE(store_->Get(999));
  EXPECT_EQ(store_->Get(999).error().Text(), "task 999 not found");
  EXPECT_FALSE(store_->SetStatus(999, TaskStatus::kDone, ""));
  EXPECT_FALSE(store_->Update(999, TaskChange{}));
  TaskChange blank;
  blank.name = "  ";
  EXPECT_FALSE(store_->Update(root, blank)) << "an update cannot blank the name";
  // Both refused creates and the refused rename come before this check, so a row left behind by a
  // failed call would show up here.
  EXPECT_EQ(IDs(Q()), std::vector<int64_t>{root}) << "nothing half-written";
}

TEST_F(WorkloomStoreTest, UpdateChangesOnlyWhatIsGivenAndMergesExtra) {
  // Covers the four cases of merging: purpose is replaced, gone is removed by its empty value,
  // depends_on is added, and deliverable stays because the change does not name it.
  const int64_t id = Make("task", 0, std::nullopt, {{"purpose", "old"}, {"deliverable", "d"}, {"gone", "x"}});
  TaskChange c;
  c.summary = "the summary";
  c.extra = {{"purpose", "new"}, {"gone", ""}, {"depends_on", "3,4,5"}};
  auto up = store_->Update(id, c);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->name, "task");
  EXPECT_EQ(up->summary, "the summary");
  EXPECT_EQ(up->status, TaskStatus::kTodo);
  EXPECT_EQ(up->extra, (Extra{{"purpose", "new"}, {"deliverable", "d"}, {"depends_on", "3,4,5"}}));
  // Not strictly greater: both times may come from the same clock reading when the calls follow
  // closely.
  EXPECT_GE(up->updated_at, up->created_at);

  TaskChange rename;
  rename.name = "renamed";
  // An empty string here is a value that was set, unlike an unset optional, which leaves the field
  // alone.
  rename.description = "";
  up = store_->Update(id, rename);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->name, "renamed");
  EXPECT_EQ(up->summary, "the summary") << "an update without a summary keeps it";
}

TEST_F(WorkloomStoreTest, StatusesAndTheirHistory) {
  const int64_t id = Make("task");
  ASSERT_TRUE(store_->SetStatus(id, TaskStatus::kInProgress, "leader dispatch"));
  auto done = store_->SetStatus(id, TaskStatus::kDone, "leader sub-agent finished");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, TaskStatus::kDone);
  TaskChange c;
  // Cancelling a task that is already done is accepted, and a status change through Update must
  // leave a history entry just as SetStatus does.
  c.status = TaskStatus::kCancelled;
  c.note = "by update";
  ASSERT_TRUE(store_->Update(id, c));
  auto h = store_->History(id);
  ASSERT_TRUE(h);
  // One entry for the creation, which has no earlier status, plus one for each of the three
  // changes.
  ASSERT_EQ(h->size(), 4u);
  EXPECT_FALSE((*h)[0].from);
  EXPECT_EQ((*h)[0].to, TaskStatus::kTodo);
  EXPECT_EQ((*h)[1].note, "leader dispatch");
  EXPECT_EQ((*h)[2].from, TaskStatus::kInProgress);
  EXPECT_EQ((*h)[3].to, TaskStatus::kCancelled);
  EXPECT_EQ((*h)[3].note, "by update");
  EXPECT_EQ(store_->Get(id)->status, TaskStatus::kCancelled);
}

TEST_F(WorkloomStoreTest, StatsCountEveryDepthBelowTheTaskButNotItself) {
  const int64_t root = Make("root", 0, TaskStatus::kInProgress);
  const int64_t a = Make("a", root, TaskStatus::kDone);
  const int64_t b = Make("b", root);
  const int64_t b1 = Make("b1", b, TaskStatus::kFailed);
  const int64_t b2 = Make("b2", b, TaskStatus::kBlocked);
  Make("b2x", b2, TaskStatus::kSkipped);
  const int64_t other = Make("other root", 0, TaskStatus::kCancelled);

  auto tasks = store_->Query(Q());
  ASSERT_TRUE(tasks);
  std::map<int64_t, Stats> by_id;
  for (const auto& t : *tasks) by_id[t.id] = t.stats;
  EXPECT_EQ(by_id[root], Counts(1, 0, 1, 1, 1, 1, 0));
  EXPECT_EQ(by_id[b], Counts(0, 0, 1, 0, 1, 1, 0));
  EXPECT_EQ(by_id[a], Stats{}) << "a leaf counts nothing";
  EXPECT_EQ(by_id[b1], Stats{});
  EXPECT_EQ(by_id[other], Stats{});
  // Get and a query rooted lower count the same.
  EXPECT_EQ(store_->Get(root)->stats, by_id[root]);
  // front() is b itself, because the queried node has the lowest id in its subtree.
  EXPECT_EQ(store_->Query(Q(b))->front().stats, by_id[b]);
  // A filter or a depth limit changes what is listed, never the counts.
  EXPECT_EQ(store_->Query(Q(root, 1))->front().stats, by_id[root]);
}

TEST_F(WorkloomStoreTest, QueryOptions) {
  // Created parents first, so the ids rise in the order root, a, b, b1, b1x, other, o1. The
  // expected lists below rely on that order.
  const int64_t root = Make("root");
  const int64_t a = Make("a", root, TaskStatus::kDone);
  const int64_t b = Make("b", root);
  const int64_t b1 = Make("b1", b, TaskStatus::kInProgress);
  const int64_t b1x = Make("b1x", b1);
  const int64_t other = Make("other");
  const int64_t o1 = Make("o1", other);
  struct Case {
    const char* what;
    QueryOptions q;
    std::vector<int64_t> want;
  } cases[] = {
      {"everything, parents first", Q(), {root, a, b, b1, b1x, other, o1}},
      {"a node and all below it", Q(root), {root, a, b, b1, b1x}},
      {"a node low in the tree", Q(b1), {b1, b1x}},
      {"depth 1 below the node", Q(root, 1), {root, a, b}},
      {"depth 2", Q(root, 2), {root, a, b, b1}},
      {"depth counts from the roots without a node", Q(0, 1), {root, a, b, other, o1}},
      {"limit", Q(root, 0, 2), {root, a}},
      {"status", Q(root, 0, 0, {TaskStatus::kTodo}), {root, b, b1x}},
      {"several statuses", Q(0, 0, 0, {TaskStatus::kDone, TaskStatus::kInProgress}), {a, b1}},
      {"excluded status", Q(root, 0, 0, {}, {TaskStatus::kTodo}), {a, b1}},
      {"limit after filter", Q(0, 0, 2, {TaskStatus::kTodo}), {root, b}},
  };
  for (const auto& c : cases) EXPECT_EQ(IDs(c.q), c.want) << c.what;
  // An unknown node is an error, not an empty list, so a caller can tell it from a filter that
  // matched nothing.
  auto missing = store_->Query(Q(999));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "task 999 not found");
}

TEST_F(WorkloomStoreTest, QueryCarriesEachTasksOwnExtra) {
  const int64_t root = Make("root");
  const int64_t a = Make("a", root, std::nullopt, {{"purpose", "pa"}});
  const int64_t b = Make("b", root, std::nullopt, {{"purpose", "pb"}, {"depends_on", std::to_string(a) + ",1"}});
  // Its extra lies outside the queried subtree and must not end up on a listed task.
  Make("elsewhere", 0, std::nullopt, {{"purpose", "not listed"}});
  auto tasks = store_->Query(Q(root));
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 3u);
  EXPECT_TRUE((*tasks)[0].extra.empty());
  EXPECT_EQ((*tasks)[1].extra, (Extra{{"purpose", "pa"}}));
  EXPECT_EQ((*tasks)[2].id, b);
  EXPECT_EQ((*tasks)[2].extra.at("depends_on"), std::to_string(a) + ",1");
}

TEST_F(WorkloomStoreTest, TheFileIsPrivateAndOutlivesTheStore) {
  const int64_t id = Make("kept", 0, TaskStatus::kBlocked, {{"k", "v"}});
  // Closes the database first, so the second Open reads what is on disk and does not share the
  // file with a live store.
  store_.reset();
  EXPECT_EQ(testkit::FileMode(dir_ / "workloom.db"), 0600);
  auto again = Store::Open(dir_ / "workloom.db");
  ASSERT_TRUE(again);
  auto got = (*again)->Get(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "kept");
  EXPECT_EQ(got->status, TaskStatus::kBlocked);
  EXPECT_EQ(got->extra, (Extra{{"k", "v"}}));
}

TEST(WorkloomStatusTest, RoundTrip) {
  for (const char* w : {"todo", "in_progress", "blocked", "done", "failed", "skipped", "cancelled"}) {
    auto s = ParseStatus(w);
    ASSERT_TRUE(s) << w;
    EXPECT_EQ(StatusName(*s), w);
  }
  // Words must match exactly: other case, a hyphen for the underscore, a leading space and the
  // empty string are all refused.
  for (const char* w : {"", "Done", "complete", "in-progress", " done"}) EXPECT_FALSE(ParseStatus(w)) << w;
}

}  // namespace
}  // namespace pelmo::workloomd
