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
#include "pkg/workloom/task.h"

struct sqlite3;

namespace pelmo::workloomd {

// The record, its status words and its counts are the client's: one
// definition for both ends.
using workloom::Extra;
using workloom::ParseStatus;
using workloom::QueryOptions;
using workloom::Stats;
using workloom::StatusName;
using workloom::StatusWords;
using workloom::Task;
using workloom::TaskStatus;
using workloom::TimePoint;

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
  // Opens or creates (mode 0600) the database at path. The directory must
  // exist; folders above it may be links, the database's own name may not,
  // and an existing database is taken only as a regular file of the user's
  // own (platform::PrepareDatabaseFile). Errors: "open <path>: <reason>",
  // "set up <path>: <reason>".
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
