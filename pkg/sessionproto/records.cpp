/*
 * Converts the protocol's records to and from JSON. Reading goes through one set of Decode
 * overloads that nest as the records do; kDecode bundles them for both from_json and DecodeJSON,
 * so the two read by the same rules. Writing goes through the to_json overloads, which nlohmann
 * finds by argument type when a record is assigned into a tree. Each side spells out the keys on
 * its own, so a new field needs a line in both, or it is lost on the way.
 */
#include "pkg/sessionproto/records.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"

namespace pelmo::sessionproto {

namespace {

using jsonkit::Reader;
using nlohmann::json;
using nlohmann::ordered_json;

// Reads the value as a string, then parses it. A null or an already failed read returns early and
// leaves out untouched, so null never reaches the parser as empty text. A parse failure is
// reported through r, like a wrong type.
template <typename J>
void Decode(Reader<J>& r, Timestamp& out) {
  std::string text;
  r.Get(text);
  if (!r.ok() || r.value().is_null()) return;
  auto parsed = Timestamp::Parse(text);
  if (!parsed) return r.Fail(parsed.error().Text());
  out = *parsed;
}

// ---- decoders, one per record ----

template <typename J>
void Decode(Reader<J>& r, ToolCall& v) {
  if (!r.Object()) return;
  r.Get("name", v.name);
  r.Get("input_snip", v.input_snip);
  r.Get("result_snip", v.result_snip);
}

// Argument-dependent lookup does not search this unnamed namespace, so a nested record's decoder
// must be declared above the one that calls it: Timestamp and ToolCall before TurnRecord,
// SearchHit before SearchResult.
template <typename J>
void Decode(Reader<J>& r, TurnRecord& v) {
  if (!r.Object()) return;
  r.Get("session_id", v.session_id);
  r.Get("turn_idx", v.turn_idx);
  r.Field("turn_at", [&](Reader<J>& x) { Decode(x, v.turn_at); });
  r.Get("user_text", v.user_text);
  r.Get("reply_snip", v.reply_snip);
  r.Get("think_snip", v.think_snip);
  r.Get("keywords", v.keywords);
  r.List("tool_calls", v.tool_calls, [](Reader<J>& item, ToolCall& call) { Decode(item, call); });
}

template <typename J>
void Decode(Reader<J>& r, SearchQuery& v) {
  if (!r.Object()) return;
  r.Get("text", v.text);
  r.Get("page", v.page);
  r.Get("page_size", v.page_size);
  r.Field("after", [&](Reader<J>& x) { Decode(x, v.after); });
  r.Field("before", [&](Reader<J>& x) { Decode(x, v.before); });
}

template <typename J>
void Decode(Reader<J>& r, SearchHit& v) {
  if (!r.Object()) return;
  r.Get("turn_id", v.turn_id);
  r.Get("session_id", v.session_id);
  r.Get("turn_idx", v.turn_idx);
  r.Field("turn_at", [&](Reader<J>& x) { Decode(x, v.turn_at); });
  r.Get("user_text", v.user_text);
  r.Get("reply_snip", v.reply_snip);
  r.Get("keywords", v.keywords);
  r.Get("score", v.score);
}

template <typename J>
void Decode(Reader<J>& r, SearchResult& v) {
  if (!r.Object()) return;
  r.Get("total", v.total);
  r.Get("page", v.page);
  r.Get("pages", v.pages);
  r.Field("hits", [&](Reader<J>& x) {
    // emplace() sets the optional before any element is read, so [] decodes to a present but empty
    // list, not to an absent one.
    x.Elements(v.hits.emplace(), [](Reader<J>& item, SearchHit& hit) { Decode(item, hit); });
  });
}

template <typename J>
void Decode(Reader<J>& r, Frame& v) {
  if (!r.Object()) return;
  r.Get("type", v.type);
  r.Get("id", v.id);
  r.Get("topic_id", v.topic_id);
  r.Get("cwd", v.cwd);
  r.Optional("turn", v.turn, [](Reader<J>& x, TurnRecord& out) { Decode(x, out); });
  r.Optional("query", v.query, [](Reader<J>& x, SearchQuery& out) { Decode(x, out); });
  r.Optional("result", v.result, [](Reader<J>& x, SearchResult& out) { Decode(x, out); });
  r.Get("indexed", v.indexed);
  r.Get("ok", v.ok);
  r.Get("msg", v.msg);
  r.Get("code", v.code);
  r.Get("next_turn", v.next_turn);
  r.Get("session_id", v.session_id);
  r.Field("held", [&](Reader<J>& x) { x.Elements(v.held, [](Reader<J>& item, int64_t& n) { item.Get(n); }); });
}

// The decoders above as one callable, for the jsonkit entry points.
constexpr auto kDecode = [](auto& r, auto& v) { Decode(r, v); };

}  // namespace

// ---- writers ----

void to_json(ordered_json& j, const Timestamp& v) { j = v.Format(); }

// Assigning object() first drops whatever j held. ordered_json keeps insertion order, so in this
// and the other writers the order of the statements is the order of the keys on the wire.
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
  // Leaving out an empty field loses nothing: a missing key reads back as the same empty value.
  if (!v.reply_snip.empty()) j["reply_snip"] = v.reply_snip;
  if (!v.think_snip.empty()) j["think_snip"] = v.think_snip;
  if (!v.keywords.empty()) j["keywords"] = v.keywords;
  if (!v.tool_calls.empty()) j["tool_calls"] = v.tool_calls;
}

