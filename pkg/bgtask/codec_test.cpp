/*
 * Pins down the text that EncodeFile writes and DecodeFile reads for a list of tasks. One test
 * compares the output byte for byte, others send tasks through both functions and compare fields,
 * and tables of small documents show which oddities still load and which are errors. The expected
 * times depend on the local zone, which a global object sets before main runs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "pkg/bgtask/bgtask.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::bgtask {
namespace {

using namespace std::chrono_literals;

// Times are written in the local zone: pin it so the expected texts hold.
struct PinZone {
  // POSIX zone texts count westward, so UTC-8 lies eight hours east of Greenwich: 10:20:30Z is
  // expected below as 18:20:30+08:00.
  PinZone() {
    ::setenv("TZ", "UTC-8", 1);
    ::tzset();
  }
} const pin_zone;

// Takes valid RFC 3339 literals only, as the parse result is dereferenced without a check.
TimePoint At(const char* rfc3339) { return *textutil::ParseRFC3339(rfc3339); }

// The path is relative, so the tests must run in the directory that holds testdata. A file that
// can't be opened gives an empty text, which DecodeFile reports as a parse error.
std::string ReadFixture(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EncodeFileTest, ExactFormat) {
  Task full;
  full.id = "sess_1";
  full.command = "make <all> && echo \"done\"\n";
  full.cwd = "/w";
  // All nine fraction digits are kept here, while the .500 of last_checked loses its trailing
  // zeros and becomes .5.
  full.started_at = At("2024-03-05T10:20:30.123456789Z");
  full.started_at_turn = 3;
  full.SetStatusWord("running");
  full.last_checked = At("2024-03-05T10:20:31.500Z");
  // U+2028 is expected as an escape, not as its raw UTF-8 bytes.
  full.last_snippet = "a\u2028b\tc";
  full.disposition = "unknown";
  full.kind = "in_process";
  full.notified = true;
  full.session_id = "abc";
  Task bare;  // empty kind and session are left out; zero times are Go's zero time
  bare.id = "x";
  bare.SetStatusWord("");  // an empty word read from a file is written back as it was
  const std::string want = R"({
  "version": 2,
  "tasks": [
    {
      "ID": "sess_1",
      "Command": "make \u003call\u003e \u0026\u0026 echo \"done\"\n",
      "Cwd": "/w",
      "StartedAt": "2024-03-05T18:20:30.123456789+08:00",
      "StartedAtTurn": 3,
      "Status": "running",
      "LastChecked": "2024-03-05T18:20:31.5+08:00",
      "LastSnippet": "a\u2028b\tc",
      "Disposition": "unknown",
      "kind": "in_process",
      "Notified": true,
      "session_id": "abc"
    },
    {
      "ID": "x",
      "Command": "",
      "Cwd": "",
      "StartedAt": "0001-01-01T00:00:00Z",
      "StartedAtTurn": 0,
      "Status": "",
      "LastChecked": "0001-01-01T00:00:00Z",
      "LastSnippet": "",
      "Disposition": "",
      "Notified": false
    }
  ]
})";
  // Whole texts are compared, so key order, key case and indentation are part of the format.
  EXPECT_EQ(EncodeFile({full, bare}), want);
  EXPECT_EQ(EncodeFile({}), "{\n  \"version\": 2,\n  \"tasks\": null\n}") << "empty: null, no final newline";
}

TEST(EncodeFileTest, RoundTrip) {
  Task t;
  t.id = "task_9";
  t.command = "printf '<&>' | tee \"out\"";
  t.cwd = "/tmp/中文";
  // This is 21:59:59.000000001Z, written as 05:59:59.000000001+08:00 on the next day. The original
  // offset is lost, but the instant must come back equal to the nanosecond.
  t.started_at = At("2023-12-31T23:59:59.000000001+02:00");
  t.started_at_turn = -4;
  t.SetStatusWord("failed");
  t.last_checked = At("2024-01-01T00:00:00Z");
  // A raw control byte is not allowed inside a JSON string, so it has to be escaped on writing and
  // restored on reading.
  t.last_snippet = "line1\nline2\x01";
  t.disposition = "keep_running";
  t.notified = true;
  t.session_id = "s";
  auto back = DecodeFile(EncodeFile({t}));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_EQ(back->size(), 1u);
  const Task& b = (*back)[0];
  EXPECT_EQ(b.id, t.id);
  EXPECT_EQ(b.command, t.command);
  EXPECT_EQ(b.cwd, t.cwd);
  EXPECT_EQ(b.started_at, t.started_at);
  EXPECT_EQ(b.started_at_turn, t.started_at_turn);
  EXPECT_EQ(b.status, t.status);
  EXPECT_EQ(b.last_checked, t.last_checked);
  EXPECT_EQ(b.last_snippet, t.last_snippet);
  EXPECT_EQ(b.disposition, t.disposition);
  EXPECT_EQ(b.kind, t.kind);
  EXPECT_EQ(b.notified, t.notified);
  EXPECT_EQ(b.session_id, t.session_id);
}

TEST(DecodeFileTest, KeysIgnoreCaseUnknownKeysAndNulls) {
  // Written by another version: other key case, extra keys, nulls, no version.
  auto tasks = DecodeFile(ReadFixture("bgtasks_foreign.json"));
  ASSERT_TRUE(tasks.has_value()) << tasks.error().Text();
  ASSERT_EQ(tasks->size(), 3u);
  const Task& a = (*tasks)[0];
  EXPECT_EQ(a.id, "sess_ab12");
  EXPECT_EQ(a.command, "npm run dev <x>");
  EXPECT_EQ(a.StatusWord(), "running");
  EXPECT_EQ(a.kind, "");
  EXPECT_EQ(a.session_id, "s1");
  EXPECT_EQ(a.started_at, At("2024-05-01T08:00:00.25Z"));
  EXPECT_EQ(a.last_checked, TimePoint{}) << "null time stays zero";
  EXPECT_TRUE(a.notified);
  EXPECT_EQ((*tasks)[1].id, "") << "a null entry is an empty task";
  EXPECT_EQ((*tasks)[2].kind, "in_process");
  EXPECT_EQ((*tasks)[2].started_at, TimePoint{}) << "Go's zero time";
}

TEST(DecodeFileTest, VersionAndEmptyForms) {
  struct Case {
    const char* text;
    size_t tasks;
  } cases[] = {
      {R"({"version": 7, "tasks": [{"ID": "a"}]})", 1},
      {R"({"tasks": [{"ID": "a"}, {"ID": "b"}]})", 2},
      {R"({"version": 2, "tasks": null})", 0},
      {R"({"version": 2})", 0},
      {"null", 0},
      {R"({"version": "two", "tasks": []})", 0},
  };
  // The version never decides whether a file loads: 7, none at all and even a text instead of a
  // number are accepted. A bare null counts as a document without tasks.
  for (const auto& c : cases) {
    auto got = DecodeFile(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->size(), c.tasks) << c.text;
  }
}

// One bad value fails the whole document. The error must contain the path to it, with the index of
// the entry, so 5 as an ID is reported as tasks[0].ID.
TEST(DecodeFileTest, MalformedDocumentsAreErrorsNamingTheKey) {
  struct Case {
    const char* text;
    const char* names;
  } cases[] = {
      {"", "parse error"},
      {"{\"tasks\": [", "parse error"},
      {"[1, 2]", "document"},
      {R"({"tasks": {"ID": "a"}})", "tasks"},
      {R"({"tasks": [42]})", "tasks[0]"},
      {R"({"tasks": [{"ID": 5}]})", "tasks[0].ID"},
      {R"({"tasks": [{"Notified": "yes"}]})", "tasks[0].Notified"},
      {R"({"tasks": [{"StartedAtTurn": 1.5}]})", "tasks[0].StartedAtTurn"},
      {R"({"tasks": [{"StartedAt": "yesterday"}]})", "tasks[0].StartedAt"},
      {R"({"tasks": [{"LastChecked": 12}]})", "tasks[0].LastChecked"},
  };
  for (const auto& c : cases) {
    auto got = DecodeFile(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().Text().find(c.names), std::string::npos) << c.text << ": " << got.error().Text();
  }
}

}  // namespace
}  // namespace pelmo::bgtask

namespace pelmo::bgtask {
namespace {

// A word outside the known three maps to kOther but is kept beside it, so reading and rewriting a
// file does not change it.
TEST(StatusWords, KnownWordsRoundTripOthersAreKeptVerbatim) {
  struct Case {
    std::string word;
    Status status;
  } cases[] = {
      {"running", Status::kRunning},
      {"completed", Status::kCompleted},
      {"failed", Status::kFailed},
      {"Running", Status::kOther},  // case matters
      {"paused", Status::kOther},   // a newer version's word
      {"", Status::kOther},
  };
  for (const auto& c : cases) {
    Task t;
    t.id = "t";
    t.SetStatusWord(c.word);
    EXPECT_EQ(t.status, c.status) << c.word;
    auto back = DecodeFile(EncodeFile({t}));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].StatusWord(), c.word) << "a status word was lost or rewritten";
    EXPECT_EQ((*back)[0].status, c.status);
  }
  // An unknown word does not count as finished, which also keeps such a task from being pruned.
  EXPECT_FALSE(IsFinished(Status::kOther));
  EXPECT_FALSE(IsFinished(Status::kRunning));
  EXPECT_TRUE(IsFinished(Status::kCompleted));
  EXPECT_TRUE(IsFinished(Status::kFailed));
}

}  // namespace
}  // namespace pelmo::bgtask
