/*
 * Tests the message codec, and the pending-call table and the router that work on its messages.
 * The codec tests are tables of input and expected outcome: decoding is checked member by member,
 * encoding is compared as exact text and then decoded again. The last two tests feed messages
 * straight into PendingCalls and Router with a background context, so no connection or thread is
 * involved.
 */
#include "pkg/jsonrpc/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/jsonrpc/pending.h"
#include "pkg/jsonrpc/router.h"

namespace pelmo::jsonrpc {
namespace {

using nlohmann::json;

TEST(Decode, KindsAndRawMembers) {
  struct Case {
    std::string line;
    MessageKind kind;
    std::string id, method, params, result;
    // Says what the row guards against or covers, and is printed by SCOPED_TRACE when a check in
    // that row fails.
    const char* fault;
  };
  // Expected id, params and result are raw JSON text, so a string id keeps its quotes and
  // backslashes and { "a" : 1 } keeps its inner spaces. An empty string means the member is absent
  // or null, except that a response without a result is expected to hold the text null.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"a/b","params":{"x":[1,{"y":"}"}]}})", MessageKind::kRequest, "7", "a/b",
       R"({"x":[1,{"y":"}"}]})", "", "a brace inside a string ends the params early"},
      {R"({"id":"r-\"1\"","method":"m"})", MessageKind::kRequest, R"("r-\"1\"")", "m", "", "",
       "a string id is not kept byte for byte"},
      {R"({"id":123456789012345678901234567890,"method":"m"})", MessageKind::kRequest,
       "123456789012345678901234567890", "m", "", "", "a huge numeric id is rounded through a double"},
      {R"({"id":null,"method":"note","params":[1]})", MessageKind::kNotification, "", "note", "[1]", "",
       "a null id makes a request that needs an answer"},
      {R"({"method":"note"})", MessageKind::kNotification, "", "note", "", "", "a missing id"},
      {R"({"id":3,"result":null})", MessageKind::kResponse, "3", "", "", "null", "a null result is lost"},
      {R"({"id":4})", MessageKind::kResponse, "4", "", "", "null", "a bare response has no outcome"},
      {"  {\"id\" : 5 , \"result\" : { \"a\" : 1 } }\r", MessageKind::kResponse, "5", "", "", R"({ "a" : 1 })",
       "white space and a CR around members"},
      {R"({"jsonrpc":"2.0"})", MessageKind::kEmpty, "", "", "", "", "an empty message taken for something"},
      {R"({"id":1,"method":"m","id":2})", MessageKind::kRequest, "2", "m", "", "", "the last duplicate wins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto m = Decode(c.line);
    // ASSERT leaves the test here on failure, before m is dereferenced below.
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->Kind(), c.kind);
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(m->params, c.params);
    EXPECT_EQ(m->result, c.result);
  }
}

