/*
 * Checks how the manifest numbers turns and blocks, finds blocks again, cuts or remaps them, and
 * survives a trip through JSON. The tests drive the public interface: turns are opened with
 * StartTurn, blocks are added through a small helper, and the copies the manifest hands back are
 * compared with expected ids and indexes. States that ordinary calls do not lead to, such as an
 * open turn absent from the turn list, are built with Restore. The last test runs a writer against
 * concurrent readers and a marker thread.
 */
#include "pkg/manifest/manifest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/textutil/rfc3339.h"

namespace pelmo::manifest {
namespace {

// A failed parse is recorded with the offending text and yields kZeroTime, so the test runs on.
// EXPECT is needed here because gtest's ASSERT macros work only in functions returning void.
Time At(std::string_view rfc3339) {
  auto t = textutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(kZeroTime);
}

// Returns "" when the block is refused, so a caller comparing ids fails as well. The error text is
// read only on failure, since gtest evaluates the streamed part only then.
std::string MustAdd(Manifest& m, std::string_view kind, int64_t msg, int64_t block, std::string_view tool = "") {
  auto b = m.AddBlock(kind, msg, block, tool);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? b->id : "";
}

// Keeps list order, so comparing the result also checks the order of the blocks.
std::vector<std::string> Ids(const std::vector<Block>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.id);
  return out;
}

std::vector<int64_t> TurnIds(const Manifest& m) {
  std::vector<int64_t> out;
  for (const auto& t : m.Turns()) out.push_back(t.id);
  return out;
}

// Only digits at the very end count, so "x7y" gives 0. The largest usable number is
// 9223372036854775806, because one more still fits int64_t.
TEST(BlockID, FormAndRunningNumber) {
  EXPECT_EQ(BlockID(3, "q", 1), "t3.q1");
  EXPECT_EQ(BlockID(12, "tool", 10), "t12.tool10");
  struct Case {
    std::string_view id;
    int64_t want;
  } cases[] = {
      {"t5.tool8", 8}, {"t12.tr123", 123}, {"t5.tool", 0}, {"", 0}, {"x7y", 0},
      {"t1.q9223372036854775806", 9223372036854775806},
      // Too large to count on from: no usable running number.
      {"t1.q9223372036854775807", 0}, {"t1.q99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RunningNumber(c.id), c.want) << c.id;
}

TEST(Manifest, NumbersTurnsAndBlocksPerKind) {
  Manifest m;
  EXPECT_EQ(m.CurrentTurn(), 0);
  EXPECT_EQ(m.StartTurn(), 1);
  EXPECT_EQ(MustAdd(m, kKindInput, 0, 0), "t1.q1");
  EXPECT_EQ(m.StartTurn(), 2);
  EXPECT_EQ(m.CurrentTurn(), 2);
  // Each kind counts on its own within the turn.
  const std::vector<std::string> got = {
      MustAdd(m, kKindInput, 2, 0),        MustAdd(m, kKindThink, 3, 0),        MustAdd(m, kKindReply, 3, 1),
      MustAdd(m, kKindTool, 3, 2, "c1"),   MustAdd(m, kKindTool, 3, 3, "c2"),   MustAdd(m, kKindToolResult, 4, 0, "c1"),
      MustAdd(m, kKindToolResult, 4, 1, "c2"), MustAdd(m, kKindReply, 5, 0),
  };
  // Elements of a braced list are evaluated left to right, so the calls above ran in the written
  // order and the numbers are predictable. The second reply text comes after a tool round but is
  // still t2.r2, as kinds count across the whole turn.
  EXPECT_EQ(got, (std::vector<std::string>{"t2.q1", "t2.think1", "t2.r1", "t2.tool1", "t2.tool2", "t2.tr1",
                                           "t2.tr2", "t2.r2"}));

  // "c2" is carried by both t2.tool2 and t2.tr2; this lookup must return the call in message 3,
  // not the result in message 4.
  auto tool = m.LookupToolUse("c2");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->id, "t2.tool2");
  EXPECT_EQ(tool->msg_idx, 3);
  EXPECT_EQ(tool->block_idx, 3);
  EXPECT_EQ(tool->turn_id, 2);
  EXPECT_EQ(tool->compressed_at, kZeroTime);
  EXPECT_NE(tool->created_at, kZeroTime);
  EXPECT_EQ(m.LookupToolResult("c1")->id, "t2.tr1");
  // A tool use id finds only blocks of the matching kind.
  EXPECT_FALSE(m.LookupToolUse("c3"));
  EXPECT_FALSE(m.Lookup("t2.tool3"));
  EXPECT_EQ(m.Lookup("t2.r2")->msg_idx, 5);
}

TEST(Manifest, StartTurnFreezesThePreviousTurn) {
  Manifest m;
  m.StartTurn();
  MustAdd(m, kKindInput, 0, 0);
  m.StartTurn();
  const auto turns = m.Turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_TRUE(turns[0].frozen);
  EXPECT_FALSE(turns[1].frozen);
  EXPECT_TRUE(m.Lookup("t1.q1"));  // still findable
  // Numbering is kept per turn and kind, so the first input of turn 2 is q1 again.
  EXPECT_EQ(MustAdd(m, kKindInput, 1, 0), "t2.q1");
}

TEST(Manifest, AddBlockRefusalsRecordNothing) {
  struct Case {
    const char* what;
    std::unique_ptr<Manifest> m;
    std::string kind;
    std::string tool;
    std::string want;
  };
  // Restore does not check current against the lists, which makes the bad states reachable: the
  // second row declares turn 3 open while only turn 1 is listed, and the third declares a frozen
  // turn open.
  Case cases[] = {
      {"no open turn", std::make_unique<Manifest>(), kKindInput, "",
       "manifest: AddBlock called with no open turn \u2014 call StartTurn first"},
      {"open turn not in the list", Restore({{1, true, {}}}, {}, 3, 4), kKindInput, "",
       "manifest: AddBlock open turn 3 missing from turns slice"},
      {"frozen open turn", Restore({{1, true, {}}}, {}, 1, 2), kKindReply, "", "manifest: AddBlock on frozen turn 1"},
      {"tool call without id", Restore({{1, false, {}}}, {}, 1, 2), kKindTool, "", "manifest: tool requires toolUseID"},
      {"tool result without id", Restore({{1, false, {}}}, {}, 1, 2), kKindToolResult, "",
       "manifest: tr requires toolUseID"},
  };
  // Taken by reference because a row owns its manifest through a unique_ptr and cannot be copied.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.m->AddBlock(c.kind, 0, 0, c.tool);
    // Must stop the test on an unexpected success, since the next check reads the error.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(c.m->AllBlocks().empty());
  }
  // The refused call did not use up a running number.
  EXPECT_EQ(MustAdd(*cases[3].m, kKindTool, 0, 0, "c1"), "t1.tool1");
}

// The lookup table holds one position per tool use id, so adding t1.tool2 under "dup" replaces
// t1.tool1 there.
TEST(Manifest, LaterBlockTakesOverItsToolUseId) {
  Manifest m;
  m.StartTurn();
  MustAdd(m, kKindTool, 1, 0, "dup");
  MustAdd(m, kKindTool, 3, 0, "dup");
  EXPECT_EQ(m.LookupToolUse("dup")->id, "t1.tool2");
}

TEST(Manifest, MarkCompressedCountsAndIgnoresUnknownIds) {
  Manifest m;
  m.StartTurn();
  MustAdd(m, kKindReply, 1, 0);
  const Time t1 = At("2024-01-02T03:04:05Z"), t2 = At("2024-01-02T03:04:06.5Z");
  m.MarkCompressed("t1.r1", t1);
  m.MarkCompressed("t1.r1", t2);
  // Turn 9 was never opened. Had this call touched the block, the count would be 3 and the time
  // would be back at t1.
  m.MarkCompressed("t9.r1", t1);
  const auto blocks = m.AllBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].compressed_at, t2);
  EXPECT_EQ(blocks[0].compress_count, 2);
}

