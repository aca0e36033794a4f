#include "pkg/llm/shared_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/llm/types.h"

namespace pelmo::llm {
namespace {

TEST(SharedText, CopiesShareOneBufferAndReadAsTheText) {
  std::string big(1 << 20, 'x');
  const char* bytes = big.data();
  SharedText a(std::move(big));
  EXPECT_EQ(a.data(), bytes) << "a string passed as an rvalue is moved in, not copied";
  SharedText b = a;
  EXPECT_TRUE(b.SharesBufferWith(a));
  EXPECT_EQ(b.data(), a.data());
  EXPECT_EQ(b, a);
  EXPECT_EQ(b.size(), size_t{1} << 20);

  // A block, a message and a whole history copy their texts by reference.
  Message m{kRoleUser, {ContentBlock::OfText(a)}, false};
  std::vector<Message> history{m, m};
  const std::vector<Message> copy = history;
  EXPECT_EQ(copy[1].content[0].text.data(), bytes);

  SharedText empty, blank(""), none(std::string{});
  EXPECT_TRUE(empty.empty() && blank.empty() && none.empty());
  EXPECT_EQ(empty, blank);
  EXPECT_EQ(empty.str(), "");
  EXPECT_EQ(*empty.c_str(), '\0');
}

// Each change made to one of two copies: the copy changed reads the new
// text, the other still reads the old one from the old buffer.
TEST(SharedText, AChangeToOneCopyLeavesTheOthers) {
  struct Case {
    const char* name;
    std::function<void(SharedText&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"assignment", [](SharedText& t) { t = "other"; }, "other"},
      {"append", [](SharedText& t) { t += " and more"; }, "original and more"},
      {"edit in place", [](SharedText& t) { t.Edit()[0] = 'O'; }, "Original"},
      {"clear", [](SharedText& t) { t.clear(); }, ""},
      {"take", [](SharedText& t) { EXPECT_EQ(t.Take(), "original"); }, ""},
  };
  for (const auto& c : cases) {
    SharedText kept("original");
    const char* bytes = kept.data();
    SharedText changed = kept;
    c.change(changed);
    EXPECT_EQ(changed, c.want) << c.name;
    EXPECT_EQ(kept, "original") << c.name;
    EXPECT_EQ(kept.data(), bytes) << c.name;
  }
}

TEST(SharedText, TheOneHolderChangesAndTakesItsBufferWithoutACopy) {
  std::string big(1 << 20, 'x');
  big.reserve(2 << 20);
  const char* bytes = big.data();
  SharedText t(std::move(big));
  t += "tail";
  EXPECT_EQ(t.data(), bytes) << "an unshared buffer is appended to in place";
  const std::string out = t.Take();
  EXPECT_EQ(out.data(), bytes) << "an unshared buffer is moved out";
  EXPECT_TRUE(t.empty());
}

TEST(SharedText, ComparesAndJoinsLikeAString) {
  const SharedText t("abc");
  EXPECT_TRUE(t == "abc");
  EXPECT_TRUE("abc" == t);
  EXPECT_TRUE(t == std::string("abc"));
  EXPECT_TRUE(t == std::string_view("abc"));
  EXPECT_FALSE(t == "abd");
  EXPECT_TRUE(t < SharedText("abd"));
  EXPECT_EQ("<" + t + ">", "<abc>");
  EXPECT_TRUE(t.starts_with("ab"));
  EXPECT_EQ(t.find('c'), 2u);
  EXPECT_EQ(t.substr(1), "bc");
  const std::string& s = t;
  EXPECT_EQ(s, "abc");
  std::ostringstream os;
  os << t;
  EXPECT_EQ(os.str(), "abc");
}

// Readers copy the text under the owner's lock and read their copy outside
// it while the owner keeps changing its own; a buffer written while shared
// shows up as a torn read here and as a race under ThreadSanitizer.
TEST(SharedText, CopiesAreReadOnOtherThreadsWhileTheOriginalChanges) {
  std::mutex mu;
  SharedText owner(std::string(4096, 'a'));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reading{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!done.load()) {
        SharedText copy;
        {
          std::lock_guard<std::mutex> lock(mu);
          copy = owner;
        }
        const std::string_view v = copy;
        // Every state the owner passes through is one letter repeated,
        // possibly with an appended run of '+'.
        const size_t plus = v.find('+');
        const std::string_view letters = v.substr(0, plus);
        for (char c : letters) {
          if (c != letters.front()) ++torn;
        }
        if (plus != std::string_view::npos && v.find_first_not_of('+', plus) != std::string_view::npos) ++torn;
        if (!counted) {
          counted = true;
          ++reading;
        }
      }
    });
  }
  // The changes start once every reader is reading.
  while (reading.load() < 4) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) {
    std::lock_guard<std::mutex> lock(mu);
    if (i % 3 == 0) {
      owner = std::string(4096, static_cast<char>('a' + i % 26));
    } else if (i % 3 == 1) {
      owner += "++++";
    } else {
      std::string& s = owner.Edit();
      const size_t plus = s.find('+');
      for (size_t k = 0; k < std::min(plus, s.size()); ++k) s[k] = static_cast<char>('a' + i % 26);
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace pelmo::llm
