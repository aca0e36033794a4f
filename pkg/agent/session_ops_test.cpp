// Saving, resuming, forking and undoing an agent's session, its goal and its
// counts, against the real session file store in a temporary root.
#include "pkg/agent/session_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/agent_testutil.h"
#include "pkg/coldstore/coldstore.h"
#include "pkg/manifest/manifest.h"
#include "pkg/pins/pins.h"
#include "pkg/session/session.h"
#include "pkg/tokens/tokens.h"

namespace pelmo::agent {
namespace {

using namespace testing;

// The closing false is the message's cache_breakpoint; each message built here holds exactly one
// text block.
llm::Message Text(llm::Role role, std::string text) { return llm::Message{role, {llm::ContentBlock::OfText(std::move(text))}, false}; }

// The real file store, counting saves and failing them on request.
class CountingStore final : public session::Store {
 public:
  explicit CountingStore(std::string root) : inner_(std::move(root)) {}
  errs::Status Delete(const std::string& cwd, const std::string& id) override { return inner_.Delete(cwd, id); }
  bool IsKnown(const std::string& cwd, const std::string& id) override { return inner_.IsKnown(cwd, id); }
  errs::Result<std::vector<session::Summary>> List(const std::string& cwd) override { return inner_.List(cwd); }
  errs::Result<session::Snapshot> Load(const std::string& cwd, const std::string& id) override {
    return inner_.Load(cwd, id);
  }
  errs::Status Register(const std::string& cwd, const std::string& id) override { return inner_.Register(cwd, id); }
  errs::Status Save(const session::Snapshot& s) override {
    // Counted before the failure switch is looked at, so a refused save counts as well. The tests
    // that measure how often a failing agent tries to save depend on this order.
    ++saves;
    // Fails before the real store is reached, so the file on disk stays as the last good save left
    // it.
    if (fail) return errs::Fail(errs::Errorf("disk full"));
    return inner_.Save(s);
  }
  // Goes past both the counter and the failure switch: tests read and rewrite session files
  // through it without changing saves.
  session::FileStore& inner() { return inner_; }

  // Atomic because saves can come from several threads at once, as in
  // ConcurrentSavesLeaveTheLatestStateOnDisk.
  std::atomic<int> saves{0};
  std::atomic<bool> fail{false};

 private:
  session::FileStore inner_;
};

// Gives each test its own temporary root with two sibling folders, state/projects for the session
// files and proj as the working directory. Agents made by one test share store_, so a second agent
// given the first one's id resumes what that one saved.
class SessionOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::make_shared<ScriptedClient>("main");
    ServeClients("session_scripted", {{"main", main_}});
    cfg_ = ScriptedConfig("session_scripted");
    store_ = std::make_shared<CountingStore>((dir_.path() / "state" / "projects").string());
    cwd_ = (dir_.path() / "proj").string();
    testkit::MakeProjectRoot(cwd_);
  }

  // An empty session_id leaves the choice of an id to the agent; a given one makes it resume that
  // session when the store has it. Without a store the fixture's store_ still exists, but the
  // agent is not given it.
  std::shared_ptr<Agent> Make(std::string session_id = {}, bool with_store = true) {
    Options o;
    o.session_id = std::move(session_id);
    if (with_store) o.sessions = store_;
    return NewAgent(cfg_, cwd_, std::move(o));
  }

  // An ASSERT leaves only this helper, not the calling test: a turn that fails to start or to
  // close its channel marks the test as failed, and the caller's next lines still run.
  void Turn(Agent& a, const std::string& text) {
    auto ch = a.Run(kit::Context::Background(), Input{text});
    ASSERT_TRUE(ch.has_value()) << ch.error().Text();
    ASSERT_TRUE(Collect(*ch).closed);
  }

  // Every load error becomes nullopt, so a file that is absent and one that cannot be read look
  // alike. Callers that dereference the result at once rely on a good save having come before.
  std::optional<session::Snapshot> Saved(const std::string& id) {
    auto s = store_->inner().Load(cwd_, id);
    if (!s) return std::nullopt;
    return std::move(*s);
  }

  // Declared first and so destroyed last: the store and the client are released before the folder
  // object goes.
  TempDir dir_;
  std::string cwd_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<CountingStore> store_;
  std::shared_ptr<ScriptedClient> main_;
};