TEST(Manifest, MessageIndicesForTurnAreDistinctAndAscending) {
  Manifest m;
  m.StartTurn();
  MustAdd(m, kKindInput, 0, 0);
  m.StartTurn();
  // Message indexes go in as 8, 5, 5, 6, so the expected 5, 6, 8 needs both sorting and removal of
  // the repeat.
  MustAdd(m, kKindReply, 8, 0);
  MustAdd(m, kKindInput, 5, 0);
  MustAdd(m, kKindReply, 5, 1);
  MustAdd(m, kKindReply, 6, 0);
  EXPECT_EQ(m.MessageIndicesForTurn(2), (std::vector<int64_t>{5, 6, 8}));
  EXPECT_EQ(m.MessageIndicesForTurn(1), (std::vector<int64_t>{0}));
  EXPECT_TRUE(m.MessageIndicesForTurn(7).empty());
}

// Two turns: turn 1 in messages 0-1, turn 2 (open) in messages 2-4.
std::unique_ptr<Manifest> TwoTurns() {
  auto m = std::make_unique<Manifest>();
  m->StartTurn();
  MustAdd(*m, kKindInput, 0, 0);
  MustAdd(*m, kKindReply, 1, 0);
  m->StartTurn();
  MustAdd(*m, kKindInput, 2, 0);
  // The call and its result share "c1" but lie in messages 3 and 4, so a cut at 4 keeps the call
  // and drops its result.
  MustAdd(*m, kKindTool, 3, 0, "c1");
  MustAdd(*m, kKindToolResult, 4, 0, "c1");
  return m;
}

