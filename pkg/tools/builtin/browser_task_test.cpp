/*
 * Runs browser_task against fake spawners, lambdas put in ExecEnv::sub_agent_spawn that take the
 * place of a real runner. The first two tests look at what goes into the request and how a
 * sub-agent's reply becomes a result. The others look at the browser lock, which travels in the
 * request's hold: a spawner that blocks, or that copies the hold, keeps the browser taken until
 * the test lets go. Threads appear where one call has to wait while another still has the browser.
 */
#include "pkg/tools/builtin/browser_task.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/coldstore/coldstore.h"
#include "pkg/testkit/testkit.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using nlohmann::json;
using testing::Call;

// The expected tool list and the prompt's bullet list below repeat these names in this order, so a
// change here has to be made there too.
const std::vector<std::string> kOps = {"browser_navigate", "browser_snapshot", "browser_click"};

TEST(BrowserTaskTest, RequestAndPrompt) {
  struct Case {
    json args;
    int64_t want_steps;
  };
  // A missing max_steps and a zero both give the default of 99. The 200 shows that the default is
  // no upper limit: a larger value reaches the request as it was given.
  const Case cases[] = {
      {json{{"intent", "find the price"}}, 99},
      {json{{"intent", "x"}, {"max_steps", 0}}, 99},
      {json{{"intent", "x"}, {"max_steps", 3}}, 3},
      {json{{"intent", "x"}, {"max_steps", 200}}, 200},
  };
  for (const auto& c : cases) {
    SubAgentRequest seen;
    ExecEnv env;
    env.sub_agent_spawn = [&](const kit::Context&, const SubAgentRequest& req) -> SubAgentOutcome {
      // The copy includes the request's hold, so this case's browser stays taken until seen goes
      // out of scope. Tool and seen are both made anew for each case, which keeps one case from
      // blocking the next.
      seen = req;
      return {"price is 3 EUR", std::nullopt};
    };
    BrowserTaskTool tool(kOps);
    Result r = Call(tool, env, c.args);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.Text(), "price is 3 EUR");
    EXPECT_EQ(seen.max_steps, c.want_steps);
    EXPECT_EQ(seen.kind, "browser_task");
    EXPECT_TRUE(seen.provider.empty() && seen.model.empty());
    // The façade names come first, in the order given to the constructor, followed by the fixed
    // file and image helpers.
    EXPECT_EQ(seen.tools, (std::vector<std::string>{"browser_navigate", "browser_snapshot", "browser_click",
                                                    "read_file", "write_file", "describe_image", "view_detail"}));
  }
  // Criteria and continuation that hold nothing but white space count as absent, so their sections
  // must not show up in the prompt, and the intent is trimmed before it is placed.
  const std::string plain = BuildBrowserTaskPrompt("  go to http://x  ", " ", "\n", kOps);
  EXPECT_EQ(plain.find("续跑"), std::string::npos);
  EXPECT_EQ(plain.find("## 完成标准"), std::string::npos);
  EXPECT_NE(plain.find("## 任务意图\ngo to http://x\n"), std::string::npos);
  EXPECT_NE(plain.find("- browser_navigate\n- browser_snapshot\n- browser_click\n- `read_file`"), std::string::npos);
  // The sub-agent finds its large results by the stub the cold store really
  // writes, and reads them back with the id that stub carries.
  coldstore::Entry big;
  // The id is a placeholder because the prompt shows the stub as a pattern. The prompt's example
  // must equal the stub of just this entry, so id, tool name and size have to change together with
  // the prompt's text.
  big.id = "<id>";
  big.tool_name = "browser_snapshot";
  big.bytes = 240 * 1024;
  const std::string stub = coldstore::Stub(big);
  // Only the stub's first line is compared, and the backquotes around it are part of the match, so
  // the prompt has to quote that line whole.
  EXPECT_NE(plain.find("`" + stub.substr(0, stub.find('\n')) + "`"), std::string::npos) << stub;
  EXPECT_EQ(plain.find("[tool_result"), std::string::npos);
  const std::string resumed = BuildBrowserTaskPrompt("rest", "  see the table ", "  logged in already ", kOps);
  // One search string covers the section order (earlier progress, intent, criteria), the single
  // blank line between sections and the trimming of all three texts.
  EXPECT_NE(resumed.find("### 上一次运行的进度摘要\nlogged in already\n\n## 任务意图\nrest\n\n## 完成标准\nsee the table\n"),
            std::string::npos);
}

