// The scheduled_tasks.json form, as Go's encoding/json writes and reads it.
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/go_escape.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/jsonkit/time_field.h"
#include "pkg/scheduler/scheduler.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::scheduler {
namespace {

using Json = nlohmann::ordered_json;
using Reader = jsonkit::Reader<Json>;

std::string TimeText(TimePoint t) { return textutil::FormatRFC3339NanoOrZero(t, /*utc=*/true); }

// A duration is duration text (days allowed), null, or whole nanoseconds.
void ReadDuration(Reader& r, Duration* out) {
  const Json& v = r.value();
  if (v.is_null()) {
    *out = Duration{0};
  } else if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    // Empty text means zero, as null does, and returns before ParseDuration has to judge it.
    if (text.empty()) {
      *out = Duration{0};
      return;
    }
    auto d = ParseDuration(text);
    // Fail records the error in the reader and *out keeps its old value. Nothing is returned to
    // the caller; DecodeFile looks at the reader once all entries are read.
    if (!d) return r.Fail(d.error().Text());
    *out = *d;
  } else if (v.is_number_integer()) {
    // For example 300000000000 is five minutes. A number with a fraction is not an integer and
    // ends in the type error below.
    int64_t n = 0;
    r.Get(n);
    *out = Duration{n};
  } else {
    r.Fail(jsonkit::TypeReason("duration string or integer", v));
  }
}

void ReadTask(Reader& r, Task& t) {
  if (!r.value().is_object()) return r.Fail(jsonkit::TypeReason("object", r.value()));
  // A key missing from the object leaves the field at its Task default, which is what lets
  // EncodeFile omit some fields. A key that no branch knows is skipped without error, and is gone
  // after the next write.
  r.Each([&](const std::string& key, Reader& v) {
    if (jsonkit::GoKeyIs(key, "id")) {
      v.Get(t.id);
    } else if (jsonkit::GoKeyIs(key, "kind")) {
      v.Get(t.kind);
    } else if (jsonkit::GoKeyIs(key, "prompt")) {
      v.Get(t.prompt);
    } else if (jsonkit::GoKeyIs(key, "interval")) {
      ReadDuration(v, &t.interval);
    } else if (jsonkit::GoKeyIs(key, "one_shot")) {
      v.Get(t.one_shot);
    } else if (jsonkit::GoKeyIs(key, "max_runs")) {
      v.Get(t.max_runs);
    } else if (jsonkit::GoKeyIs(key, "runs")) {
      v.Get(t.runs);
    } else if (jsonkit::GoKeyIs(key, "no_agent_stop")) {
      v.Get(t.no_agent_stop);
    } else if (jsonkit::GoKeyIs(key, "session_id")) {
      v.Get(t.session_id);
    } else if (jsonkit::GoKeyIs(key, "folder")) {
      v.Get(t.folder);
    } else if (jsonkit::GoKeyIs(key, "created_at")) {
      jsonkit::ReadTime(v, t.created_at);
    } else if (jsonkit::GoKeyIs(key, "last_fired_at")) {
      jsonkit::ReadTime(v, t.last_fired_at);
    } else if (jsonkit::GoKeyIs(key, "next_fire_at")) {
      jsonkit::ReadTime(v, t.next_fire_at);
    } else if (jsonkit::GoKeyIs(key, "expires_at")) {
      jsonkit::ReadTime(v, t.expires_at);
    } else if (jsonkit::GoKeyIs(key, "enabled")) {
      v.Get(t.enabled);
    } else if (jsonkit::GoKeyIs(key, "last_result")) {
      v.Get(t.last_result);
    } else if (jsonkit::GoKeyIs(key, "last_error")) {
      v.Get(t.last_error);
    } else if (jsonkit::GoKeyIs(key, "failures")) {
      v.Get(t.failures);
    } else if (jsonkit::GoKeyIs(key, "held_by")) {
      v.Get(t.held_by);
    }
  });
}

}  // namespace

// The JSON type keeps insertion order, so the order of these assignments is the key order in the
// file. A new field needs a line here and a branch in ReadTask, or it is lost on reload.
std::string EncodeFile(const std::vector<Task>& tasks) {
  if (tasks.empty()) return "[]";
  Json list = Json::array();
  for (const Task& t : tasks) {
    Json o = Json::object();
    o["id"] = t.id;
    o["kind"] = t.kind;
    o["prompt"] = t.prompt;
    o["interval"] = FormatDuration(t.interval);
    // Optional fields are written only when they differ from false, zero or empty; the id, kind,
    // prompt, interval, runs, times and enabled are written regardless.
    if (t.one_shot) o["one_shot"] = true;
    if (t.max_runs != 0) o["max_runs"] = t.max_runs;
    o["runs"] = t.runs;
    if (t.no_agent_stop) o["no_agent_stop"] = true;
    if (!t.session_id.empty()) o["session_id"] = t.session_id;
    if (!t.folder.empty()) o["folder"] = t.folder;
    o["created_at"] = TimeText(t.created_at);
    o["last_fired_at"] = TimeText(t.last_fired_at);
    o["next_fire_at"] = TimeText(t.next_fire_at);
    o["expires_at"] = TimeText(t.expires_at);
    o["enabled"] = t.enabled;
    if (!t.last_result.empty()) o["last_result"] = t.last_result;
    if (!t.last_error.empty()) o["last_error"] = t.last_error;
    if (t.failures != 0) o["failures"] = t.failures;
    if (!t.held_by.empty()) o["held_by"] = t.held_by;
    list.push_back(std::move(o));
  }
  // Escaping works on the finished text, after Dump, so it covers keys and values alike.
  return jsonkit::GoHTMLEscape(jsonkit::Dump(list, 2));
}

// All or nothing: one bad entry fails the whole file and no tasks are returned. A document that is
// just null counts as an empty list.
errs::Result<std::vector<Task>> DecodeFile(std::string_view text) {
  auto doc = jsonkit::Parse<Json>(text);
  if (!doc) return errs::Fail(doc.error());
  std::vector<Task> tasks;
  if (doc->is_null()) return tasks;
  if (!doc->is_array()) return errs::Fail(jsonkit::TypeReason("array", *doc));
  Reader reader(*doc);
  // An optional per element lets a null entry stay empty until the loop below drops it, so [null,
  // {...}] gives one task and the order is kept.
  std::vector<std::optional<Task>> entries;
  reader.Elements(entries, [](Reader& element, std::optional<Task>& out) {
    if (element.value().is_null()) return;  // a null entry is no task
    Task t;
    ReadTask(element, t);
    out = std::move(t);
  });
  // The element callbacks return nothing, so this is where a failed field in any entry comes to
  // light; it has to precede the move into tasks.
  if (reader.error()) return errs::Fail(reader.error()->Text());
  for (auto& e : entries) {
    if (e) tasks.push_back(std::move(*e));
  }
  return tasks;
}

}  // namespace pelmo::scheduler
