#include "pkg/sessionproto/records.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace pelmo::sessionproto {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Deeper trees are refused before anything walks them.
constexpr int kMaxDepth = 512;

// Thrown by the readers below and turned into an error value (or the
// exception nlohmann's callers expect) at the public entry points.
struct DecodeFailure {
  std::string path;  // "" for the value itself
  std::string reason;

  std::string Text() const { return path.empty() ? reason : path + ": " + reason; }
};

void Prefix(DecodeFailure& f, const std::string& key) {
  if (f.path.empty()) {
    f.path = key;
  } else if (f.path.front() == '[') {
    f.path = key + f.path;
  } else {
    f.path = key + "." + f.path;
  }
}

template <typename J>
std::string TypeReason(std::string_view want, const J& j) {
  return "type must be " + std::string(want) + ", but is " + j.type_name();
}

// False for null: the record stays empty, as a Go decoder leaves it.
template <typename J>
bool RequireObject(const J& j) {
  if (j.is_null()) return false;
  if (!j.is_object()) throw DecodeFailure{"", TypeReason("object", j)};
  return true;
}

// The value under key, or nullptr when it is missing or null.
template <typename J>
const J* Find(const J& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Runs read(value) with failures placed under key.
template <typename J, typename Fn>
void Under(const J& j, const char* key, Fn&& read) {
  const J* v = Find(j, key);
  if (!v) return;
  try {
    read(*v);
  } catch (DecodeFailure& f) {
    Prefix(f, key);
    throw;
  }
}

template <typename J>
void ReadString(const J& v, std::string& out) {
  if (!v.is_string()) throw DecodeFailure{"", TypeReason("string", v)};
  out = v.template get_ref<const std::string&>();
}

template <typename J>
void ReadInt(const J& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw DecodeFailure{"", "number " + std::to_string(u) + " overflows int64"};
    }
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v.is_number_integer()) throw DecodeFailure{"", TypeReason("integer", v)};
  out = v.template get<int64_t>();
}

template <typename J>
void ReadDouble(const J& v, double& out) {
  if (!v.is_number()) throw DecodeFailure{"", TypeReason("number", v)};
  out = v.template get<double>();
}

template <typename J>
void ReadBool(const J& v, bool& out) {
  if (!v.is_boolean()) throw DecodeFailure{"", TypeReason("boolean", v)};
  out = v.template get<bool>();
}

template <typename J>
void Decode(const J& v, Timestamp& out) {
  if (v.is_null()) return;
  if (!v.is_string()) throw DecodeFailure{"", TypeReason("string", v)};
  auto parsed = Timestamp::Parse(v.template get_ref<const std::string&>());
  if (!parsed) throw DecodeFailure{"", parsed.error().Text()};
  out = *parsed;
}

template <typename J, typename T, typename Fn>
void ReadList(const J& v, std::vector<T>& out, Fn&& decode) {
  if (!v.is_array()) throw DecodeFailure{"", TypeReason("array", v)};
  out.clear();
  out.reserve(v.size());
  size_t i = 0;
  for (const auto& item : v) {
    try {
      decode(item, out.emplace_back());
    } catch (DecodeFailure& f) {
      Prefix(f, "[" + std::to_string(i) + "]");
      throw;
    }
    ++i;
  }
}

template <typename J>
void ReadStrings(const J& v, std::vector<std::string>& out) {
  ReadList(v, out, [](const J& item, std::string& s) {
    // A null element reads as "", as Go leaves it.
    if (!item.is_null()) ReadString(item, s);
  });
}

// ---- decoders, one per record ----

template <typename J>
void Decode(const J& j, ToolCall& v) {
  if (!RequireObject(j)) return;
  Under(j, "name", [&](const J& x) { ReadString(x, v.name); });
  Under(j, "input_snip", [&](const J& x) { ReadString(x, v.input_snip); });
  Under(j, "result_snip", [&](const J& x) { ReadString(x, v.result_snip); });
}

template <typename J>
void Decode(const J& j, TurnRecord& v) {
  if (!RequireObject(j)) return;
  Under(j, "session_id", [&](const J& x) { ReadString(x, v.session_id); });
  Under(j, "turn_idx", [&](const J& x) { ReadInt(x, v.turn_idx); });
  Under(j, "turn_at", [&](const J& x) { Decode(x, v.turn_at); });
  Under(j, "user_text", [&](const J& x) { ReadString(x, v.user_text); });
  Under(j, "reply_snip", [&](const J& x) { ReadString(x, v.reply_snip); });
  Under(j, "think_snip", [&](const J& x) { ReadString(x, v.think_snip); });
  Under(j, "keywords", [&](const J& x) { ReadStrings(x, v.keywords); });
  Under(j, "tool_calls", [&](const J& x) {
    ReadList(x, v.tool_calls, [](const J& item, ToolCall& call) { Decode(item, call); });
  });
}

