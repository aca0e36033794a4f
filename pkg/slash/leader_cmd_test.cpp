/*
 * Runs HandleLeader from argument text to transcript on an agent whose model answers come from a
 * script and whose task tree is an in-process fake. The fixture's Run passes a factory that counts
 * its calls and records the server and token, so a test can tell whether a refusal came before the
 * tree was made. Refusals are covered in the order the handler makes them: arguments, token, mode,
 * server, root task. The last two tests let runs start and compare the transcripts of a normal
 * end, a round limit and a cancelled context.
 */
#include "pkg/slash/leader_cmd.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "pkg/agent/agent_testutil.h"
#include "pkg/workloom/workloom.h"

namespace pelmo::slash {
namespace {

using namespace std::chrono_literals;

// A tree with a root task 7 (and nothing else), or one that cannot be reached.
class RootOnly final : public workloom::TaskTree {
 public:
  explicit RootOnly(bool reachable) : reachable_(reachable) {}
  // The three writing calls fail, so the plans scripted below have to get by without creating or
  // changing a task.
  errs::Result<workloom::Task> Create(const kit::Context&, const std::string&, int64_t, const std::string&,
                                      const std::string&, const workloom::Extra&) override {
    return errs::Fail("read only");
  }
  errs::Result<workloom::Task> Update(const kit::Context&, int64_t, const std::string&, const std::string&,
                                      const std::string&, const std::string&, const workloom::Extra&) override {
    return errs::Fail("read only");
  }
  errs::Status SetStatus(const kit::Context&, int64_t, const std::string&, const std::string&) override {
    return errs::Fail("read only");
  }
  errs::Result<std::vector<workloom::Task>> Query(const kit::Context&, const workloom::QueryOptions&) override {
    // The options are ignored and the root is the whole answer, which is where "state: 1 tasks" in
    // the expected transcript comes from.
    return std::vector<workloom::Task>{Root()};
  }
  // Returns task 7 whatever id is asked for, so a test that cares about the id must look at
  // last_detail. That field is set after the reachability check and stays 0 on an unreachable
  // tree.
  errs::Result<workloom::Task> Detail(const kit::Context&, int64_t id) override {
    ++details;
    if (!reachable_) return errs::Fail("workloom.Detail: connection refused");
    last_detail = id;
    return Root();
  }
  static workloom::Task Root() {
    workloom::Task t;
    t.id = 7;
    t.name = "root";
    t.status = workloom::TaskStatus::kTodo;
    return t;
  }
  std::atomic<int> details{0};
  std::atomic<int64_t> last_detail{0};

 private:
  bool reachable_;
};

class LeaderCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_shared<agent::testing::ScriptedClient>("main");
    agent::testing::ServeClients("slash-leader", {{"main", model_}});
    cfg_ = agent::testing::ScriptedConfig("slash-leader");
    // The blanks are deliberate input: HandleLeader trims the token before it tests it for
    // emptiness or passes it to the factory.
    cfg_->leader.workloom_token = " tok ";
    agent_ = agent::testing::NewAgent(cfg_, dir_.path());
    // Tests go on editing cfg_ after this point and expect HandleLeader to see the new values
    // through the agent's Config(), so agent and fixture must share one config object.
    h_.agent = agent_;
    h_.cfg = cfg_;
  }
  Result Run(const std::string& arg) {
    return HandleLeader(h_, arg, [this](const std::string& server, const std::string& token)
                                     -> errs::Result<std::shared_ptr<workloom::TaskTree>> {
      ++made_;
      server_ = server;
      token_ = token;
      // Hands out a copy of the pointer, read at call time: a test may replace tree_ before Run,
      // and the fixture can still inspect the tree once the run has dropped its own copy.
      return std::shared_ptr<workloom::TaskTree>(tree_);
    });
  }

  agent::testing::TempDir dir_;
  std::shared_ptr<agent::testing::ScriptedClient> model_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<agent::Agent> agent_;
  Handler h_;
  std::shared_ptr<RootOnly> tree_ = std::make_shared<RootOnly>(true);
  int made_ = 0;
  std::string server_, token_;
};

