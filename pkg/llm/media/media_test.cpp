/*
 * Tests the provider tables through their public functions, with a fake speech provider and
 * factories that make no network calls. The tables last for the whole process and refuse a second
 * registration, so the tests that need entries share one guarded set-up. The image generation
 * table is left empty in this process, since one test expects "(none)" for it.
 */
#include "pkg/llm/media/media.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/textutil/utf8.h"

namespace pelmo::media {
namespace {

// A provider that reports the settings it was built with.
class FakeTTS : public TTSProvider {
 public:
  explicit FakeTTS(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  // Echoes the text as audio, so a test can see that its request reached the provider.
  errs::Result<TTSResponse> Synthesize(const kit::Context&, const TTSRequest& req) override {
    return TTSResponse{req.text, "wav"};
  }

 private:
  std::string name_;
};

// The name is captured by value because the returned factory stays in the table long after this
// call. A blank key makes the factory fail, which gives the tests an error to follow through
// BuildTTS.
TTSFactory KeyedTTS(std::string name) {
  return [name](const ProviderCfg& cfg) -> errs::Result<std::shared_ptr<TTSProvider>> {
    if (textutil::TrimSpace(cfg.api_key).empty()) return errs::Fail(name + ": api_key required");
    return std::make_shared<FakeTTS>(name);
  };
}

// The tables are process-wide: everything registers once, here.
void RegisterOnce() {
  // The static initialiser runs once, whichever test comes first; registering a name again would
  // abort the process.
  static bool done = [] {
    // The names are out of order here, so the sorted lists in the expected messages prove the
    // sorting.
    for (const char* n : {"xiaomi", "openai", "aliyun", "minimax"}) RegisterTTS(n, KeyedTTS(n));
    RegisterImageEdit("openai", [](const ProviderCfg&) -> errs::Result<std::shared_ptr<ImageEditProvider>> {
      return errs::Fail("openai: api_key required");
    });
    return true;
  }();
  (void)done;
}

TEST(MediaTest, UnknownNamesListRegisteredOnes) {
  RegisterOnce();
  // "OpenAI" and " openai" must both miss the entry "openai", which shows that names are neither
  // case-folded nor trimmed. The empty name is looked up like any other and appears as "" in the
  // message.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {BuildImageEdit("aliyun", {}).error().Text(),
       "media: unknown image_edit provider \"aliyun\" (registered: openai)"},
      {BuildTTS("OpenAI", {}).error().Text(),
       "media: unknown tts provider \"OpenAI\" (registered: aliyun, minimax, openai, xiaomi)"},
      {BuildImageGen("", {}).error().Text(), "media: unknown image_gen provider \"\" (registered: (none))"},
      {BuildTTS(" openai", {}).error().Text(),
       "media: unknown tts provider \" openai\" (registered: aliyun, minimax, openai, xiaomi)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MediaTest, FactoryResultPassesThrough) {
  RegisterOnce();
  ProviderCfg blank;
  // Spaces only, to reach the factory's error; the text must come back without a prefix from the
  // table code.
  blank.api_key = "   ";
  auto r = BuildTTS("openai", blank);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "openai: api_key required");

  ProviderCfg ok;
  ok.api_key = "k";
  auto p = BuildTTS("xiaomi", ok);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->Name(), "xiaomi");
  auto audio = (*p)->Synthesize(kit::Context::Background(), TTSRequest{"hi", "", ""});
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->audio, "hi");
}

TEST(MediaTest, ConcurrentBuilds) {
  RegisterOnce();
  std::vector<std::thread> threads;
  std::atomic<int> built{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ProviderCfg cfg;
      cfg.api_key = "k";
      // Each of the 8 threads builds 200 times, hence 1600 below. Listing the names in between
      // mixes both kinds of reader on the same lock.
      for (int j = 0; j < 200; ++j) {
        if (BuildTTS("aliyun", cfg)) built.fetch_add(1);
        (void)RegisteredTTS();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(built.load(), 1600);
}

// The stop names the table and the name in the program's own words. The
// image tables are filled inside the dying child, so this process's stay as
// the other tests expect them.
TEST(MediaDeathTest, DuplicateRegistrationStops) {
  RegisterOnce();
  auto gen = [](const ProviderCfg&) -> errs::Result<std::shared_ptr<ImageGenProvider>> { return errs::Fail("unused"); };
  auto edit = [](const ProviderCfg&) -> errs::Result<std::shared_ptr<ImageEditProvider>> {
    return errs::Fail("unused");
  };
  // The speech case registers only once, because RegisterOnce has already taken "openai"; the
  // image cases start without their names and must register twice.
  struct Case {
    std::function<void()> twice;
    std::string want;
  } cases[] = {
      {[] { RegisterTTS("openai", KeyedTTS("openai")); }, "media: duplicate tts provider registration: openai\n"},
      {[&] {
         RegisterImageGen("dup-gen", gen);
         RegisterImageGen("dup-gen", gen);
       },
       "media: duplicate image_gen provider registration: dup-gen\n"},
      {[&] {
         RegisterImageEdit("dup-edit", edit);
         RegisterImageEdit("dup-edit", edit);
       },
       "media: duplicate image_edit provider registration: dup-edit\n"},
  };
  // EXPECT_DEATH runs the statement in a child process and matches the text as a pattern against
  // its standard error, so the message must be printed there and not only logged.
  for (const auto& c : cases) EXPECT_DEATH(c.twice(), c.want);
}

TEST(MediaTest, TruncateBodyKeepsCharacters) {
  EXPECT_EQ(TruncateBody(std::string(400, 'a')), std::string(400, 'a'));
  EXPECT_EQ(TruncateBody(std::string(401, 'a')), std::string(400, 'a') + "...(truncated)");
  // A three-byte character spanning byte 400 is dropped whole.
  std::string body = std::string(399, 'a') + "中" + "tail";
  // The body has 399 + 3 + 4 = 406 bytes, and the three-byte character takes bytes 400 to 402. A
  // cut at 400 would split it, so 399 bytes remain.
  EXPECT_EQ(TruncateBody(body), std::string(399, 'a') + "...(truncated)");
  EXPECT_TRUE(textutil::ValidUTF8(TruncateBody(body)));
}

}  // namespace
}  // namespace pelmo::media