// One tool serves nearly all the calls here. The spawners keep no copy of the hold, so each call
// must have let go of the browser by the time it returns, or the next one would sit in the busy
// wait.
TEST(BrowserTaskTest, Outcomes) {
  BrowserTaskTool tool(kOps);
  {
    ExecEnv env;
    // This env has no spawner yet, so getting the intent message shows that the intent is checked
    // before the spawner is.
    EXPECT_EQ(Call(tool, env, json{{"intent", "  "}}).Text(), "intent is required");
    EXPECT_EQ(Call(tool, env, json{{"intent", "x"}}).Text(), "sub-agent spawning is not available in this transport");
    env.sub_agent_spawn = [](const kit::Context&, const SubAgentRequest&) -> SubAgentOutcome { return {}; };
    // The spawner is set by now, so an empty operation list is what stops this call.
    BrowserTaskTool none({});
    EXPECT_EQ(Call(none, env, json{{"intent", "x"}}).Text(),
              "no browser operations are configured — set [browser.operations] in config.toml first");
  }
  struct Case {
    SubAgentOutcome reply;
    bool want_error;
    std::string want_prefix;
  };
  const std::string halted_head =
      "[HALTED — max_steps reached]\nSub-agent hit the step cap. Browser session is still alive on the page where it "
      "stopped.\n\n";
  // An error wins over the text, which is then appended as partial output unless it is empty. The
  // halt marker counts only at the very start of the reply: the last case has "ok " before it and
  // passes through untouched. In the halted cases the status tag is found below an elapsed line,
  // in either letter case and with or without a space after the colon; without a tag the advice is
  // to continue once.
  const Case cases[] = {
      {{"", errs::Error::Plain("boom")}, true, "browser sub-agent error: boom"},
      {{"[canceled · 2s] clicked twice", errs::Error::Plain("context canceled")}, true,
       "browser sub-agent error: context canceled\n\n[partial output]\n[canceled · 2s] clicked twice"},
      {{" \n", std::nullopt}, true, "browser sub-agent returned no output"},
      {{"[SUBAGENT_HALTED_MAX_STEPS]", std::nullopt}, false,
       halted_head + "DEFAULT ACTION: **continue once**"},
      {{"[SUBAGENT_HALTED_MAX_STEPS]\n\n[elapsed 40s]\n[STATUS:BLOCKED] captcha", std::nullopt}, false,
       halted_head + "**SUB-AGENT REPORTED A BLOCKER**"},
      {{"[SUBAGENT_HALTED_MAX_STEPS]\n[elapsed 40s]\n[status: progress] 3 of 5 rows", std::nullopt}, false,
       halted_head + "**SUB-AGENT MADE REAL PROGRESS**"},
      {{"ok [SUBAGENT_HALTED_MAX_STEPS]", std::nullopt}, false, "ok [SUBAGENT_HALTED_MAX_STEPS]"},
  };
  for (const auto& c : cases) {
    ExecEnv env;
    env.sub_agent_spawn = [&](const kit::Context&, const SubAgentRequest&) { return c.reply; };
    Result r = Call(tool, env, json{{"intent", "x"}});
    EXPECT_EQ(r.is_error, c.want_error);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the advice text may change without breaking it.
    EXPECT_EQ(r.Text().rfind(c.want_prefix, 0), 0u) << r.Text();
  }
  ExecEnv env;
  env.sub_agent_spawn = [](const kit::Context&, const SubAgentRequest&) -> SubAgentOutcome {
    return {"[SUBAGENT_HALTED_MAX_STEPS]", std::nullopt};
  };
  // A halted run that left no report still gets the report heading, with nothing after it.
  EXPECT_TRUE(Call(tool, env, json{{"intent", "x"}}).Text().ends_with("\n\n--- sub-agent progress report ---\n"));
  // With both tags on one line, the blocker takes precedence over the progress.
  EXPECT_EQ(DecideHaltContinuation("[status: blocked] [status: progress]").rfind("**SUB-AGENT REPORTED A BLOCKER**", 0), 0u);
}

