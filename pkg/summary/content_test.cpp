#include "pkg/summary/content.h"

#include <atomic>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/platform/env.h"
#include "pkg/summary/scan_testing.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::summary {
namespace {

using testing::CountingContent;
using testing::SlowClock;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kNoByteLimit = std::numeric_limits<int64_t>::max();
constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::hours(1);

// The scanners split like Go's strings.Split across chunk edges.
TEST(ContentTest, LinesAndCounts) {
  struct Case {
    std::string text;
    int64_t pieces;
    int64_t count;
  };
  const std::string across(3 << 20, 'q');  // lines that span several chunks
  const Case cases[] = {
      {"", 1, 0}, {"a", 1, 1}, {"a\n", 2, 1}, {"a\nb", 2, 2}, {"\n\n", 3, 2}, {across + "\n" + across, 2, 2},
  };
  for (const auto& c : cases) {
    auto content = StringContent(c.text);
    int64_t pieces = 0;
    int64_t bytes = 0;
    auto end = ForEachLine(kit::Context::Background(), *content, {}, kNoByteLimit, kNoTimeLimit,
                           platform::RealEnv(), nullptr, [&](const Line& l) {
                             EXPECT_EQ(l.number, pieces + 1);
                             pieces = l.number;
                             bytes += l.length;
                             EXPECT_LE(static_cast<int64_t>(l.text.size()), kLineKeep);
                             EXPECT_FALSE(l.cut);
                             return true;
                           });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->why, ScanEnd::Why::kEnd);
    EXPECT_EQ(end->at.line, c.pieces);
    EXPECT_EQ(pieces, c.pieces) << c.text.size();
    EXPECT_EQ(bytes + c.pieces - 1, static_cast<int64_t>(c.text.size()));
    auto n = CountLines(kit::Context::Background(), *content, kNoByteLimit, kNoTimeLimit, platform::RealEnv());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->lines, c.count);
    EXPECT_TRUE(n->complete);
  }
}

// Lines of 0 to 3 MiB, numbered and ending in the number's text: what a
// scan reports of line k can be checked without holding the content twice.
std::string MixedLines(int count) {
  std::string text;
  for (int k = 1; k <= count; ++k) {
    const int64_t pad = (k % 7 == 0) ? (3 * kMiB + k) : (k % 3 == 0 ? 0 : 40 * k);
    text += std::string(static_cast<size_t>(pad), 'x');
    text += fmt::format("#{}", k);
    if (k < count) text += '\n';
  }
  return text;
}

// The fault: a scan read the whole content, however large, before it
// answered. Now each scan stops at its byte or time limit, says where, and
// scans that go on from there, one after another through the index, see
// every line once, with its right number, and no line split at a stop.
TEST(ContentTest, ScansStopAtTheirLimitsAndGoOnFromThere) {
  const std::string text = MixedLines(60);
  CountingContent content(StringContent(text));
  struct Row {
    const char* name;
    int64_t max_bytes;
    std::chrono::milliseconds max_time;
    std::chrono::milliseconds per_call;  // how far the clock moves at each look
    ScanEnd::Why why;
  } rows[] = {
      {"by bytes", 5 * kMiB, kNoTimeLimit, {}, ScanEnd::Why::kBytes},
      {"by time: a clock that moves a second at each chunk", kNoByteLimit, std::chrono::seconds(4),
       std::chrono::seconds(1), ScanEnd::Why::kTime},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SlowClock clock(row.per_call);
    LineIndex index;
    int64_t next = 1;  // the line expected next
    int scans = 0;
    bool ended = false;
    while (!ended) {
      ASSERT_LT(++scans, 100) << "no progress";
      const int64_t before = content.read();
      auto end = ForEachLine(kit::Context::Background(), content, ScanRange{index.Before(next), next, 0},
                             row.max_bytes, row.max_time, clock, &index, [&](const Line& l) {
                               EXPECT_EQ(l.number, next);
                               if (!l.cut) {
                                 EXPECT_EQ(l.length, static_cast<int64_t>(text.find('\n', l.offset) == std::string::npos
                                                                              ? text.size() - l.offset
                                                                              : text.find('\n', l.offset) - l.offset));
                                 EXPECT_TRUE(l.text.ends_with(fmt::format("#{}", l.number)) ||
                                             l.length > kLineKeep);
                                 ++next;
                               }
                               return true;
                             });
      ASSERT_TRUE(end);
      const int64_t read = content.read() - before;
      EXPECT_EQ(read, end->read);
      if (row.max_bytes != kNoByteLimit) {
        EXPECT_LE(read, row.max_bytes);
      }
      if (end->why == ScanEnd::Why::kEnd) {
        ended = true;
        EXPECT_EQ(end->at.line, 60);
        break;
      }
      EXPECT_EQ(end->why, row.why);
      // A stop at a line's start lies right after a line feed.
      if (end->at.line_start) {
        EXPECT_EQ(text[static_cast<size_t>(end->at.offset) - 1], '\n');
      }
    }
    EXPECT_EQ(next, 61);
    EXPECT_GT(scans, 3);
  }
}

