/*
 * Writes task records as JSON and reads them back. AppendTask builds the object by hand into the
 * caller's string; decoding parses the text first and then takes the value apart key by key in
 * TaskOf. The field helpers report a bad value by throwing, and DecodeTaskValue turns that into a
 * failed Result for callers. A task key that is absent or null reads as the field's default. The
 * table of status words serves both directions, so its order and the enum's must stay the same.
 */
#include "pkg/workloom/task.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/go_escape.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/workloom/task_json.h"

namespace pelmo::workloom {

namespace {

using json = nlohmann::json;
using internal::Member;

// Indexed by the enum's value, as with kBlocked = 2 and "blocked"; a new status needs its word at
// the same place.
constexpr std::array<std::string_view, 7> kStatusNames = {kStatusTodo,   kStatusInProgress, kStatusBlocked,
                                                           kStatusDone,   kStatusFailed,     kStatusSkipped,
                                                           kStatusCancelled};

// Not derived from std::exception, so it needs the catch of its own in DecodeTaskValue.
struct DecodeError {
  std::string msg;
};

int64_t IntField(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  if (!v) return 0;
  if (!v->is_number_integer()) {
    if (v->is_number_float()) {
      const double d = v->get<double>();
      // A float passes when nothing is lost by the conversion: 3.0 reads as 3, while 3.5 is
      // refused.
      if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    }
    throw DecodeError{fmt::format("key {} wants a whole number, got {}", textutil::Quote(key), v->type_name())};
  }
  return v->get<int64_t>();
}

std::string StringField(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  if (!v) return "";
  if (!v->is_string()) throw DecodeError{fmt::format("key {} wants a string, got {}", textutil::Quote(key), v->type_name())};
  return v->get<std::string>();
}

TimePoint TimeField(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  // A missing time reads as the clock's epoch. An empty string is not missing and goes to the
  // parser.
  if (!v) return {};
  if (!v->is_string()) throw DecodeError{fmt::format("key {} wants an RFC 3339 time, got {}", textutil::Quote(key), v->type_name())};
  auto t = textutil::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) throw DecodeError{fmt::format("key {}: {}", textutil::Quote(key), t.error().Text())};
  return *t;
}

Task TaskOf(const json& j) {
  if (!j.is_object()) throw DecodeError{fmt::format("a task must be an object, got {}", j.type_name())};
  Task t;
  t.id = IntField(j, "id");
  t.name = StringField(j, "name");
  if (const std::string word = StringField(j, "status"); !word.empty()) {
    auto status = ParseStatus(word);
    if (!status) {
      throw DecodeError{fmt::format("key \"status\": unknown status {} (one of {})", textutil::Quote(word), StatusWords())};
    }
    t.status = *status;
  }
  t.description = StringField(j, "description");
  t.parent_id = IntField(j, "parent_id");
  if (const json* ex = Member(j, "extra")) {
    if (!ex->is_object()) throw DecodeError{fmt::format("key \"extra\" wants an object, got {}", ex->type_name())};
    for (const auto& [k, v] : ex->items()) {
      // Null is refused here too, unlike for the task's own keys, where Member reads it as absent.
      if (!v.is_string()) throw DecodeError{fmt::format("extra {} wants a string, got {}", textutil::Quote(k), v.type_name())};
      t.extra[k] = v.get<std::string>();
    }
  }
  t.summary = StringField(j, "summary");
  if (const json* st = Member(j, "stats")) {
    if (!st->is_object()) throw DecodeError{fmt::format("key \"stats\" wants an object, got {}", st->type_name())};
    // Counts are taken as sent; total is not compared with the sum of the others.
    t.stats.todo = IntField(*st, "todo");
    t.stats.in_progress = IntField(*st, "in_progress");
    t.stats.blocked = IntField(*st, "blocked");
    t.stats.done = IntField(*st, "done");
    t.stats.failed = IntField(*st, "failed");
    t.stats.skipped = IntField(*st, "skipped");
    t.stats.cancelled = IntField(*st, "cancelled");
    t.stats.total = IntField(*st, "total");
  }
  t.created_at = TimeField(j, "created_at");
  t.updated_at = TimeField(j, "updated_at");
  return t;
}

}  // namespace