TEST(FirstUserPreviewTest, Cases) {
  using llm::kRoleAssistant;
  using llm::kRoleUser;
  const std::string a100(100, 'a'), a80(80, 'b');
  // 26 three-byte characters: byte 80 falls inside the 27th.
  std::string han;
  // 30 characters make 90 bytes, enough to force a cut. 80 / 3 leaves 26 whole characters, so 78
  // bytes are kept and the dots follow them.
  for (int i = 0; i < 30; ++i) han += "\xe4\xb8\xad";
  // A user message without any text. Placed before "second" in a case below, it shows that the
  // search stops at the first user message instead of going on to one with text.
  llm::Message image_only{kRoleUser, {llm::ContentBlock{}}, false};
  image_only.content[0].type = llm::kBlockImage;
  image_only.content[0].image_url = "http://x/y.png";
  struct Case {
    const char* name;
    std::vector<llm::Message> history;
    std::string want;
  } cases[] = {
      {"100 ASCII bytes are cut to 80 plus dots", {Text(kRoleUser, a100)}, std::string(80, 'a') + "..."},
      {"exactly 80 bytes stay whole", {Text(kRoleUser, a80)}, a80},
      {"no user message gives nothing", {Text(kRoleAssistant, "hi")}, ""},
      {"text blocks are joined without separator and trimmed",
       {llm::Message{kRoleUser, {llm::ContentBlock::OfText("  ab"), llm::ContentBlock::OfText("cd \n")}, false}},
       "abcd"},
      {"only the first user message counts, even without text",
       {Text(kRoleAssistant, "x"), image_only, Text(kRoleUser, "second")},
       ""},
      {"a cut never splits a character", {Text(kRoleUser, han)}, han.substr(0, 78) + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstUserPreview(c.history), c.want) << c.name;
}

TEST(ComputeStatsTest, CountsRolesAndEveryKindOfText) {
  llm::Message think{llm::kRoleAssistant, {}, false};
  llm::ContentBlock tb;
  tb.type = llm::kBlockThinking;
  tb.thinking = "let me think";
  think.content.push_back(tb);
  llm::ContentBlock call;
  call.type = llm::kBlockToolUse;
  // Only the input of the call enters the sums: neither the id "c1" nor the name "read_file" is in
  // the list of texts below. MessageTokens differs here, as it counts the name too.
  call.tool_use = llm::ToolUseBlock{"c1", "read_file", R"({"path":"a.txt"})"};
  think.content.push_back(call);
  llm::ContentBlock res;
  res.type = llm::kBlockToolResult;
  res.tool_result = llm::ToolResultBlock{"c1", {llm::ContentBlock::OfText("file body"), llm::ContentBlock::OfText("more")}, false, 3};
  llm::Message tool{llm::kRoleTool, {res}, false};
  std::vector<llm::Message> h = {Text(llm::kRoleUser, "hello"), think, tool, Text(llm::kRoleAssistant, "done")};

  const MessageStats st = ComputeStats(h);
  EXPECT_EQ(st.total_messages, 4);
  EXPECT_EQ(st.user_count, 1);
  EXPECT_EQ(st.assistant_count, 2);
  EXPECT_EQ(st.tool_count, 1);
  // One entry for each counted text, the two result blocks apart. The sizes are 5 + 12 + 16 + 9 +
  // 4 + 4, so total_bytes must be 50.
  const std::vector<std::string> texts = {"hello", "let me think", R"({"path":"a.txt"})", "file body", "more", "done"};
  int64_t bytes = 0, est = 0;
  for (const auto& t : texts) {
    bytes += static_cast<int64_t>(t.size());
    est += tokens::Estimate(t);  // each text on its own, not the joined whole
  }
  EXPECT_EQ(st.total_bytes, bytes);
  EXPECT_EQ(st.est_tokens, est);
}

TEST_F(SessionOpsTest, GoalIsTrimmedBoundedAndSaved) {
  // One agent runs through all the cases, so their order matters: the refused 2049 bytes must
  // leave the goal of the case before it, and the blanks then have that goal to clear.
  auto a = Make();
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string want_goal;  // after the call
    std::string want_err;
  } cases[] = {
      {"trimmed", "  ship the release \n", true, "ship the release", ""},
      {"2048 bytes after trimming are accepted", " " + std::string(2048, 'g') + " ", true, std::string(2048, 'g'), ""},
      {"2049 bytes are refused and the old goal stays", std::string(2049, 'h'), false, std::string(2048, 'g'),
       "goal too long: 2049 bytes (max 2048)"},
      {"blanks clear the goal", " \t\n", true, "", ""},
  };
  for (const auto& c : cases) {
    const int before = store_->saves;
    auto st = a->SetUserGoal(c.input);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Text(), c.want_err) << c.name;
    }
    EXPECT_EQ(a->UserGoal(), c.want_goal) << c.name;
    // Each accepted goal costs exactly one save, clearing by blanks included, and a refused one
    // costs none.
    EXPECT_EQ(store_->saves - before, c.ok ? 1 : 0) << c.name;
    if (c.ok) {
      EXPECT_EQ(Saved(a->SessionID())->user_goal, c.want_goal) << c.name;
    }
  }
  // The last case left the goal empty, so one is set again; otherwise ClearUserGoal would have
  // nothing to clear and the checks would pass without it.
  ASSERT_TRUE(a->SetUserGoal("again").has_value());
  a->ClearUserGoal();
  EXPECT_EQ(a->UserGoal(), "");
  EXPECT_EQ(Saved(a->SessionID())->user_goal, "");
}

