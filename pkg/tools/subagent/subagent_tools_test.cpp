// task and explore against recording spawners: what reaches the child (its
// prompt, tools, steps, model, kind) and how each outcome is shaped.
#include "pkg/tools/subagent/subagent_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelmo::tools::builtin {
namespace {

using nlohmann::json;

struct Recorder {
  std::optional<SubAgentRequest> fg, bg;
  SubAgentOutcome answer{"[done \xC2\xB7 elapsed=1s]\n\nfound it", std::nullopt};
  errs::Result<std::string> bg_answer = std::string("sub.x.1");

  ExecEnv Env(bool with_fg = true, bool with_bg = true) {
    ExecEnv env;
    env.cwd = "/work/proj";
    if (with_fg) {
      env.sub_agent_spawn = [this](const kit::Context&, const SubAgentRequest& r) {
        fg = r;
        return answer;
      };
    }
    if (with_bg) {
      env.sub_agent_spawn_background = [this](const kit::Context&, const SubAgentRequest& r) {
        bg = r;
        return bg_answer;
      };
    }
    return env;
  }
};

// A tool that declares only what the test gives it.
class Declaring : public Tool {
 public:
  Declaring(std::string name, ToolFacts facts) : name_(std::move(name)), facts_(facts) {}
  std::string Description() const override { return "d"; }
  errs::Result<Result> Execute(const kit::Context&, std::string_view, ExecEnv&) override { return TextResult("x"); }
  std::string InputSchema() const override { return R"({"type":"object"})"; }
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return name_; }
  ToolFacts Facts() const override { return facts_; }

 private:
  std::string name_;
  ToolFacts facts_;
};

// A registry with task itself, two declared worker tools (one of them
// disabled, one hidden), a worker-mode-only tool and a plain one.
std::shared_ptr<Registry> WorkerRegistry() {
  auto reg = NewRegistry();
  reg->Register(std::make_shared<Declaring>("zeta", ToolFacts{.task_worker_default = true}));
  reg->Register(std::make_shared<Declaring>("alpha", ToolFacts{.task_worker_default = true}));
  reg->Register(std::make_shared<Declaring>("hidden", ToolFacts{.task_worker_default = true}));
  reg->Register(std::make_shared<Declaring>("off", ToolFacts{.task_worker_default = true}));
  reg->Register(std::make_shared<Declaring>("mode_only", ToolFacts{.worker_default = true}));
  reg->Register(std::make_shared<Declaring>("plain", ToolFacts{}));
  reg->MarkHidden({"hidden"});
  reg->Disable({"off"});
  return reg;
}

Result Call(Tool& tool, const json& in, ExecEnv env) {
  auto r = tool.Execute(kit::Context::Background(), in.dump(), env);
  EXPECT_TRUE(r.has_value());
  return r ? *r : ErrorResult("no result");
}

TEST(TaskToolTest, SchemaAndTexts) {
  TaskTool t("cheap", "mini");
  auto schema = json::parse(t.InputSchema());
  EXPECT_EQ(schema["required"], json({"description", "prompt"}));
  EXPECT_EQ(schema["properties"]["max_steps"]["default"], 99);
  EXPECT_NE(t.Description().find("no recursion"), std::string::npos);
  // The defaults are what the registry's tools declare: disabled ones left
  // out, hidden ones kept, a worker-mode default alone is not one.
  auto reg = WorkerRegistry();
  reg->Register(NewTaskTool("cheap", "mini", reg));
  EXPECT_EQ(DefaultWorkerTools(*reg), (std::vector<std::string>{"alpha", "hidden", "zeta"}));
  const std::string p = TaskTool::WorkerPrompt("  do it \n");
  EXPECT_TRUE(p.ends_with("## 任务\ndo it")) << p;
  EXPECT_NE(p.find("500"), std::string::npos);
}

TEST(TaskToolTest, Refusals) {
  struct Case {
    json in;
    bool fg, bg;
    std::string want;
  } cases[] = {
      {json{{"description", 5}}, true, true, "invalid args: "},
      {json{{"description", "  "}, {"prompt", "p"}}, true, true, "description is required (3-5 word UI label)"},
      {json{{"description", "d"}, {"prompt", " "}}, true, true,
       "prompt is required (the task description the sub-agent will receive)"},
      // The transport check comes before the background choice.
      {json{{"description", "d"}, {"prompt", "p"}, {"run_in_background", true}}, false, true,
       "sub-agent spawning is not available in this transport"},
      {json{{"description", "d"}, {"prompt", "p"}, {"run_in_background", true}}, true, false,
       "run_in_background unavailable in this transport (no bgtask registry)"},
  };
  for (const auto& c : cases) {
    TaskTool t("", "");
    Recorder rec;
    Result r = Call(t, c.in, rec.Env(c.fg, c.bg));
    EXPECT_TRUE(r.is_error) << c.in;
    EXPECT_TRUE(r.Text().starts_with(c.want)) << r.Text();
    EXPECT_FALSE(rec.fg || rec.bg) << "nothing spawned for " << c.in;
  }
}

