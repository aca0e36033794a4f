#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/config/secret_values.h"
#include "pkg/tools/builtin/file_tools.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using nlohmann::json;
using testing::TempDir;

std::string NumberedLines(int from, int to, const std::function<std::string(int)>& text) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{:5d}\t{}\n", i, text(i));
  return out;
}

class ReadFileTest : public ::testing::Test {
 protected:
  Result Read(const json& args) { return testing::Call(tool_, env_, args); }
  TempDir dir_;
  const std::string state_ = testkit::MakeProjectRoot(dir_.path());
  std::shared_ptr<testing::ReadTable> table_ = std::make_shared<testing::ReadTable>();
  ExecEnv env_ = testing::MakeEnv(dir_.path(), table_);
  ReadFileTool tool_;
};

TEST_F(ReadFileTest, WindowsAndHints) {
  testing::WriteFile(dir_ / "ab.txt", "a\nb\n");
  testing::WriteFile(dir_ / "empty.txt", "");
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += fmt::format("line {}\n", i);
  hundred.pop_back();  // 100 lines, the last without a line break
  testing::WriteFile(dir_ / "h.txt", hundred);
  auto line = [](int i) { return fmt::format("line {}", i); };
  const std::string hint_tail =
      "[hint] this file is on disk, not in cold storage — call read_file again with the offset/limit above; DO NOT "
      "call view_detail\n";

  struct Case {
    std::string what;
    json args;
    std::string want;
  } cases[] = {
      {"terminated lines give a last empty line", {{"path", "ab.txt"}},
       "[read_file path=ab.txt lines=1-3/3 bytes=4]\n    1\ta\n    2\tb\n    3\t\n"},
      {"empty file", {{"path", "empty.txt"}}, "[read_file path=empty.txt lines=1-1/1 bytes=0]\n    1\t\n"},
      {"offset 0 and limit 0 read everything", {{"path", "ab.txt"}, {"offset", 0}, {"limit", 0}},
       "[read_file path=ab.txt lines=1-3/3 bytes=4]\n    1\ta\n    2\tb\n    3\t\n"},
      {"negative offset and limit", {{"path", "ab.txt"}, {"offset", -4}, {"limit", -1}},
       "[read_file path=ab.txt lines=1-3/3 bytes=4]\n    1\ta\n    2\tb\n    3\t\n"},
      {"window with hints", {{"path", "h.txt"}, {"offset", 5}, {"limit", 10}},
       "[read_file path=h.txt lines=5-14/100 bytes=" + std::to_string(hundred.size()) +
           "]\n[hint] more remains; next page: read_file(path=\"h.txt\", offset=15, limit=10)\n" + hint_tail +
           NumberedLines(5, 14, line)},
      {"window reaching the end has no hint", {{"path", "h.txt"}, {"offset", 98}, {"limit", 10}},
       "[read_file path=h.txt lines=98-100/100 bytes=" + std::to_string(hundred.size()) + "]\n" +
           NumberedLines(98, 100, line)},
      {"out of range", {{"path", "h.txt"}, {"offset", 101}},
       "[read_file path=h.txt lines=0/100 offset=101 out-of-range — file has only 100 lines]"},
  };
  for (const auto& c : cases) {
    Result r = Read(c.args);
    EXPECT_FALSE(r.is_error) << c.what;
    EXPECT_EQ(r.Text(), c.want) << c.what;
  }
}

TEST_F(ReadFileTest, RecordsWhatWasSeen) {
  testing::WriteFile(dir_ / "h.txt", "1\n2\n3\n");
  ASSERT_FALSE(Read({{"path", "h.txt"}, {"offset", 10}}).is_error);
  EXPECT_EQ(table_->size(), 0u);  // out of range records nothing

  testing::SetMtime(dir_ / "h.txt", -100);
  ASSERT_FALSE(Read({{"path", "h.txt"}, {"offset", 2}, {"limit", 1}}).is_error);
  auto first = table_->Get(dir_ / "h.txt");
  ASSERT_TRUE(first.has_value());
  testing::SetMtime(dir_ / "h.txt", 0);
  ASSERT_FALSE(Read({{"path", dir_ / "sub/../h.txt"}}).is_error);  // recorded under the resolved path
  auto second = table_->Get(dir_ / "h.txt");
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(*second, *first);
  EXPECT_EQ(table_->size(), 1u);
}

