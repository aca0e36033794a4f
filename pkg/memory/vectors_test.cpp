/*
 * Runs VectorStore and the line codec against real files in a temporary directory. Most tests
 * append entries or write the file directly, then compare search results, entry counts or the
 * exact file text. Two stores on one path stand in for two processes, since each holds its own
 * entries and sees the other's lines only by reading the file again.
 */
#include "pkg/memory/vectors.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/testkit/testkit.h"

namespace pelmo::memory {
namespace {

namespace fs = std::filesystem;

// Hash and times are fixed, so encoding an equal entry again gives the exact line expected in the
// file.
VectorEntry Entry(std::string name, std::vector<float> vec) {
  VectorEntry e;
  e.name = std::move(name);
  e.layer = "user";
  e.model = "fake";
  // Must come before vec is moved from below, or the size would be lost.
  e.dim = static_cast<int64_t>(vec.size());
  e.vec = std::move(vec);
  e.body_hash = "0123456789abcdef";
  e.created_at = 1700000000;
  e.updated_at = 1700000001;
  return e;
}

std::vector<std::string> Names(const std::vector<VectorHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.entry.name);
  return out;
}

// The members initialise in order, each from the one before. The layer directory is not created
// here: a test makes it itself or lets the first Append do so.
struct VectorTest : ::testing::Test {
  testkit::TempDir tmp{"memvec"};
  std::string dir = tmp / "layer";
  std::string path = dir + "/vectors.jsonl";
  void Touch(const std::string& name) { ASSERT_TRUE(testkit::WriteFile(dir + "/" + name + ".md", "x")); }
};

TEST_F(VectorTest, LineFormat) {
  // One value each for shortest text, a sign, an exponent that loses its padding zero, and the
  // largest finite float.
  const VectorEntry e = Entry("n", {0.1f, -2.5f, 1e-7f, 3.4028235e38f});
  const std::string line = EncodeVectorEntry(e);
  EXPECT_EQ(line,
            "{\"name\":\"n\",\"layer\":\"user\",\"model\":\"fake\",\"dim\":4,\"vec\":[0.1,-2.5,1e-7,3.4028235e+38],"
            "\"body_hash\":\"0123456789abcdef\",\"created_at\":1700000000,\"updated_at\":1700000001}");
  auto back = DecodeVectorEntry(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->vec, e.vec);
  EXPECT_EQ(back->name, "n");
  EXPECT_EQ(back->updated_at, 1700000001);
  // In turn: no JSON, an unclosed object, an array instead of an object, a name that is not a
  // string, and a vector element that is not a number.
  for (const char* bad : {"", "{", "[1]", "{\"name\":3}", "{\"vec\":[\"x\"]}"}) {
    EXPECT_FALSE(DecodeVectorEntry(bad).has_value()) << bad;
  }
  auto sparse = DecodeVectorEntry("{\"name\":\"only\",\"extra\":1}");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->dim, 0);
}

