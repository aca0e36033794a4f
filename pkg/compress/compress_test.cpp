/*
 * Checks light compression at three levels: the clipping of a single text, the clip and drop rules
 * over whole message lists, and the manifest that must follow the drops. Small builders make
 * messages that compare by value, so expected lists can be written out in full. The manifest tests
 * follow the order a caller has to keep: record blocks against the old indexes, compress, sync the
 * manifest with the report, then look blocks up in the new list.
 */
#include "pkg/compress/compress.h"

#include <gtest/gtest.h>

#include "pkg/manifest/manifest.h"

namespace pelmo::compress {
namespace {

using llm::ContentBlock;
using llm::Message;

Message User(std::string text) { return Message{llm::kRoleUser, {ContentBlock::OfText(std::move(text))}, false}; }

// The image bytes need not be a real picture, since the tests only compare them for equality.
Message UserWithImage(std::string text, std::string image_bytes) {
  ContentBlock img;
  img.type = llm::kBlockImage;
  img.image_data = std::move(image_bytes);
  img.image_media_type = "image/png";
  Message m = User(std::move(text));
  m.content.push_back(std::move(img));
  return m;
}

Message Assistant(std::string text) {
  return Message{llm::kRoleAssistant, {ContentBlock::OfText(std::move(text))}, false};
}

// An assistant message with a fixed tool name and arguments. Its role is neither tool nor user, so
// compression neither clips nor drops it.
Message Call(std::string id) {
  return Message{llm::kRoleAssistant, {ContentBlock::OfToolUse({id, "bash", "{}"})}, false};
}

// One result holding one text, so two of these are repeats exactly when both id and text are
// equal.
Message ToolMsg(std::string id, std::string text) {
  llm::ToolResultBlock r;
  r.tool_use_id = std::move(id);
  r.content.push_back(ContentBlock::OfText(std::move(text)));
  return Message{llm::kRoleTool, {ContentBlock::OfToolResult(std::move(r))}, false};
}

// The elided count is the original size minus what is kept: 10000 - 4096 = 5904. For three 3-byte
// characters at limit 4, the head cut at 2 falls back to 0 and the tail start at 7 moves on to 9,
// so nothing is kept and 9 bytes are elided. A text one byte over the limit comes out longer than
// it went in, because the marker is added.
TEST(HeadTailTest, Table) {
  const std::string ten(10000, 'a');
  struct Case {
    std::string name, text;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"10000 at 4096", ten, 4096,
       std::string(2048, 'a') + "\n... [compressed: 5904 bytes elided] ...\n" + std::string(2048, 'a')},
      {"tail start moves forward", "中中中", 4, "\n... [compressed: 9 bytes elided] ...\n"},
      {"exactly the limit", "abcdef", 6, "abcdef"},
      {"one byte over grows", "abcdefg", 6, "abc\n... [compressed: 1 bytes elided] ...\nefg"},
      // "中" is three bytes: the head cut at 2 moves back to 0; the tail
      // starts at a character start (here exactly the last 3 bytes); a tail
      // start inside a character moves forward.
      {"character boundaries", "中中中", 5, "\n... [compressed: 6 bytes elided] ...\n中"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadTail(c.text, c.limit), c.want) << c.name;
}

// In the boundary case, five messages with recent 1 give boundary 4. The tool pass drops index 2,
// which moves the user boundary to 3, and the last "b", now at index 3, stays. In the final case
// the surviving tool result still stands between the two equal questions, so both are kept.
TEST(LightTest, Rules) {
  const std::string big(10000, 'x');
  // Built with HeadTail itself, so the table tests which texts are clipped and leaves the exact
  // form to the test above.
  const std::string clipped = HeadTail(big, 4096);
  struct Case {
    std::string name;
    std::vector<Message> in;
    // A limit of 0 turns clipping off but not the dropping of repeats.
    int64_t limit, recent;
    // Values below 1 fall back to the general limit: "other" with 0 is clipped at 4096, while
    // "big" with 100000 lets its 50000 bytes through.
    PerCallLimits per_call;
    std::vector<Message> want;
    // Both are indexes into the input list, not into the result.
    std::vector<size_t> dropped, clipped_idx;
  } cases[] = {
      {"empty list", {}, 4096, 2, {}, {}, {}, {}},
      {"recent covers everything", {User("a"), ToolMsg("1", big), User("a")}, 4096, 3, {},
       {User("a"), ToolMsg("1", big), User("a")}, {}, {}},
      {"older tool result clipped, recent kept", {User("q"), ToolMsg("1", big), ToolMsg("2", big)}, 4096, 1, {},
       {User("q"), ToolMsg("1", clipped), ToolMsg("2", big)}, {}, {1}},
      {"limit 0 clips nothing but drops repeats",
       {User("a"), User("a"), Call("1"), ToolMsg("1", big), ToolMsg("1", big), Assistant("z")}, 0, 1, {},
       {User("a"), Call("1"), ToolMsg("1", big), Assistant("z")}, {1, 4}, {}},
      {"per-call limit lets a result through",
       {ToolMsg("big", std::string(50000, 'y')), ToolMsg("other", big), User("end")}, 4096, 1,
       {{"big", 100000}, {"other", 0}},
       {ToolMsg("big", std::string(50000, 'y')), ToolMsg("other", clipped), User("end")}, {}, {1}},
      {"tool results outside tool messages are never clipped",
       {Message{llm::kRoleUser, ToolMsg("1", big).content, false}, User("end")}, 100, 1, {},
       {Message{llm::kRoleUser, ToolMsg("1", big).content, false}, User("end")}, {}, {}},
      {"different tool-use ids both stay", {ToolMsg("1", "same"), ToolMsg("2", "same"), User("e")}, 0, 1, {},
       {ToolMsg("1", "same"), ToolMsg("2", "same"), User("e")}, {}, {}},
      {"run of equal tool messages keeps the first",
       {ToolMsg("1", "r"), ToolMsg("1", "r"), ToolMsg("1", "r"), User("e")}, 0, 1, {},
       {ToolMsg("1", "r"), User("e")}, {1, 2}, {}},
      {"empty user messages collapse", {Message{"user", {}, false}, Message{"user", {}, false}, User("e")}, 0, 1, {},
       {Message{"user", {}, false}, User("e")}, {1}, {}},
      {"repeat at the boundary stays", {User("a"), ToolMsg("1", "r"), ToolMsg("1", "r"), User("b"), User("b")}, 0, 1,
       {}, {User("a"), ToolMsg("1", "r"), User("b"), User("b")}, {2}, {}},
      {"users made neighbours by a tool drop are compared",
       {User("a"), ToolMsg("1", "r"), ToolMsg("1", "r"), User("a"), Assistant("z")}, 0, 1, {},
       {User("a"), ToolMsg("1", "r"), User("a"), Assistant("z")}, {2}, {}},
  };
  for (const auto& c : cases) {
    const std::vector<Message> before = c.in;
    // An empty map is passed as null, so the table covers calls with and without per-call limits.
    LightResult r = LightWithReport(c.in, c.limit, c.recent, c.per_call.empty() ? nullptr : &c.per_call);
    EXPECT_EQ(c.in, before) << c.name << ": input changed";
    EXPECT_EQ(r.messages, c.want) << c.name;
    EXPECT_EQ(r.report.dropped, c.dropped) << c.name;
    EXPECT_EQ(r.report.clipped, c.clipped_idx) << c.name;
    EXPECT_EQ(Light(c.in, c.limit, c.recent, c.per_call.empty() ? nullptr : &c.per_call), c.want) << c.name;
  }
}

TEST(LightTest, UserRepeatWithADifferentImageIsKept) {
  const std::vector<Message> in = {UserWithImage("look", "png-1"), UserWithImage("look", "png-2"),
                                   UserWithImage("look", "png-2"), User("recent")};
  // Recent 1 of four messages sets the boundary at 3, so all three picture messages can be
  // compared.
  LightResult r = LightWithReport(in, 0, 1, nullptr);
  // The second picture differs from the first: both stay. The third repeats
  // the second exactly, picture included: dropped.
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0], in[0]);
  EXPECT_EQ(r.messages[1], in[1]);
  EXPECT_EQ(r.report.dropped, (std::vector<size_t>{2}));