// Two browser sub-agents never drive the browser at the same time: the
// second call waits until the first one's sub-agent has ended, and a waiting
// call gives up when its context ends.
TEST(BrowserTaskTest, OneSubAgentPerBrowser) {
  // The default limit of 60 seconds applies, so the second call keeps waiting through the whole
  // test and does not give up with the busy text.
  BrowserTaskTool tool(kOps);
  std::mutex mu;
  std::condition_variable cv;
  bool release_first = false;
  std::atomic<int> active{0}, max_active{0}, started{0};
  auto spawn = [&](const kit::Context&, const SubAgentRequest& req) -> SubAgentOutcome {
    const int now = ++active;
    int prev = max_active.load();
    // Raises max_active to now without losing a larger value stored by another thread. A failed
    // exchange reloads prev, so the loop ends once the stored value is at least now: with now 2
    // and a stored 1 it writes 2, with a stored 2 it writes nothing.
    while (now > prev && !max_active.compare_exchange_weak(prev, now)) {
    }
    // Counted after the maximum is updated and before the wait below, so a test that sees started
    // change knows that this sub-agent's overlap is already recorded.
    ++started;
    // The intent is part of the prompt, which is how the shared spawner recognises the first job
    // and holds it back.
    if (req.prompt.find("first") != std::string::npos) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release_first; });
    }
    --active;
    return {"done", std::nullopt};
  };
  Result first, second;
  std::thread t1([&] {
    ExecEnv env;
    env.sub_agent_spawn = spawn;
    first = Call(tool, env, json{{"intent", "first job"}});
  });
  // Once the spawner has been entered, the first call owns the browser. Starting the other calls
  // earlier would leave open which of them gets it first.
  ASSERT_TRUE(testkit::Eventually([&] { return started.load() == 1; }));
  std::thread t2([&] {
    ExecEnv env;
    env.sub_agent_spawn = spawn;
    second = Call(tool, env, json{{"intent", "second job"}});
  });
  // A third call whose context ends while it waits gives up.
  {
    ExecEnv env;
    env.sub_agent_spawn = spawn;
    // 300 ms is far below the busy limit, so the context ends first and the result carries the
    // deadline error, not the busy text.
    auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), std::chrono::milliseconds(300));
    Result r = Call(tool, env, json{{"intent", "third job"}}, ctx);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.Text(), "browser sub-agent error: context deadline exceeded");
  }
  EXPECT_EQ(started.load(), 1);  // the second is still waiting
  {
    // The flag is set under the mutex so that the change cannot fall between the waiter's check of
    // it and its going to sleep, which would lose the notification.
    std::lock_guard lk(mu);
    release_first = true;
  }
  cv.notify_all();
  // Both threads write their results without a lock; the joins are what make reading first and
  // second below valid.
  t1.join();
  t2.join();
  EXPECT_EQ(first.Text(), "done");
  EXPECT_EQ(second.Text(), "done");
  // Two of three calls got this far: the one that timed out gave up before its spawner was called.
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(max_active.load(), 1);
}

// A sub-agent moved to the background at the time limit still drives the
// browser: the runner keeps the request's hold until its turn ends, and the
// next browser_task waits for that, not for the spawner's return.
TEST(BrowserTaskTest, BrowserStaysTakenWhileAPromotedSubAgentRuns) {
  BrowserTaskTool tool(kOps);
  std::mutex mu;
  std::shared_ptr<void> runner_hold;  // what the runner keeps for the background child
  std::atomic<int> started{0};
  ExecEnv env;
  env.sub_agent_spawn = [&](const kit::Context&, const SubAgentRequest& req) -> SubAgentOutcome {
    ++started;
    std::lock_guard lk(mu);
    // This copy outlives the spawner's return, and that alone keeps the browser taken. The mutex
    // is needed because the second call runs this lambda on another thread while the test thread
    // resets the same pointer.
    runner_hold = req.hold;
    return {"[in-progress · 180s · task_id=sub.1]", std::nullopt};
  };
  Result first = Call(tool, env, json{{"intent", "first"}});
  EXPECT_EQ(first.Text(), "[in-progress · 180s · task_id=sub.1]");
  Result second;
  std::thread t([&] { second = Call(tool, env, json{{"intent", "second"}}); });
  // Gives the second call time to reach the lock. If the browser were let go when the spawner
  // returned, the second sub-agent would have started by now and the count would be 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(started.load(), 1);  // still waiting for the background child
  {
    std::lock_guard lk(mu);
    // Dropping the last copy frees the browser and lets the second call go on. Its spawner needs
    // mu to store its own hold, so it cannot write here before this block ends.
    runner_hold.reset();  // the background child's turn ended
  }
  ASSERT_TRUE(testkit::Eventually([&] { return started.load() == 2; }));
  t.join();
  EXPECT_FALSE(second.is_error);
  std::lock_guard lk(mu);
  // The second spawn left its own hold in the same variable.
  runner_hold.reset();
}

// A call that would wait past its limit for a browser busy in the
// background is told why and what to do instead.
TEST(BrowserTaskTest, BusyBrowserIsReportedAfterTheWait) {
  // The short limit makes the busy answer come after 200 ms instead of the default minute.
  BrowserTaskTool tool(kOps, std::chrono::milliseconds(200));
  std::shared_ptr<void> runner_hold;
  int spawned = 0;
  ExecEnv env;
  env.sub_agent_spawn = [&](const kit::Context&, const SubAgentRequest& req) -> SubAgentOutcome {
    ++spawned;
    runner_hold = req.hold;
    return {"[in-progress · 180s · task_id=sub.1]", std::nullopt};
  };
  EXPECT_FALSE(Call(tool, env, json{{"intent", "first"}}).is_error);
  Result busy = Call(tool, env, json{{"intent", "second"}});
  EXPECT_TRUE(busy.is_error);
  EXPECT_EQ(busy.Text(), kBrowserBusyText);
  // The refused call never reached its spawner, so a busy browser costs no sub-agent run.
  EXPECT_EQ(spawned, 1);
  runner_hold.reset();
  // The same tool works again as soon as the hold is gone: a wait that timed out leaves nothing
  // taken behind.
  EXPECT_FALSE(Call(tool, env, json{{"intent", "third"}}).is_error);
  EXPECT_EQ(spawned, 2);
  runner_hold.reset();
}

}  // namespace
}  // namespace pelmo::tools::builtin
