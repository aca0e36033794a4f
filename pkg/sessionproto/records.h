// The records pelmo and the history daemon (mnemor) exchange over their
// websocket: every message in either direction is one JSON object, a Frame,
// which may carry a turn to index, a search request or a search result.
// Both programs compile this one definition.
//
// JSON forms: keys are written in field order (hence ordered_json); a key
// marked "omitted when empty" is left out when its value is "", 0, false, an
// empty list or an absent record. Timestamps are RFC 3339 texts; the zero
// timestamp is written "0001-01-01T00:00:00Z". Readers ignore unknown keys,
// treat a missing or null key as empty, and refuse a value of the wrong type.
//
// All records are plain values: copyable, not synchronized.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"
#include "pkg/sessionproto/timestamp.h"

namespace pelmo::sessionproto {

// Frame types. Requests come from pelmo, answers from mnemor.
inline constexpr char kFrameOpen[] = "open";                  // id, topic_id, cwd
inline constexpr char kFrameOpened[] = "opened";              // id, topic_id, indexed
inline constexpr char kFramePing[] = "ping";                  // nothing else
inline constexpr char kFramePong[] = "pong";                  // nothing else
inline constexpr char kFrameIndex[] = "index";                // id, turn
inline constexpr char kFrameIndexed[] = "indexed";            // id, ok
inline constexpr char kFrameSearch[] = "search";              // id, query
inline constexpr char kFrameSearchResult[] = "search_result";  // id, result
// Which turn numbers the open topic holds for one session: a client that
// resumes a session sends the turns its file holds and the index lacks. A
// daemon that predates the pair refuses the question as an unknown type.
inline constexpr char kFrameTurns[] = "turns";            // id, session_id
inline constexpr char kFrameTurnsHeld[] = "turns_held";  // id, session_id, held
inline constexpr char kFrameError[] = "error";                // id (absent for undecodable requests), msg, code

// Why mnemor did not do a request: the "code" of its "error" frame, so that
// a client knows without reading the message whether to try again. A frame
// without a code (a daemon that predates them) says nothing either way.
//
// The request itself is refused: sent again, it is refused again (malformed,
// a missing field, an unknown type, a bad topic id, a turn without text).
inline constexpr char kErrorRefused[] = "refused";
// It could not be done now (an I/O error, a full disk, a busy or unopenable
// database): the same request may work later.
inline constexpr char kErrorUnavailable[] = "unavailable";
// The connection has no topic open: open one, then ask again.
inline constexpr char kErrorNoTopic[] = "no_topic";
// The turn's (session_id, turn_idx) holds another turn (other user text or
// reply), which is not written over; next_turn is the number after the
// session's highest.
inline constexpr char kErrorConflict[] = "conflict";

// One tool call of a turn.
// JSON: {"name", "input_snip"?, "result_snip"?}.
struct ToolCall {
  std::string name;
  std::string input_snip;
  std::string result_snip;

  bool operator==(const ToolCall&) const = default;
};

// One finished conversation turn, sent for indexing. The daemon keeps one
// record per (session_id, turn_idx) and replaces a record whose pair it holds.
// JSON: {"session_id", "turn_idx", "turn_at", "user_text", "reply_snip"?,
// "think_snip"?, "keywords"?, "tool_calls"?}.
struct TurnRecord {
  std::string session_id;
  int64_t turn_idx = 0;  // counted from 0 within the session
  Timestamp turn_at;     // pelmo sends UTC; zero means "now" to the daemon
  std::string user_text;
  std::string reply_snip;
  std::string think_snip;
  std::vector<std::string> keywords;
  std::vector<ToolCall> tool_calls;

  bool operator==(const TurnRecord&) const = default;
};

// A search of one topic's history.
// JSON: {"text", "page"?, "page_size"?, "after", "before"}; the bounds are
// always written, the zero timestamp standing for "no bound".
struct SearchQuery {
  std::string text;
  int64_t page = 0;       // 1 for the first page; 0 or less reads as 1
  int64_t page_size = 0;  // 0 or less reads as 5; capped at 50
  Timestamp after;        // inclusive
  Timestamp before;       // inclusive

  bool operator==(const SearchQuery&) const = default;
};

// One matching turn.
// JSON: {"turn_id", "session_id", "turn_idx", "turn_at", "user_text",
// "reply_snip"?, "keywords"?, "score"}.
struct SearchHit {
  int64_t turn_id = 0;  // the turn's row number in its topic database
  std::string session_id;
  int64_t turn_idx = 0;
  Timestamp turn_at;
  std::string user_text;
  std::string reply_snip;
  std::vector<std::string> keywords;
  double score = 0;  // higher is better