TEST_F(SessionOpsTest, WithoutStoreNothingIsSavedAndForkIsRefused) {
  auto a = Make({}, /*with_store=*/false);
  Turn(*a, "hello");
  // Setting a goal succeeds without a store, since it is kept in memory; only the fork, which
  // needs somewhere to write the copy, is refused.
  ASSERT_TRUE(a->SetUserGoal("g").has_value());
  EXPECT_EQ(store_->saves, 0);
  auto fork = a->ForkSession();
  ASSERT_FALSE(fork.has_value());
  EXPECT_EQ(fork.error().Text(), "session store not available");
}

TEST_F(SessionOpsTest, FailedSaveIsNotTheCallersFailure) {
  auto a = Make();
  store_->fail = true;
  Turn(*a, "hello");  // the turn still ends normally
  EXPECT_TRUE(a->SetUserGoal("g").has_value());
  // At least one attempt for the turn and one for the goal. The bound is open upwards because the
  // number of saves within a turn is not what is tested here.
  EXPECT_GE(store_->saves, 2);
  store_->fail = false;
  a->PersistSession();  // the next save writes everything
  ASSERT_TRUE(Saved(a->SessionID()).has_value());
  // The user message and its answer, although no save succeeded during their turn: a save writes
  // the conversation as held in memory, not just what is new.
  EXPECT_EQ(Saved(a->SessionID())->messages.size(), 2u);
}

TEST_F(SessionOpsTest, FailedSaveIsToldBeforeTheTurnEndsAndTheNextSaveWritesEverything) {
  // A real fault for root too: the store's root is a regular file (ENOTDIR).
  const fs::path state = dir_.path() / "faulty";
  fs::create_directories(state);
  auto file_store = std::make_shared<session::FileStore>((state / "projects").string());
  // The hook captures mu and told by reference, so both are declared before the agent and outlive
  // it. The lock is there because the hook may run on another thread than the test's.
  std::mutex mu;
  std::vector<SaveFailure> told;
  Options o;
  o.sessions = file_store;
  o.on_save_failed = [&](const SaveFailure& f) {
    std::lock_guard<std::mutex> lock(mu);
    told.push_back(f);
  };
  auto a = NewAgent(cfg_, cwd_, std::move(o));
  const std::string path = file_store->SessionPath(cwd_, a->SessionID());

  main_->Push(TextAnswer("one"));
  Turn(*a, "first");  // saved
  EXPECT_FALSE(a->LastSaveFailure().has_value());
  // The folder is moved aside instead of deleted, so the file saved by the first turn can be put
  // back later.
  fs::rename(state / "projects", state / "projects.away");
  // The temporary stream is closed at the end of this statement, so the regular file is in place
  // before the next turn tries to save.
  std::ofstream(state / "projects") << "not a folder";

  main_->Push(TextAnswer("two"));
  Turn(*a, "second");
  {
    // Told on the turn's own save, before its channel closed.
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].session_id, a->SessionID());
    EXPECT_EQ(told[0].path, path);
    EXPECT_NE(told[0].reason.find("not a directory"), std::string::npos) << told[0].reason;
  }
  auto failed = a->LastSaveFailure();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(SaveFailureText(*failed),
            "session not saved to " + path + ": " + failed->reason + " (kept in memory; the next save retries)");

  // The fault goes; the next save writes both turns, and the failure is over.
  fs::remove(state / "projects");
  // The regular file has to be removed first, because a directory cannot be renamed onto it.
  fs::rename(state / "projects.away", state / "projects");
  main_->Push(TextAnswer("three"));
  Turn(*a, "third");
  EXPECT_FALSE(a->LastSaveFailure().has_value());
  auto saved = file_store->Load(cwd_, a->SessionID());
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  // Three turns of two messages each. Index 2 is the user message of the second turn, the one
  // whose save failed, so it came from memory with the third turn's save.
  ASSERT_EQ(saved->messages.size(), 6u);
  EXPECT_EQ(saved->messages[2].content[0].text, "second");
  std::lock_guard<std::mutex> lock(mu);
  // Still the one failure from the second turn: neither the good save before it nor the one after
  // it called the hook.
  EXPECT_EQ(told.size(), 1u) << "a good save tells nothing";
}