  // Text-only repeat after a picture message: the picture would be lost.
  LightResult r2 = LightWithReport({UserWithImage("same", "png"), User("same"), User("recent")}, 0, 1, nullptr);
  // The joined texts are equal, but only the first message has a block left once texts are
  // skipped, so the two don't count as repeats.
  EXPECT_EQ(r2.messages.size(), 3u);
}

// The repeated result at index 3 gets no block, so no block disappears here; those behind it only
// move.
TEST(LightTest, ManifestFollowsDroppedMessages) {
  // Turn 1: user, call, result, repeated result, reply; turn 2: user, reply.
  std::vector<Message> history = {User("q1"), Call("c1"), ToolMsg("c1", "out"), ToolMsg("c1", "out"),
                                  Assistant("done"), User("q2"), Assistant("ok")};
  manifest::Manifest m;
  m.StartTurn();
  ASSERT_TRUE(m.AddBlock(manifest::kKindInput, 0, 0, ""));
  ASSERT_TRUE(m.AddBlock(manifest::kKindTool, 1, 0, "c1"));
  ASSERT_TRUE(m.AddBlock(manifest::kKindToolResult, 2, 0, "c1"));
  ASSERT_TRUE(m.AddBlock(manifest::kKindReply, 4, 0, ""));
  m.StartTurn();
  ASSERT_TRUE(m.AddBlock(manifest::kKindInput, 5, 0, ""));
  // Kept for its id, which stays the same while the message index behind it changes.
  auto reply2 = m.AddBlock(manifest::kKindReply, 6, 0, "");
  ASSERT_TRUE(reply2);

  // Seven messages with recent 2 give boundary 5, which leaves the repeat at index 3 among the
  // older messages.
  LightResult r = LightWithReport(history, 0, 2, nullptr);
  ASSERT_EQ(r.report.dropped, (std::vector<size_t>{3}));
  SyncManifest(m, r.report);
  history = r.messages;

  // Every block still points at the message it indexes.
  for (const manifest::Block& b : m.AllBlocks()) {
    // Must stop the test on failure, because the index is used to read the history right after.
    ASSERT_LT(b.msg_idx, static_cast<int64_t>(history.size())) << b.id;
    const Message& msg = history[static_cast<size_t>(b.msg_idx)];
    if (b.kind == manifest::kKindInput) {
      EXPECT_EQ(msg.role, llm::kRoleUser) << b.id;
    }
    if (b.kind == manifest::kKindToolResult) {
      EXPECT_EQ(msg.role, llm::kRoleTool) << b.id;
    }
    if (b.kind == manifest::kKindReply) {
      EXPECT_EQ(msg.role, llm::kRoleAssistant) << b.id;
    }
  }
  // One message was dropped before each of these replies, so 6 becomes 5 and 4 becomes 3.
  EXPECT_EQ(m.Lookup(reply2->id)->msg_idx, 5);
  EXPECT_EQ(m.Lookup("t1.r1")->msg_idx, 3);
}