// The first message's count: exact when the content is within the limit,
// a lower bound counted in the first bytes otherwise, reading no more.
TEST(ContentTest, CountLinesIsExactOnlyWhenCheap) {
  std::string text;
  for (int i = 0; i < 300000; ++i) text += "0123456789abcdef\n";  // 17 bytes a line, ~4.9 MiB
  CountingContent content(StringContent(text));
  struct Row {
    int64_t max_bytes;
    std::chrono::milliseconds per_call;
    LineCount want;
    int64_t most_read;
  } rows[] = {
      {8 * kMiB, {}, {300000, true, static_cast<int64_t>(text.size())}, static_cast<int64_t>(text.size())},
      {2 * kMiB, {}, {2 * kMiB / 17 + 1, false, 2 * kMiB}, 2 * kMiB},
      // A clock that passes the 5 s limit at the third look stops after two chunks.
      {8 * kMiB, std::chrono::milliseconds(2500), {2 * kMiB / 17 + 1, false, 2 * kMiB}, 2 * kMiB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.max_bytes);
    SlowClock clock(row.per_call);
    const int64_t before = content.read();
    LineIndex index;
    auto n = CountLines(kit::Context::Background(), content, row.max_bytes, std::chrono::seconds(5), clock, &index);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->lines, row.want.lines);
    EXPECT_EQ(n->complete, row.want.complete);
    EXPECT_EQ(n->counted, row.want.counted);
    EXPECT_LE(content.read() - before, row.most_read);
    // What the count passed is in the index: line 100000 is reached from a
    // mark below it, not from byte 0.
    if (row.want.complete) {
      EXPECT_GT(index.Before(100000).line, 1);
    }
  }
}

TEST(ContentTest, FileContent) {
  testkit::TempDir dir("summary");
  ASSERT_TRUE(testkit::WriteFile(dir / "f", "hello world"));
  auto c = OpenFileContent(dir / "f");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Size(), 11);
  EXPECT_EQ(*(*c)->ReadAt(6, 100), "world");
  EXPECT_EQ(*(*c)->ReadAt(11, 5), "");
  EXPECT_FALSE(OpenFileContent(dir / "missing"));
  auto d = OpenFileContent(dir.path());
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Text().find("not a regular file"), std::string::npos);
  // A FIFO under the name is refused at once, not waited on for a writer.
  errs::Result<std::unique_ptr<Content>> fifo = errs::Fail("not run");
  ASSERT_TRUE(testkit::ReturnsBesideFifo(dir / "pipe", [&] { fifo = OpenFileContent(dir / "pipe"); }))
      << "the open waited for a writer";
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().Text().find("not a regular file"), std::string::npos) << fifo.error().Text();
  // A cancelled scan stops with the context's error.
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  cancel();
  EXPECT_FALSE(CountLines(ctx, **c, kNoByteLimit, kNoTimeLimit, platform::RealEnv()));
}

// The fault: a pseudo-file says it is empty, so its content was taken as
// empty (/proc/self/status summarised as 0 bytes). It is read whole now,
// within the limits, and one that goes on past them is refused, not cut.
TEST(ContentTest, AFileThatSaysItIsEmptyIsReadWholeOrRefused) {
  testkit::TempDir dir("summary");
  ASSERT_TRUE(testkit::WriteFile(dir / "empty", ""));
  struct Row {
    std::string path;
    ScanLimits limits;
    std::chrono::milliseconds per_call;
    std::string want_head;   // empty with want_error
    std::string want_error;  // a part of the refusal
  } rows[] = {
      {dir / "empty", {}, {}, "", ""},
      {"/proc/self/status", {}, {}, "Name:\t", ""},
      {"/proc/self/pagemap", {}, {}, "", "its size says 0 bytes and it goes on past 16777216 bytes"},
      {"/proc/self/status", ScanLimits{.unsized_bytes = 16}, {}, "", "goes on past 16 bytes"},
      {"/proc/self/pagemap", ScanLimits{.unsized_bytes = int64_t{1} << 40}, std::chrono::seconds(1), "",
       "its size says 0 bytes and it did not end within 5s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    SlowClock clock(row.per_call);
    auto c = OpenFileContent(row.path, nullptr, clock, row.limits);
    if (!row.want_error.empty()) {
      ASSERT_FALSE(c);
      EXPECT_TRUE(errs::Is(c.error(), platform::kFileTooLarge));
      EXPECT_NE(c.error().Text().find(row.want_error), std::string::npos) << c.error().Text();
      EXPECT_LE(clock.reads(), 32 << 20);
      continue;
    }
    ASSERT_TRUE(c) << c.error().Text();
    auto text = (*c)->ReadAt(0, (*c)->Size());
    ASSERT_TRUE(text);
    EXPECT_EQ(static_cast<int64_t>(text->size()), (*c)->Size());
    EXPECT_EQ(text->substr(0, row.want_head.size()), row.want_head);
    if (!row.want_head.empty()) {
      EXPECT_GT((*c)->Size(), 100);
    }
  }
}

}  // namespace
}  // namespace pelmo::summary
