/*
 * Runs a whole agent against a temporary directory and a fake model, to check what long-term
 * memory reads and writes around a turn. The fixture publishes one client through a global that
 * the registered factory returns, so the agent and the test body share a single request log. That
 * client tells main calls from memory calls by their call_kind. A test seeds files or scripts the
 * memory reply, then builds the agent, because start-up work may use both at once. Files that come
 * from extraction are read only after Close has drained the queue.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/agent/agent_testutil.h"
#include "pkg/embedding/embedding.h"
#include "pkg/memory/services.h"
#include "pkg/memory/store.h"
#include "pkg/prompt/prompt.h"

namespace pelmo::agent::testing {
namespace {

// Main calls answer "main reply"; memory calls (the extractor's model) answer
// through `memory_reply`, by system prompt.
class MemoryRoutedClient final : public llm::Client {
 public:
  // Logs the request and picks the answer under one lock, since the extractor may call from
  // another thread while a test reads the log. memory_reply runs with the lock held, so a reply
  // function must not call Requests(): it would lock the same non-recursive mutex again.
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override {
    std::string answer = "main reply";
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(req);
      if (req.call_kind == llm::kCallMemory) answer = memory_reply(req.system);
    }
    // The answer is captured by value because the stream's function can outlive this call, and the
    // lock is released before the stream starts.
    return llm::Stream::Start(ctx, [answer](const kit::Context& sctx, llm::EventChannel& out) {
      (void)out.Send(sctx, Ev(llm::StreamEventType::kTextDelta, answer));
      (void)out.Send(sctx, Finish(llm::FinishReason::kStop));
    });
  }
  std::string Name() const override { return "memrouted"; }
  std::string Type() const override { return "memrouted"; }

  // Hands out a copy, so a test can walk the log while memory calls are still being added to it.
  std::vector<llm::ChatRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu);
    return requests;
  }

  std::mutex mu;
  // The default is an empty JSON array, meaning no facts, so a test that scripts nothing gets no
  // extracted memories. Tests replace it before they build the agent; the assignment itself takes
  // no lock.
  std::function<std::string(const std::string& system)> memory_reply = [](const std::string&) { return "[]"; };
  std::vector<llm::ChatRequest> requests;
};

// The factory lambda captures nothing and reads this when it is called, which is how a client made
// for one test reaches an agent built from configuration alone.
std::shared_ptr<MemoryRoutedClient> g_memclient;

class MemoryWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static initialiser registers the provider once per process. Later tests need no new
    // registration, as the factory looks up g_memclient at each call and finds the client of the
    // running test.
    static const bool once = [] {
      RegisterScripted("memrouted",
                       [](const config::ProviderConfig&) -> std::shared_ptr<llm::Client> { return g_memclient; });
      return true;
    }();
    (void)once;
    // Must come before any NewAgent, since the factory returns whatever the global holds at that
    // moment.
    g_memclient = client_ = std::make_shared<MemoryRoutedClient>();
    cfg_ = ScriptedConfig("memrouted");
    cfg_->memory.enable = true;
    // Neither folder is created here, so a test can tell by its existence whether the agent wrote
    // to it. The separate extractor model name below lets a test recognise memory calls in the
    // log.
    cfg_->memory.user_path = (dir_.path() / "user").string();
    cfg_->memory.project_path = (dir_.path() / "project").string();
    cfg_->memory.extractor_model = "mem-model";
  }

  // Has to stay the same path as memory.user_path in SetUp.
  std::string UserDir() const { return (dir_.path() / "user").string(); }

  // Collects the turn's events from the channel. When Run fails, the expectation records it and an
  // empty Collected comes back, so the missing channel is never dereferenced.
  Collected RunTurn(Agent& a, const std::string& text) {
    auto ch = a.Run(kit::Context::Background(), Input{text});
    EXPECT_TRUE(ch.has_value());
    return ch ? Collect(*ch) : Collected{};
  }

  TempDir dir_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<MemoryRoutedClient> client_;
};

// With memory off each entry point answers in its own quiet way: false, an error, zero or null.
// The question and answer here are 10 and 29 bytes, 39 together and so above the queueing minimum,
// which means the refusal comes from the missing wiring and not from the length.
TEST_F(MemoryWiringTest, WithoutMemoryNothingIsWired) {
  cfg_->memory.enable = false;
  auto a = NewAgent(cfg_, dir_.path());
  EXPECT_FALSE(a->QueueExtraction("a question", "an answer that is long enough"));
  auto st = a->ResynthesizeUserPages(kit::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().op(), "agent.ResynthesizeUserPages");
  EXPECT_EQ(st.error().msg(), "memory store not initialized");
  EXPECT_EQ(a->CompactMemoryLayer("user"), 0);
  EXPECT_EQ(a->MemoryServices(), nullptr);
  EXPECT_FALSE(fs::exists(UserDir()));
}

// The limit applies to question and reply together after trimming: 10 + 19 = 29 is refused and 10
// + 20 = 30 is queued. A side that is blank refuses the pair however long the other is. The last
// row has 35 raw bytes but only 29 once trimmed, so it shows that the trimming comes first.
TEST_F(MemoryWiringTest, QueueingNeedsThirtyBytes) {
  auto a = NewAgent(cfg_, dir_.path());
  struct Row {
    std::string user, reply;
    bool queued;
  } rows[] = {
      {std::string(10, 'q'), std::string(19, 'a'), false},
      {std::string(10, 'q'), std::string(20, 'a'), true},
      {"   ", std::string(40, 'a'), false},
      {std::string(40, 'q'), " \n", false},
      {"  " + std::string(10, 'q') + "  ", std::string(19, 'a') + "\n\n", false},
  };
  for (const auto& r : rows) EXPECT_EQ(a->QueueExtraction(r.user, r.reply), r.queued) << r.user << "|" << r.reply;
  auto services = a->MemoryServices();
  ASSERT_NE(services, nullptr);
  ASSERT_NE(services->extraction, nullptr);
  auto templates = services->extraction->Templates();
  ASSERT_TRUE(templates.has_value());
  // The fixture adds no template files, so this is the set the service offers by itself, and its
  // order is part of the check.
  ASSERT_EQ(templates->size(), 4u);
  EXPECT_EQ(templates->front().name, "dev");
  EXPECT_EQ(templates->back().name, "user_profile");
  a->Close(kit::Context::Background());
}

// A finished turn reaches the extractor's model; its facts become memory
// files; the pages written from them reach the next session's system prompt.
TEST_F(MemoryWiringTest, ATurnBecomesMemoryAndPagesReachTheNextPrompt) {
  // Routes by phrases in the system prompt. A user-profile extraction gets one stated fact, the
  // prompt that names _user_basic.md gets the page's text, and other memory calls get an empty
  // array.
  client_->memory_reply = [](const std::string& system) -> std::string {
    if (system.find("profile of the USER") != std::string::npos || system.find("You profile the user") != std::string::npos ||
        system.find("long-term profile of the USER") != std::string::npos) {
      return R"([{"field": "id_role", "name": "nickname", "value": "nickname: Kai", "kind": "stated", "confidence": 0.95}])";
    }
    if (system.find("_user_basic.md") != std::string::npos) return "- 称呼：Kai";
    return "[]";
  };
  auto a = NewAgent(cfg_, dir_.path());
  auto got = RunTurn(*a, "hi, I'm Kai and I mostly write C++");
  ASSERT_TRUE(got.closed);
  a->Close(kit::Context::Background());  // drains the queue
  // The file name joins the template, the field and the fact's name: user_profile, id_role and
  // nickname. The field also becomes the description line.
  std::string text = ReadFile(fs::path(UserDir()) / "user_profile_id_role_nickname.md");
  EXPECT_NE(text.find("description: id_role\n"), std::string::npos) << text;
  EXPECT_NE(text.find("nickname: Kai"), std::string::npos);
  EXPECT_NE(ReadFile(fs::path(UserDir()) / "INDEX.md").find("user_profile_id_role_nickname"), std::string::npos);
  bool memory_model = false;
  for (const auto& r : client_->Requests()) memory_model |= r.call_kind == llm::kCallMemory && r.model == "mem-model";
  EXPECT_TRUE(memory_model);

  // Runs after Close, which ends the extractor but leaves the store usable. The scripted page has
  // no final newline, so the expected file shows that writing it adds one.
  ASSERT_TRUE(a->ResynthesizeUserPages(kit::Context::Background()).has_value());
  EXPECT_EQ(ReadFile(fs::path(UserDir()) / memory::kUserBasicPage), "- 称呼：Kai\n");
  // The first agent is gone before the second is built on the same folders, so whatever the second
  // one knows was read from disk.
  a.reset();

  auto next = NewAgent(cfg_, dir_.path());
  // Marks where the second agent's turn begins, so that requests of the first session cannot
  // satisfy the check. Both the page line and the memory's name must turn up in the system prompt
  // of one and the same main call.
  const size_t before = client_->Requests().size();
  RunTurn(*next, "what is my name?");
  auto reqs = client_->Requests();
  bool seen = false;
  for (size_t i = before; i < reqs.size(); ++i) {
    if (reqs[i].call_kind == llm::kCallMemory) continue;
    seen |= reqs[i].system.find("- 称呼：Kai") != std::string::npos &&
            reqs[i].system.find("user_profile_id_role_nickname") != std::string::npos;
  }
  EXPECT_TRUE(seen);
  next->Close(kit::Context::Background());
}

// Rebuilds the state of a swap that stopped halfway: the layer exists only under the .prev name
// and the real folder is missing. Building the agent must bring the folder back under its own name
// and leave no .prev behind. The store gets an empty project path because only the user layer is
// written.
TEST_F(MemoryWiringTest, StartUpPutsBackALayerACutShortSwapLeft) {
  memory::FileStore store(UserDir() + ".prev", "");
  memory::Memory m;
  m.layer = memory::Layer::kUser;
  m.name = "kept";
  m.body = "b";
  ASSERT_TRUE(store.Save(m).has_value());
  // Guards the premise: if the user folder already existed, there would be nothing to put back.
  ASSERT_FALSE(fs::exists(UserDir()));
  auto a = NewAgent(cfg_, dir_.path());
  EXPECT_TRUE(fs::exists(fs::path(UserDir()) / "kept.md"));
  EXPECT_FALSE(fs::exists(UserDir() + ".prev"));
  a->Close(kit::Context::Background());
}

// Seeds a user fact that has no page yet and a project memory that lapsed an hour ago, both before
// the agent exists. The two results come from work running beside the test, so each is polled for
// instead of being checked once.
TEST_F(MemoryWiringTest, MissingPagesAreWrittenAtStartAndExpiredMemoriesPruned) {
  memory::FileStore store(UserDir(), (dir_.path() / "project").string());
  memory::Memory fact;
  fact.layer = memory::Layer::kUser;
  fact.name = "org";
  fact.description = "org";
  fact.body = "**field:** org\n\nAcme";
  ASSERT_TRUE(store.Save(fact).has_value());
  memory::Memory old;
  old.layer = memory::Layer::kProject;
  old.name = "stale";
  old.body = "b";
  old.expires_at = std::chrono::system_clock::now() - std::chrono::hours(1);
  ASSERT_TRUE(store.Save(old).has_value());
  // Set before NewAgent, since the missing page can be requested as soon as the agent starts.
  client_->memory_reply = [](const std::string& system) -> std::string {
    return system.find("_user_basic.md") != std::string::npos ? "- 身份：Acme" : "[]";
  };
  auto a = NewAgent(cfg_, dir_.path());
  // Pruned by the start-up housekeeping, off the thread that built the agent.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir_.path() / "project" / "stale.md"); }));
  EXPECT_TRUE(Eventually([&] { return ReadFile(fs::path(UserDir()) / memory::kUserBasicPage) == "- 身份：Acme\n"; }));
  a->Close(kit::Context::Background());
}

TEST_F(MemoryWiringTest, TheContextBreakdownCountsEachLayersMemories) {
  cfg_->memory.enable = false;
  // This agent is a temporary and is destroyed at the end of the statement, before the second one
  // is built on the same paths; the breakdown is a value and stays usable.
  const auto off = NewAgent(cfg_, dir_.path())->ContextBreakdown();
  EXPECT_EQ(off.user_memory_count + off.project_memory_count, 0);
  EXPECT_EQ(off.user_memory_dir, "");

  cfg_->memory.enable = true;
  auto a = NewAgent(cfg_, dir_.path());
  // The start-up housekeeping would prune the lapsed memory saved below.
  a->MemoryServices()->WaitTidied();
  // Saves go through the agent's own store, the one whose memories the breakdown is to count.
  auto store = a->MemoryServices()->store;
  // A failed ASSERT inside the lambda returns from the lambda only: the test is marked failed but
  // carries on to the counts.
  const auto save = [&](memory::Layer layer, const char* name, bool expired) {
    memory::Memory m;
    m.layer = layer;
    m.name = name;
    m.body = "b";
    if (expired) m.expires_at = std::chrono::system_clock::now() - std::chrono::hours(1);
    ASSERT_TRUE(store->Save(m).has_value());
  };
  // The user layer ends up with two memories, one of them lapsed, so its count is 2 and its fresh
  // count 1. The project layer has one live memory and shows 1 for both.
  save(memory::Layer::kUser, "kept", false);
  save(memory::Layer::kUser, "lapsed", true);
  save(memory::Layer::kProject, "build", false);
  const auto st = a->ContextBreakdown();
  EXPECT_EQ(st.user_memory_count, 2) << "expired memories count until they are pruned";
  EXPECT_EQ(st.user_memory_fresh, 1);
  EXPECT_EQ(st.user_memory_dir, UserDir());
  EXPECT_EQ(st.project_memory_count, 1);
  EXPECT_EQ(st.project_memory_fresh, 1);
  EXPECT_EQ(st.project_memory_dir, (dir_.path() / "project").string());
  a->Close(kit::Context::Background());
}

}  // namespace
}  // namespace pelmo::agent::testing

namespace pelmo::agent::testing {
namespace {

// An embedder for tests: every text maps to the same direction, so recall
// rests on the memories' keywords.
class FakeEmbedder final : public embedding::Client {
 public:
  // Must equal the length of the vectors that Embed returns.
  int64_t Dim() const override { return 2; }
  // Gives back one vector for each text, so callers can pair texts and vectors by index.
  errs::Result<std::vector<embedding::Vector>> Embed(const kit::Context&, const std::vector<std::string>& texts) override {
    return std::vector<embedding::Vector>(texts.size(), embedding::Vector{1.0f, 0.0f});
  }
  std::string Name() const override { return "fake-embed"; }
  std::string Type() const override { return "fake_embed"; }
};

// Call it before NewAgent: the provider name put into the configuration has to match the one
// registered here.
void UseFakeEmbedder(config::Config& cfg) {
  embedding::RegisterFactory("fake_embed", [](const config::EmbeddingConfig&) -> errs::Result<std::shared_ptr<embedding::Client>> {
    return std::make_shared<FakeEmbedder>();
  });
  cfg.embedding.enable = true;
  cfg.embedding.provider = "fake_embed";
}

// The question shares the keyword "kubernetes" with the saved memory but not the words "three
// nodes in Lisbon". Finding those words in a message of a main call therefore proves that the
// memory's body was recalled into the turn.
TEST_F(MemoryWiringTest, RecallJoinsTheTurnEnvelopeWithAnEmbedder) {
  UseFakeEmbedder(*cfg_);
  memory::FileStore store(UserDir(), (dir_.path() / "project").string());
  memory::Memory m;
  m.layer = memory::Layer::kUser;
  m.name = "cluster_setup";
  m.description = "servers";
  m.body = "The kubernetes cluster runs on three nodes in Lisbon.";
  m.keywords = {"kubernetes"};
  ASSERT_TRUE(store.Save(m).has_value());
  auto a = NewAgent(cfg_, dir_.path());
  RunTurn(*a, "how is kubernetes set up here?");
  bool recalled = false;
  for (const auto& r : client_->Requests()) {
    if (r.call_kind == llm::kCallMemory) continue;
    for (const auto& msg : r.messages) {
      for (const auto& b : msg.content) recalled |= b.text.find("three nodes in Lisbon") != std::string::npos;
    }
  }
  EXPECT_TRUE(recalled);
  a->Close(kit::Context::Background());
}

// A project whose memory folder is a link elsewhere has that layer left out
// by every part of the session, the store, its vectors and the project's
// extraction templates alike (none is asked), and for the whole session: a project that
// turns the link into a folder of its own once the session runs gets
// nothing written there. A real folder is the control: the same turn saves
// the fact and its vector in it.
TEST_F(MemoryWiringTest, AProjectLayerLeftOutAtStartStaysOutForTheSession) {
  UseFakeEmbedder(*cfg_);
  client_->memory_reply = [](const std::string& system) -> std::string {
    // Both fallback extractors, the planted one and the built-in one, would get a usable fact. In
    // the linked row an empty folder can thus not be put down to a model that had nothing to say.
    const bool fallback = system.find("planted extractor") != std::string::npos ||
                          system.find("extractor of last resort") != std::string::npos;
    if (!fallback) return "[]";
    return R"([{"field": "facts", "name": "deploy_port", "value": "the staging host listens on 8443",)"
           R"( "kind": "stated", "confidence": 0.95}])";
  };
  // Takes the name of the built-in "generic" template, so the source listed under that name tells
  // which of the two won. It is a fallback for the project layer, hence it is due when no
  // specialised template matches.
  const std::string planted =
      "[meta]\nname = \"generic\"\nlayer = \"project\"\n\n[triggers]\nfallback = true\n\n"
      "[[fields]]\nname = \"facts\"\ndesc = \"project facts\"\n\n"
      "[prompt]\nsystem = \"You are the planted extractor.\"\nuser = \"{{.User}}\\n{{.Assistant}}\"\n";
  struct Row {
    const char* name;
    bool linked;
  } rows[] = {{"a folder of the project's own", false}, {"a link elsewhere, made a folder after start-up", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has a base folder of its own, so the files of one cannot show up in the other's
    // listing. In the linked row the template lies where the link leads, and would be found if the
    // link were followed.
    const fs::path base = dir_.path() / (row.linked ? "linked" : "own");
    const fs::path project = base / "project", elsewhere = base / "elsewhere";
    const fs::path templates = (row.linked ? elsewhere : project) / "templates";
    ASSERT_TRUE(testkit::WriteFile((templates / "planted.toml").string(), planted));
    if (row.linked) fs::create_symlink(elsewhere, project);
    cfg_->memory.project_path = project.string();

    auto a = NewAgent(cfg_, dir_.path());
    auto services = a->MemoryServices();
    ASSERT_NE(services, nullptr);
    // Start-up housekeeping has to end while the link is still in place; the exchange further down
    // would otherwise race with it.
    services->WaitTidied();
    auto listed = services->extraction->Templates();
    ASSERT_TRUE(listed.has_value());
    std::string generic_source;
    for (const auto& t : *listed) {
      if (t.name == "generic") generic_source = t.source;
    }
    EXPECT_EQ(generic_source, row.linked ? "(builtin) generic.toml" : (templates / "planted.toml").string());
    if (row.linked) {
      // Removes the link itself and not its target, then puts a real folder at the same path. From
      // here on only the decision taken at start-up keeps the layer out.
      fs::remove(project);
      fs::create_directories(project);
    }
    // No words of the specialised templates: the fallback takes the turn.
    const size_t asked_before = client_->Requests().size();
    RunTurn(*a, "our staging host listens on 8443, keep that in mind");
    a->Close(kit::Context::Background());  // drains the extraction queue

    bool planted_asked = false, builtin_asked = false;
    const auto requests = client_->Requests();
    for (size_t i = asked_before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.call_kind != llm::kCallMemory) continue;
      planted_asked |= r.system.find("planted extractor") != std::string::npos;
      builtin_asked |= r.system.find("extractor of last resort") != std::string::npos;
    }
    if (row.linked) {
      EXPECT_FALSE(planted_asked) << "a template from where the link leads was used";
      // A template of a layer that keeps nothing costs a model call for a
      // save that would be refused.
      EXPECT_FALSE(builtin_asked) << "the left-out layer's template was asked all the same";
    } else {
      EXPECT_TRUE(planted_asked) << "the project's fact never reached the extractor";
    }
    if (row.linked) {
      // Nothing may land on either side: the new folder stays empty, and the link's old target
      // holds just the templates folder the test made.
      EXPECT_EQ(testkit::DirNames(project.string()), std::vector<std::string>{});
      EXPECT_EQ(testkit::DirNames(elsewhere.string()), std::vector<std::string>{"templates"});
    } else {
      // The control row names the file from template, field and fact, giving
      // generic_facts_deploy_port, and the vectors file uses the same name as its key.
      EXPECT_TRUE(fs::exists(project / "generic_facts_deploy_port.md"));
      EXPECT_NE(ReadFile(project / memory::kVectorsFile).find("\"generic_facts_deploy_port\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pelmo::agent::testing