TEST_F(LeaderCmdTest, ArgumentAndSettingErrorsStartNothing) {
  struct Case {
    const char* arg;
    std::string want;
  };
  // Each want is a prefix of the answer. For "--root t-3 goal" the leading t is dropped, "-3"
  // parses as a number and then fails the test for ids below 1, so the answer quotes "-3" and not
  // "t-3".
  const Case cases[] = {
      {"  ", "[error] /leader requires --root <task_id> <goal text>"},
      {"build it --root 7", "[error] /leader: --root <task_id> required ("},
      {"--ROOT 7 goal", "[error] /leader: --root <task_id> required ("},
      {"--root 0 goal", "[error] /leader: invalid --root \"0\": "},
      {"--root abc goal", "[error] /leader: invalid --root \"abc\": strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"--root t-3 goal", "[error] /leader: invalid --root \"-3\": "},
      {"--root 7", "[error] /leader: goal text required after --root <id>"},
      {"--root 7 \t ", "[error] /leader: goal text required after --root <id>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.arg);
    const Result r = Run(tc.arg);
    EXPECT_TRUE(r.output.starts_with(tc.want)) << r.output;
  }
  EXPECT_EQ(made_, 0) << "no argument error contacts the task tree";

  cfg_->leader.workloom_token = "  ";
  // The settings are the ones pelmo started with: the answer says that a
  // fix in config.toml needs a restart.
  EXPECT_EQ(Run("--root 7 goal").output,
            "[error] /leader: [leader].workloom_token not set in config (the [leader] settings are read when pelmo "
            "starts: restart pelmo after changing them)");
  EXPECT_EQ(made_, 0);
}

TEST_F(LeaderCmdTest, PlanModeSaysWorkersCannotWrite) {
  agent::Options o;
  o.mode = "plan";
  // Replaces the fixture's agent because the mode is fixed through the options here. The mode
  // check stands before the factory call, hence made_ stays 0.
  h_.agent = agent::testing::NewAgent(cfg_, dir_.path(), std::move(o));
  const Result r = Run("--root 7 goal");
  EXPECT_TRUE(r.output.starts_with("[error] /leader: leader workers run in the current mode, and plan mode cannot "
                                   "write files"))
      << r.output;
  EXPECT_EQ(made_, 0);
}

TEST_F(LeaderCmdTest, RefusedServerAndUnreachableRoot) {
  cfg_->leader.workloom_server = "http://tree.example.com:7734";
  cfg_->leader.workloom_token = "s3cr3t-tk";
  // Uses the real factory: the server is refused while the client is being made, before any root
  // lookup.
  const Result refused = HandleLeader(h_, "--root 7 goal", DefaultLeaderTree());
  EXPECT_TRUE(refused.output.starts_with("[error] /leader: [leader].workloom_server \"http://tree.example.com:7734\" "
                                         "refused"))
      << refused.output;
  EXPECT_EQ(refused.output.find("s3cr3t"), std::string::npos) << "the token is never shown";

  tree_ = std::make_shared<RootOnly>(false);
  // The t prefix is gone from the expected text because the message prints the parsed number.
  EXPECT_EQ(Run("--root t7 goal").output,
            "[error] /leader: cannot reach root task 7 via workloom: workloom.Detail: connection refused");
  EXPECT_EQ(server_, "http://tree.example.com:7734");
  EXPECT_EQ(token_, "s3cr3t-tk");
  EXPECT_EQ(model_->Requests().size(), 0u) << "a failed root check starts nothing";
}

TEST_F(LeaderCmdTest, Transcript) {
  // The answers are used up in order: the first plan asks for a wakeup after zero seconds, so
  // round 2 follows without a delay, and the second ends the run.
  model_->Push(agent::testing::TextAnswer("<plan><wakeup after=\"0s\"/></plan>"));
  model_->Push(agent::testing::TextAnswer("<plan><done>all done</done></plan>"));
  const Result r = Run("--root t7   build the thing ");
  EXPECT_EQ(tree_->last_detail.load(), 7);
  const std::string& out = r.output;
  EXPECT_TRUE(out.starts_with("[leader.r0] [leader] run_id=")) << out;
  // The first line carries a run id, so only its start is compared; the exact comparison begins
  // after its line feed.
  const std::string rest = out.substr(out.find('\n') + 1);
  EXPECT_EQ(rest,
            "[leader.r1] [leader] round 1 — calling LLM (state: 1 tasks)\n"
            "\n--- leader round 1 ---\n<plan><wakeup after=\"0s\"/></plan>\n"
            "[leader.r2] [leader] round 2 — calling LLM (state: 1 tasks)\n"
            "\n--- leader round 2 ---\n<plan><done>all done</done></plan>\n"
            "[leader.r2] DONE\n"
            "\n=== leader final ===\nall done\n");
  EXPECT_NE(model_->Requests().at(0).messages.at(0).content.at(0).text.str().find("## 大背景\nbuild the thing\n"),
            std::string::npos);

  // A run that ends in an error has no closing block.
  cfg_->leader.max_rounds = 1;
  // An empty plan neither waits nor finishes, so the single allowed round is spent without a done.
  // The error event carries round 0, not 1.
  model_->Push(agent::testing::TextAnswer("<plan></plan>"));
  const Result limited = Run("--root 7 goal");
  EXPECT_TRUE(limited.output.ends_with("[leader.r0] ERROR: leader hit MaxRounds=1 without emitting <done>\n"))
      << limited.output;
  EXPECT_EQ(limited.output.find("=== leader final ==="), std::string::npos);
}

TEST_F(LeaderCmdTest, CancelledHandlerContextEndsTheRun) {
  agent::testing::Answer hold;
  // The held answer keeps round 1 inside its model call, leaving cancellation as the way out.
  hold.hold = true;
  model_->Push(hold);
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  h_.ctx = ctx;
  std::thread canceller([&, cancel = cancel] {
    // Cancelling after the first request has been seen places the cancellation in round 1, which
    // the expected "[leader.r1]" depends on.
    agent::testing::Eventually([&] { return model_->Requests().size() == 1; });
    cancel();
  });
  const Result r = Run("--root 7 goal");
  // The thread uses locals of this test by reference and must be joined before they go; destroying
  // a joinable std::thread would also terminate the process.
  canceller.join();
  EXPECT_TRUE(r.output.ends_with("[leader.r1] ERROR: leader LLM: leader chat: context canceled\n") ||
              r.output.ends_with("[leader.r1] ERROR: leader LLM: context canceled\n"))
      << r.output;
}

}  // namespace
}  // namespace pelmo::slash