TEST_F(VectorTest, MissingFileThenFirstAppendCreatesIt) {
  VectorStore s(path, Layer::kUser);
  ASSERT_TRUE(s.Load());
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_EQ(s.MaxSimilarity({1, 0}), 0.0f);
  ASSERT_TRUE(s.Append(Entry("a", {1, 0})));
  EXPECT_EQ(s.Len(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file mode is the one Append passes; the directory did not exist before the append either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(VectorTest, DamagedLinesAreSkipped) {
  fs::create_directories(dir);
  // Between and after the good lines stand an empty line, plain text and an entry cut to 20
  // characters with no line feed.
  const std::string text = EncodeVectorEntry(Entry("a", {1, 0})) + "\n\nnot json\n" +
                           EncodeVectorEntry(Entry("b", {0, 1})) + "\n" + EncodeVectorEntry(Entry("c", {1, 1})).substr(0, 20);
  ASSERT_TRUE(testkit::WriteFile(path, text));
  VectorStore s(path, Layer::kUser);
  ASSERT_TRUE(s.Load());
  // Both entries have similarity of about 0.707 to the query, and a threshold of -1 filters out
  // neither.
  EXPECT_EQ(Names(s.Search({1, 1}, 10, -1)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(VectorTest, AnOverlongLineFailsEveryLoad) {
  fs::create_directories(dir);
  // One byte over the limit, not counting the line feed.
  ASSERT_TRUE(testkit::WriteFile(path, std::string((16 << 20) + 1, 'x') + "\n"));
  VectorStore s(path, Layer::kUser);
  // The second round shows that a failed load is not remembered as loaded.
  for (int i = 0; i < 2; ++i) {
    auto l = s.Load();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().msg(), "scan");
    EXPECT_EQ(l.error().op(), "memory.VectorStore.Load");
  }
}

TEST_F(VectorTest, Search) {
  VectorStore s(path, Layer::kUser);
  // Against {1, 0}, entry i has similarity 1/sqrt(1 + i*i): 1, 0.707, 0.447 and falling. A
  // threshold of 0.5 therefore lets through just e0 and e1.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.Append(Entry("e" + std::to_string(i), {1, static_cast<float>(i)})));
  EXPECT_EQ(s.Search({1, 0}, 0, -1).size(), 5u);  // k below 1 means 5
  auto best = s.Search({1, 0}, 2, 0.5f);
  EXPECT_EQ(Names(best), (std::vector<std::string>{"e0", "e1"}));
  EXPECT_FLOAT_EQ(best[0].similarity, 1.0f);
  // Another dimension: every similarity is 0.
  EXPECT_TRUE(s.Search({1, 0, 0}, 5, 0.01f).empty());
  // The threshold is inclusive, so similarity 0 passes a threshold of 0 and k cuts the eight hits
  // to five.
  EXPECT_EQ(s.Search({1, 0, 0}, 5, 0).size(), 5u);
  EXPECT_FLOAT_EQ(s.MaxSimilarity({1, 0}), 1.0f);
  // Every similarity is negative here, from -1 to about -0.14, and the result stops at 0.
  EXPECT_EQ(s.MaxSimilarity({-1, 0}), 0.0f);
}

TEST_F(VectorTest, CompactMissing) {
  VectorStore s(path, Layer::kUser);
  ASSERT_TRUE(s.Append(Entry("keep", {1})));
  ASSERT_TRUE(s.Append(Entry("gone", {1})));
  ASSERT_TRUE(s.Append(Entry("gone", {2})));
  Touch("keep");
  Touch("gone");
  const std::string before = testkit::ReadFile(path);
  auto none = s.CompactMissing();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // With nothing to drop, the file must keep its exact bytes.
  EXPECT_EQ(testkit::ReadFile(path), before);

  fs::remove(dir + "/gone.md");
  auto two = s.CompactMissing();
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2);  // both lines of one name go together
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_EQ(testkit::ReadFile(path), EncodeVectorEntry(Entry("keep", {1})) + "\n");

  fs::remove(dir + "/keep.md");
  EXPECT_EQ(*s.CompactMissing(), 1);
  // Dropping the last entry removes the file instead of leaving an empty one.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(s.Len(), 0u);
}

TEST_F(VectorTest, CompactMissingKeepsLinesAnotherProcessAppended) {
  VectorStore mine(path, Layer::kUser);
  ASSERT_TRUE(mine.Append(Entry("stale", {1})));
  // Another process's store appends after this one loaded.
  VectorStore theirs(path, Layer::kUser);
  ASSERT_TRUE(theirs.Append(Entry("theirs", {0, 1})));
  Touch("theirs");
  // mine holds only "stale", which has no .md file. A rewrite from its memory alone would lose the
  // line it has never read.
  auto dropped = mine.CompactMissing();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 1);
  EXPECT_EQ(testkit::ReadFile(path), EncodeVectorEntry(Entry("theirs", {0, 1})) + "\n");
  // The one entry left is the other store's, taken in by the re-read.
  EXPECT_EQ(mine.Len(), 1u);
}

TEST_F(VectorTest, ResetReadsTheFileAgain) {
  VectorStore s(path, Layer::kUser);
  ASSERT_TRUE(s.Append(Entry("a", {1})));
  // Replaces the file without the store knowing; the Load inside Append has already marked it
  // loaded, so the next Load reads nothing.
  ASSERT_TRUE(testkit::WriteFile(path, EncodeVectorEntry(Entry("x", {1})) + "\n" + EncodeVectorEntry(Entry("y", {1})) + "\n"));
  ASSERT_TRUE(s.Load());
  EXPECT_EQ(s.Len(), 1u);  // loaded once
  s.Reset();
  EXPECT_EQ(s.Len(), 0u);
  ASSERT_TRUE(s.Load());
  EXPECT_EQ(s.Len(), 2u);
}

}  // namespace
}  // namespace pelmo::memory