TEST(Decode, RefusesWhatIsNotOneRequestObject) {
  struct Case {
    std::string line;
    // Only the start of the error text is compared: it tells a line that is no JSON object from an
    // object with badly typed members.
    std::string prefix;
  };
  // Rows such as 42 and "text" are valid JSON and fail only because the first character is not an
  // opening brace. The row with byte 0xff fails the JSON check itself, as it is not valid UTF-8.
  // The last five rows are proper objects and get as far as the checks on single members.
  const Case cases[] = {
      {"", "parse error"},
      {"   ", "parse error"},
      {"\r", "parse error"},
      {"{\"id\":1", "parse error"},
      {R"([{"id":1,"method":"a"}])", "parse error: batch"},
      {"42", "parse error"},
      {"\"text\"", "parse error"},
      {R"({"id":1,"method":"m"} {"id":2})", "parse error"},
      {std::string(100000, '[') + std::string(100000, ']'), "parse error"},
      {"{\"id\":1,\"method\":\"\xff\"}", "parse error"},
      {R"({"id":true,"method":"m"})", "invalid request"},
      {R"({"id":{"a":1},"method":"m"})", "invalid request"},
      {R"({"id":1,"method":5})", "invalid request"},
      {R"({"id":1,"error":"bad"})", "invalid request"},
      {R"({"id":1,"error":{"code":"x","message":"m"}})", "invalid request"},
  };
  for (const auto& c : cases) {
    // The cut to 60 characters keeps the row of 200000 brackets from flooding the failure output.
    SCOPED_TRACE(c.line.substr(0, 60));
    auto m = Decode(c.line);
    ASSERT_FALSE(m.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test; a mismatch gives npos, not 0.
    EXPECT_EQ(m.error().msg().rfind(c.prefix, 0), 0u) << m.error().msg();
  }
}

TEST(Decode, ErrorObject) {
  auto m = Decode(R"({"id":9,"error":{"code":-32002,"message":"no session","data":{"sid":"x"}}})");
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->error.has_value());
  EXPECT_EQ(m->Kind(), MessageKind::kResponse);
  EXPECT_EQ(m->error->code, -32002);
  EXPECT_EQ(m->error->message, "no session");
  // Both sides are compared as parsed values, so the spacing of the stored data does not matter.
  EXPECT_EQ(json::parse(m->error->data), json({{"sid", "x"}}));
  EXPECT_EQ(m->error->Text(), "jsonrpc -32002: no session");
}

TEST(Encode, ShapesRoundTrip) {
  struct Case {
    Message msg;
    std::string want;
  };
  // The rows include the special cases of the writer: empty params are left out, an empty result
  // becomes null, an error without an id gets a null id, and the invalid byte 0xff comes out as
  // the three bytes of U+FFFD.
  const Case cases[] = {
      {MakeRequest(1, "initialize", R"({"a":1})"), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"a":1}})"},
      {MakeRequest(2, "ping", ""), R"({"jsonrpc":"2.0","id":2,"method":"ping"})"},
      {MakeNotification("note", "[1,2]"), R"({"jsonrpc":"2.0","method":"note","params":[1,2]})"},
      {MakeResult(R"("abc")", ""), R"({"jsonrpc":"2.0","id":"abc","result":null})"},
      {MakeResult("5", R"({"ok":true})"), R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})"},
      {MakeErrorResponse("", RpcError{kParseError, "parse error", ""}),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {MakeErrorResponse("8", RpcError{-32000, "say \"hi\"\n", R"([1])"}),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"say \"hi\"\n","data":[1]}})"},
      {MakeNotification("bad\xff", ""), "{\"jsonrpc\":\"2.0\",\"method\":\"bad\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    std::string line = Encode(c.msg);
    EXPECT_EQ(line, c.want);
    auto back = Decode(line);
    ASSERT_TRUE(back.has_value()) << line;
    // Kind and id must survive the round trip. The method is not compared, and in the last row it
    // would differ, since the replaced byte does not turn back into 0xff.
    EXPECT_EQ(back->Kind(), c.msg.Kind()) << line;
    EXPECT_EQ(back->id, c.msg.id) << line;
  }
}

TEST(IntId, OnlyWholeIntegers) {
  EXPECT_EQ(IntId("12"), 12);
  EXPECT_EQ(IntId("-3"), -3);
  // The empty text is refused up front and the quoted one has no leading digit. 1.5, 1e3 and 12x
  // stop after their first digits, and the twenty nines exceed the 64-bit maximum of
  // 9223372036854775807.
  for (const char* raw : {"", "\"12\"", "1.5", "1e3", "99999999999999999999", "12x"}) {
    EXPECT_EQ(IntId(raw), std::nullopt) << raw;
  }
}