void to_json(ordered_json& j, const SearchQuery& v) {
  j = ordered_json::object();
  j["text"] = v.text;
  // Only 0 is left out. A page of -1 is written as it stands, and it is left to the receiver to
  // interpret it.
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
  // Tests whether there is a list, not whether it has elements, so an absent list and an empty one
  // stay distinct after a round trip.
  if (v.hits) {
    j["hits"] = *v.hits;  // [] for an empty list
  } else {
    j["hits"] = nullptr;
  }
}

// A ping shrinks to {"type":"ping"}, while an answer with id "r1" and ok set becomes
// {"type":"indexed","id":"r1","ok":true}.
void to_json(ordered_json& j, const Frame& v) {
  j = ordered_json::object();
  j["type"] = v.type;
  if (!v.id.empty()) j["id"] = v.id;
  if (!v.topic_id.empty()) j["topic_id"] = v.topic_id;
  if (!v.cwd.empty()) j["cwd"] = v.cwd;
  // These three test presence, not content: a turn that is set but has only default fields is
  // still written as an object.
  if (v.turn) j["turn"] = *v.turn;
  if (v.query) j["query"] = *v.query;
  if (v.result) j["result"] = *v.result;
  // An opened topic with no stored turns therefore sends no "indexed" key, and the peer reads 0.
  if (v.indexed != 0) j["indexed"] = v.indexed;
  if (v.ok) j["ok"] = true;
  if (!v.msg.empty()) j["msg"] = v.msg;
  if (!v.code.empty()) j["code"] = v.code;
  if (v.next_turn != 0) j["next_turn"] = v.next_turn;
  if (!v.session_id.empty()) j["session_id"] = v.session_id;
  if (!v.held.empty()) j["held"] = v.held;
}

// ---- readers ----

#define PELMO_SESSIONPROTO_FROM_JSON(T)                                      \
  void from_json(const ordered_json& j, T& v) { jsonkit::FromJSON(j, v, kDecode); }           \
  void from_json(const json& j, T& v) { jsonkit::FromJSON(j, v, kDecode); }

// Each line defines from_json for both the ordered and the plain tree. Timestamp is listed here
// because it can stand as a value in a larger tree, but it gets no text form below.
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
  return jsonkit::EncodeText(value);
}

template <typename T>
errs::Result<T> DecodeJSON(std::string_view text) {
  auto out = jsonkit::DecodeText<T>(text, kDecode);
  if (!out) return errs::Fail(std::move(out.error()));
  return std::move(*out);
}

// The bodies of EncodeJSON and DecodeJSON are visible only in this .cpp, so callers elsewhere link
// against these explicit instantiations. Using either with a type not listed here compiles but
// fails to link.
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
