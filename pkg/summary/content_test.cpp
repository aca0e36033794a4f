#include "pkg/summary/content.h"

#include <gtest/gtest.h>

#include "pkg/testkit/testkit.h"

namespace pelmo::summary {
namespace {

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
    ASSERT_TRUE(ForEachLine(kit::Context::Background(), *content, [&](const Line& l) {
      pieces = l.number;
      bytes += l.length;
      EXPECT_LE(static_cast<int64_t>(l.text.size()), kLineKeep);
      return true;
    }));
    EXPECT_EQ(pieces, c.pieces) << c.text.size();
    EXPECT_EQ(bytes + c.pieces - 1, static_cast<int64_t>(c.text.size()));
    auto n = CountLines(kit::Context::Background(), *content);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.count);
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
  EXPECT_FALSE(CountLines(ctx, **c));
}

}  // namespace
}  // namespace pelmo::summary