template <typename J>
void Decode(const J& j, SearchQuery& v) {
  if (!RequireObject(j)) return;
  Under(j, "text", [&](const J& x) { ReadString(x, v.text); });
  Under(j, "page", [&](const J& x) { ReadInt(x, v.page); });
  Under(j, "page_size", [&](const J& x) { ReadInt(x, v.page_size); });
  Under(j, "after", [&](const J& x) { Decode(x, v.after); });
  Under(j, "before", [&](const J& x) { Decode(x, v.before); });
}

template <typename J>
void Decode(const J& j, SearchHit& v) {
  if (!RequireObject(j)) return;
  Under(j, "turn_id", [&](const J& x) { ReadInt(x, v.turn_id); });
  Under(j, "session_id", [&](const J& x) { ReadString(x, v.session_id); });
  Under(j, "turn_idx", [&](const J& x) { ReadInt(x, v.turn_idx); });
  Under(j, "turn_at", [&](const J& x) { Decode(x, v.turn_at); });
  Under(j, "user_text", [&](const J& x) { ReadString(x, v.user_text); });
  Under(j, "reply_snip", [&](const J& x) { ReadString(x, v.reply_snip); });
  Under(j, "keywords", [&](const J& x) { ReadStrings(x, v.keywords); });
  Under(j, "score", [&](const J& x) { ReadDouble(x, v.score); });
}

template <typename J>
void Decode(const J& j, SearchResult& v) {
  if (!RequireObject(j)) return;
  Under(j, "total", [&](const J& x) { ReadInt(x, v.total); });
  Under(j, "page", [&](const J& x) { ReadInt(x, v.page); });
  Under(j, "pages", [&](const J& x) { ReadInt(x, v.pages); });
  Under(j, "hits", [&](const J& x) {
    ReadList(x, v.hits.emplace(), [](const J& item, SearchHit& hit) { Decode(item, hit); });
  });
}

template <typename J>
void Decode(const J& j, Frame& v) {
  if (!RequireObject(j)) return;
  Under(j, "type", [&](const J& x) { ReadString(x, v.type); });
  Under(j, "id", [&](const J& x) { ReadString(x, v.id); });
  Under(j, "topic_id", [&](const J& x) { ReadString(x, v.topic_id); });
  Under(j, "cwd", [&](const J& x) { ReadString(x, v.cwd); });
  Under(j, "turn", [&](const J& x) { Decode(x, v.turn.emplace()); });
  Under(j, "query", [&](const J& x) { Decode(x, v.query.emplace()); });
  Under(j, "result", [&](const J& x) { Decode(x, v.result.emplace()); });
  Under(j, "indexed", [&](const J& x) { ReadInt(x, v.indexed); });
  Under(j, "ok", [&](const J& x) { ReadBool(x, v.ok); });
  Under(j, "msg", [&](const J& x) { ReadString(x, v.msg); });
}

// Iterative, so a deep tree handed in by a caller cannot exhaust the stack.
template <typename J>
void CheckDepth(const J& root) {
  std::vector<std::pair<const J*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth >= kMaxDepth) throw DecodeFailure{"", "nesting exceeds " + std::to_string(kMaxDepth) + " levels"};
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
}

template <typename J, typename T>
void FromJSON(const J& j, T& v) {
  T out;
  try {
    CheckDepth(j);
    Decode(j, out);
  } catch (const DecodeFailure& f) {
    throw json::type_error::create(302, f.Text(), nullptr);
  }
  v = std::move(out);
}