// An agent's last save never promises a retry that will not come: closing,
// or replaced by an agent that does not carry its conversation on, its
// failure says the unsaved turns are lost. It is tried once, and told by the
// agent itself only when no caller tells it (a handover's note does).
TEST_F(SessionOpsTest, ALastSaveThatFailsSaysTheTurnsAreLostAndIsTriedOnce) {
  struct Case {
    const char* what;
    bool handover;     // SaveForTheLastTime(false) before Close
    size_t told_last;  // failures handed to the hook as last
  } cases[] = {
      {"closed", false, 1},
      {"handed over without its conversation, then closed", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::vector<SaveFailure> told;
    Options o;
    o.sessions = store_;
    o.on_save_failed = [&](const SaveFailure& f) {
      std::lock_guard<std::mutex> lock(mu);
      told.push_back(f);
    };
    auto a = NewAgent(cfg_, cwd_, std::move(o));
    // Switched on only after the agent is built, so the failures seen below come from the turn and
    // from the last save.
    store_->fail = true;
    main_->Push(TextAnswer("one"));
    Turn(*a, "unsaved");
    {
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_EQ(told.size(), 1u);
      EXPECT_FALSE(told[0].last) << "a turn's save is retried by the next one";
    }
    // Taken after the turn, so the difference checked below covers the last save alone. Without a
    // handover Close makes it; with one SaveForTheLastTime makes it and Close must not try again.
    const int saves = store_->saves;
    if (c.handover) {
      auto last = a->SaveForTheLastTime(/*tell=*/false);
      ASSERT_TRUE(last.has_value());
      EXPECT_TRUE(last->last);
      // This failure carries no path, so the text goes without its "to <path>" part.
      EXPECT_EQ(SaveFailureText(*last), "session not saved: disk full; its turns since the last save are lost");
    }
    a->Close(kit::Context::Background());
    EXPECT_EQ(store_->saves, saves + 1) << "the last save is made once";
    std::lock_guard<std::mutex> lock(mu);
    // The first entry is the turn's own failure. Closing adds one, which makes 2; the handover was
    // asked not to tell, so there it stays at 1.
    ASSERT_EQ(told.size(), 1 + c.told_last);
    // Starts at 1 because the turn's failure at index 0 is not a last one and may still promise a
    // retry.
    for (size_t i = 1; i < told.size(); ++i) {
      EXPECT_TRUE(told[i].last);
      EXPECT_EQ(SaveFailureText(told[i]).find("retries"), std::string::npos) << SaveFailureText(told[i]);
    }
    // The cases share store_, so the switch is set back before the next agent is built.
    store_->fail = false;
  }
}

TEST_F(SessionOpsTest, ConcurrentSavesLeaveTheLatestStateOnDisk) {
  auto a = Make();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      // w is captured by value, since the loop changes it while the threads run. round may be
      // captured by reference because the threads are joined before it changes.
      writers.emplace_back([&, w] { ASSERT_TRUE(a->SetUserGoal(fmt::format("goal {} {}", round, w)).has_value()); });
    }
    // Both the file and the agent's goal are read only after all four writers have finished; a
    // comparison made earlier could see one save ahead of the other.
    for (auto& t : writers) t.join();
    // Whichever writer came last, the file holds what the agent holds.
    ASSERT_EQ(Saved(a->SessionID())->user_goal, a->UserGoal()) << "round " << round;
  }
}

