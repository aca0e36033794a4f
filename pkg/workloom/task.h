// The task record of workloom, as the service stores and sends it and as the
// client reads it: one definition, one encoder and one decoder for both
// ends, so a key added on one side cannot go unread on the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::workloom {

// The statuses the tree knows, in the order the service counts them. A task
// created without one is todo. The service refuses every other word.
enum class TaskStatus { kTodo, kInProgress, kBlocked, kDone, kFailed, kSkipped, kCancelled };

inline constexpr char kStatusTodo[] = "todo";
inline constexpr char kStatusInProgress[] = "in_progress";
inline constexpr char kStatusBlocked[] = "blocked";
inline constexpr char kStatusDone[] = "done";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusSkipped[] = "skipped";
inline constexpr char kStatusCancelled[] = "cancelled";

std::string_view StatusName(TaskStatus status);
// The status a word names ("in_progress"), exactly as written; none for any
// other word.
std::optional<TaskStatus> ParseStatus(std::string_view word);
// "todo, in_progress, blocked, done, failed, skipped, cancelled".
std::string StatusWords();
// done, failed, skipped and cancelled: nothing more happens to the task.
bool IsEndStatus(TaskStatus status);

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

// What a query lists: the node and everything below it. Zero and empty mean
// no filter.
struct QueryOptions {
  // 0: every root; otherwise this task and what lies below it.
  int64_t node = 0;
  // Levels below the node (or below the roots) to include; 0: all.
  int64_t depth = 0;
  // The most tasks returned; 0: no limit.
  int64_t limit = 0;
  // Only tasks with one of these statuses (empty: every status), minus those
  // with one of the excluded ones.
  std::vector<TaskStatus> status{};
  std::vector<TaskStatus> exclude_status{};
};

// Appends t as one JSON object to out; times in RFC 3339 with nanoseconds.
void AppendTask(std::string& out, const Task& t);

// Decoders of the service's JSON (one task, or an array of them; null reads
// as none). Errors carry the reason: a key of the wrong type, a bad
// timestamp, a status word the tree does not know.
errs::Result<Task> DecodeTask(std::string_view json);
errs::Result<std::vector<Task>> DecodeTasks(std::string_view json);

}  // namespace pelmo::workloom