// nlohmann's exception texts start with "[json.exception.<kind>.<id>] ".
std::string StripExceptionPrefix(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

// ---- writers ----

void to_json(ordered_json& j, const Timestamp& v) { j = v.Format(); }

void to_json(ordered_json& j, const ToolCall& v) {
  j = ordered_json::object();
  j["name"] = v.name;
  if (!v.input_snip.empty()) j["input_snip"] = v.input_snip;
  if (!v.result_snip.empty()) j["result_snip"] = v.result_snip;
}

void to_json(ordered_json& j, const TurnRecord& v) {
  j = ordered_json::object();
  j["session_id"] = v.session_id;
  j["turn_idx"] = v.turn_idx;
  j["turn_at"] = v.turn_at;
  j["user_text"] = v.user_text;
  if (!v.reply_snip.empty()) j["reply_snip"] = v.reply_snip;
  if (!v.think_snip.empty()) j["think_snip"] = v.think_snip;
  if (!v.keywords.empty()) j["keywords"] = v.keywords;
  if (!v.tool_calls.empty()) j["tool_calls"] = v.tool_calls;
}

void to_json(ordered_json& j, const SearchQuery& v) {
  j = ordered_json::object();
  j["text"] = v.text;
  if (v.page != 0) j["page"] = v.page;
  if (v.page_size != 0) j["page_size"] = v.page_size;
  j["after"] = v.after;
  j["before"] = v.before;
}

void to_json(ordered_json& j, const SearchHit& v) {
  j = ordered_json::object();
  j["turn_id"] = v.turn_id;
  j["session_id"] = v.session_id;
  j["turn_idx"] = v.turn_idx;
  j["turn_at"] = v.turn_at;
  j["user_text"] = v.user_text;
  if (!v.reply_snip.empty()) j["reply_snip"] = v.reply_snip;
  if (!v.keywords.empty()) j["keywords"] = v.keywords;
  j["score"] = v.score;
}

void to_json(ordered_json& j, const SearchResult& v) {
  j = ordered_json::object();
  j["total"] = v.total;
  j["page"] = v.page;
  j["pages"] = v.pages;
  if (v.hits) {
    j["hits"] = *v.hits;  // [] for an empty list
  } else {
    j["hits"] = nullptr;
  }
}

void to_json(ordered_json& j, const Frame& v) {
  j = ordered_json::object();
  j["type"] = v.type;
  if (!v.id.empty()) j["id"] = v.id;
  if (!v.topic_id.empty()) j["topic_id"] = v.topic_id;
  if (!v.cwd.empty()) j["cwd"] = v.cwd;
  if (v.turn) j["turn"] = *v.turn;
  if (v.query) j["query"] = *v.query;
  if (v.result) j["result"] = *v.result;
  if (v.indexed != 0) j["indexed"] = v.indexed;
  if (v.ok) j["ok"] = true;
  if (!v.msg.empty()) j["msg"] = v.msg;
}

// ---- readers ----

#define PELMO_SESSIONPROTO_FROM_JSON(T)                                      \
  void from_json(const ordered_json& j, T& v) { FromJSON(j, v); }           \
  void from_json(const json& j, T& v) { FromJSON(j, v); }

PELMO_SESSIONPROTO_FROM_JSON(Timestamp)
PELMO_SESSIONPROTO_FROM_JSON(ToolCall)
PELMO_SESSIONPROTO_FROM_JSON(TurnRecord)
PELMO_SESSIONPROTO_FROM_JSON(SearchQuery)
PELMO_SESSIONPROTO_FROM_JSON(SearchHit)
PELMO_SESSIONPROTO_FROM_JSON(SearchResult)
PELMO_SESSIONPROTO_FROM_JSON(Frame)

#undef PELMO_SESSIONPROTO_FROM_JSON

// ---- text forms ----

template <typename T>
std::string EncodeJSON(const T& value) {
  const ordered_json j = value;
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

template <typename T>
errs::Result<T> DecodeJSON(std::string_view text) {
  struct TooDeep {};
  const ordered_json::parser_callback_t limit = [](int depth, ordered_json::parse_event_t event, ordered_json&) {
    if ((event == ordered_json::parse_event_t::object_start || event == ordered_json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  ordered_json parsed;
  try {
    parsed = ordered_json::parse(text, limit);
  } catch (const TooDeep&) {
    return errs::Fail("nesting exceeds " + std::to_string(kMaxDepth) + " levels");
  } catch (const ordered_json::exception& e) {
    return errs::Fail(StripExceptionPrefix(e.what()));
  }
  T out;
  try {
    Decode(parsed, out);
  } catch (const DecodeFailure& f) {
    return errs::Fail(f.Text());
  }
  return out;
}

#define PELMO_SESSIONPROTO_JSON_TEXT(T)         \
  template std::string EncodeJSON<T>(const T&); \
  template errs::Result<T> DecodeJSON<T>(std::string_view);

PELMO_SESSIONPROTO_JSON_TEXT(ToolCall)
PELMO_SESSIONPROTO_JSON_TEXT(TurnRecord)
PELMO_SESSIONPROTO_JSON_TEXT(SearchQuery)
PELMO_SESSIONPROTO_JSON_TEXT(SearchHit)
PELMO_SESSIONPROTO_JSON_TEXT(SearchResult)
PELMO_SESSIONPROTO_JSON_TEXT(Frame)

#undef PELMO_SESSIONPROTO_JSON_TEXT

}  // namespace pelmo::sessionproto