TEST_F(SessionOpsTest, TurnSavesAndResumedAgentContinuesWithEverything) {
  main_->Push(TextAnswer("first answer"));
  auto a = Make();
  Turn(*a, "first question");
  ASSERT_TRUE(a->SetUserGoal("keep going").has_value());
  ASSERT_TRUE(a->Pins().Set("plan", "step one").has_value());
  // The pin was set after the goal's save, so this explicit save makes sure the file holds it
  // before it is read back.
  a->PersistSession();
  const std::string id = a->SessionID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;

  auto saved = Saved(id);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->meta.first_user_message, "first question");
  EXPECT_EQ(saved->meta.provider, "main");
  EXPECT_EQ(saved->meta.model, "m1");
  EXPECT_EQ(saved->meta.mode, "primary");
  EXPECT_EQ(saved->meta.agent_id, "default");
  EXPECT_EQ(saved->meta.cwd, cwd_);
  ASSERT_EQ(saved->messages.size(), 2u);
  ASSERT_TRUE(saved->manifest.has_value());
  EXPECT_FALSE(saved->manifest->turns.empty());
  ASSERT_TRUE(saved->pins.has_value());
  EXPECT_EQ(saved->pins->slots.at("plan").content, "step one");

  // Conversations are private: the file 0600, its folder 0700.
  const std::string path = store_->inner().SessionPath(cwd_, id);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A title and a recap the context manager would have set, written into the
  // file, come back too.
  saved->meta.title = "release work";
  saved->compact_brief = "we shipped";
  ASSERT_TRUE(store_->inner().Save(*saved).has_value());

  auto b = Make(id);
  EXPECT_EQ(b->SessionID(), id);
  EXPECT_EQ(b->Messages(), a->Messages());
  EXPECT_EQ(b->UserGoal(), "keep going");
  EXPECT_EQ(b->SessionTitle(), "release work");
  EXPECT_EQ(b->Pins().Snapshot(), a->Pins().Snapshot());
  EXPECT_EQ(b->TurnManifest().Snapshot(), a->TurnManifest().Snapshot());
  // Compared in whole seconds, so that a finer part of the time lost on its way through the file
  // does not count as a difference.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(b->CreatedAt().time_since_epoch()),
            std::chrono::duration_cast<std::chrono::seconds>(a->CreatedAt().time_since_epoch()));

  main_->Push(TextAnswer("second answer"));
  Turn(*b, "second question");
  const auto reqs = main_->Requests();
  ASSERT_FALSE(reqs.empty());
  std::string sent;
  // The last request is the one made by the resumed agent. Finding the first turn's texts in it
  // shows that the loaded history is really sent to the model, not just held.
  for (const auto& m : reqs.back().messages)
    for (const auto& blk : m.content) sent += blk.text + "|";
  EXPECT_NE(sent.find("first question"), std::string::npos) << sent;
  EXPECT_NE(sent.find("first answer"), std::string::npos) << sent;
  EXPECT_EQ(Saved(id)->messages.size(), 4u);
  // The file was rewritten by the resumed agent's own turn, so the title must have been carried in
  // memory from the load to the save.
  EXPECT_EQ(Saved(id)->meta.title, "release work");
}

TEST_F(SessionOpsTest, MissingOrSkippedSessionStartsEmptyUnderTheId) {
  auto a = Make("00000000000000aa");
  EXPECT_EQ(a->SessionID(), "00000000000000aa");
  EXPECT_EQ(a->MessageCount(), 0u);

  // Puts a conversation on disk under this id, so that the skipped load below has something to
  // skip; with no file the count would be 0 anyway.
  Turn(*a, "hello");
  a->PersistSession();
  Options o;
  // Agent::New is called directly here, so the config and both registries are filled in by hand.
  o.config = cfg_;
  o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg_->providers, cfg_->agent.default_provider));
  o.tool_reg = tools::NewRegistry();
  o.cwd = cwd_;
  o.session_id = "00000000000000aa";
  o.skip_session_load = true;
  o.sessions = store_;
  auto skipped = Agent::New(std::move(o));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ((*skipped)->MessageCount(), 0u);
}

