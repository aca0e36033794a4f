/*
 * Checks that JSON is read into C++ structs field by field, and that the first mismatch comes back
 * as an error naming the path of the bad value. The decode functions hand each key to a reader,
 * and ReadText parses a text and runs them over it, so many rows just pair a JSON text with an
 * expected result. Later tests drive a reader directly, then cover the helpers around it:
 * depth-limited parsing, text to struct and back, and lenient access to raw values and string
 * members.
 */
#include "pkg/jsonkit/reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelmo::jsonkit {
namespace {

struct Item {
  std::string id;
  int64_t n = 0;
};

// The defaults "keep" and 7 differ from "" and 0, so a test can tell a field that was left alone
// from one that was reset.
struct Record {
  std::string name = "keep";
  bool on = false;
  int64_t count = 7;
  double score = 0;
  std::vector<std::string> tags;
  std::vector<Item> items;
  std::optional<Item> extra;
  std::string raw;
};

// Object() records the mismatch itself, so a plain return is enough: [] as the second item ends as
// "items[1]: type must be object, but is array".
void DecodeItem(Reader<nlohmann::json>& r, Item& v) {
  if (!r.Object()) return;
  r.Get("id", v.id);
  r.Get("n", v.n);
}

void DecodeRecord(Reader<nlohmann::json>& r, Record& v) {
  if (!r.Object()) return;
  r.Get("name", v.name);
  r.Get("on", v.on);
  r.Get("count", v.count);
  r.Get("score", v.score);
  r.Get("tags", v.tags);
  // The nested decoder knows only its own keys; the list adds the index, so a bad "id" in the
  // second item reads "items[1].id".
  r.List("items", v.items, DecodeItem);
  r.Optional("extra", v.extra, DecodeItem);
  r.Raw("raw", v.raw);
}

// The text must be valid JSON: parse throws on a syntax error, and only decoding failures come
// back in the result.
tl::expected<Record, FieldError> ReadText(const std::string& text) {
  return Read<Record>(nlohmann::json::parse(text), DecodeRecord);
}

// The count 18446744073709551615 is 2^64 - 1: it parses as an unsigned integer but does not fit
// int64_t, where a plain cast would give -1. The row therefore expects an overflow error.
TEST(Reader, WrongTypesAreNamedByTheirPath) {
  struct Case {
    const char* json;
    const char* error;  // the fault a row catches: a wrong path or a value taken silently
  } cases[] = {
      {R"({"name": 5})", "name: type must be string, but is number"},
      {R"({"on": "yes"})", "on: type must be boolean, but is string"},
      {R"({"count": 1.5})", "count: type must be integer, but is number"},
      {R"({"count": "3"})", "count: type must be integer, but is string"},
      {R"({"count": 18446744073709551615})", "count: number 18446744073709551615 overflows int64"},
      {R"({"score": true})", "score: type must be number, but is boolean"},
      {R"({"tags": "a"})", "tags: type must be array, but is string"},
      {R"({"tags": ["a", 1]})", "tags[1]: type must be string, but is number"},
      {R"({"items": [{"id": "a"}, {"id": 2}]})", "items[1].id: type must be string, but is number"},
      {R"({"items": [{}, []]})", "items[1]: type must be object, but is array"},
      {R"({"extra": {"n": false}})", "extra.n: type must be integer, but is boolean"},
      {R"([1])", "type must be object, but is array"},
      {R"("text")", "type must be object, but is string"},
  };
  for (const auto& c : cases) {
    auto got = ReadText(c.json);
    // error() may be called only when there is no value, so this check has to end the test first.
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().Text(), c.error) << c.json;
  }
}

TEST(Reader, MissingAndNullLeaveFieldsAlone) {
  // Three forms of absence: no keys at all, keys set to null, and a document that is itself null.
  for (const char* json : {"{}", R"({"name": null, "count": null, "items": null, "extra": null})", "null"}) {
    auto got = ReadText(json);
    ASSERT_TRUE(got.has_value()) << json << ": " << got.error().Text();
    EXPECT_EQ(got->name, "keep") << json;
    EXPECT_EQ(got->count, 7) << json;
    EXPECT_TRUE(got->items.empty()) << json;
    EXPECT_FALSE(got->extra.has_value()) << json;
    EXPECT_EQ(got->raw, "") << json;
  }
}

TEST(Reader, ReadsEveryKindOfField) {
  auto got = ReadText(R"({"name": "x", "on": true, "count": -3, "score": 2.5, "tags": ["a", null],
      "items": [{"id": "i", "n": 9223372036854775807}], "extra": {"id": "e"}, "raw": {"k": [1, 2]},
      "unknown": 1})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->name, "x");
  EXPECT_TRUE(got->on);
  EXPECT_EQ(got->count, -3);
  EXPECT_EQ(got->score, 2.5);
  // A null element keeps its place as an empty string, so later elements would not shift.
  EXPECT_EQ(got->tags, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(got->items.size(), 1u);
  // 9223372036854775807 is the largest int64_t, so it must arrive exactly, without passing through
  // a double.
  EXPECT_EQ(got->items[0].n, INT64_MAX);
  ASSERT_TRUE(got->extra.has_value());
  EXPECT_EQ(got->extra->id, "e");
  // Raw gives the value written out again in compact form, so the spaces of the input are gone.
  EXPECT_EQ(got->raw, R"({"k":[1,2]})");
}

TEST(Reader, FirstFailureWinsAndStopsLaterReads) {
  const auto j = nlohmann::json::parse(R"({"a": 1, "b": "later", "c": 2})");
  Reader<nlohmann::json> r(j);
  std::string a, b;
  r.Get("a", a);
  // "b" holds a valid string, so only the earlier failure on "a" can leave the target empty.
  r.Get("b", b);
  r.Fail("another");
  ASSERT_TRUE(r.error().has_value());
  EXPECT_EQ(r.error()->Text(), "a: type must be string, but is number");
  EXPECT_EQ(b, "") << "a read after a failure must not change its target";
}