TEST_F(ReadFileTest, FailuresAreClearResults) {
  ::mkdir((dir_ / "d").c_str(), 0755);
  ::mkfifo((dir_ / "fifo").c_str(), 0644);
  struct Case {
    json args;
    std::string want_prefix;
  } cases[] = {
      {{{"path", ""}}, "empty path"},
      {{{"path", "missing.txt"}}, "stat: stat " + (dir_ / "missing.txt") + ": no such file or directory"},
      {{{"path", "d"}}, (dir_ / "d") + " is a directory"},
      {{{"path", "fifo"}}, (dir_ / "fifo") + " is not a regular file"},
      {{{"path", 7}}, "invalid args: json: cannot unmarshal number 7 into field \"path\" of type string"},
      {{{"path", "x"}, {"offset", "1"}}, "invalid args: "},
  };
  for (const auto& c : cases) {
    Result r = Read(c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(r.Text().rfind(c.want_prefix, 0), 0u) << r.Text();
  }
  EXPECT_EQ(table_->size(), 0u);
}

// A file with NUL bytes is still a file the model may need to change: it is
// shown (each NUL as a visible symbol) and recorded as read, so the writing
// tools accept it afterwards instead of refusing it for ever.
TEST_F(ReadFileTest, NulBytesAreShownAsASymbolAndTheReadIsRecorded) {
  const std::string content = std::string("\x7f" "ELF\x02\x01\x01\x00\x00\nname=old\n", 19) + "tail\n";
  testing::WriteFile(dir_ / "bin", content);
  Result r = Read({{"path", "bin"}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text(),
            "[read_file path=bin lines=1-4/4 bytes=24]\n"
            "    1\t\x7f" "ELF\x02\x01\x01\xE2\x90\x80\xE2\x90\x80\n"
            "    2\tname=old\n"
            "    3\ttail\n"
            "    4\t\n"
            "[note] this file holds NUL bytes, shown as \xE2\x90\x80: edit_file exact/regex matches cannot include "
            "them (use mode=lineno for those lines)\n");
  EXPECT_TRUE(table_->Get(dir_ / "bin").has_value());

  WriteFileTool write;
  EditFileTool edit;
  Result e = testing::Call(edit, env_, {{"path", "bin"}, {"old_string", "name=old"}, {"new_string", "name=new"}});
  ASSERT_FALSE(e.is_error) << e.Text();
  EXPECT_EQ(testing::ReadFile(dir_ / "bin"), std::string("\x7f" "ELF\x02\x01\x01\x00\x00\nname=new\n", 19) + "tail\n");
  ASSERT_FALSE(Read({{"path", "bin"}}).is_error);
  Result w = testing::Call(write, env_, {{"path", "bin"}, {"content", "text now\n"}});
  ASSERT_FALSE(w.is_error) << w.Text();
  EXPECT_EQ(testing::ReadFile(dir_ / "bin"), "text now\n");
}

TEST_F(ReadFileTest, InvalidUtf8IsShownReplacedAndSaidSo) {
  testing::WriteFile(dir_ / "latin1.txt", "caf\xe9\nok\n");
  Result r = Read({{"path", "latin1.txt"}});
  ASSERT_FALSE(r.is_error);
  EXPECT_NE(r.Text().find("    1\tcaf\xEF\xBF\xBD\n"), std::string::npos) << r.Text();
  EXPECT_NE(r.Text().find("[note] this file is not valid UTF-8"), std::string::npos);
}

TEST_F(ReadFileTest, ExactlyOnePageIsNotCut) {
  // 262144 bytes: 4095 lines of 63 bytes plus line breaks, and a last line
  // of 64 bytes without one.
  std::string content;
  for (int i = 0; i < 4095; ++i) content += std::string(63, 'a' + i % 26) + "\n";
  content += std::string(64, 'z');
  ASSERT_EQ(content.size(), kReadFileMaxBytes);
  testing::WriteFile(dir_ / "page.txt", content);
  Result r = Read({{"path", "page.txt"}});
  ASSERT_FALSE(r.is_error);
  EXPECT_EQ(r.Text().rfind("[read_file path=page.txt lines=1-4096/4096 bytes=262144]\n    1\t", 0), 0u);
  EXPECT_EQ(r.Text().find("[hint]"), std::string::npos);
  EXPECT_FALSE(r.truncated);
}

// The fault this guards against: the whole file used to be read and cut at
// 256 KiB before it was split into lines, so no offset could reach a line
// past the cut (and a 1 GB file was loaded whole). Pages now follow each
// other to the end of any file, each at most 256 KiB of content.
TEST_F(ReadFileTest, EveryLineOfALargeFileIsReachableByPaging) {
  std::string content;
  int n = 0;
  while (content.size() < 3 * (1 << 20) + 12345) {
    ++n;
    content += fmt::format("row {:07d} {}\n", n, std::string(n % 97, 'q'));
  }
  testing::WriteFile(dir_ / "big.txt", content);

  std::string rebuilt;
  int64_t offset = 1;
  int pages = 0;
  json args = {{"path", "big.txt"}};
  for (;;) {
    Result r = Read(args);
    ASSERT_FALSE(r.is_error) << r.Text();
    const std::string& text = r.Text();
    ++pages;
    size_t pos = text.find('\n') + 1;  // after the header
    std::string next;
    size_t hint = text.find("[hint] more remains; next page: read_file(path=\"big.txt\", offset=");
    if (hint != std::string::npos) {
      size_t a = hint + std::string("[hint] more remains; next page: read_file(path=\"big.txt\", offset=").size();
      int64_t next_offset = std::stoll(text.substr(a));
      size_t l = text.find("limit=", a) + 6;
      int64_t next_limit = std::stoll(text.substr(l));
      args = {{"path", "big.txt"}, {"offset", next_offset}, {"limit", next_limit}};
      pos = text.find('\n', text.find('\n', hint) + 1) + 1;  // after both hint lines
      EXPECT_TRUE(r.truncated || pages > 1);
    }
    // Numbered lines up to the first note.
    size_t body_end = text.find("\n[page cut at", pos);
    body_end = body_end == std::string::npos ? text.size() : body_end + 1;
    size_t shown = 0;
    while (pos < body_end) {
      size_t tab = text.find('\t', pos);
      size_t nl = text.find('\n', tab);
      EXPECT_EQ(std::stoll(text.substr(pos, tab - pos)), offset) << "page " << pages;
      rebuilt += text.substr(tab + 1, nl - tab - 1);
      rebuilt += '\n';
      shown += nl - tab;
      ++offset;
      pos = nl + 1;
    }
    EXPECT_LE(shown, kReadFileMaxBytes + 1);
    if (hint == std::string::npos) break;
    ASSERT_LT(pages, 100);
  }
  // The file's final line break makes a last empty line.
  EXPECT_EQ(rebuilt, content + "\n");
  EXPECT_GT(pages, 12);

  // Straight to the end by offset.
  Result tail = Read({{"path", "big.txt"}, {"offset", n}, {"limit", 5}});
  ASSERT_FALSE(tail.is_error);
  EXPECT_NE(tail.Text().find(fmt::format("lines={}-{}/{} bytes={}", n, n + 1, n + 1, content.size())),
            std::string::npos)
      << tail.Text().substr(0, 200);
  EXPECT_NE(tail.Text().find(fmt::format("{:5d}\trow {:07d}", n, n)), std::string::npos);
}

TEST_F(ReadFileTest, ALineLongerThanAPageShowsItsHead) {
  std::string content = std::string(300000, 'x') + "\nnext\n";
  testing::WriteFile(dir_ / "wide.txt", content);
  Result r = Read({{"path", "wide.txt"}});
  ASSERT_FALSE(r.is_error);
  const std::string& t = r.Text();
  EXPECT_EQ(t.rfind("[read_file path=wide.txt lines=1-1/3 bytes=300006]\n[hint] more remains; next page: "
                    "read_file(path=\"wide.txt\", offset=2, limit=1)\n",
                    0),
            0u)
      << t.substr(0, 300);
  EXPECT_NE(t.find("    1\t" + std::string(262144, 'x') + "\n... [truncated 37856 bytes]\n"), std::string::npos);
  EXPECT_TRUE(r.truncated);
  Result next = Read({{"path", "wide.txt"}, {"offset", 2}, {"limit", 1}});
  EXPECT_NE(next.Text().find("    2\tnext\n"), std::string::npos);
}

// The files' own bytes as the tool reads them: how many, and a clock that
// moves a step per read when asked to (a slow device).
class CountingEnv : public platform::Env {
 public:
  explicit CountingEnv(std::chrono::milliseconds per_read = {}) : per_read_(per_read) {}
  int ReadSome(int fd, const std::string& path, char* buf, size_t size, size_t& got) override {
    const int err = Env::ReadSome(fd, path, buf, size, got);
    read_ += static_cast<int64_t>(got);
    now_ += per_read_;
    return err;
  }
  std::chrono::steady_clock::time_point SteadyNow() override { return now_; }
  int64_t read() const { return read_; }

 private:
  const std::chrono::milliseconds per_read_;
  std::chrono::steady_clock::time_point now_{};
  std::atomic<int64_t> read_{0};
};

// A sparse file of a terabyte: holes read as NUL bytes, a line without end.
std::string SparseFile(const std::string& path, int64_t size, const std::string& head = "") {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return path;
  EXPECT_EQ(::ftruncate(fd, size), 0);
  if (!head.empty()) {
    EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  }
  ::close(fd);
  return path;
}

// The fault: the whole file was read to count its lines, so {limit: 5} of a
// sparse terabyte, or of a pseudo-file that says it is empty and goes on
// for hundreds of gigabytes, read for minutes. Each row counts the bytes a
// call reads and checks that what it shows says honestly what it knows.
TEST_F(ReadFileTest, ACallReadsItsPageAndCountsOnlyWhatIsCheap) {
  constexpr int64_t kTiB = int64_t{1} << 40;
  SparseFile(dir_ / "sparse.img", kTiB);
  SparseFile(dir_ / "headed.img", kTiB, "first\nsecond\nthird\nfourth\nfifth\nsixth\n");
  ASSERT_EQ(::symlink("/proc/self/pagemap", (dir_ / "pagemap").c_str()), 0);
  // 20000 lines of 100 bytes: more than a read and the small count budget below.
  std::string rows;
  for (int i = 1; i <= 20000; ++i) rows += fmt::format("{:099d}\n", i);
  testing::WriteFile(dir_ / "rows.txt", rows);
  const ReadFileLimits small{.reach_bytes = 4 << 20, .count_bytes = 64 << 10, .max_time = std::chrono::hours(1)};
  const ReadFileLimits near{.reach_bytes = 200 << 10, .count_bytes = 64 << 10, .max_time = std::chrono::hours(1)};

  struct Row {
    const char* what;
    ReadFileLimits limits;
    json args;
    std::vector<std::string> want;  // in this order
    int64_t most_read;              // bytes
    bool recorded = true;
  } table[] = {
      {"a sparse terabyte: one page of its endless first line, no total",
       {},
       {{"path", "sparse.img"}, {"limit", 5}},
       {"[read_file path=sparse.img lines=1-1/more bytes=1099511627776]\n[hint] more remains; next page: "
        "read_file(path=\"sparse.img\", offset=2, limit=5)\n",
        "    1\t\xE2\x90\x80", "+ bytes]\n",
        "[page cut at 262144 bytes of file content; more lines follow — continue at offset=2]\n",
        "[line 1 is longer than 262144 bytes; only its head is shown]\n"},
       4 << 20},
      {"a sparse terabyte with text at its head: the window, no total",
       {},
       {{"path", "headed.img"}, {"limit", 5}},
       {"[read_file path=headed.img lines=1-5/more bytes=1099511627776]\n[hint] more remains; next page: "
        "read_file(path=\"headed.img\", offset=6, limit=5)\n",
        "    1\tfirst\n    2\tsecond\n    3\tthird\n    4\tfourth\n    5\tfifth\n"},
       4 << 20},
      {"a pseudo-file that says it is empty: its page and the count budget, then no total",
       {},
       {{"path", "pagemap"}, {"limit", 5}},
       {"[read_file path=pagemap lines=1-", "/more bytes=", "+]\n[hint] more remains; next page: "},
       (64 << 20) + (4 << 20)},
      {"a pseudo-file that ends within the budget is counted",
       {},
       {{"path", "/proc/self/status"}, {"limit", 1}},
       {"[read_file path=/proc/self/status lines=1-1/", "    1\tName:\t"},
       1 << 20},
      {"a file whose size leaves more than the count budget: the window only",
       small,
       {{"path", "rows.txt"}, {"limit", 2}},
       {"[read_file path=rows.txt lines=1-2/more bytes=2000000]\n[hint] more remains; next page: "
        "read_file(path=\"rows.txt\", offset=3, limit=2)\n",
        fmt::format("    1\t{:099d}\n    2\t{:099d}\n", 1, 2)},
       1 << 20},
      {"its last lines: what is left is cheap, so the total is counted",
       small,
       {{"path", "rows.txt"}, {"offset", 19990}, {"limit", 5}},
       {"[read_file path=rows.txt lines=19990-19994/20001 bytes=2000000]\n[hint] more remains; next page: "
        "read_file(path=\"rows.txt\", offset=19995, limit=5)\n",
        fmt::format("19990\t{:099d}\n", 19990)},
       2000000},
      {"a line past the reach is out of reach, not out of range",
       near,
       {{"path", "rows.txt"}, {"offset", 20001}},
       {"[read_file path=rows.txt lines=0/more offset=20001 out-of-reach — line 20001 is not within the first 204800 "
        "bytes, where read_file stops looking]"},
       200 << 10,
       false},
      {"a line past the end within the reach is out of range",
       {},
       {{"path", "rows.txt"}, {"offset", 30000}},
       {"[read_file path=rows.txt lines=0/20001 offset=30000 out-of-range — file has only 20001 lines]"},
       2000000,
       false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    CountingEnv counting;
    ReadFileTool tool(counting, row.limits);
    {
      std::lock_guard lock(table_->mu);
      table_->seen.clear();
    }
    const auto t0 = std::chrono::steady_clock::now();
    Result r = testing::Call(tool, env_, row.args);
    // Generous: the old reading took minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    ASSERT_FALSE(r.is_error) << r.Text().substr(0, 300);
    size_t at = 0;
    for (const std::string& part : row.want) {
      const size_t found = r.Text().find(part, at);
      ASSERT_NE(found, std::string::npos) << "missing " << part << "\nafter " << at << " in\n"
                                          << r.Text().substr(0, 600);
      at = found + part.size();
    }
    EXPECT_LE(counting.read(), row.most_read);
    EXPECT_EQ(table_->size(), row.recorded ? 1u : 0u);
  }
}

// Reading beyond the page is bounded in time too: on a file that gives a
// chunk a second, counting stops at the time budget and says more follows,
// and so does the walk to a far offset, which says how far it looked.
TEST_F(ReadFileTest, ASlowFileStopsAtTheTimeBudget) {
  std::string rows;
  for (int i = 1; i <= 500000; ++i) rows += fmt::format("line {}\n", i);  // over 5 MiB: six reads
  testing::WriteFile(dir_ / "slow.txt", rows);
  struct Row {
    std::chrono::milliseconds budget;
    json args;
    std::string head;  // how the answer begins
    int64_t read;
  } table[] = {
      {std::chrono::seconds(3), {{"path", "slow.txt"}, {"limit", 2}},
       fmt::format("[read_file path=slow.txt lines=1-2/more bytes={}]\n", rows.size()), 3 << 20},
      {std::chrono::hours(1), {{"path", "slow.txt"}, {"limit", 2}},
       fmt::format("[read_file path=slow.txt lines=1-2/500001 bytes={}]\n", rows.size()),
       static_cast<int64_t>(rows.size())},
      // Line 400000 starts 4.7 MB in: the walk to it is out of time first.
      {std::chrono::seconds(3), {{"path", "slow.txt"}, {"offset", 400000}, {"limit", 1}},
       "[read_file path=slow.txt lines=0/more offset=400000 out-of-reach — line 400000 is not within the first "
       "3145728 bytes, where read_file stops looking]",
       3 << 20},
      {std::chrono::hours(1), {{"path", "slow.txt"}, {"offset", 400000}, {"limit", 1}},
       fmt::format("[read_file path=slow.txt lines=400000-400000/500001 bytes={}]\n", rows.size()),
       static_cast<int64_t>(rows.size())},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.head);
    CountingEnv slow(std::chrono::seconds(1));
    ReadFileTool tool(slow, ReadFileLimits{.max_time = row.budget});
    Result r = testing::Call(tool, env_, row.args);
    ASSERT_FALSE(r.is_error) << r.Text();
    EXPECT_EQ(r.Text().rfind(row.head, 0), 0u) << r.Text().substr(0, 200);
    EXPECT_EQ(slow.read(), row.read);
  }
}

// A line longer than a page shows its head. The fault: the head was cut at
// the page's size whatever stood there, so a key across the cut showed its
// first characters, which no mask of whole values finds. The cut now falls
// before the key.
TEST_F(ReadFileTest, AHeadCutByThePageLeavesAKeyWhole) {
  const std::string key = "qk-QUILLOKEY-z7f3a9c21";
  auto values = std::make_shared<config::SecretValues>();
  values->Add(key);
  env_.secret_values = values;
  const std::string before(kReadFileMaxBytes - 6, 'x');
  testing::WriteFile(dir_ / "wide.txt", before + key + std::string(100, 'y') + "\nnext " + key + "\n");
  Result r = Read({{"path", "wide.txt"}, {"limit", 1}});
  const std::string t = r.Text();
  EXPECT_EQ(t.find(key.substr(0, 6)), std::string::npos);
  EXPECT_NE(t.find("    1\t" + before + "\n... [truncated 122 bytes]\n"), std::string::npos) << t.substr(t.size() - 300);
  Result next = Read({{"path", "wide.txt"}, {"offset", 2}});
  EXPECT_NE(next.Text().find("    2\tnext ****9c21\n"), std::string::npos) << next.Text();
}

}  // namespace
}  // namespace pelmo::tools::builtin
