/*
 * Pins the JSON text of session frames. One table of frame and text pairs is run in both
 * directions: encoding must give exactly that text, key order included, and decoding the text must
 * give back an equal record. The other tests cover what the table leaves out: a broken byte on the
 * way out and, on the way in, unknown keys, nulls, wrong types, malformed JSON and extreme
 * nesting. The last test goes through nlohmann's own conversions in place of EncodeFrame and
 * DecodeFrame.
 */
#include "pkg/sessionproto/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace pelmo::sessionproto {
namespace {

// Takes the value out of the parse result unchecked, so the text must be a valid timestamp.
Timestamp At(const char* text) { return *Timestamp::Parse(text); }

// Fills the optional parts of a turn too, for the golden rows and the nlohmann round trip. The
// quotes in the text force escaping, and the second keyword is not ASCII, which must go out as
// plain UTF-8.
TurnRecord FullTurn() {
  TurnRecord t;
  t.session_id = "s-1";
  t.turn_idx = 3;
  t.turn_at = At("2026-01-31T09:05:00.25Z");
  t.user_text = "fix the \"build\"";
  t.reply_snip = "done";
  t.think_snip = "hmm";
  t.keywords = {"build", "构建"};
  // Each call leaves a different snippet empty, so one row shows both input_snip and result_snip
  // being left out.
  t.tool_calls = {{"shell", "make", ""}, {"read_file", "", "ok"}};
  return t;
}

// Only the parts that differ between rows are parameters; an empty reply or keyword list is how a
// caller gets those keys omitted.
SearchHit Hit(int64_t id, const char* reply, std::vector<std::string> keywords) {
  SearchHit h;
  h.turn_id = id;
  h.session_id = "s-1";
  h.turn_idx = 2;
  h.turn_at = At("2026-01-31T09:05:00Z");
  h.user_text = "docker compose";
  h.reply_snip = reply;
  h.keywords = std::move(keywords);
  // 1.25 has an exact binary form, so both the written digits and the equality check after
  // decoding are exact.
  h.score = 1.25;
  return h;
}

// Each row is a frame as it crosses the wire, key for key and in order.
struct Golden {
  const char* name;
  Frame frame;
  // Serves as the expected output of the encoder and as the input of the decoder, so it must be
  // compact, with no spaces between tokens.
  const char* json;
};

// An empty id is left out of the JSON, which is why the ping row has a single key.
Frame Make(const char* type, const char* id = "") {
  Frame f;
  f.type = type;
  f.id = id;
  return f;
}

TurnRecord Turn(const char* session_id, int64_t turn_idx, Timestamp at, const char* user_text) {
  TurnRecord t;
  t.session_id = session_id;
  t.turn_idx = turn_idx;
  t.turn_at = at;
  t.user_text = user_text;
  return t;
}

// The optional matters: nullopt is written as null, while an empty vector is written as [].
SearchResult Page(int64_t total, int64_t page, int64_t pages, std::optional<std::vector<SearchHit>> hits) {
  SearchResult r;
  r.total = total;
  r.page = page;
  r.pages = pages;
  r.hits = std::move(hits);
  return r;
}

// Each push_back stores a copy of f, so a block can go on changing f for its next row without
// touching the rows already added. Fields set earlier in a block carry over unless they are
// cleared.
std::vector<Golden> Goldens() {
  std::vector<Golden> g;
  g.push_back({"ping has the single key type", Make(kFramePing), R"({"type":"ping"})"});
  {
    Frame f = Make(kFrameOpen, "r1");
    f.topic_id = "277ae841cc3b5609";
    f.cwd = "/work/proj";
    g.push_back({"open carries type, id, topic_id and cwd in order", f,
                 R"({"type":"open","id":"r1","topic_id":"277ae841cc3b5609","cwd":"/work/proj"})"});
    f.cwd.clear();
    g.push_back({"open omits an empty cwd", f, R"({"type":"open","id":"r1","topic_id":"277ae841cc3b5609"})"});
  }
  {
    Frame f = Make(kFrameOpened, "r1");
    f.topic_id = "277ae841cc3b5609";
    // With the key left out, the decoder must still arrive at 0, because this row is compared with
    // a frame whose count was left at its default.
    g.push_back({"opened omits indexed 0", f, R"({"type":"opened","id":"r1","topic_id":"277ae841cc3b5609"})"});
    f.indexed = 12;
    g.push_back({"opened with a count", f,
                 R"({"type":"opened","id":"r1","topic_id":"277ae841cc3b5609","indexed":12})"});
  }
  {
    Frame f = Make(kFrameIndex, "r2");
    // The turn number 0 is written out, unlike a count of 0 in an opened frame.
    f.turn = Turn("s-1", 0, At("2026-01-31T09:05:00Z"), "hi");
    g.push_back({"a bare turn has exactly four keys", f,
                 R"({"type":"index","id":"r2","turn":{"session_id":"s-1","turn_idx":0,"turn_at":"2026-01-31T09:05:00Z","user_text":"hi"}})"});
  }
  {
    Frame f = Make(kFrameIndex, "r3");
    f.turn = FullTurn();
    g.push_back({"a full turn, empty tool snippets omitted", f,
                 R"({"type":"index","id":"r3","turn":{"session_id":"s-1","turn_idx":3,"turn_at":"2026-01-31T09:05:00.25Z",)"
                 R"("user_text":"fix the \"build\"","reply_snip":"done","think_snip":"hmm","keywords":["build","构建"],)"
                 R"("tool_calls":[{"name":"shell","input_snip":"make"},{"name":"read_file","result_snip":"ok"}]}})"});
  }
  {
    Frame f = Make(kFrameIndex, "r4");
    // A default Timestamp is not dropped as an empty field would be; its year-one text goes on the
    // wire.
    f.turn = Turn("s-1", 0, Timestamp(), "unset time");
    g.push_back({"an unset turn time is the zero timestamp", f,
                 R"({"type":"index","id":"r4","turn":{"session_id":"s-1","turn_idx":0,"turn_at":"0001-01-01T00:00:00Z","user_text":"unset time"}})"});
  }
  {
    Frame f = Make(kFrameIndexed, "r2");
    f.ok = true;
    g.push_back({"indexed", f, R"({"type":"indexed","id":"r2","ok":true})"});
  }
  {
    Frame f = Make(kFrameSearch, "r5");
    // The query is an optional record, so emplace must create it before its text can be set. Its
    // page and page_size stay 0 and are omitted, but the two unset bounds are written.
    f.query.emplace().text = "docker";
    g.push_back({"a search without bounds still writes after and before", f,
                 R"({"type":"search","id":"r5","query":{"text":"docker","after":"0001-01-01T00:00:00Z","before":"0001-01-01T00:00:00Z"}})"});
  }
  {
    Frame f = Make(kFrameSearch, "r6");
    SearchQuery& q = f.query.emplace();
    q.text = "数据库";
    q.page = 2;
    q.page_size = 10;
    q.after = At("2026-01-01T00:00:00Z");
    // This is the instant 2026-01-31T16:00:00Z, yet the text must keep +08:00. Timestamp equality
    // includes the offset, so the decode test would also notice a bound turned into UTC.
    q.before = At("2026-02-01T00:00:00+08:00");
    g.push_back({"a search with paging and bounds", f,
                 R"({"type":"search","id":"r6","query":{"text":"数据库","page":2,"page_size":10,)"
                 R"("after":"2026-01-01T00:00:00Z","before":"2026-02-01T00:00:00+08:00"}})"});
  }
  {
    Frame f = Make(kFrameSearchResult, "r5");
    f.result = Page(0, 1, 1, std::nullopt);
    g.push_back({"nothing matched: hits null", f,
                 R"({"type":"search_result","id":"r5","result":{"total":0,"page":1,"pages":1,"hits":null}})"});
    // Page 9 of 2 still reports the total of 7; the empty list sets it apart from the null of a
    // search that matched nothing.
    f.result = Page(7, 9, 2, std::vector<SearchHit>{});
    g.push_back({"a page past the end: hits an empty list", f,
                 R"({"type":"search_result","id":"r5","result":{"total":7,"page":9,"pages":2,"hits":[]}})"});
    f.result = Page(2, 1, 1, std::vector<SearchHit>{Hit(4, "use compose v2", {"docker"}), Hit(9, "", {})});
    g.push_back({"hits, with reply and keywords omitted when empty", f,
                 R"({"type":"search_result","id":"r5","result":{"total":2,"page":1,"pages":1,"hits":[)"
                 R"({"turn_id":4,"session_id":"s-1","turn_idx":2,"turn_at":"2026-01-31T09:05:00Z","user_text":"docker compose",)"
                 R"("reply_snip":"use compose v2","keywords":["docker"],"score":1.25},)"
                 R"({"turn_id":9,"session_id":"s-1","turn_idx":2,"turn_at":"2026-01-31T09:05:00Z","user_text":"docker compose",)"
                 R"("score":1.25}]}})"});
  }
  {
    Frame f = Make(kFrameError);
    f.msg = "bad json: x";
    g.push_back({"an error without id", f, R"({"type":"error","msg":"bad json: x"})"});
    f.id = "r7";
    f.msg = "search: missing query";
    g.push_back({"an error with id", f, R"({"type":"error","id":"r7","msg":"search: missing query"})"});
    f.id = "r8";
    f.msg = "upsert turns: disk I/O error";
    f.code = kErrorUnavailable;
    g.push_back({"an error with its code, after the message", f,
                 R"({"type":"error","id":"r8","msg":"upsert turns: disk I/O error","code":"unavailable"})"});
    f.msg = "turn 3 of session s-1 holds another turn";
    f.code = kErrorConflict;
    // The id r8 carries over from the row before, and next_turn comes after code in the text.
    f.next_turn = 5;
    g.push_back({"a conflict names the session's next free turn", f,
                 R"({"type":"error","id":"r8","msg":"turn 3 of session s-1 holds another turn","code":"conflict",)"
                 R"("next_turn":5})"});
  }
  {
    Frame f = Make(kFrameTurns, "r9");
    f.session_id = "s-1";
    g.push_back({"which turns a session holds", f, R"({"type":"turns","id":"r9","session_id":"s-1"})"});
    // Only the type changes, so the reply repeats the id and session_id of the request. The gap
    // between 1 and 4 shows that single numbers are listed, not a range.
    f.type = kFrameTurnsHeld;
    f.held = {0, 1, 4};
    g.push_back({"the numbers held, after everything else", f,
                 R"({"type":"turns_held","id":"r9","session_id":"s-1","held":[0,1,4]})"});
  }
  return g;
}

