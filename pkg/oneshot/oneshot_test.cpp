#include "pkg/oneshot/oneshot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "pkg/testkit/testkit.h"

namespace pelmo::oneshot {
namespace {

TEST(ComposePrompt, PromptAndPipedInput) {
  struct Case {
    const char* name;
    std::string prompt, piped, want;
  };
  const Case cases[] = {
      {"both: no empty line before the closing tag", "sum up", "l1\nl2\n\n\n", "sum up\n\n[stdin]\nl1\nl2\n[/stdin]"},
      {"piped alone loses its trailing line feeds", "", "hello\n\n", "hello"},
      {"carriage return of the last line stays", "", "a\r\nb\r\n", "a\r\nb\r"},
      {"empty input leaves the prompt", "p", "", "p"},
      {"only line feeds give an empty block", "p", "\n\n", "p\n\n[stdin]\n\n[/stdin]"},
      {"only line feeds alone: empty", "", "\n\n", ""},
      {"blanks are text", "   ", "", "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(ComposePrompt(c.prompt, c.piped), c.want) << c.name;
}

// Piped input can be large: the prompt is made from it in place, with -p
// too when its buffer has room left from reading, never from a copy of it.
TEST(ComposePrompt, TakesThePipedInput) {
  std::string piped(1 << 20, 'x');
  piped += "\n\n";
  const char* bytes = piped.data();
  const std::string alone = ComposePrompt("", std::move(piped));
  EXPECT_EQ(alone.size(), size_t{1} << 20);
  EXPECT_EQ(alone.data(), bytes) << "the input was copied";

  std::string roomy;
  roomy.reserve(2 << 20);
  roomy.assign(1 << 20, 'y');
  roomy += '\n';
  bytes = roomy.data();
  const std::string both = ComposePrompt("sum up", std::move(roomy));
  EXPECT_EQ(both.data(), bytes) << "the input was copied for the prompt";
  EXPECT_EQ(both.substr(0, 18), "sum up\n\n[stdin]\nyy");
  EXPECT_EQ(both.size(), 6 + 10 + (size_t{1} << 20) + 9);
  EXPECT_TRUE(both.ends_with("yy\n[/stdin]"));
}

TEST(ReadAll, WholeInputOrAnError) {
  testkit::TempDir dir("oneshot-read");
  std::string big(200000, 'x');
  auto path = std::filesystem::path(dir.path()) / "in.txt";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  auto got = ReadAll(f);
  std::fclose(f);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, big);

  // A stream that fails to read (a directory) is an error, never a shorter text.
  std::FILE* d = std::fopen(dir.path().c_str(), "rb");
  ASSERT_NE(d, nullptr);
  auto bad = ReadAll(d);
  std::fclose(d);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("read stdin"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::oneshot