namespace internal {

// The pointer leads into obj and is good as long as obj is neither changed nor destroyed.
const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

errs::Result<Task> DecodeTaskValue(const json& j) {
  try {
    return TaskOf(j);
  } catch (const DecodeError& e) {
    return errs::Fail(e.msg);
  } catch (const json::exception& e) {
    return errs::Fail(jsonkit::StripExceptionPrefix(e.what()));
  }
}

errs::Result<json> ParseJSON(std::string_view text) {
  auto j = jsonkit::Parse<json>(text);
  if (!j) return errs::Fail(j.error());
  return std::move(*j);
}

}  // namespace internal

using internal::DecodeTaskValue;
using internal::ParseJSON;

std::string_view StatusName(TaskStatus status) { return kStatusNames[static_cast<size_t>(status)]; }

std::optional<TaskStatus> ParseStatus(std::string_view word) {
  for (size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == word) return static_cast<TaskStatus>(i);
  }
  return std::nullopt;
}

std::string StatusWords() { return fmt::format("{}", fmt::join(kStatusNames, ", ")); }

bool IsEndStatus(TaskStatus s) {
  return s == TaskStatus::kDone || s == TaskStatus::kFailed || s == TaskStatus::kSkipped ||
         s == TaskStatus::kCancelled;
}

void Stats::Add(TaskStatus status) {
  // There is no default label, so a compiler that checks switches can point out a status without a
  // case.
  switch (status) {
    case TaskStatus::kTodo: ++todo; break;
    case TaskStatus::kInProgress: ++in_progress; break;
    case TaskStatus::kBlocked: ++blocked; break;
    case TaskStatus::kDone: ++done; break;
    case TaskStatus::kFailed: ++failed; break;
    case TaskStatus::kSkipped: ++skipped; break;
    case TaskStatus::kCancelled: ++cancelled; break;
  }
  ++total;
}

void Stats::Add(const Stats& o) {
  todo += o.todo;
  in_progress += o.in_progress;
  blocked += o.blocked;
  done += o.done;
  failed += o.failed;
  skipped += o.skipped;
  cancelled += o.cancelled;
  total += o.total;
}

// Tasks are written straight into the answer's text: a tree of JSON values
// for a 1,000-task list cost more in allocations than the query itself.
void AppendTask(std::string& out, const Task& t) {
  using jsonkit::AppendGoString;
  const Stats& s = t.stats;
  // The keys are spelled out here and again in TaskOf, so a change to one has to be made in both.
  // In a fmt format string {{ gives a single brace.
  out += fmt::format(R"({{"id":{},"name":)", t.id);
  AppendGoString(out, t.name);
  out += R"(,"status":)";
  AppendGoString(out, StatusName(t.status));
  out += R"(,"description":)";
  AppendGoString(out, t.description);
  out += fmt::format(R"(,"parent_id":{},"extra":{{)", t.parent_id);
  bool first = true;
  // The map yields its keys in sorted order, so equal extras give equal text; with no entries the
  // braces stay empty.
  for (const auto& [k, v] : t.extra) {
    if (!first) out += ',';
    first = false;
    AppendGoString(out, k);
    out += ':';
    AppendGoString(out, v);
  }
  out += R"(},"summary":)";
  AppendGoString(out, t.summary);
  out += fmt::format(
      R"(,"stats":{{"todo":{},"in_progress":{},"blocked":{},"done":{},"failed":{},"skipped":{},"cancelled":{},"total":{}}})",
      s.todo, s.in_progress, s.blocked, s.done, s.failed, s.skipped, s.cancelled, s.total);
  out += R"(,"created_at":")";
  // The quotes are written by hand: an RFC 3339 time has no character that needs escaping.
  out += textutil::FormatRFC3339Nano(t.created_at, true);
  out += R"(","updated_at":")";
  out += textutil::FormatRFC3339Nano(t.updated_at, true);
  out += "\"}";
}

errs::Result<Task> DecodeTask(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return errs::Fail(j.error());
  return DecodeTaskValue(*j);
}

errs::Result<std::vector<Task>> DecodeTasks(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return errs::Fail(j.error());
  std::vector<Task> out;
  // A JSON null gives an empty list, not an error.
  if (j->is_null()) return out;
  if (!j->is_array()) return errs::Fail(fmt::format("a task list must be an array, got {}", j->type_name()));
  out.reserve(j->size());
  for (const auto& item : *j) {
    auto t = DecodeTaskValue(item);
    // One bad element fails the whole list; the tasks decoded before it are dropped.
    if (!t) return errs::Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace pelmo::workloom