TEST(Reader, EachVisitsMembersWithTheirPaths) {
  const auto j = nlohmann::ordered_json::parse(R"({"x": [{"B": "1"}, {"B": 2}]})");
  Reader<nlohmann::ordered_json> r(j);
  std::vector<std::string> seen;
  // Each nested step adds its part to the path: Field gives "x", Elements "[1]" and Each ".B".
  r.Field("x", [&](auto& x) {
    std::vector<int> unused;
    x.Elements(unused, [&](auto& element, int&) {
      element.Each([&](const std::string& key, auto& field) {
        std::string value;
        field.Get(value);
        // This runs even when Get has failed, so the second element adds "B=" with the value still
        // empty.
        seen.push_back(key + "=" + value);
      });
    });
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"B=1", "B="}));
  ASSERT_TRUE(r.error().has_value());
  EXPECT_EQ(r.error()->Text(), "x[1].B: type must be string, but is number");
}

TEST(Parse, RefusesDeepTreesAndStripsParserPrefix) {
  // The brackets are never closed, so the depth error must be raised before the parser complains
  // about the end of the input.
  const std::string deep(kMaxDepth + 1, '[');
  auto got = Parse(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "nesting exceeds 512 levels");

  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  // With position 0, rfind can match only at the start of the text, so npos means that the prefix
  // is gone.
  EXPECT_EQ(bad.error().rfind("[json.exception", 0), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();

  auto ok = Parse(std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']'));
  EXPECT_TRUE(ok.has_value());
}

TEST(CheckDepth, CountsLevelsOfATreeBuiltInMemory) {
  nlohmann::json shallow = nlohmann::json::array();
  nlohmann::json deep = nullptr;
  // Each round wraps the previous value in a one-element array, which leaves kMaxDepth + 1 arrays
  // around the null.
  for (int i = 0; i < kMaxDepth + 1; ++i) deep = nlohmann::json::array({deep});
  EXPECT_FALSE(CheckDepth(shallow).has_value());
  auto err = CheckDepth(deep);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "nesting exceeds 512 levels");
}

struct Named {
  std::string name;
};

// nlohmann finds this function through argument-dependent lookup, so it must stay in the namespace
// of Named.
void to_json(nlohmann::ordered_json& j, const Named& v) { j = nlohmann::ordered_json{{"name", v.name}}; }

TEST(TextForms, DecodeGivesTheValueOrTheFailureText) {
  // DecodeItem takes a Reader over nlohmann::json and cannot be passed here, as this reader runs
  // over ordered_json.
  const auto decode = [](Reader<nlohmann::ordered_json>& r, Item& v) {
    if (!r.Object()) return;
    r.Get("id", v.id);
    r.Get("n", v.n);
  };
  const auto ok = DecodeText<Item>(R"({"id":"a","n":3,"other":[1]})", decode);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->id, "a");
  EXPECT_EQ(ok->n, 3);

  struct Case {
    const char* text;
    const char* error_start;  // a field failure keeps its path; the parser's text loses nlohmann's prefix
  } cases[] = {
      {R"({"id":5})", "id: type must be string, but is number"},
      {R"([1])", "type must be object, but is array"},
      {R"({"id":)", "parse error at line 1"},
  };
  for (const auto& c : cases) {
    const auto got = DecodeText<Item>(c.text, decode);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Only the start is compared, because the parser's message goes on with details that the row
    // does not fix.
    EXPECT_EQ(got.error().rfind(c.error_start, 0), 0u) << c.text << " gave " << got.error();
  }
}

// The bytes EF BF BD are U+FFFD, the replacement character, standing in for the lone FF.
TEST(TextForms, EncodeIsCompactAndRepairsBadBytes) {
  EXPECT_EQ(EncodeText(Named{"x y"}), R"({"name":"x y"})");
  // Invalid UTF-8 must not throw out of an encoder.
  EXPECT_EQ(EncodeText(Named{"a\xff"}), "{\"name\":\"a\xef\xbf\xbd\"}");
}

TEST(RawValue, KeepsTextThatIsNotJson) {
  EXPECT_TRUE(RawValue("").is_null());
  EXPECT_EQ(RawValue(R"({"a":1})"), nlohmann::ordered_json::parse(R"({"a":1})"));
  // The constructor does not parse: it makes a JSON string holding the broken text unchanged.
  EXPECT_EQ(RawValue(R"({"a":)"), nlohmann::ordered_json(R"({"a":)"));
}

// Every way a parameter can be "not given" reads as empty; only a string
// member of an object is taken.
TEST(StringMember, OnlyAStringMemberOfAnObjectCounts) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"cwd":"/w"})", "/w"},         {R"({"cwd":""})", ""},      {R"({"cwd":7})", ""},
      {R"({"cwd":null})", ""},           {R"({"cwd":["/w"]})", ""},  {R"({"other":"/w"})", ""},
      {R"(["cwd","/w"])", ""},           {R"("cwd")", ""},           {"null", ""},
      {R"({"cwd":{"cwd":"/w"}})", ""},
  };
  // Each row runs over both JSON types. In the nested row the outer "cwd" is an object, so the
  // result is empty and the inner "/w" is not searched for.
  for (const auto& c : cases) {
    EXPECT_EQ(StringMember(nlohmann::json::parse(c.json), "cwd"), c.want) << c.json;
    EXPECT_EQ(StringMember(nlohmann::ordered_json::parse(c.json), "cwd"), c.want) << c.json;
  }
}

}  // namespace
}  // namespace pelmo::jsonkit