TEST_F(SessionOpsTest, UndoDropsTheLastTurnAndSaves) {
  auto a = Make();
  EXPECT_FALSE(a->UndoLastTurn()) << "empty history";
  EXPECT_EQ(store_->saves, 0) << "a refused undo saves nothing";

  // A tool call makes turn one four messages long: user, call, result and answer. Undo therefore
  // has to cut at a user message, not by a fixed number of messages.
  main_->Push(CallsAnswer({Call("c1", "missing_tool", "{}")}));
  main_->Push(TextAnswer("one"));
  Turn(*a, "turn one");
  main_->Push(TextAnswer("two"));
  Turn(*a, "turn two");
  const auto before = a->Messages();
  ASSERT_EQ(before.size(), 6u);  // user, call, result, answer, user, answer

  const int saves = store_->saves;
  EXPECT_TRUE(a->UndoLastTurn());
  EXPECT_EQ(store_->saves, saves + 1);
  EXPECT_EQ(a->Messages(), std::vector<llm::Message>(before.begin(), before.begin() + 4));
  // The manifest points into the history by index, so blocks of the dropped messages, 4 and 5,
  // must go with them.
  for (const auto& blk : a->TurnManifest().Snapshot().blocks) EXPECT_LT(blk.msg_idx, 4) << blk.id;
  EXPECT_EQ(Saved(a->SessionID())->messages.size(), 4u);

  // Takes away all four messages of turn one in a single step, the tool call and its result
  // included.
  EXPECT_TRUE(a->UndoLastTurn());
  EXPECT_EQ(a->MessageCount(), 0u);
  EXPECT_FALSE(a->UndoLastTurn());
}

TEST_F(SessionOpsTest, ForkCopiesSessionAndColdStoreUnderNewId) {
  struct Case {
    const char* name;
    std::string title;
    std::string want_title;
  } cases[] = {
      {"untitled stays untitled", "", ""},
      {"titled gets the fork mark", "release work", "release work (fork)"},
  };
  for (const auto& c : cases) {
    auto a = Make();
    Turn(*a, "question");
    a->PersistSession();
    auto saved = Saved(a->SessionID());
    ASSERT_TRUE(saved.has_value());
    saved->meta.title = c.title;
    // The title reaches the agent by way of the file: it is written there and then picked up by
    // resuming the session.
    ASSERT_TRUE(store_->inner().Save(*saved).has_value());
    // The new agent is built, and has loaded the file, before the assignment releases the old one.
    a = Make(a->SessionID());  // resumes with the title
    const std::string old_id = a->SessionID();
    a->ColdStore()->Put("blk1", "bash", "long tool output", false);

    auto fork = a->ForkSession();
    ASSERT_TRUE(fork.has_value()) << fork.error().Text();
    EXPECT_NE(*fork, old_id) << c.name;
    EXPECT_TRUE(std::regex_match(*fork, std::regex("[0-9a-f]{16}"))) << *fork;
    EXPECT_EQ(a->SessionID(), old_id) << "the agent stays on its own session";

    auto forked = Saved(*fork);
    ASSERT_TRUE(forked.has_value()) << c.name;
    EXPECT_EQ(forked->meta.session_id, *fork);
    EXPECT_EQ(forked->meta.title, c.want_title) << c.name;
    EXPECT_EQ(forked->messages, a->Messages());
    EXPECT_EQ(Saved(old_id)->meta.title, c.title) << "the original keeps its title";

    // The fork's stubs keep resolving: its cold store has the entry, and
    // the copy is private like the original.
    const std::string cold_dir = (fs::path(cwd_) / ".pelmo").string();
    const std::string copy = coldstore::StorePath(cold_dir, *fork);
    struct stat st{};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A separate store that reads the copied file, so the entry is shown to be on disk under the
    // fork's id and not merely in the running agent's memory.
    coldstore::Store reread;
    reread.SetPersistPath(copy);
    ASSERT_TRUE(reread.Load().has_value());
    ASSERT_TRUE(reread.Get("blk1").has_value());
    EXPECT_EQ(reread.Get("blk1")->full_text, "long tool output");

    auto resumed = Make(*fork);
    ASSERT_TRUE(resumed->ColdStore()->Get("blk1").has_value()) << "a resumed fork finds its cold entries";
  }
}

TEST_F(SessionOpsTest, HostileSessionIdNeverLeavesTheStateFolders) {
  auto a = Make("../../../escaped");
  Turn(*a, "hello");
  a->PersistSession();
  // The cold store names its file after the session id as well, so it gets an entry too. Joined
  // unchanged onto proj/.pelmo/coldstore, the three steps up would end in the temporary root,
  // which the walk below covers.
  a->ColdStore()->Put("x", "bash", "body", false);
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    const std::string p = e.path().string();
    if (e.is_regular_file() && p.find("/state/projects/") == std::string::npos &&
        p.find("/proj/.pelmo/coldstore/") == std::string::npos) {
      outside.push_back(p);
    }
  }
  // front() is evaluated only when the check fails, and then the list has at least one entry.
  EXPECT_TRUE(outside.empty()) << outside.front();
  // It still resumes under the id it was given.
  auto b = Make("../../../escaped");
  EXPECT_EQ(b->MessageCount(), 2u);
}

}  // namespace
}  // namespace pelmo::agent