// Compares whole strings, so a reordered key or an added space fails the row.
TEST(Records, GoldenFramesEncodeExactly) {
  for (const auto& g : Goldens()) {
    EXPECT_EQ(EncodeFrame(g.frame), g.json) << g.name;
  }
}

TEST(Records, GoldenFramesDecodeToTheSameRecord) {
  for (const auto& g : Goldens()) {
    auto decoded = DecodeFrame(g.json);
    // Stops at the first row that does not decode, because the next line reads the value out of
    // the result.
    ASSERT_TRUE(decoded) << g.name << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, g.frame) << g.name;
  }
}

TEST(Records, InvalidUTF8IsReplacedNotAnError) {
  Frame f = Make(kFrameError);
  // The space after \xff ends the hex escape; a b directly behind it would be read as another hex
  // digit.
  f.msg = "bad \xff byte";
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, so one bad byte becomes three
  // and the text around it is kept.
  EXPECT_EQ(EncodeFrame(f), "{\"type\":\"error\",\"msg\":\"bad \xEF\xBF\xBD byte\"}");
}

// A null leaves its field at the default, so a frame made up of nulls equals Frame{}. Type strings
// are neither checked against a known set nor changed in case.
TEST(Records, ReadersIgnoreUnknownKeysAndReadNullAsEmpty) {
  const struct {
    const char* name;
    const char* json;
    Frame want;
  } cases[] = {
      {"unknown keys of any shape", R"({"extra":{"a":[1,{"b":null}]},"type":"ping","id":"r1","zzz":true})",
       Make("ping", "r1")},
      {"null scalars", R"({"type":null,"id":null,"indexed":null,"ok":null})", Frame{}},
      {"null records stay absent", R"({"type":"index","turn":null,"query":null,"result":null})", Make("index")},
      {"JSON null is the empty frame", "null", Frame{}},
      {"a type that differs in case is kept as sent", R"({"type":"Open"})", Make("Open")},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeFrame(c.json);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, c.want) << c.name;
  }

  // An empty object is a present record, unlike null.
  auto turn = DecodeFrame(R"({"type":"index","turn":{}})");
  ASSERT_TRUE(turn);
  ASSERT_TRUE(turn->turn.has_value());
  // A turn_at that is missing from the object leaves the zero timestamp, the same value that
  // stands for unset on the wire.
  EXPECT_TRUE(turn->turn->turn_at.IsZero());

  // Decodes a result on its own, outside a frame. The null and the empty list must stay apart on
  // reading, just as the golden rows keep them apart on writing.
  auto hits = DecodeJSON<SearchResult>(R"({"total":3,"page":2,"pages":1,"hits":null})");
  ASSERT_TRUE(hits);
  EXPECT_FALSE(hits->hits.has_value());
  hits = DecodeJSON<SearchResult>(R"({"total":3,"page":2,"pages":1,"hits":[]})");
  ASSERT_TRUE(hits);
  ASSERT_TRUE(hits->hits.has_value());
  EXPECT_TRUE(hits->hits->empty());
}

