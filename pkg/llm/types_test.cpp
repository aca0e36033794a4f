/*
 * Pins the stored JSON form of the message records byte for byte, since saved sessions depend on
 * it. ExpectGolden carries most of the tables: it encodes a value, compares the text, then reads
 * the text back both through DecodeJSON and through nlohmann's own get. Texts that do not survive
 * a round trip unchanged, such as odd tool arguments or bad UTF-8, have tests of their own that
 * spell out the result. The later tests feed lenient, malformed and very deep input, and the last
 * one checks the addition of Usage.
 */
#include "pkg/llm/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelmo::llm {
namespace {

// Encodes to exactly the golden text, and the golden text decodes back to
// the value.
template <typename T>
void ExpectGolden(const T& value, std::string_view golden) {
  // The tables run in loops, so the trace is what tells which row failed.
  SCOPED_TRACE(std::string(golden));
  EXPECT_EQ(EncodeJSON(value), golden);
  auto back = DecodeJSON<T>(golden);
  // A failed ASSERT leaves just this helper, before the dereference below; the caller's loop goes
  // on with its next row.
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, value);
  // This path calls from_json without DecodeJSON around it. It needs ordered_json: a plain json
  // tree would sort the keys of embedded arguments, and {"z":"ls","a":2} would no longer compare
  // equal as text.
  EXPECT_EQ(nlohmann::ordered_json::parse(golden).get<T>(), value);
}

// The arguments are bytes, URL, media type, while the JSON has the URL first. All three are
// strings, so a swapped pair still compiles.
ContentBlock Image(std::string bytes, std::string url, std::string media) {
  ContentBlock b;
  b.type = kBlockImage;
  b.image_data = std::move(bytes);
  b.image_url = std::move(url);
  b.image_media_type = std::move(media);
  return b;
}

// OfThinking takes the reasoning alone, so the signature is set afterwards.
ContentBlock Signed(std::string thinking, std::string signature) {
  ContentBlock b = ContentBlock::OfThinking(std::move(thinking));
  b.signature = std::move(signature);
  return b;
}

