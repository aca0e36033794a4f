// pelmo's own secret values found and masked in any text a tool gives back.
#include "pkg/config/secret_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "pkg/config/config.h"

namespace pelmo::config {
namespace {

constexpr char kKey[] = "sk-live-1234567890abcd";
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

TEST(SecretValuesTest, MasksEveryOccurrenceAsConfigReadDoes) {
  SecretValues values;
  values.Add(std::vector<std::string>{kKey, kToken, "  ghp_surrounded_by_blanks\n"});
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;  // nullopt: nothing to mask
  } cases[] = {
      {"no value in it", "PATH=/usr/bin\0HOME=/root", std::nullopt},
      {"a text shorter than any value", "sk-", std::nullopt},
      {"the whole text", kKey, "****abcd"},
      {"in the middle of /proc/self/environ", std::string("A=1\0QUILLO_API_KEY=", 19) + kKey + std::string("\0B=2", 4),
       std::string("A=1\0QUILLO_API_KEY=****abcd\0B=2", 31)},
      {"twice, side by side, and at the very end", std::string(kKey) + kKey + " x " + kToken,
       "****abcd****abcd x ****cdef"},
      // A missed last byte or an off-by-one at the end of the text.
      {"a value cut short at the end is no value", std::string("tail ") + std::string(kKey).substr(0, 21),
       std::nullopt},
      {"a trimmed value is found without its blanks", "token: ghp_surrounded_by_blanks.", "token: ****anks."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(values.Masked(c.text), c.want);
    EXPECT_EQ(values.Mask(c.text), c.want.value_or(c.text));
  }
}

TEST(SecretValuesTest, LeavesShortAndEmptyValuesAlone) {
  SecretValues values;
  // Seven bytes would mask ordinary words; an all-blank value is nothing.
  values.Add(std::vector<std::string>{"sk-test", "", "   \t  ", "admin12"});
  EXPECT_EQ(values.size(), 0u);
  EXPECT_EQ(values.Masked("use sk-test as admin12"), std::nullopt);
  values.Add("12345678");
  values.Add("12345678");  // known already
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(values.Mask("pin 12345678"), "pin ****5678");
}

TEST(SecretValuesTest, OverlappingValuesMaskTheLongerAtTheLeftmostPlace) {
  SecretValues values;
  // Same first eight bytes: the longer must win, or its tail shows.
  values.Add(std::vector<std::string>{"abcdefgh", "abcdefgh-and-more-9999"});
  EXPECT_EQ(values.Mask("x abcdefgh-and-more-9999 y abcdefgh z"), "x ****9999 y ****efgh z");
  // A value that starts inside another one: masking the first alone would
  // leave "1111" in its mask and "BBBBBBBB" after it, the second value whole.
  SecretValues chained;
  chained.Add(std::vector<std::string>{"AAAAAAAA1111", "1111BBBBBBBB"});
  EXPECT_EQ(chained.Mask("AAAAAAAA1111BBBBBBBB"), "****BBBB");
  // Values side by side are two.
  EXPECT_EQ(chained.Mask("AAAAAAAA11111111BBBBBBBB"), "****1111****BBBB");
}

TEST(SecretValuesTest, ShowsTheLastFourCharactersNotBytes) {
  SecretValues values;
  values.Add("密钥密钥-secret-值值值值");
  EXPECT_EQ(values.Mask("k=密钥密钥-secret-值值值值;"), "k=****值值值值;");
}

// The fast scan against the plain definition, over random texts with
// values planted in them, values that share prefixes among them.
TEST(SecretValuesTest, AgreesWithASearchForEachValueOnRandomTexts) {
  std::mt19937 rng(4242);
  auto random_text = [&](size_t n, const char* alphabet) {
    std::string s;
    const size_t k = std::char_traits<char>::length(alphabet);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % k];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> secrets;
    for (int i = 0; i < 1 + static_cast<int>(rng() % 12); ++i) {
      std::string s = random_text(8 + rng() % 24, "ab");
      if (!secrets.empty() && rng() % 3 == 0) s = secrets[rng() % secrets.size()] + random_text(rng() % 5, "ab");
      secrets.push_back(s);
    }
    SecretValues values;
    values.Add(secrets);
    std::string text;
    for (int i = 0; i < 30; ++i) {
      text += random_text(rng() % 12, "abc");
      if (rng() % 2 == 0) text += secrets[rng() % secrets.size()];
    }
    // Every place each value stands, overlapping places joined into one
    // stretch, each stretch shown as "****" and its last four bytes.
    std::vector<std::pair<size_t, size_t>> spans;
    for (const std::string& s : secrets) {
      for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
        spans.emplace_back(at, at + s.size());
      }
    }
    std::sort(spans.begin(), spans.end());
    // The same masks padded in front with "*" keep the text's length.
    std::string want, padded;
    std::vector<std::pair<size_t, size_t>> stretches;
    size_t done = 0;
    for (size_t k = 0; k < spans.size();) {
      auto [begin, end] = spans[k];
      for (++k; k < spans.size() && spans[k].first < end; ++k) end = std::max(end, spans[k].second);
      want += text.substr(done, begin - done) + "****" + text.substr(end - 4, 4);
      padded += text.substr(done, begin - done) + std::string(end - begin - 4, '*') + text.substr(end - 4, 4);
      stretches.emplace_back(begin, end);
      done = end;
    }
    want += text.substr(done);
    padded += text.substr(done);
    ASSERT_EQ(values.Mask(text), want) << "round " << round << " text " << text;
    std::vector<std::pair<size_t, size_t>> found;
    for (const SecretValues::Stretch& s : values.Stretches(text)) {
      ASSERT_EQ(s.mask, "****" + text.substr(s.end - 4, 4)) << "round " << round << " text " << text;
      found.emplace_back(s.begin, s.end);
    }
    ASSERT_EQ(found, stretches) << "round " << round << " text " << text;
    std::string in_place = text;
    ASSERT_EQ(values.MaskKeepingLength(in_place), !spans.empty());
    ASSERT_EQ(in_place, padded) << "round " << round << " text " << text;
  }
}