// The path joins keys with dots and puts zero-based indexes in brackets, so
// turn.tool_calls[1].name is the name of the second call. An error at the top level has no path in
// front.
TEST(Records, DecodeErrorsNameTheKey) {
  // The page number in the overflow row is 2^63, one more than an int64 can hold; it must be
  // refused, not wrapped to a negative page.
  const struct {
    const char* json;
    const char* want;  // exact text, or "" for "any parser message"
  } cases[] = {
      {R"({"type":5})", "type: type must be string, but is number"},
      {R"({"type":"index","turn":{"turn_idx":1.5}})", "turn.turn_idx: type must be integer, but is number"},
      {R"({"type":"index","turn":{"turn_idx":"1"}})", "turn.turn_idx: type must be integer, but is string"},
      {R"({"type":"index","turn":{"turn_at":"yesterday"}})",
       "turn.turn_at: parsing time \"yesterday\": not in RFC 3339 form"},
      {R"({"type":"index","turn":{"turn_at":17}})", "turn.turn_at: type must be string, but is number"},
      {R"({"type":"index","turn":{"keywords":"a"}})", "turn.keywords: type must be array, but is string"},
      {R"({"type":"index","turn":{"keywords":["a",2]}})", "turn.keywords[1]: type must be string, but is number"},
      {R"({"type":"index","turn":{"tool_calls":[{"name":"x"},{"name":[]}]}})",
       "turn.tool_calls[1].name: type must be string, but is array"},
      {R"({"type":"index","turn":"hello"})", "turn: type must be object, but is string"},
      {R"({"type":"search_result","result":{"hits":[{"score":"x"}]}})",
       "result.hits[0].score: type must be number, but is string"},
      {R"({"type":"search","query":{"page":9223372036854775808}})",
       "query.page: number 9223372036854775808 overflows int64"},
      {R"({"ok":"true"})", "ok: type must be boolean, but is string"},
      {"[1,2]", "type must be object, but is array"},
      {"\"ping\"", "type must be object, but is string"},
      {"not json", ""},
      {"{\"type\":\"ping\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeFrame(c.json);
    ASSERT_FALSE(decoded) << c.json;
    // Tests the first character, so an empty want takes the other branch, where the wording is
    // left to the parser.
    if (*c.want) {
      EXPECT_EQ(decoded.error().Text(), c.want) << c.json;
    } else {
      EXPECT_FALSE(decoded.error().Text().empty()) << c.json;
      // Messages from nlohmann's exceptions start with a bracketed tag, which must not reach the
      // caller.
      EXPECT_EQ(decoded.error().Text().find("[json.exception"), std::string::npos) << decoded.error().Text();
    }
  }
}

TEST(Records, DeepNestingIsRefusedNotRecursedInto) {
  // The brackets are balanced, so the text is valid JSON and only its depth can fail it. They sit
  // under the unknown key x, which shows that ignored values count towards the limit as well. A
  // reader that recursed once per level could run out of stack here.
  const std::string deep = R"({"type":"ping","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto decoded = DecodeFrame(deep);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Text(), "nesting exceeds 512 levels");
}