TEST(TaskToolTest, RequestReachingTheSpawner) {
  auto reg = WorkerRegistry();
  const std::vector<std::string> defaults = {"alpha", "hidden", "zeta"};
  struct Case {
    json extra;
    std::vector<std::string> tools;
    int64_t steps;
    std::string provider, model;
  } cases[] = {
      {json::object(), defaults, 99, "", ""},
      {json{{"tools", {" grep ", "", "task", "grep"}}, {"max_steps", 200}}, {"grep", "grep"}, 200, "", ""},
      {json{{"tools", {"task", " "}}, {"max_steps", 0}}, {}, 99, "", ""},
      {json{{"model", " SUMMARY "}}, defaults, 99, "cheap", "mini"},
      {json{{"model", "main"}}, defaults, 99, "", ""},
      {json{{"model", "other"}}, defaults, 99, "", ""},
  };
  for (const auto& c : cases) {
    TaskTool t("cheap", "mini", reg);
    Recorder rec;
    json in = {{"description", "fix tests"}, {"prompt", " run them "}};
    in.update(c.extra);
    Result r = Call(t, in, rec.Env());
    ASSERT_TRUE(rec.fg) << in;
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(rec.fg->tools, c.tools) << in;
    EXPECT_EQ(rec.fg->max_steps, c.steps);
    EXPECT_EQ(rec.fg->provider, c.provider);
    EXPECT_EQ(rec.fg->model, c.model);
    EXPECT_EQ(rec.fg->kind, "sub-agent");
    EXPECT_TRUE(rec.fg->prompt.ends_with("## 任务\nrun them"));
  }
}

TEST(TaskToolTest, OutcomeShapes) {
  struct Case {
    SubAgentOutcome out;
    bool is_error;
    std::string want;
  } cases[] = {
      {{"[done \xC2\xB7 elapsed=1s]\n\nok", std::nullopt}, false, "[done \xC2\xB7 elapsed=1s]\n\nok"},
      {{"partial", errs::Error::Plain("context canceled")}, true,
       "task error: context canceled\n\n[partial output]\npartial"},
      {{" ", errs::Error::Plain("spawn sub-agent: boom")}, true, "task error: spawn sub-agent: boom"},
      {{" \n", std::nullopt}, true, "task returned no output"},
      {{"[SUBAGENT_HALTED_MAX_STEPS]\n\nhalf done", std::nullopt}, false,
       "[HALTED \xE2\x80\x94 max_steps reached]\nThe task sub-agent hit max_steps before finishing. Partial output "
       "below. Call task again with a narrower prompt OR raise max_steps.\n\n--- progress so far ---\nhalf done"},
  };
  for (const auto& c : cases) {
    TaskTool t("", "");
    Recorder rec;
    rec.answer = c.out;
    Result r = Call(t, json{{"description", "d"}, {"prompt", "p"}}, rec.Env());
    EXPECT_EQ(r.is_error, c.is_error) << c.want;
    EXPECT_EQ(r.Text(), c.want);
  }
}

TEST(TaskToolTest, Background) {
  TaskTool t("", "");
  Recorder rec;
  Result r = Call(t, json{{"description", " Scan logs "}, {"prompt", "p"}, {"run_in_background", true}}, rec.Env());
  ASSERT_TRUE(rec.bg);
  EXPECT_FALSE(rec.fg);
  EXPECT_EQ(rec.bg->label, " Scan logs ") << "the description goes on as given";
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.Text(),
            "Started background task: task_id=sub.x.1\nDescription:  Scan logs \n\nWorker runs in parallel. You'll get "
            "a notification when it completes. Query progress / final answer with "
            "`bash_background_query(task_id=\"sub.x.1\")`.");

  rec.bg_answer = errs::Fail(errs::Error::Plain("no registry"));
  r = Call(t, json{{"description", "d"}, {"prompt", "p"}, {"run_in_background", true}}, rec.Env());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "task background launch failed: no registry");
}

