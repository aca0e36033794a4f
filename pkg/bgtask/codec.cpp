// The bgtasks.json form, as Go's encoding/json writes and reads it.
#include <nlohmann/json.hpp>

#include "pkg/bgtask/bgtask.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::bgtask {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeText(TimePoint t) {
  if (t == TimePoint{}) return std::string(kZeroTime);
  return textutil::FormatRFC3339Nano(t);
}

// Go escapes these inside strings so the file is safe to embed in HTML; they
// can only occur inside strings, so the dumped text is rewritten as a whole.
std::string GoEscapes(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
      out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

struct DecodeError {
  std::string text;
};

std::string TypeReason(std::string_view want, const Json& j) {
  return "type must be " + std::string(want) + ", but is " + j.type_name();
}

void ReadString(const Json& j, const std::string& where, std::string* out) {
  if (j.is_null()) return;
  if (!j.is_string()) throw DecodeError{where + ": " + TypeReason("string", j)};
  *out = j.get<std::string>();
}

void ReadBool(const Json& j, const std::string& where, bool* out) {
  if (j.is_null()) return;
  if (!j.is_boolean()) throw DecodeError{where + ": " + TypeReason("boolean", j)};
  *out = j.get<bool>();
}

void ReadInt(const Json& j, const std::string& where, int64_t* out) {
  if (j.is_null()) return;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    *out = j.get<int64_t>();
    return;
  }
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) throw DecodeError{where + ": number out of range"};
    *out = static_cast<int64_t>(v);
    return;
  }
  throw DecodeError{where + ": " + TypeReason("integer", j)};
}

void ReadTime(const Json& j, const std::string& where, TimePoint* out) {
  if (j.is_null()) return;
  if (!j.is_string()) throw DecodeError{where + ": " + TypeReason("string", j)};
  const std::string text = j.get<std::string>();
  if (text == kZeroTime) {
    *out = TimePoint{};
    return;
  }
  auto t = textutil::ParseRFC3339(text);
  if (!t) throw DecodeError{where + ": " + t.error().Text()};
  *out = *t;
}

// Go matches an object key to a field by exact name first, else ignoring
// letter case; the field names are distinct under folding.
bool KeyIs(const std::string& key, std::string_view field) {
  return key == field || textutil::EqualFold(key, field);
}

Task ReadTask(const Json& j, const std::string& where) {
  Task t;
  if (j.is_null()) return t;
  if (!j.is_object()) throw DecodeError{where + ": " + TypeReason("object", j)};
  for (const auto& [key, value] : j.items()) {
    const std::string at = where + "." + key;
    if (KeyIs(key, "ID")) {
      ReadString(value, at, &t.id);
    } else if (KeyIs(key, "Command")) {
      ReadString(value, at, &t.command);
    } else if (KeyIs(key, "Cwd")) {
      ReadString(value, at, &t.cwd);
    } else if (KeyIs(key, "StartedAt")) {
      ReadTime(value, at, &t.started_at);
    } else if (KeyIs(key, "StartedAtTurn")) {
      ReadInt(value, at, &t.started_at_turn);
    } else if (KeyIs(key, "Status")) {
      std::string word;
      ReadString(value, at, &word);
      t.SetStatusWord(word);
    } else if (KeyIs(key, "LastChecked")) {
      ReadTime(value, at, &t.last_checked);
    } else if (KeyIs(key, "LastSnippet")) {
      ReadString(value, at, &t.last_snippet);
    } else if (KeyIs(key, "Disposition")) {
      ReadString(value, at, &t.disposition);
    } else if (KeyIs(key, "kind")) {
      ReadString(value, at, &t.kind);
    } else if (KeyIs(key, "Notified")) {
      ReadBool(value, at, &t.notified);
    } else if (KeyIs(key, "session_id")) {
      ReadString(value, at, &t.session_id);
    }
  }
  return t;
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
  return GoEscapes(doc.dump(2, ' ', false, Json::error_handler_t::replace));
}

errs::Result<std::vector<Task>> DecodeFile(std::string_view text) {
  try {
    Json doc = Json::parse(text.begin(), text.end(), nullptr, true, false);
    std::vector<Task> tasks;
    if (doc.is_null()) return tasks;
    if (!doc.is_object()) return errs::Fail(errs::Errorf("document: {}", TypeReason("object", doc)));
    for (const auto& [key, value] : doc.items()) {
      if (!KeyIs(key, "tasks") || value.is_null()) continue;
      if (!value.is_array()) return errs::Fail(errs::Errorf("{}: {}", key, TypeReason("array", value)));
      tasks.clear();
      for (size_t i = 0; i < value.size(); ++i) {
        tasks.push_back(ReadTask(value[i], key + "[" + std::to_string(i) + "]"));
      }
    }
    return tasks;
  } catch (const DecodeError& e) {
    return errs::Fail(e.text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string::npos) what = what.substr(end + 2);
    }
    return errs::Fail(what);
  }
}

}  // namespace pelmo::bgtask