  bool operator==(const SearchHit&) const = default;
};

// One page of a search.
// JSON: {"total", "page", "pages", "hits"}, all always written. "hits" is
// null (hits absent) when nothing matched at all and [] when the page lies
// beyond the last match; readers should treat both alike.
struct SearchResult {
  int64_t total = 0;  // hits over all pages
  int64_t page = 0;
  int64_t pages = 0;  // at least 1
  std::optional<std::vector<SearchHit>> hits;

  bool operator==(const SearchResult&) const = default;
};

// One websocket message of the history protocol.
// JSON: {"type", "id"?, "topic_id"?, "cwd"?, "turn"?, "query"?, "result"?,
// "indexed"?, "ok"?, "msg"?, "code"?, "next_turn"?, "session_id"?, "held"?}:
// every key but "type" omitted when empty. A reader that knows nothing of
// "code", "next_turn", "session_id" and "held" ignores them.
struct Frame {
  std::string type;      // kFrame...
  std::string id;        // request id chosen by the client ("r1", ...), copied into the answer
  std::string topic_id;  // TopicID of the client's working directory
  std::string cwd;       // informational; the daemon does not read it
  std::optional<TurnRecord> turn;
  std::optional<SearchQuery> query;
  std::optional<SearchResult> result;
  int64_t indexed = 0;  // turns stored in the opened topic
  bool ok = false;
  std::string msg;  // the error text of an "error" frame
  std::string code;  // kError...: why an "error" frame's request was not done
  int64_t next_turn = 0;  // with kErrorConflict: the first free turn number of the session
  std::string session_id;    // "turns" and "turns_held": the session asked about
  std::vector<int64_t> held;  // "turns_held": the session's stored turn numbers, ascending

  bool operator==(const Frame&) const = default;
};

// JSON values, for code that embeds these records in a larger JSON tree.
// from_json reads either flavour and throws nlohmann::json::exception
// (type_error 302, naming the key path) on a value of the wrong type.
// Code outside a JSON tree uses EncodeJSON / DecodeJSON, which never throw.
void to_json(nlohmann::ordered_json& j, const Timestamp& v);
void to_json(nlohmann::ordered_json& j, const ToolCall& v);
void to_json(nlohmann::ordered_json& j, const TurnRecord& v);
void to_json(nlohmann::ordered_json& j, const SearchQuery& v);
void to_json(nlohmann::ordered_json& j, const SearchHit& v);
void to_json(nlohmann::ordered_json& j, const SearchResult& v);
void to_json(nlohmann::ordered_json& j, const Frame& v);
void from_json(const nlohmann::ordered_json& j, Timestamp& v);
void from_json(const nlohmann::ordered_json& j, ToolCall& v);
void from_json(const nlohmann::ordered_json& j, TurnRecord& v);
void from_json(const nlohmann::ordered_json& j, SearchQuery& v);
void from_json(const nlohmann::ordered_json& j, SearchHit& v);
void from_json(const nlohmann::ordered_json& j, SearchResult& v);
void from_json(const nlohmann::ordered_json& j, Frame& v);
void from_json(const nlohmann::json& j, Timestamp& v);
void from_json(const nlohmann::json& j, ToolCall& v);
void from_json(const nlohmann::json& j, TurnRecord& v);
void from_json(const nlohmann::json& j, SearchQuery& v);
void from_json(const nlohmann::json& j, SearchHit& v);
void from_json(const nlohmann::json& j, SearchResult& v);
void from_json(const nlohmann::json& j, Frame& v);

// Compact JSON text of a record; invalid UTF-8 becomes U+FFFD, never an
// error. T is one of the records above.
template <typename T>
std::string EncodeJSON(const T& value);

// Reads a record from JSON text; never throws. JSON null gives the empty
// record. Malformed text, a value of the wrong type, a bad timestamp or
// nesting deeper than 512 levels give an error whose text is the decoder's
// message alone ("type: type must be string, but is number"), ready to be
// put behind a prefix such as "bad json: ".
template <typename T>
errs::Result<T> DecodeJSON(std::string_view text);

// The two the websocket peers use.
inline std::string EncodeFrame(const Frame& frame) { return EncodeJSON(frame); }
inline errs::Result<Frame> DecodeFrame(std::string_view text) { return DecodeJSON<Frame>(text); }

}  // namespace pelmo::sessionproto