TEST(ExploreToolTest, RequestAndPrompt) {
  struct Case {
    json extra;
    int64_t steps;
    std::string provider;
  } cases[] = {
      {json::object(), 99, "cheap"},
      {json{{"max_steps", 3}, {"model", " MAIN "}}, 3, ""},
      {json{{"max_steps", 500}, {"model", "summary"}}, 500, "cheap"},
      {json{{"max_steps", -1}, {"model", "whatever"}}, -1, "cheap"},
  };
  for (const auto& c : cases) {
    ExploreTool t("cheap", "mini");
    Recorder rec;
    json in = {{"description", "auth"}, {"intent", " who calls Save? "}, {"focus_paths", "pkg/a,pkg/b"}};
    in.update(c.extra);
    Result r = Call(t, in, rec.Env());
    ASSERT_TRUE(rec.fg);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(rec.fg->tools, ExploreTools());
    EXPECT_EQ(rec.fg->max_steps, c.steps) << in;
    EXPECT_EQ(rec.fg->provider, c.provider) << in;
    EXPECT_EQ(rec.fg->kind, "explore");
    const std::string& p = rec.fg->prompt;
    EXPECT_NE(p.find("## 任务问题\nwho calls Save?\n\n"), std::string::npos) << p;
    EXPECT_NE(p.find("pkg/a,pkg/b"), std::string::npos);
    EXPECT_NE(p.find("## 工作目录\n/work/proj\n\n"), std::string::npos);
  }
  // No focus and no working directory: those sections are left out.
  const std::string bare = BuildExplorePrompt("q", "  ", "");
  EXPECT_EQ(bare.find("## 重点路径"), std::string::npos);
  EXPECT_EQ(bare.find("## 工作目录"), std::string::npos);
  // The sub-agent is told what view_detail really does: it brings back
  // stored tool results by id, it does not read files.
  EXPECT_NE(bare.find("[cold:<id>"), std::string::npos);
  EXPECT_NE(bare.find("view_detail"), std::string::npos);
  EXPECT_EQ(bare.find("提取类型"), std::string::npos);
}

TEST(ExploreToolTest, RefusalsAndOutcomes) {
  ExploreTool t("", "");
  Recorder rec;
  Result r = Call(t, json{{"description", " "}, {"intent", ""}}, rec.Env());
  EXPECT_EQ(r.Text(), "description is required (a 3-5 word label so the user sees what this exploration is for)");
  r = Call(t, json{{"description", "d"}, {"intent", " "}}, rec.Env());
  EXPECT_EQ(r.Text(), "intent is required");
  r = Call(t, json{{"description", "d"}, {"intent", "i"}, {"run_in_background", true}}, rec.Env(false, true));
  EXPECT_EQ(r.Text(), "sub-agent spawning is not available in this transport");

  rec.answer = {"[SUBAGENT_HALTED_MAX_STEPS]\n[elapsed=2s]\n\nsome", std::nullopt};
  r = Call(t, json{{"description", "d"}, {"intent", "i"}}, rec.Env());
  EXPECT_FALSE(r.is_error);
  EXPECT_TRUE(r.Text().ends_with("--- findings so far ---\n[elapsed=2s]\n\nsome")) << r.Text();
  EXPECT_EQ(r.Text().find("SUBAGENT_HALTED"), std::string::npos);

  rec.answer = {"", std::nullopt};
  r = Call(t, json{{"description", "d"}, {"intent", "i"}}, rec.Env());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "explore sub-agent returned no findings");

  rec.answer = {"[in-progress \xC2\xB7 elapsed=3m0s \xC2\xB7 task_id=sub.1]", std::nullopt};
  r = Call(t, json{{"description", "d"}, {"intent", "i"}}, rec.Env());
  EXPECT_FALSE(r.is_error) << "a child moved to the background is not a failure";

  rec.answer = {"bits", errs::Error::Plain("context canceled")};
  r = Call(t, json{{"description", "d"}, {"intent", "i"}}, rec.Env());
  EXPECT_EQ(r.Text(), "explore sub-agent error: context canceled\n\n[partial findings]\nbits");

  r = Call(t, json{{"description", "d"}, {"intent", "i"}, {"run_in_background", true}}, rec.Env());
  EXPECT_TRUE(r.Text().starts_with("Started background explore: task_id=sub.x.1\nDescription: d\n\n"));
  EXPECT_EQ(rec.bg->kind, "explore");
}

}  // namespace
}  // namespace pelmo::tools::builtin