// The argument is the first message index dropped. A cut at 2 removes messages 2 to 4, which is
// the whole of turn 2, so that turn closes and the following AddBlock is refused; a cut at 3
// leaves t2.q1, so turn 2 stays open.
TEST(Manifest, TruncateAfterMsgIdx) {
  struct Case {
    const char* what;
    int64_t n;
    std::vector<std::string> blocks;
    std::vector<int64_t> turns;
    int64_t current;
    std::string next_tool_id;  // AddBlock("tool") after the cut; "" = refused
  } cases[] = {
      {"below every block", 0, {}, {}, 0, ""},
      {"undo of the open turn", 2, {"t1.q1", "t1.r1"}, {1}, 0, ""},
      // Running numbers are recounted from what is kept, so the cut call's id comes back.
      {"inside the open turn", 4, {"t1.q1", "t1.r1", "t2.q1", "t2.tool1"}, {1, 2}, 2, "t2.tool2"},
      {"inside the open turn, before its call", 3, {"t1.q1", "t1.r1", "t2.q1"}, {1, 2}, 2, "t2.tool1"},
      {"above every block", 99, {"t1.q1", "t1.r1", "t2.q1", "t2.tool1", "t2.tr1"}, {1, 2}, 2, "t2.tool2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = TwoTurns();
    m->TruncateAfterMsgIdx(c.n);
    EXPECT_EQ(Ids(m->AllBlocks()), c.blocks);
    EXPECT_EQ(TurnIds(*m), c.turns);
    EXPECT_EQ(m->CurrentTurn(), c.current);
    EXPECT_EQ(m->Snapshot().next, 3);  // never goes down
    // The result lies in message 4, so it survives only a cut above 4.
    EXPECT_EQ(m->LookupToolResult("c1").has_value(), c.n > 4);
    // Comes last because it changes the manifest the checks above look at.
    auto added = m->AddBlock(kKindTool, 10, 0, "c9");
    EXPECT_EQ(added ? added->id : "", c.next_tool_id);
  }

  // The next turn number moves past a kept turn that is beyond it.
  auto m = Restore({{5, false, {}}}, {{"t5.q1", kKindInput, 5, 0, 0, "", {}, {}, 0}}, 5, 2);
  // Restore has raised the given 2 to 6, one past turn 5. The cut at 1 keeps t5.q1 in message 0,
  // so the turn stays and the number holds.
  m->TruncateAfterMsgIdx(1);
  EXPECT_EQ(m->Snapshot().next, 6);
  EXPECT_EQ(m->StartTurn(), 6);
}

TEST(Manifest, RemapAfterMessageDeletion) {
  // Turn 1 in messages 0-1, turn 2 in 2-4, turn 3 (open) in 5-6.
  auto m = TwoTurns();
  m->StartTurn();
  MustAdd(*m, kKindInput, 5, 0);
  MustAdd(*m, kKindReply, 6, 0);

  // Messages 2 to 4 are all of turn 2. The two messages behind them move down by three, while 0
  // and 1 are absent from the map and keep their indexes.
  m->RemapAfterMessageDeletion({2, 3, 4}, {{5, 2}, {6, 3}});
  EXPECT_EQ(Ids(m->AllBlocks()), (std::vector<std::string>{"t1.q1", "t1.r1", "t3.q1", "t3.r1"}));
  EXPECT_EQ(TurnIds(*m), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(m->MessageIndicesForTurn(3), (std::vector<int64_t>{2, 3}));
  EXPECT_FALSE(m->LookupToolUse("c1"));
  EXPECT_FALSE(m->Lookup("t2.q1"));
  EXPECT_EQ(m->Lookup("t3.r1")->msg_idx, 3);
  EXPECT_EQ(m->CurrentTurn(), 3);
  // Running numbers carry on after a deletion, unlike after TruncateAfterMsgIdx, which recounts
  // them from the kept blocks.
  EXPECT_EQ(MustAdd(*m, kKindReply, 4, 0), "t3.r2");

  // Removing every block of the open turn closes it; numbering is not reused.
  m->RemapAfterMessageDeletion({2, 3, 4}, {});
  // The second deletion uses the new indexes, where turn 3 holds messages 2, 3 and 4. Nothing
  // follows them, so the map is empty.
  EXPECT_EQ(TurnIds(*m), (std::vector<int64_t>{1}));
  EXPECT_EQ(m->CurrentTurn(), 0);
  EXPECT_FALSE(m->AddBlock(kKindReply, 9, 0, ""));
  // Three turns were opened, so the next is 4 although only turn 1 is left.
  EXPECT_EQ(m->StartTurn(), 4);
}

TEST(Manifest, RestoreContinuesNumbering) {
  // An open turn 5 whose earlier blocks were removed before the save.
  auto m = Restore({{4, true, {}}, {5, false, {}}},
                   {{"t5.q1", kKindInput, 5, 0, 0, "", {}, {}, 0},
                    {"t5.tool7", kKindTool, 5, 1, 0, "a", {}, {}, 0},
                    {"t5.tool8", kKindTool, 5, 1, 1, "b", {}, {}, 0}},
                   5, 6);
  EXPECT_EQ(m->CurrentTurn(), 5);
  // The count resumes from the highest number found in the ids, not from how many blocks there
  // are: two tool blocks remain, the last is tool8, so the next is tool9.
  EXPECT_EQ(MustAdd(*m, kKindTool, 2, 0, "c"), "t5.tool9");
  EXPECT_EQ(MustAdd(*m, kKindReply, 2, 1), "t5.r1");
  EXPECT_EQ(MustAdd(*m, kKindInput, 2, 2), "t5.q2");
  EXPECT_EQ(m->LookupToolUse("b")->id, "t5.tool8");
  EXPECT_EQ(m->StartTurn(), 6);

  // A next number of zero or below is raised to 1, the number of a first turn.
  for (int64_t next : {0, -3}) {
    auto fresh = Restore({}, {}, 0, next);
    EXPECT_EQ(fresh->Snapshot().next, 1);
    EXPECT_EQ(fresh->StartTurn(), 1);
  }
}

// A saved form whose next number is missing or behind its own turns (an
// older or edited file) must not give a turn number out again: the history
// index files each turn under its number. Each row names the fault.
TEST(Manifest, TurnNumbersAreNeverGivenOutTwice) {
  // Used without its turn in the list, to show that block turn numbers count too: 7 + 1 = 8 wins
  // over the given 3.
  const Block q7{"t7.q1", kKindInput, 7, 0, 0, "", {}, {}, 0};
  struct Case {
    const char* what;
    std::vector<Turn> turns;
    std::vector<Block> blocks;
    int64_t next;
    int64_t want;
  } cases[] = {
      {"next missing: past the turns, not 1", {{2, true, {}}, {3, false, {}}}, {}, 0, 4},
      {"next behind the turns", {{5, false, {}}}, {}, 2, 6},
      {"a block of a turn no longer listed", {}, {q7}, 3, 8},
      {"next ahead (turns dropped or undone): kept", {{2, false, {}}}, {}, 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Restore(c.turns, c.blocks, 0, c.next);
    EXPECT_EQ(m->NextTurn(), c.want);
    EXPECT_EQ(m->StartTurn(), c.want);
  }

  // Skipping ahead moves the next number up only.
  auto m = Restore({}, {}, 0, 5);
  // 3 is behind the current 5 and changes nothing.
  m->SkipTo(3);
  EXPECT_EQ(m->NextTurn(), 5);
  m->SkipTo(12);
  // The number skipped to is itself given out, and opening that turn moves the next one to 13.
  EXPECT_EQ(m->StartTurn(), 12);
  EXPECT_EQ(m->Snapshot().next, 13);
}

// The text is compared byte for byte, so a change to key order, time format or omitted keys fails
// here.
TEST(PersistedJSON, GoldenForm) {
  const Time started = At("2024-05-06T07:08:09.123456789Z");
  const Time created = At("2024-05-06T07:08:10Z");
  const Time compressed = At("2024-05-06T07:09:00.5Z");
  const Persisted saved{
      {{1, true, started}, {2, false, At("2024-05-06T07:10:00.120Z")}},
      {{"t1.q1", kKindInput, 1, 0, 0, "", created, kZeroTime, 0},
       {"t1.tool1", kKindTool, 1, 1, 2, "call_1", created, compressed, 3}},
      2,
      3,
  };
  const std::string golden =
      R"({"turns":[{"id":1,"frozen":true,"started_at":"2024-05-06T07:08:09.123456789Z"},)"
      R"({"id":2,"frozen":false,"started_at":"2024-05-06T07:10:00.12Z"}],)"
      R"("blocks":[{"id":"t1.q1","kind":"q","turn":1,"msg_idx":0,"block_idx":0,)"
      R"("created_at":"2024-05-06T07:08:10Z","compressed_at":"0001-01-01T00:00:00Z"},)"
      R"({"id":"t1.tool1","kind":"tool","turn":1,"msg_idx":1,"block_idx":2,"tool_use_id":"call_1",)"
      R"("created_at":"2024-05-06T07:08:10Z","compressed_at":"2024-05-06T07:09:00.5Z","compress_count":3}],)"
      R"("current":2,"next":3})";
  // The fraction .120 is written as .12. The input block has no tool_use_id or compress_count key
  // because they are empty and zero, yet its zero compressed_at is still written.
  EXPECT_EQ(EncodeJSON(saved), golden);
  auto back = DecodeJSON(golden);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, saved);
  // Equality holds because next is already past both turns; Restore would otherwise raise it.
  EXPECT_EQ(Restore(*back)->Snapshot(), saved);
  // Reads through the plain json flavour, which has its own from_json overloads.
  EXPECT_EQ(nlohmann::json::parse(golden).get<Persisted>(), saved);

  EXPECT_EQ(EncodeJSON(Manifest().Snapshot()), R"({"turns":[],"blocks":[],"current":0,"next":1})");
}

TEST(PersistedJSON, LiveManifestRoundTrip) {
  auto m = TwoTurns();
  // The time ends in a single nanosecond, so rounding to a coarser unit would break the equality
  // below.
  m->MarkCompressed("t2.tr1", At("2030-01-01T00:00:00.000000001Z"));
  const Persisted saved = m->Snapshot();
  auto back = DecodeJSON(EncodeJSON(saved));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, saved);  // nanoseconds survive
}

TEST(PersistedJSON, ReadsOtherZonesAndToleratesGaps) {
  auto p = DecodeJSON(
      R"({"turns":[{"id":1,"started_at":"2024-05-06T09:08:09+02:00","extra":1}],"blocks":[{"id":"t1.q1"}],"current":null})");
  ASSERT_TRUE(p) << p.error().Text();
  // 09:08:09 at +02:00 is 07:08:09 in UTC.
  EXPECT_EQ(p->turns[0].started_at, At("2024-05-06T07:08:09Z"));
  EXPECT_EQ(p->blocks[0].created_at, kZeroTime);
  EXPECT_EQ(p->current, 0);
  // Decoding leaves a missing next at 0; raising it is the work of Restore.
  EXPECT_EQ(p->next, 0);
  EXPECT_EQ(EncodeJSON(*p).find("2024-05-06T07:08:09Z") != std::string::npos, true);
}

TEST(PersistedJSON, MalformedInputIsAnError) {
  struct Case {
    std::string_view text;
    std::string_view want;  // start of the message
  } cases[] = {
      {R"({"turns":[)", "parse error"},
      {"[]", "type must be object, but is array"},
      {R"({"turns":{}})", "turns: type must be array, but is object"},
      {R"({"turns":[{"id":1},{"id":"2"}]})", "turns[1].id: type must be integer, but is string"},
      {R"({"turns":[{"frozen":0}]})", "turns[0].frozen: type must be boolean, but is number"},
      {R"({"turns":[{"started_at":"yesterday"}]})", R"(turns[0].started_at: parsing time "yesterday")"},
      {R"({"blocks":[{"msg_idx":1.5}]})", "blocks[0].msg_idx: type must be integer, but is number"},
      {R"({"blocks":[7]})", "blocks[0]: type must be object, but is number"},
      {R"({"next":18446744073709551615})", "next: number 18446744073709551615 overflows int64"},
      {R"({"blocks":[{"compressed_at":5}]})", "blocks[0].compressed_at: type must be string, but is number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto p = DecodeJSON(c.text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().op(), "manifest.DecodeJSON");
    EXPECT_EQ(errs::KindOf(p.error()), errs::Kind::kInvalidInput);
    // Only the start is compared, as a message may go on with parser detail. substr shortens
    // itself when the message is shorter, so that case shows as a mismatch.
    EXPECT_EQ(p.error().msg().substr(0, c.want.size()), c.want) << p.error().msg();
  }
  // Converting inside a JSON tree throws, whereas DecodeJSON returns the same kind of fault as an
  // error.
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"turns":[{"id":true}]})").get<Persisted>(),
               nlohmann::json::type_error);
}

