#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace pelmo::tools::builtin
