// The scheduled_tasks.json form, as Go's encoding/json writes and reads it.
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/go_escape.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/scheduler/scheduler.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::scheduler {
namespace {

using Json = nlohmann::ordered_json;
using Reader = jsonkit::Reader<Json>;

std::string TimeText(TimePoint t) { return textutil::FormatRFC3339NanoOrZero(t, /*utc=*/true); }

void ReadTime(Reader& r, TimePoint* out) {
  std::string text;
  r.Get(text);
  if (!r.ok() || r.value().is_null()) return;
  auto t = textutil::ParseRFC3339OrZero(text);
  if (!t) return r.Fail(t.error().Text());
  *out = *t;
}

// A duration is duration text (days allowed), null, or whole nanoseconds.
void ReadDuration(Reader& r, Duration* out) {
  const Json& v = r.value();
  if (v.is_null()) {
    *out = Duration{0};
  } else if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (text.empty()) {
      *out = Duration{0};
      return;
    }
    auto d = ParseDuration(text);
    if (!d) return r.Fail(d.error().Text());
    *out = *d;
  } else if (v.is_number_integer()) {
    int64_t n = 0;
    r.Get(n);
    *out = Duration{n};
  } else {
    r.Fail(jsonkit::TypeReason("duration string or integer", v));
  }
}

// Go matches a key to a field by exact name first, else ignoring letter case.
bool KeyIs(const std::string& key, std::string_view field) {
  return key == field || textutil::EqualFold(key, field);
}

void ReadTask(Reader& r, Task& t) {
  if (!r.value().is_object()) return r.Fail(jsonkit::TypeReason("object", r.value()));
  r.Each([&](const std::string& key, Reader& v) {
    if (KeyIs(key, "id")) {
      v.Get(t.id);
    } else if (KeyIs(key, "kind")) {
      v.Get(t.kind);
    } else if (KeyIs(key, "prompt")) {
      v.Get(t.prompt);
    } else if (KeyIs(key, "interval")) {
      ReadDuration(v, &t.interval);
    } else if (KeyIs(key, "one_shot")) {
      v.Get(t.one_shot);
    } else if (KeyIs(key, "max_runs")) {
      v.Get(t.max_runs);
    } else if (KeyIs(key, "runs")) {
      v.Get(t.runs);
    } else if (KeyIs(key, "no_agent_stop")) {
      v.Get(t.no_agent_stop);
    } else if (KeyIs(key, "session_id")) {
      v.Get(t.session_id);
    } else if (KeyIs(key, "created_at")) {
      ReadTime(v, &t.created_at);
    } else if (KeyIs(key, "last_fired_at")) {
      ReadTime(v, &t.last_fired_at);
    } else if (KeyIs(key, "next_fire_at")) {
      ReadTime(v, &t.next_fire_at);
    } else if (KeyIs(key, "expires_at")) {
      ReadTime(v, &t.expires_at);
    } else if (KeyIs(key, "enabled")) {
      v.Get(t.enabled);
    } else if (KeyIs(key, "last_result")) {
      v.Get(t.last_result);
    } else if (KeyIs(key, "last_error")) {
      v.Get(t.last_error);
    }
  });
}

}  // namespace

std::string EncodeFile(const std::vector<Task>& tasks) {
  if (tasks.empty()) return "[]";
  Json list = Json::array();
  for (const Task& t : tasks) {
    Json o = Json::object();
    o["id"] = t.id;
    o["kind"] = t.kind;
    o["prompt"] = t.prompt;
    o["interval"] = FormatDuration(t.interval);
    if (t.one_shot) o["one_shot"] = true;
    if (t.max_runs != 0) o["max_runs"] = t.max_runs;
    o["runs"] = t.runs;
    if (t.no_agent_stop) o["no_agent_stop"] = true;
    if (!t.session_id.empty()) o["session_id"] = t.session_id;
    o["created_at"] = TimeText(t.created_at);
    o["last_fired_at"] = TimeText(t.last_fired_at);
    o["next_fire_at"] = TimeText(t.next_fire_at);
    o["expires_at"] = TimeText(t.expires_at);
    o["enabled"] = t.enabled;
    if (!t.last_result.empty()) o["last_result"] = t.last_result;
    if (!t.last_error.empty()) o["last_error"] = t.last_error;
    list.push_back(std::move(o));
  }
  return jsonkit::GoHTMLEscape(jsonkit::Dump(list, 2));
}

errs::Result<std::vector<Task>> DecodeFile(std::string_view text) {
  auto doc = jsonkit::Parse<Json>(text);
  if (!doc) return errs::Fail(doc.error());
  std::vector<Task> tasks;
  if (doc->is_null()) return tasks;
  if (!doc->is_array()) return errs::Fail(jsonkit::TypeReason("array", *doc));
  Reader reader(*doc);
  std::vector<std::optional<Task>> entries;
  reader.Elements(entries, [](Reader& element, std::optional<Task>& out) {
    if (element.value().is_null()) return;  // a null entry is no task
    Task t;
    ReadTask(element, t);
    out = std::move(t);
  });
  if (reader.error()) return errs::Fail(reader.error()->Text());
  for (auto& e : entries) {
    if (e) tasks.push_back(std::move(*e));
  }
  return tasks;
}

}  // namespace pelmo::scheduler
