/*
 * Checks how one-shot model calls pick a provider and model, shape the request and turn the reply
 * into text or an error. The first tests cover pure functions that build candidate chains and
 * notices. MockCallsTest then runs whole calls against scripted clients, and VendorCallsTest sends
 * them over loopback HTTP so that bodies and headers can be read back. Both fixtures keep a
 * OneShotEnv pointing at their own config and registry, so a test sets up cfg_ or env_ and queues
 * any replies before it makes the call.
 */
#include "pkg/agent/oneshot_calls.h"

#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/builtin/register.h"
#include "pkg/llm/registry.h"
#include "pkg/llm/providers/mock/mock.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/log/log.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::agent {
namespace {

using providers::testing::FakeVendor;
using providers::testing::Reply;
namespace ev = providers::testing::openai_events;

config::ProviderConfig Provider(std::string name, std::string type, std::string base_url = "") {
  config::ProviderConfig p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.base_url = std::move(base_url);
  p.api_key = "k";
  return p;
}

// Keeps the chain's order and any repeats, so comparing the result with a literal list checks
// ordering and duplicate removal at once.
std::vector<std::string> Keys(const std::vector<OneShotTarget>& chain) {
  std::vector<std::string> out;
  for (const auto& t : chain) out.push_back(t.Key());
  return out;
}

// The registry is null and "mainp" is no entry of cfg.providers, so these chains have to come from
// the config and the main selection alone, without any provider being resolved.
TEST(OneShotTest, SummaryCandidates) {
  // In the "duplicates" case, "other/a" repeats the primary, the blank entry is dropped, and "a"
  // has no prefix, so it takes the primary provider and becomes "other/a" again. "main_model" adds
  // mainp/mainm and "[main_model]" repeats it, which leaves two. In the "model-y/variant" case,
  // "model-y" names no configured provider, so the whole text counts as a model name of provider
  // "s".
  struct Case {
    const char* name;
    std::string sm_provider, sm_model, c_provider, c_model;
    std::vector<std::string> fallbacks;
    std::vector<std::string> want;
  } cases[] = {
      {"compression model with main provider, then main", "", "", "", "cm", {}, {"mainp/cm", "mainp/mainm"}},
      {"nothing configured: only the main selection", "", "", "", "", {}, {"mainp/mainm"}},
      {"main token and provider entry; main not repeated at the end",
       "s", "sm", "", "", {" [MAIN] ", "other/model-x"}, {"s/sm", "mainp/mainm", "other/model-x"}},
      {"entry whose prefix is no provider keeps the primary provider",
       "s", "sm", "", "", {"model-y/variant"}, {"s/sm", "s/model-y/variant", "mainp/mainm"}},
      {"duplicates and blanks skipped",
       "other", "a", "", "", {"other/a", "  ", "a", "main_model", "[main_model]"}, {"other/a", "mainp/mainm"}},
      {"summary beats compression, per part",
       "", "sm", "cp", "cm", {}, {"cp/sm", "mainp/mainm"}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.providers = {Provider("other", "mock"), Provider("s", "mock")};
    cfg.summary_model.provider = c.sm_provider;
    cfg.summary_model.model = c.sm_model;
    cfg.summary_model.fallback_models = c.fallbacks;
    cfg.compression.provider = c.c_provider;
    cfg.compression.model = c.c_model;
    OneShotEnv env{nullptr, &cfg, "mainp", "mainm", "", ""};
    EXPECT_EQ(Keys(SummaryCandidates(env)), c.want) << c.name;
  }
}

// An unconfigured vision model gives an empty chain, whereas the summary chain then still holds
// the main selection. The main model may not see images unless the user has set up vision, so both
// provider and model must be present before there is any candidate.
TEST(OneShotTest, VisionCandidates) {
  config::Config cfg;
  cfg.providers = {Provider("other", "mock"), Provider("v", "mock")};
  // The env holds a pointer to cfg, so the edits below are seen by the next VisionCandidates call
  // without building the env again.
  OneShotEnv env{nullptr, &cfg, "mainp", "mainm", "", ""};
  EXPECT_TRUE(VisionCandidates(env).empty());
  cfg.vision_model.provider = "v";
  EXPECT_TRUE(VisionCandidates(env).empty()) << "provider without model is not configured";
  cfg.vision_model.model = "vm";
  cfg.vision_model.fallback_models = {"other/eye", "[main]", "v/vm"};
  EXPECT_EQ(Keys(VisionCandidates(env)), (std::vector<std::string>{"v/vm", "other/eye", "mainp/mainm"}));
}

// Case and surrounding spaces are ignored. The brackets are optional for "main_model" but required
// for "main", so a bare "main" in a fallback list is not read as the token.
TEST(OneShotTest, MainModelTokens) {
  for (const char* t : {"[main]", "MAIN_MODEL", " [Main_Model] "}) EXPECT_TRUE(IsMainModelToken(t)) << t;
  for (const char* t : {"main", "[main", "main-model", ""}) EXPECT_FALSE(IsMainModelToken(t)) << t;
}

// The notice has three forms: with text it follows after an empty line; without text it depends on
// the thinking token count, where 0 says nothing was captured and 37 blames hidden reasoning.
// Comparing rfind(prefix, 0) with 0 is a starts-with test.
TEST(OneShotTest, TruncationNotices) {
  std::string a = AppendTruncationNotice("partial", 2000, 0);
  EXPECT_EQ(a.rfind("partial\n\n[NOTE TO CALLER: output was cut off at max_tokens=2000 — ", 0), 0u) << a;
  std::string b = AppendTruncationNotice("", 800, 0);
  EXPECT_EQ(b.rfind("[NOTE TO CALLER: max_tokens=800 hit with no text and no thinking captured", 0), 0u) << b;
  std::string c = AppendTruncationNotice("", 800, 37);
  EXPECT_NE(c.find("max_tokens=800 was consumed by hidden reasoning (~37 thinking tokens)"), std::string::npos) << c;
}

// Calls against the mock provider: scripted replies, no network.
class MockCallsTest : public ::testing::Test {
 protected:
  // The provider types are registered before the registry is built from entries that name them.
  // env_ takes addresses of fixture members, so a test that edits cfg_ afterwards changes what the
  // call reads.
  void SetUp() override {
    providers::RegisterAll();
    cfg_.providers = {Provider("main", "mock"), Provider("sum", "mock")};
    registry_ = llm::NewRegistry(cfg_.providers, "main");
    env_ = OneShotEnv{&registry_, &cfg_, "main", "main-model", "sess1", ""};
  }
  // Relies on the registry handing out the same client for a name each time: a script pushed on
  // the pointer returned here has to be the one that the call under test plays.
  std::shared_ptr<providers::mock::Client> Mock(const std::string& name) {
    auto c = registry_.Get(name);
    EXPECT_TRUE(c.has_value());
    return std::dynamic_pointer_cast<providers::mock::Client>(*c);
  }
  // A finish name that ParseFinishReason does not know becomes kError instead of passing as a
  // normal stop.
  static providers::mock::Script Script(std::string text, std::string thinking, std::string finish) {
    providers::mock::Script s;
    s.text = std::move(text);
    s.thinking = std::move(thinking);
    s.finish_reason = llm::ParseFinishReason(finish).value_or(llm::FinishReason::kError);
    return s;
  }

  config::Config cfg_;
  llm::Registry registry_;
  OneShotEnv env_;
};

TEST_F(MockCallsTest, SummaryAnswers) {
  // Thinking stands in for the answer when there is no text, and a "length" finish adds the
  // notice. In the "blank thinking" case the three spaces trim to no answer, yet they still count
  // as thinking, so the notice speaks of consumed tokens and not of nothing captured. An empty
  // reply that stopped normally is a success here, while the vision call treats a blank reply as a
  // failure.
  struct Case {
    const char* name;
    std::string text, thinking, finish;
    std::string want_prefix;
    bool notice;
  } cases[] = {
      {"plain text trimmed", "  the answer \n", "", "stop", "the answer", false},
      {"thinking only becomes the answer", "", "  thought it  ", "stop", "thought it", false},
      {"thinking only and cut", "", "thought", "length", "thought\n\n[NOTE TO CALLER: output was cut off", true},
      {"nothing and cut", "", "", "length", "[NOTE TO CALLER: max_tokens=2000 hit with no text", true},
      {"blank thinking and cut", "", "   ", "length", "[NOTE TO CALLER: max_tokens=2000 was consumed", true},
      {"empty is a success", "", "", "stop", "", false},
  };
  for (const auto& c : cases) {
    // With no summary model configured the chain is the main selection alone, so the script goes
    // to "main". The limit of 0 passed below stands for the default of 2000 that the expected
    // notices quote.
    Mock("main")->PushScript(Script(c.text, c.thinking, c.finish));
    auto r = CallSummaryModelLLM(kit::Context::Background(), env_, "sys", "user", 0);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    if (c.notice) {
      EXPECT_EQ(r->rfind(c.want_prefix, 0), 0u) << c.name << ": " << *r;
    } else {
      EXPECT_EQ(*r, c.want_prefix) << c.name;
    }
  }
}

// The spaces around "sum" must be trimmed before the lookup. Both clients have a reply waiting, so
// the text that comes back shows which one was asked.
TEST_F(MockCallsTest, SubAgentUsesCompressionOverride) {
  cfg_.compression.provider = " sum ";
  Mock("sum")->PushScript(Script("from sum", "", "stop"));
  Mock("main")->PushScript(Script("from main", "", "stop"));
  auto r = CallSubAgentLLM(kit::Context::Background(), env_, "s", "u", 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "from sum");
}

// The text scripted before the break must not be returned as an answer. The error gains a prefix
// for the caller and still keeps its kNetwork kind, so code that branches on the kind goes on
// working.
TEST_F(MockCallsTest, StreamErrorEndsSubAgentCall) {
  auto s = Script("half", "", "");
  s.stream_err = errs::Error::New(errs::Kind::kNetwork, "mock", "broke");
  Mock("main")->PushScript(s);
  auto r = CallSubAgentLLM(kit::Context::Background(), env_, "s", "u", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("subagent llm: stream: ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(errs::Is(r.error(), errs::Kind::kNetwork));
}

TEST_F(MockCallsTest, MissingRegistryAndProvider) {
  OneShotEnv none = env_;
  none.registry = nullptr;
  // The vision call here has neither a vision model nor an image, so expecting the same text from
  // all three also fixes the order of checks: the registry comes first.
  for (auto r : {CallSubAgentLLM(kit::Context::Background(), none, "", "", 0),
                 CallSummaryModelLLM(kit::Context::Background(), none, "", "", 0),
                 CallVisionModelLLM(kit::Context::Background(), none, "", "", {}, 0)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "llm registry not configured");
  }
  // A configured compression provider that cannot be resolved fails the sub-agent call; it does
  // not quietly go to the main provider.
  cfg_.compression.provider = "ghost";
  auto r = CallSubAgentLLM(kit::Context::Background(), env_, "", "", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("subagent llm: resolve provider \"ghost\": ", 0), 0u) << r.error().Text();
}

// With the main selection cleared and no summary model set, the chain is empty. There is no last
// error to wrap, so the message ends in a fixed reason after the count of 0.
TEST_F(MockCallsTest, NoSummaryCandidate) {
  env_.main_provider.clear();
  env_.main_model.clear();
  auto r = CallSummaryModelLLM(kit::Context::Background(), env_, "", "", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "summary model: all 0 candidate(s) failed: no summary model resolved");
}

// Three refusals, made before any model is asked: no model configured, no config at all, and no
// image. An image is supplied in the first two so that they cannot fail for the lack of one.
TEST_F(MockCallsTest, VisionPreconditions) {
  tools::ImageInput img{"\x89PNG", "image/png", "a.png"};
  auto r = CallVisionModelLLM(kit::Context::Background(), env_, "", "", {img}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vision_model not configured (set [vision_model].provider and .model in config.toml)");
  OneShotEnv no_cfg = env_;
  no_cfg.cfg = nullptr;
  r = CallVisionModelLLM(kit::Context::Background(), no_cfg, "", "", {img}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vision_model not configured");
  cfg_.vision_model.provider = "sum";
  cfg_.vision_model.model = "eye";
  r = CallVisionModelLLM(kit::Context::Background(), env_, "", "", {}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vision model: no image supplied");
}

// The picture a tool hands to the vision call reaches the provider's request
// as the same buffer: a 5 MB screenshot is not copied on the way (the
// request body then holds its one Base64 form).
TEST(VisionCallTest, ThePictureIsSharedWithTheRequestNotCopied) {
  // Records the request it is given. Copying the request into seen must leave image_data on the
  // same buffer, which the check at the end depends on. The reply needs visible text because the
  // vision call rejects a blank answer.
  class Capture : public llm::Client {
   public:
    errs::Result<llm::Stream> ChatStream(const kit::Context&, const llm::ChatRequest& req) override {
      seen = req;
      llm::StreamEvent ev;
      ev.type = llm::StreamEventType::kTextDelta;
      ev.text = "seen";
      return llm::Stream::FromEvents({ev});
    }
    std::string Name() const override { return "cap"; }
    std::string Type() const override { return "capture-vision"; }
    llm::ChatRequest seen;
  };
  auto capture = std::make_shared<Capture>();
  // The factory returns the captured instance and not a new client, so the test can look into the
  // very object that received the request.
  llm::RegisterFactory("capture-vision", [capture](config::ProviderConfig) -> errs::Result<std::shared_ptr<llm::Client>> {
    return std::shared_ptr<llm::Client>(capture);
  });
  config::Config cfg;
  config::ProviderConfig p;
  p.name = "cap";
  p.type = "capture-vision";
  cfg.providers = {p};
  cfg.vision_model.provider = "cap";
  cfg.vision_model.model = "eye";
  llm::Registry reg = llm::NewRegistry(cfg.providers, "cap");
  OneShotEnv env{&reg, &cfg, "cap", "eye", "s", ""};
  tools::ImageInput img{std::string(1 << 20, 'p'), "image/png", "a.png"};
  auto r = CallVisionModelLLM(kit::Context::Background(), env, "", "what?", {img}, 0);
  ASSERT_TRUE(r) << r.error().Text();
  // The empty system prompt adds no message, which leaves one user message with the question in
  // block 0 and the picture in block 1. The sizes are asserted, not just expected, because the
  // indexing that follows would run out of range.
  ASSERT_EQ(capture->seen.messages.size(), 1u);
  const auto& blocks = capture->seen.messages[0].content;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].image_media_type, "image/png");
  EXPECT_TRUE(blocks[1].image_data.SharesBufferWith(img.data)) << "the bytes were copied into the request";
}

// Calls through the OpenAI-compatible provider against a loopback vendor:
// what goes on the wire, and the chain moving on after a failure.
class VendorCallsTest : public ::testing::Test {
 protected:
  // The vendors are fixture members, already constructed when SetUp runs, so their addresses are
  // known when the config is filled. "a" serves as the main provider and "b" as the configured
  // special model in the tests that need a chain.
  void SetUp() override {
    providers::RegisterAll();
    cfg_.providers = {Provider("a", "openai_chat", a_.BaseURL() + "/v1"),
                      Provider("b", "openai_chat", b_.BaseURL() + "/v1")};
    registry_ = llm::NewRegistry(cfg_.providers, "a");
    env_ = OneShotEnv{&registry_, &cfg_, "a", "main-model", "sess1", ""};
  }
  // Empty text leaves out the content event altogether, so the stream then carries just the finish
  // event and the end marker.
  static Reply Answer(const std::string& text, const std::string& finish = "stop") {
    Reply r = Reply::Stream();
    if (!text.empty()) r.Data(ev::Content(text));
    r.Data(ev::Finish(finish)).Done();
    return r;
  }
  // EXPECT_GT records a failure without leaving the helper, so the size is tested again before
  // indexing; a missing request gives a null JSON value.
  static nlohmann::json Body(const FakeVendor& v, size_t i) {
    auto reqs = v.Requests();
    EXPECT_GT(reqs.size(), i);
    return reqs.size() > i ? nlohmann::json::parse(reqs[i].body) : nlohmann::json();
  }

  // Members are destroyed in reverse order, so the registry goes before the vendors that its
  // providers were pointed at.
  FakeVendor a_, b_;
  config::Config cfg_;
  llm::Registry registry_;
  OneShotEnv env_;
};

TEST_F(VendorCallsTest, SummaryFallsBackAlongTheChain) {
  cfg_.summary_model.provider = "b";
  cfg_.summary_model.model = "small";
  // The chain starts as b/small, a/main-model, b/small and would end with the main selection
  // a/main-model; without the repeats two candidates remain. The 400 from "b" moves the call on to
  // "a" without a second try at "b".
  cfg_.summary_model.fallback_models = {"a/main-model", "b/small"};
  b_.Push(Reply::JSON(400, R"({"error":{"message":"bad model","type":"invalid_request_error"}})"));
  a_.Push(Answer("summary from a"));
  auto r = CallSummaryModelLLM(kit::Context::Background(), env_, "sys", "text", 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "summary from a");
  // Duplicates were skipped: one request to each vendor only.
  EXPECT_EQ(b_.RequestCount(), 1u);
  EXPECT_EQ(a_.RequestCount(), 1u);
  nlohmann::json first = Body(b_, 0);
  EXPECT_EQ(first["model"], "small");
  EXPECT_EQ(first["max_tokens"], 2000) << "0 means the summary default";
  EXPECT_EQ(first["thinking"], (nlohmann::json{{"type", "disabled"}})) << "summary asks for thinking off";
  EXPECT_EQ(Body(a_, 0)["model"], "main-model");
  auto headers = a_.Requests()[0].headers;
  EXPECT_EQ(headers.Get("X-Pelmo-Session-Id"), "summary.sess1");
}

// No fallbacks are listed, yet two candidates are counted, since the main selection a/main-model
// closes the chain. The text comes from the error of "a", which was asked last.
TEST_F(VendorCallsTest, AllCandidatesFail) {
  cfg_.summary_model.provider = "b";
  cfg_.summary_model.model = "small";
  b_.Push(Reply::JSON(400, R"({"error":{"message":"nope","type":"x"}})"));
  a_.Push(Reply::JSON(400, R"({"error":{"message":"last","type":"x"}})"));
  auto r = CallSummaryModelLLM(kit::Context::Background(), env_, "sys", "text", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("summary model: all 2 candidate(s) failed: chat: ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("last"), std::string::npos) << "wraps the last error";
}

// Just the compression model is set, so the provider stays the main one. The extra body is merged
// into the top level of the request, 0 becomes the sub-agent default of 800, and the session
// header joins the parent's session id and the child's id.
TEST_F(VendorCallsTest, SubAgentRequestAndHeaders) {
  cfg_.compression.model = "compressor";
  cfg_.compression.sub_agent_thinking = true;
  cfg_.compression.sub_agent_extra_body = config::JsonObject(nlohmann::json{{"top_k", 5}});
  env_.session_id = "parent";
  env_.sub_id = "child7";
  a_.Push(Answer("done"));
  auto r = CallSubAgentLLM(kit::Context::Background(), env_, "sys", "u", 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "done");
  nlohmann::json body = Body(a_, 0);
  EXPECT_EQ(body["model"], "compressor");
  EXPECT_EQ(body["max_tokens"], 800);
  EXPECT_EQ(body["top_k"], 5);
  EXPECT_FALSE(body.contains("thinking")) << "thinking on is not switched off";
  EXPECT_EQ(a_.Requests()[0].headers.Get("X-Pelmo-Session-Id"), "sub.parent.child7");
}

TEST_F(VendorCallsTest, VisionSkipsBlankAnswersAndSendsImages) {
  cfg_.vision_model.provider = "b";
  cfg_.vision_model.model = "eye";
  // Three spaces are a well-formed reply but a blank answer, so the call goes on to the main
  // model. Its "length" finish then adds the notice with the vision default of 1500 tokens.
  b_.Push(Answer("   "));
  a_.Push(Answer("a cat", "length"));
  tools::ImageInput img{"IMGBYTES", "image/jpeg", "c:/x.jpg"};
  auto r = CallVisionModelLLM(kit::Context::Background(), env_, "sys", "what?", {img, img}, 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->rfind("a cat\n\n[NOTE TO CALLER: output was cut off at max_tokens=1500", 0), 0u) << *r;
  nlohmann::json body = Body(b_, 0);
  EXPECT_EQ(body["max_tokens"], 1500);
  // Searching the dumped text finds the question and the image data wherever the provider places
  // them within the messages.
  std::string dumped = body["messages"].dump();
  EXPECT_NE(dumped.find("what?"), std::string::npos);
  EXPECT_NE(dumped.find("data:image/jpeg;base64,"), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find("c:/x.jpg"), std::string::npos) << "the image's name is not sent";
}

// Both replies trim to nothing, and when the last candidate is blank too, the reason given is
// "empty response". The count of 2 is the vision model plus the main selection, which is added
// although no fallback names it.
TEST_F(VendorCallsTest, VisionAllBlank) {
  cfg_.vision_model.provider = "b";
  cfg_.vision_model.model = "eye";
  b_.Push(Answer(" "));
  a_.Push(Answer("\n"));
  tools::ImageInput img{"x", "image/png", ""};
  auto r = CallVisionModelLLM(kit::Context::Background(), env_, "", "q", {img}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vision model: all 2 candidate(s) failed: empty response");
}

// A question whose caller gave up (an agent closing cancels its side
// questions) is no failure of the model: no error or warning record, and no
// further candidate of the chain is asked.
TEST_F(VendorCallsTest, CancelledQuestionIsNoErrorAndEndsTheChain) {
  cfg_.summary_model.provider = "b";
  cfg_.summary_model.model = "small";
  testkit::TempDir dir("oneshot-log");
  const std::string log_path = dir / "log.jsonl";
  ASSERT_TRUE(log::Init(log::Level::kWarn, log_path, false, false));
  // The log settings are process-wide, so the destructor restores them even when an ASSERT leaves
  // the test early. Being declared after dir, it runs before the temporary folder is removed.
  struct RestoreLog {
    ~RestoreLog() { (void)log::Init(log::Level::kInfo, "", false, false); }
  } restore;

  // Cancelled before the request is sent.
  auto [gone, cancel_gone] = kit::WithCancel(kit::Context::Background());
  cancel_gone();
  auto r = CallSummaryModelLLM(gone, env_, "sys", "text", 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), errs::kCanceled)) << r.error().Text();

  // Cancelled while the answer streams.
  b_.Push(Reply::Stream().Data(ev::Content("part")).Hang());
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  // The call blocks, so it runs on its own thread. The context is captured through a named copy
  // because a structured binding could not be captured directly before C++20.
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return CallSummaryModelLLM(ctx, env_, "s", "t", 10); });
  // Cancelling before the vendor has the request would merely repeat the first half of the test,
  // so the cancellation waits for it to arrive.
  ASSERT_TRUE(b_.WaitRequests(1, std::chrono::seconds(30)));
  cancel();
  auto mid = call.get();
  ASSERT_FALSE(mid);
  EXPECT_TRUE(errs::Is(mid.error(), errs::kCanceled)) << mid.error().Text();

  EXPECT_EQ(a_.RequestCount(), 0u) << "the next candidate is not asked for a caller that gave up";
  std::ifstream in(log_path);
  std::stringstream records;
  records << in.rdbuf();
  EXPECT_EQ(records.str(), "") << "no warning or error record";
}

}  // namespace
}  // namespace pelmo::agent