// The two flavours are separate types: json sorts its object keys, while ordered_json keeps them
// in insertion order. The conversions must work with both.
TEST(Records, NlohmannFromJsonReadsBothFlavoursAndThrowsTypeErrors) {
  const nlohmann::json plain = nlohmann::json::parse(R"({"type":"index","turn":{"session_id":"s","turn_idx":1}})");
  const Frame f = plain.get<Frame>();
  ASSERT_TRUE(f.turn);
  EXPECT_EQ(f.turn->turn_idx, 1);

  // The assignment runs the to_json conversion implicitly, and the next line reads the record back
  // with from_json.
  const nlohmann::ordered_json ordered = FullTurn();
  EXPECT_EQ(ordered.get<TurnRecord>(), FullTurn());

  const nlohmann::json bad = nlohmann::json::parse(R"({"turn_idx":true})");
  try {
    (void)bad.get<TurnRecord>();
    // FAIL records the failure and returns from the test, so reaching this line cannot pass
    // unnoticed.
    FAIL() << "no exception";
  } catch (const nlohmann::json::type_error& e) {
    // 302 is the id nlohmann gives its own errors for a value of the wrong type, so callers can
    // handle both alike.
    EXPECT_EQ(e.id, 302);
    // Searches within the message because what() starts with the library's own prefix.
    EXPECT_NE(std::string(e.what()).find("turn_idx: type must be integer, but is boolean"), std::string::npos);
  }
}

}  // namespace
}  // namespace pelmo::sessionproto