TEST(LightTest, BlocksOfDroppedMessagesLeaveTheManifest) {
  // A retried turn: the same question twice (turn 2 got no reply), then a
  // repeated tool result that owns a block of its own.
  std::vector<Message> history = {User("q"),        User("q"),           Call("c1"), ToolMsg("c1", "out"),
                                  ToolMsg("c1", "out"), Assistant("done"), User("next")};
  manifest::Manifest m;
  m.StartTurn();
  ASSERT_TRUE(m.AddBlock(manifest::kKindInput, 0, 0, ""));
  m.StartTurn();
  auto dup_input = m.AddBlock(manifest::kKindInput, 1, 0, "");
  ASSERT_TRUE(dup_input);
  auto call = m.AddBlock(manifest::kKindTool, 2, 0, "c1");
  ASSERT_TRUE(call);
  auto first_result = m.AddBlock(manifest::kKindToolResult, 3, 0, "c1");
  ASSERT_TRUE(first_result);
  auto dup_result = m.AddBlock(manifest::kKindToolResult, 4, 0, "c1");
  ASSERT_TRUE(dup_result);
  auto reply = m.AddBlock(manifest::kKindReply, 5, 0, "");
  ASSERT_TRUE(reply);

  LightResult r = LightWithReport(history, 0, 1, nullptr);
  // The tool pass finds 4 before the user pass finds 1; the report still lists them in ascending
  // order.
  ASSERT_EQ(r.report.dropped, (std::vector<size_t>{1, 4}));
  SyncManifest(m, r.report);

  EXPECT_FALSE(m.Lookup(dup_input->id)) << "the dropped question's block goes with it";
  EXPECT_FALSE(m.Lookup(dup_result->id)) << "the dropped result's block goes with it";
  // The shift grows with the drops in front: the call moves from 2 to 1 and the first result from
  // 3 to 2, but the reply, behind both drops, from 5 to 3.
  EXPECT_EQ(m.Lookup(call->id)->msg_idx, 1);
  EXPECT_EQ(m.Lookup(first_result->id)->msg_idx, 2);
  // Both results were recorded under "c1", so the lookup by call id has to end at the one that is
  // left.
  EXPECT_EQ(m.LookupToolResult("c1")->id, first_result->id);
  EXPECT_EQ(m.Lookup(reply->id)->msg_idx, 3);
  for (const manifest::Block& b : m.AllBlocks()) {
    ASSERT_LT(b.msg_idx, static_cast<int64_t>(r.messages.size())) << b.id;
  }
}

}  // namespace
}  // namespace pelmo::compress