TEST(Manifest, ConcurrentWritersAndReadersSeeWholeBlocks) {
  Manifest m;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const Persisted snap = m.Snapshot();
        // Rebuilding the id from the block's own fields would expose a half-written block. A
        // failed ASSERT leaves only this thread's lambda, and the other threads go on.
        for (const auto& b : snap.blocks) ASSERT_EQ(b.id, BlockID(b.turn_id, b.kind, RunningNumber(b.id)));
        (void)m.LookupToolUse("c3");
        (void)m.MessageIndicesForTurn(m.CurrentTurn());
      }
    });
  }
  // May run before t1.q1 exists, which is harmless because unknown ids are ignored.
  std::thread compactor([&] {
    while (!done) m.MarkCompressed("t1.q1", At("2024-01-01T00:00:00Z"));
  });
  for (int t = 1; t <= 50; ++t) {
    m.StartTurn();
    MustAdd(m, kKindInput, t, 0);
    MustAdd(m, kKindTool, t, 1, "c" + std::to_string(t));
  }
  // Must be set before the joins, or the loops never end. The threads use m and done by reference,
  // so they have to finish before the test returns.
  done = true;
  for (auto& th : readers) th.join();
  compactor.join();
  // 50 turns with one input and one tool call each make 100 blocks.
  EXPECT_EQ(m.AllBlocks().size(), 100u);
  EXPECT_EQ(m.LookupToolUse("c50")->id, "t50.tool1");
}

}  // namespace
}  // namespace pelmo::manifest