// Each golden text lists its keys in field order. Two neighbouring rows show what is omitted: a
// tool result with is_error true and 42 ms writes both keys, one with false and 0 writes neither.
TEST(MessageJSON, GoldenForms) {
  struct Case {
    Message msg;
    std::string_view golden;
  } cases[] = {
      {{kRoleUser, {ContentBlock::OfText("hi")}}, R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      // Empty content is an empty array, never null; a false breakpoint is omitted.
      {{kRoleAssistant, {}}, R"({"role":"assistant","content":[]})"},
      // Tool arguments are embedded as JSON, keeping the model's key order.
      {{kRoleAssistant,
        {ContentBlock::OfThinking("plan"), ContentBlock::OfToolUse({"c1", "bash", R"({"z":"ls","a":2})"})},
        true},
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan"},)"
       R"({"type":"tool_use","tool_use":{"id":"c1","name":"bash","input":{"z":"ls","a":2}}}],)"
       R"("cache_breakpoint":true})"},
      // A signature follows the reasoning it seals; without reasoning text
      // it still survives.
      {{kRoleAssistant, {Signed("plan", "EqQBCg+/=="), Signed("", "sig2"), ContentBlock::OfText("ok")}},
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":"EqQBCg+/=="},)"
       R"({"type":"thinking","signature":"sig2"},{"type":"text","text":"ok"}]})"},
      {{kRoleTool, {ContentBlock::OfToolResult({"c1", {ContentBlock::OfText("out")}, true, 42})}},
       R"({"role":"tool","content":[{"type":"tool_result","tool_result":)"
       R"({"tool_use_id":"c1","content":[{"type":"text","text":"out"}],"is_error":true,"duration_ms":42}}]})"},
      {{kRoleTool, {ContentBlock::OfToolResult({"c2", {}, false, 0})}},
       R"({"role":"tool","content":[{"type":"tool_result","tool_result":{"tool_use_id":"c2","content":[]}}]})"},
      // Image bytes (a NUL included) travel as padded standard Base64.
      {{kRoleUser, {Image(std::string("\x89PNG\r\n\x1a\n\0", 9), "", "image/png")}},
       R"({"role":"user","content":[{"type":"image","image_data":"iVBORw0KGgoA","image_media_type":"image/png"}]})"},
      {{kRoleUser, {Image(std::string("ab"), "https://x/y.png", "")}},
       R"({"role":"user","content":[{"type":"image","image_url":"https://x/y.png","image_data":"YWI="}]})"},
      {{kRoleUser, {Image(std::string("\x00\xff\xfe", 3), "", "")}},
       R"({"role":"user","content":[{"type":"image","image_data":"AP/+"}]})"},
      // An empty call input is null.
      {{kRoleAssistant, {ContentBlock::OfToolUse({"c3", "noop", ""})}},
       R"({"role":"assistant","content":[{"type":"tool_use","tool_use":{"id":"c3","name":"noop","input":null}}]})"},
  };
  for (const auto& c : cases) ExpectGolden(c.msg, c.golden);

  // A whole history is a bare JSON array with no wrapper object, so the expected text is the first
  // two golden texts joined by a comma inside brackets.
  const std::vector<Message> history = {cases[0].msg, cases[1].msg};
  ExpectGolden(history, R"([{"role":"user","content":[{"type":"text","text":"hi"}]},{"role":"assistant","content":[]}])");
}

TEST(MessageJSON, LargeImageBytesRoundTrip) {
  // Longer than one Base64 chunk, and not a multiple of three.
  std::string bytes(200003, '\0');
  // The product alone repeats every 256 bytes; adding i / 251 shifts the pattern as it goes, so a
  // chunk that was lost, doubled or swapped is likely to show. The length 200003 is 3 * 66667 + 2,
  // which leaves two bytes for a padded last group.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  const Message m{kRoleUser, {Image(bytes, "", "image/jpeg")}};
  auto back = DecodeJSON<Message>(EncodeJSON(m));
  ASSERT_TRUE(back) << back.error().Text();
  // Compared inside EXPECT_TRUE so that a mismatch reports false and does not try to print the two
  // messages.
  EXPECT_TRUE(*back == m);
}

// The filled records hold a different value in each field, so two swapped keys cannot pass. The
// default ones show which keys are written even when empty or zero.
TEST(OtherRecordsJSON, GoldenForms) {
  ExpectGolden(ToolSchema{"read", "Read a file", R"({"type":"object","required":["path"]})"},
               R"({"name":"read","description":"Read a file","input_schema":{"type":"object","required":["path"]}})");
  ExpectGolden(ToolSchema{"x", "", ""}, R"({"name":"x","description":"","input_schema":null})");
  // Here false is written, unlike is_error and cache_breakpoint: a config that says false asks to
  // switch reasoning off, which differs from having no config.
  ExpectGolden(ThinkingConfig{}, R"({"enabled":false})");
  ExpectGolden(ThinkingConfig{true, 1024, "high", "r"},
               R"({"enabled":true,"budget_tokens":1024,"effort_level":"high","raw":"r"})");
  ExpectGolden(Usage{}, R"({"input_tokens":0,"output_tokens":0})");
  ExpectGolden(Usage{10, 20, 3, 4, 5},
               R"({"input_tokens":10,"output_tokens":20,"cache_read_input":3,"cache_write_input":4,"thinking_tokens":5})");
  ExpectGolden(ToolUseBlock{"i", "n", "[1,2]"}, R"({"id":"i","name":"n","input":[1,2]})");
  ExpectGolden(ToolResultBlock{"i", {}, false, 0}, R"({"tool_use_id":"i","content":[]})");
  ExpectGolden(ContentBlock{}, R"({"type":""})");
}

// ExpectGolden does not fit these rows, because the input read back differs from the input
// written.
TEST(RawJSON, OddTextsAreKeptNotLost) {
  struct Case {
    std::string input;
    std::string_view encoded;  // the tool_use object
    std::string decoded;       // input after reading it back
  } cases[] = {
      // Spacing is dropped, values kept.
      {R"({ "a" : [1, 2.5, "x"] })", R"({"id":"c","name":"t","input":{"a":[1,2.5,"x"]}})", R"({"a":[1,2.5,"x"]})"},
      // Arguments cut off mid-stream are not JSON: saved as a string, not dropped.
      {R"({"cmd":"l)", R"({"id":"c","name":"t","input":"{\"cmd\":\"l"})", R"("{\"cmd\":\"l")"},
      {"not json", R"({"id":"c","name":"t","input":"not json"})", R"("not json")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // In the second row the nine characters {"cmd":"l become a JSON string with the inner quotes
    // escaped. Reading it back gives the JSON text of that string, outer quotes included, which is
    // valid JSON, so saving it again embeds the same string and does not quote it twice.
    const std::string text = EncodeJSON(ToolUseBlock{"c", "t", c.input});
    EXPECT_EQ(text, c.encoded);
    auto back = DecodeJSON<ToolUseBlock>(text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->input, c.decoded);
  }
}

// nlohmann::json keeps object keys in a sorted map, so the order is already gone when from_json
// sees the tree: z, a comes back as a, z.
TEST(MessageJSON, PlainJSONFlavourReadsTooButSortsRawKeys) {
  const auto m = nlohmann::json::parse(
                     R"({"role":"assistant","content":[{"type":"tool_use","tool_use":{"id":"c","name":"t","input":{"z":1,"a":2}}}]})")
                     .get<Message>();
  // Must stop the test here, as the next line indexes the first block.
  ASSERT_EQ(m.content.size(), 1u);
  EXPECT_EQ(m.content[0].tool_use->input, R"({"a":2,"z":1})");
}

TEST(MessageJSON, InvalidUTF8IsReplacedNotThrown) {
  const Message m{kRoleUser, {ContentBlock::OfText("a\xff" "b")}};
  // The literal is split before the b because b is a hex digit and would otherwise be read as part
  // of the escape \xBD. The same holds for \xff in the input above.
  EXPECT_EQ(EncodeJSON(m), "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\xEF\xBF\xBD" "b\"}]}");
  // Also inside raw arguments (stored as a string, then replaced).
  const std::string text = EncodeJSON(ToolUseBlock{"c", "t", "{\"k\":\"\xff\"}"});
  // Checks just that the text can be read: the bad byte was replaced on writing, so the input
  // cannot come back equal.
  EXPECT_TRUE(DecodeJSON<ToolUseBlock>(text));
}

TEST(MessageJSON, LenientLikeGo) {
  // Unknown keys are ignored; missing and null keys leave fields empty.
  auto m = DecodeJSON<Message>(R"({"role":"user","content":null,"extra":{"x":[1]},"cache_breakpoint":null})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, (Message{kRoleUser, {}, false}));
  auto b = DecodeJSON<ContentBlock>(R"({"type":"tool_use","tool_use":null,"tool_result":null})");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->tool_use.has_value());
  EXPECT_FALSE(b->tool_result.has_value());
  // A null document counts as an empty record at the top level too, whereas the next test shows
  // that an array there is an error.
  EXPECT_EQ(*DecodeJSON<Message>("null"), Message{});
}

TEST(MessageJSON, MalformedInputIsAnErrorNamingThePlace) {
  // 600 levels, safely past the limit of 512; it is placed inside a call's input below, where any
  // JSON value is otherwise accepted.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    std::string text;
    std::string want;  // the error message after "invalid_input: llm.DecodeJSON: "
  } cases[] = {
      {R"({"role":)", "parse error at line 1, column 9"},
      {"", "parse error at line 1, column 1"},
      {"[]", "type must be object, but is array"},
      {R"({"role":1})", "role: type must be string, but is number"},
      {R"({"content":{}})", "content: type must be array, but is object"},
      {R"({"content":[{"type":"text"},{"type":5}]})", "content[1].type: type must be string, but is number"},
      {R"({"content":[{"type":"image","image_data":"!!!!"}]})", "content[0].image_data: illegal base64 data"},
      {R"({"content":[{"image_data":"QQ=="}, {"image_data":"QQ=A"}]})", "content[1].image_data: illegal base64 data"},
      {R"({"content":[{"image_data":"QQ="}]})", "content[0].image_data: illegal base64 data"},
      {R"({"content":[{"image_data":"Q==="}]})", "content[0].image_data: illegal base64 data"},
      {R"({"content":[{"image_data":"QQ==QQ=="}]})", "content[0].image_data: illegal base64 data"},
      {R"({"content":[{"tool_result":{"content":[{"text":false}]}}]})",
       "content[0].tool_result.content[0].text: type must be string, but is boolean"},
      {R"({"content":[{"tool_use":{"id":[]}}]})", "content[0].tool_use.id: type must be string, but is array"},
      {R"({"content":[{"tool_result":{"is_error":"yes"}}]})",
       "content[0].tool_result.is_error: type must be boolean, but is string"},
      {R"({"content":[{"tool_result":{"duration_ms":1.5}}]})",
       "content[0].tool_result.duration_ms: type must be integer, but is number"},
      {R"({"content":[{"tool_result":{"duration_ms":18446744073709551615}}]})",
       "content[0].tool_result.duration_ms: number 18446744073709551615 overflows int64"},
      {R"({"cache_breakpoint":1})", "cache_breakpoint: type must be boolean, but is number"},
      {R"({"content":[{"tool_use":{"input":)" + deep + "}}]}", "nesting exceeds 512 levels"},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes because the deep row is over 1200 bytes long.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto m = DecodeJSON<Message>(c.text);
    // Inside the test body a failed ASSERT ends the whole test, so the rows after it do not run.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().op(), "llm.DecodeJSON");
    EXPECT_EQ(errs::KindOf(m.error()), errs::Kind::kInvalidInput);
    // Compares a prefix, so a row may give just the start of a message, as the parse errors do
    // with their position. The full message is printed on failure.
    EXPECT_EQ(m.error().msg().substr(0, c.want.size()), c.want) << m.error().msg();
  }
}

TEST(MessageJSON, FromJSONOnAForeignDeepTreeThrowsJSONError) {
  // A tree parsed elsewhere, without a depth limit: must fail cleanly rather
  // than recurse until the stack runs out.
  nlohmann::json v = nlohmann::json::array();
  // Each round wraps the tree in one more array. Both steps move, since copying a nested tree
  // recurses through its levels and would cost more with every round.
  for (int i = 0; i < 100000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  nlohmann::json msg = {{"role", "assistant"}};
  msg["content"] = nlohmann::json::array({{{"type", "tool_use"}, {"tool_use", {{"id", "c"}}}}});
  // Moved in for the same reason: a copy would itself recurse 100000 levels deep before from_json
  // is reached.
  msg["content"][0]["tool_use"]["input"] = std::move(v);
  EXPECT_THROW(msg.get<Message>(), nlohmann::json::type_error);

  nlohmann::ordered_json bad = {{"role", 7}};
  // EXPECT_THROW cannot look at the message, so the exception is caught by hand; FAIL is reached
  // when nothing was thrown.
  try {
    (void)bad.get<Message>();
    FAIL() << "no exception";
  } catch (const nlohmann::json::type_error& e) {
    // Searches instead of comparing because what() puts the library's own prefix with the error
    // number before the text.
    EXPECT_NE(std::string(e.what()).find("role: type must be string, but is number"), std::string::npos);
  }
}

TEST(Usage, AddIsFieldWise) {
  struct Case {
    Usage a, b, want;
  } cases[] = {
      {{}, {}, {}},
      {{1, 2, 3, 4, 5}, {10, 20, 30, 40, 50}, {11, 22, 33, 44, 55}},
      // Each field on its own: a field mixed up with another shows here.
      {{0, 0, 0, 0, 7}, {0, 0, 0, 9, 0}, {0, 0, 0, 9, 7}},
      {{0, 0, 6, 0, 0}, {0, 8, 0, 0, 0}, {0, 8, 6, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Add(c.b), c.want);
    // Both orders must give the same sum, so a field taken from one operand alone shows up even in
    // the rows with zeros.
    EXPECT_EQ(c.b.Add(c.a), c.want);
  }
}

}  // namespace
}  // namespace pelmo::llm