// Deliver is expected to return true only for the first answer to a registered integer id. An
// unknown id, the same digits sent as a string, and a second answer must all be turned down.
TEST(PendingCalls, MatchesByIdAndDropsStrangers) {
  PendingCalls pending;
  int64_t a = pending.Register();
  int64_t b = pending.Register();
  EXPECT_NE(a, b);
  EXPECT_FALSE(pending.Deliver(MakeResult("999", "1")));                          // nobody waits
  EXPECT_FALSE(pending.Deliver(MakeResult("\"" + std::to_string(a) + "\"", "1")));  // string id
  EXPECT_TRUE(pending.Deliver(MakeResult(std::to_string(b), "\"B\"")));
  EXPECT_FALSE(pending.Deliver(MakeResult(std::to_string(b), "\"again\"")));  // second answer
  EXPECT_TRUE(pending.Deliver(MakeErrorResponse(std::to_string(a), RpcError{-1, "no", ""})));
  // Both answers were delivered before this point, so Wait has to find a stored one. Waiting for b
  // before a shows that the order of registration does not matter.
  auto rb = pending.Wait(kit::Context::Background(), b);
  ASSERT_TRUE(rb.has_value());
  // The refused second answer must not have overwritten the first.
  EXPECT_EQ(rb->result, "\"B\"");
  auto ra = pending.Wait(kit::Context::Background(), a);
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(ra->error.has_value());
  EXPECT_EQ(ra->error->code, -1);
  // Two calls were registered and both have been waited for, so no entry may remain.
  EXPECT_EQ(pending.size(), 0u);
  // After FailAll even a fresh entry ends at once with that error.
  pending.FailAll(errs::Errorf("gone"));
  // Register runs before Wait as its argument, so this id is new and no answer was ever delivered
  // for it; the error can only come from FailAll.
  auto late = pending.Wait(kit::Context::Background(), pending.Register());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "gone");
}

}  // namespace
}  // namespace pelmo::jsonrpc

namespace pelmo::jsonrpc {
namespace {

// The router alone, as a client that finds server requests inside an HTTP
// event stream uses it: decode a line, dispatch, encode the answer.
TEST(Router, AnswersDecodedRequestsWithoutAConnection) {
  Router router;
  // Returning nullopt means success, and the value left in result becomes the result member of the
  // answer.
  router.Handle("ping", [](const kit::Context&, const json&, json& result) -> std::optional<HandlerError> {
    result = json::object();
    return std::nullopt;
  });
  router.Handle("fatal", [](const kit::Context&, const json&, json&) -> std::optional<HandlerError> {
    // The true beside the error is what the third row below expects back as close_connection.
    return HandlerError{RpcError{-32002, "gone", ""}, true};
  });
  int notes = 0;
  // Captures by reference, so the sum can be checked after the Notify calls.
  router.HandleNotification("note", [&](const kit::Context&, const json& params) { notes += params.get<int>(); });
  // The second row names a method with no handler: it must be answered with -32601 and must not
  // close the connection.
  struct Case {
    std::string line;
    std::string answer;
    bool close;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"p1","method":"ping"})", R"({"jsonrpc":"2.0","id":"p1","result":{}})", false},
      {R"({"jsonrpc":"2.0","id":2,"method":"sampling/createMessage","params":{}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: sampling/createMessage"}})",
       false},
      {R"({"jsonrpc":"2.0","id":3,"method":"fatal"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"gone"}})",
       true},
  };
  for (const auto& c : cases) {
    auto msg = Decode(c.line);
    ASSERT_TRUE(msg.has_value());
    Routed routed = router.Dispatch(kit::Context::Background(), *msg);
    EXPECT_EQ(Encode(routed.response), c.answer);
    EXPECT_EQ(routed.close_connection, c.close);
  }
  // A hand-made request whose params are not JSON is refused, not thrown.
  Message bad = MakeRequest(4, "ping", "{oops");
  // value() throws if the response carries no error, so a wrongly accepted request fails the test
  // here too.
  EXPECT_EQ(router.Dispatch(kit::Context::Background(), bad).response.error.value().code, kInvalidParams);

  EXPECT_TRUE(router.Notify(kit::Context::Background(), MakeNotification("note", "5")));
  // With no handler for the name, Notify must report false and leave notes at 5.
  EXPECT_FALSE(router.Notify(kit::Context::Background(), MakeNotification("other", "")));
  EXPECT_EQ(notes, 5);
}

}  // namespace
}  // namespace pelmo::jsonrpc
