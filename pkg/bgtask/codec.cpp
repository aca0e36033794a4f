// The bgtasks.json form, as Go's encoding/json writes and reads it.
#include <nlohmann/json.hpp>

#include "pkg/bgtask/bgtask.h"
#include "pkg/jsonkit/go_escape.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/jsonkit/time_field.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::bgtask {
namespace {

using Json = nlohmann::ordered_json;

// An unset time still gives text here, so both time keys appear in every task written.
std::string TimeText(TimePoint t) { return textutil::FormatRFC3339NanoOrZero(t); }

using Reader = jsonkit::Reader<Json>;

// Sets only the fields whose keys it meets, so a task without "Status" keeps the struct's default,
// kRunning.
void ReadTask(Reader& r, Task& t) {
  r.Each([&](const std::string& key, Reader& value) {
    if (jsonkit::GoKeyIs(key, "ID")) {
      value.Get(t.id);
    } else if (jsonkit::GoKeyIs(key, "Command")) {
      value.Get(t.command);
    } else if (jsonkit::GoKeyIs(key, "Cwd")) {
      value.Get(t.cwd);
    } else if (jsonkit::GoKeyIs(key, "StartedAt")) {
      jsonkit::ReadTime(value, t.started_at);
    } else if (jsonkit::GoKeyIs(key, "StartedAtTurn")) {
      value.Get(t.started_at_turn);
    } else if (jsonkit::GoKeyIs(key, "Status")) {
      // The word goes through SetStatusWord so that one this build does not know is kept in the
      // task, and EncodeFile can write it back through StatusWord.
      std::string word;
      value.Get(word);
      t.SetStatusWord(word);
    } else if (jsonkit::GoKeyIs(key, "LastChecked")) {
      jsonkit::ReadTime(value, t.last_checked);
    } else if (jsonkit::GoKeyIs(key, "LastSnippet")) {
      value.Get(t.last_snippet);
    } else if (jsonkit::GoKeyIs(key, "Disposition")) {
      value.Get(t.disposition);
    } else if (jsonkit::GoKeyIs(key, "kind")) {
      value.Get(t.kind);
    } else if (jsonkit::GoKeyIs(key, "Notified")) {
      value.Get(t.notified);
    } else if (jsonkit::GoKeyIs(key, "session_id")) {
      value.Get(t.session_id);
    }
  });
}

}  // namespace

std::string EncodeFile(const std::vector<Task>& tasks) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the file.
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
      // Leaving out an empty kind loses nothing: ReadTask then leaves the field empty.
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
  // A bare null document counts as no jobs; an array or a number is an error.
  if (doc->is_null()) return tasks;
  if (!doc->is_object()) {
    return errs::Fail(errs::Errorf("document: {}", jsonkit::TypeReason("object", *doc)));
  }
  Reader reader(*doc);
  reader.Each([&](const std::string& key, Reader& value) {
    if (jsonkit::GoKeyIs(key, "tasks")) value.Elements(tasks, ReadTask);
  });
  // The callbacks return nothing, so a wrong type inside a task shows up only here. Without this
  // check a partly read list would pass as success.
  if (reader.error()) return errs::Fail(reader.error()->Text());
  return tasks;
}

}  // namespace pelmo::bgtask