TEST(SecretValuesTest, AddingWhileOthersMaskIsSafe) {
  SecretValues values;
  values.Add(kKey);
  const std::string text = std::string("x=") + kKey + " y=" + kToken;
  std::thread adder([&] {
    for (int i = 0; i < 200; ++i) values.Add("generated-token-" + std::to_string(1000 + i));
  });
  for (int i = 0; i < 200; ++i) {
    const std::string shown = values.Mask(text);
    ASSERT_EQ(shown.find(kKey), std::string::npos);
  }
  adder.join();
  values.Add(kToken);
  EXPECT_EQ(values.Mask(text), "x=****abcd y=****cdef");
  EXPECT_EQ(values.size(), 202u);
}

TEST(SecretValuesTest, TheConfigurationsSecretsAreEveryKeyAndToken) {
  Config cfg;
  cfg.providers.resize(2);  // the second has no key
  cfg.providers[0].api_key = "provider-key-1";
  cfg.embedding.api_key = "embedding-key";
  cfg.image_gen.api_key = "image-key";
  cfg.tts.api_key = "tts-key";
  cfg.leader.workloom_token = "workloom-token";
  cfg.serve.token = "serve-token";
  cfg.replaced_keys = {"replaced-key"};
  MCPServerConfig mcp;
  mcp.env = {{"BRAVE_API_KEY", "brave-key"}, {"MODE", "fast-mode-value"}};
  mcp.headers = {{"Authorization", "Bearer header-token"}, {"Accept", "application/json"}};
  mcp.args = {"--verbose", "--api-key", "flag-key", "--token=inline-token", "--name", "plain-name"};
  cfg.mcp_servers.push_back(mcp);
  ACPServerConfig acp;
  acp.env = {{"AGENT_SECRET", "agent-secret"}, {"LANG", "C.UTF-8"}};
  acp.args = {"-password", "acp-password"};
  cfg.acp_servers.push_back(acp);

  std::vector<std::string> got = SecretValuesOf(cfg);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"provider-key-1", "embedding-key", "image-key",     "tts-key",
                                   "workloom-token", "serve-token",   "replaced-key",  "brave-key",
                                   "Bearer header-token", "header-token", "flag-key", "inline-token",
                                   "agent-secret",   "acp-password"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pelmo::config
