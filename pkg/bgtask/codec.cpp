// The bgtasks.json form, as Go's encoding/json writes and reads it.
#include <nlohmann/json.hpp>

#include "pkg/bgtask/bgtask.h"
#include "pkg/jsonkit/go_escape.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::bgtask {
namespace {

using Json = nlohmann::ordered_json;

std::string TimeText(TimePoint t) { return textutil::FormatRFC3339NanoOrZero(t); }

using Reader = jsonkit::Reader<Json>;

void ReadTime(Reader& r, TimePoint* out) {
  std::string text;
  r.Get(text);
  if (!r.ok() || r.value().is_null()) return;
  auto t = textutil::ParseRFC3339OrZero(text);
  if (!t) return r.Fail(t.error().Text());
  *out = *t;
}

// Go matches an object key to a field by exact name first, else ignoring
// letter case; the field names are distinct under folding.
bool KeyIs(const std::string& key, std::string_view field) {
  return key == field || textutil::EqualFold(key, field);
}

void ReadTask(Reader& r, Task& t) {
  r.Each([&](const std::string& key, Reader& value) {
    if (KeyIs(key, "ID")) {
      value.Get(t.id);
    } else if (KeyIs(key, "Command")) {
      value.Get(t.command);
    } else if (KeyIs(key, "Cwd")) {
      value.Get(t.cwd);
    } else if (KeyIs(key, "StartedAt")) {
      ReadTime(value, &t.started_at);
    } else if (KeyIs(key, "StartedAtTurn")) {
      value.Get(t.started_at_turn);
    } else if (KeyIs(key, "Status")) {
      std::string word;
      value.Get(word);
      t.SetStatusWord(word);
    } else if (KeyIs(key, "LastChecked")) {
      ReadTime(value, &t.last_checked);
    } else if (KeyIs(key, "LastSnippet")) {
      value.Get(t.last_snippet);
    } else if (KeyIs(key, "Disposition")) {
      value.Get(t.disposition);
    } else if (KeyIs(key, "kind")) {
      value.Get(t.kind);
    } else if (KeyIs(key, "Notified")) {
      value.Get(t.notified);
    } else if (KeyIs(key, "session_id")) {
      value.Get(t.session_id);
    }
  });
}

}  // namespace

std::string EncodeFile(const std::vector<Task>& tasks) {
  Json doc = Json::object();
  doc["version"] = 2;
  if (tasks.empty()) {
    doc["tasks"] = nullptr;
  } else {
    Json list = Json::array();
    for (const Task& t : tasks) {
      Json o = Json::object();
      o["ID"] = t.id;
      o["Command"] = t.command;
      o["Cwd"] = t.cwd;
      o["StartedAt"] = TimeText(t.started_at);
      o["StartedAtTurn"] = t.started_at_turn;
      o["Status"] = t.StatusWord();
      o["LastChecked"] = TimeText(t.last_checked);
      o["LastSnippet"] = t.last_snippet;
      o["Disposition"] = t.disposition;
      if (!t.kind.empty()) o["kind"] = t.kind;
      o["Notified"] = t.notified;
      if (!t.session_id.empty()) o["session_id"] = t.session_id;
      list.push_back(std::move(o));
    }
    doc["tasks"] = std::move(list);
  }
  return jsonkit::GoHTMLEscape(jsonkit::Dump(doc, 2));
}

errs::Result<std::vector<Task>> DecodeFile(std::string_view text) {
  auto doc = jsonkit::Parse<Json>(text);
  if (!doc) return errs::Fail(doc.error());
  std::vector<Task> tasks;
  if (doc->is_null()) return tasks;
  if (!doc->is_object()) {
    return errs::Fail(errs::Errorf("document: {}", jsonkit::TypeReason("object", *doc)));
  }
  Reader reader(*doc);
  reader.Each([&](const std::string& key, Reader& value) {
    if (KeyIs(key, "tasks")) value.Elements(tasks, ReadTask);
  });
  if (reader.error()) return errs::Fail(reader.error()->Text());
  return tasks;
}

}  // namespace pelmo::bgtask
