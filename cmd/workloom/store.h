// The task tree of workloom in one SQLite database: tasks with a parent, a
// status, a summary and extra key-value texts, the history of their status
// changes, and the counts of statuses below each task.
//
// The database file is created 0600 (it holds what leader runs planned and
// delivered); SQLite gives its -wal and -shm files the same mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/workloom/workloom.h"

struct sqlite3;

namespace pelmo::workloomd {

// The status vocabulary is the client's: one list of words for both ends.
using workloom::ParseStatus;
using workloom::StatusName;
using workloom::StatusWords;
using workloom::TaskStatus;

// Counts over the tasks below a task (every depth, the task itself not
// included): a leaf has all zeros.
struct Stats {
  int64_t todo = 0, in_progress = 0, blocked = 0, done = 0, failed = 0, skipped = 0, cancelled = 0;
  int64_t total = 0;

  void Add(TaskStatus status);
  void Add(const Stats& other);
  bool operator==(const Stats&) const = default;
};

using TimePoint = std::chrono::system_clock::time_point;
using Extra = std::map<std::string, std::string>;

struct Task {
  int64_t id = 0;
  int64_t parent_id = 0;  // 0: a root of the tree
  std::string name;
  std::string description;
  TaskStatus status = TaskStatus::kTodo;
  std::string summary;
  Extra extra;
  Stats stats;
  TimePoint created_at{};
  TimePoint updated_at{};
};

struct NewTask {
  std::string name;        // required: not blank
  int64_t parent_id = 0;   // 0: a new root; otherwise an existing task
  std::string description;
  std::optional<TaskStatus> status;  // none: todo
  Extra extra;             // empty values are not stored
};

// What an update changes; unset fields stay as they are. Extra values are
// merged key by key: a given key is replaced, an empty value removes it.
struct TaskChange {
  std::optional<std::string> name;  // not blank when set
  std::optional<std::string> description;
  std::optional<TaskStatus> status;
  std::optional<std::string> summary;
  Extra extra;
  std::string note;  // kept with the status change, if any
};

struct QueryOptions {
  // 0: every root; otherwise this task and what lies below it.
  int64_t node = 0;
  // Levels below the node (or below the roots) to include; 0: all.
  int64_t depth = 0;
  // The most tasks returned; 0: no limit.
  int64_t limit = 0;
  // Only tasks with one of these statuses (empty: every status), minus those
  // with one of the excluded ones.
  std::vector<TaskStatus> status;
  std::vector<TaskStatus> exclude_status;
};

struct HistoryEntry {
  TimePoint at{};
  std::optional<TaskStatus> from;  // none: the task was created
  TaskStatus to = TaskStatus::kTodo;
  std::string note;
};

// Safe for concurrent use: calls run one after another on the store's single
// connection. Results carry their task's subtree counts as of the call.
class Store {
 public:
  // Opens or creates the database at path. The directory must exist.
  static errs::Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  errs::Result<Task> Create(const NewTask& task);
  errs::Result<Task> Update(int64_t id, const TaskChange& change);
  errs::Result<Task> SetStatus(int64_t id, TaskStatus status, std::string_view note);
  errs::Result<Task> Get(int64_t id);
  // Tasks in id order, which puts every parent before its children.
  errs::Result<std::vector<Task>> Query(const QueryOptions& options);
  // Oldest first, creation included.
  errs::Result<std::vector<HistoryEntry>> History(int64_t id);

 private:
  explicit Store(sqlite3* db);
  errs::Result<Task> GetLocked(int64_t id);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace pelmo::workloomd
