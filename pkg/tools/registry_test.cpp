/*
 * Checks a tool registry's rules by registering small fake tools and comparing the names, schemas
 * and thresholds it reports for a mode. Hiding, disabling, worker whitelists and applied
 * configuration are state inside the registry, so tests build a registry of their own, and where
 * that state differs per table row, one per row. The fakes add one trait each to a common base: a
 * declared safety, being hidden, or declared facts. The last test runs registration, hiding and
 * reading from several threads at once.
 */
#include "pkg/tools/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace pelmo::tools {
namespace {

// The plainest tool: it overrides neither safety, facts nor hiding, so only its name and modes
// decide where the registry offers it. An empty mode list means every mode. No test here calls
// Execute.
class FakeTool : public Tool {
 public:
  FakeTool(std::string name, std::vector<std::string> modes, std::string desc = "d")
      : name_(std::move(name)), modes_(std::move(modes)), desc_(std::move(desc)) {}
  std::string Description() const override { return desc_; }
  errs::Result<Result> Execute(const kit::Context&, std::string_view, ExecEnv&) override { return TextResult(name_); }
  std::string InputSchema() const override { return R"({"type":"object"})"; }
  std::vector<std::string> Modes() const override { return modes_; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::vector<std::string> modes_;
  std::string desc_;
};

// HasSafety is a second base beside Tool, so a tool built from this class declares a safety while
// a bare FakeTool declares none. Plan mode's rule depends on that declaration.
class DeclaredFake : public FakeTool, public HasSafety {
 public:
  DeclaredFake(std::string name, std::vector<std::string> modes, Safety safety)
      : FakeTool(std::move(name), std::move(modes)), safety_(safety) {}
  Safety GetSafety() const override { return safety_; }

 private:
  Safety safety_;
};

// Hidden by its own answer, where Registry::MarkHidden hides a tool by name from outside.
// SessionLike uses both ways, and the tests expect the same result from them.
class HiddenFake : public FakeTool, public HiddenTool {
 public:
  using FakeTool::FakeTool;
  bool HiddenInListing() const override { return true; }
};

// Keeps the order it is given, so comparing its result with a literal list checks the registry's
// ordering as well as its contents.
std::vector<std::string> Names(const std::vector<std::shared_ptr<Tool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Name());
  return out;
}

// A registry shaped like a session's: all-mode, primary-only, plan-only,
// worker-capable and hidden tools.
std::shared_ptr<Registry> SessionLike() {
  // Registration order is not alphabetical (read_file comes before bash), yet the expected lists
  // below are, so a listing in insertion order would fail them.
  auto reg = NewRegistry();
  reg->Register(std::make_shared<FakeTool>("read_file", std::vector<std::string>{}));
  reg->Register(std::make_shared<FakeTool>("write_file", std::vector<std::string>{"primary"}));
  reg->Register(std::make_shared<FakeTool>("exit_plan_mode", std::vector<std::string>{"plan"}));
  reg->Register(std::make_shared<FakeTool>("bash", std::vector<std::string>{"primary", "worker"}));
  reg->Register(std::make_shared<FakeTool>("skill_list", std::vector<std::string>{"primary", "plan"}));
  reg->Register(std::make_shared<FakeTool>("pty_open", std::vector<std::string>{"primary"}));
  reg->Register(std::make_shared<HiddenFake>("browser_click", std::vector<std::string>{}));
  // Marks an already registered tool. pty_open names only primary, so it shows up in
  // ListAll("primary") but not in ListAll("plan"), whereas browser_click, with no modes, is in
  // ListAll for both.
  reg->MarkHidden({"pty_open"});
  return reg;
}

TEST(Registry, ListsByModeWithHiddenAndWhitelistRules) {
  // Each row gives one whitelist and one mode, then the names expected without hidden tools (list)
  // and with them (list_all). For plan, exit_plan_mode and skill_list name the mode and read_file
  // names none, so List has those three; ListAll adds browser_click.
  struct Case {
    std::string what;
    std::vector<std::string> whitelist;
    std::string mode;
    std::vector<std::string> list;
    std::vector<std::string> list_all;
  } cases[] = {
      {"empty mode is primary", {}, "", {"bash", "read_file", "skill_list", "write_file"},
       {"bash", "browser_click", "pty_open", "read_file", "skill_list", "write_file"}},
      {"primary", {}, "primary", {"bash", "read_file", "skill_list", "write_file"},
       {"bash", "browser_click", "pty_open", "read_file", "skill_list", "write_file"}},
      {"plan: no-mode tools plus those listing plan", {}, "plan", {"exit_plan_mode", "read_file", "skill_list"},
       {"browser_click", "exit_plan_mode", "read_file", "skill_list"}},
      {"worker without whitelist: own modes", {}, "worker", {"bash", "read_file"},
       {"bash", "browser_click", "read_file"}},
      // The whitelist decides alone: write_file is not a worker tool by its
      // modes, bash is; an unregistered name is simply absent.
      {"worker with whitelist", {"write_file", "read_file", "web_fetch"}, "worker", {"read_file", "write_file"},
       {"read_file", "write_file"}},
      {"whitelist does not affect other modes", {"read_file"}, "primary",
       {"bash", "read_file", "skill_list", "write_file"},
       {"bash", "browser_click", "pty_open", "read_file", "skill_list", "write_file"}},
      {"modes are case-sensitive", {}, "Primary", {"read_file"}, {"browser_click", "read_file"}},
  };
  for (const auto& c : cases) {
    // The whitelist stays in the registry once set, so each row starts from a new one. Rows with
    // an empty whitelist set it too, which leaves worker mode to the tools' own modes.
    auto reg = SessionLike();
    reg->SetWorkerWhitelist(c.whitelist);
    EXPECT_EQ(Names(reg->List(c.mode)), c.list) << c.what;
    EXPECT_EQ(Names(reg->ListAll(c.mode)), c.list_all) << c.what;
    // Schemas must follow List and not ListAll: a hidden tool gets no schema although it can still
    // be found by name.
    std::vector<std::string> schema_names;
    for (const auto& s : reg->SchemaFor(c.mode)) schema_names.push_back(s.name);
    EXPECT_EQ(schema_names, c.list) << c.what;
  }
}

// Plan mode writes nothing: a tool that declares itself mutating is out of
// plan mode unless it names plan itself, whether listed or hidden (a hidden
// tool still runs when the model names it, so ListAll decides that).
TEST(Registry, PlanModeKeepsOutDeclaredMutatingToolsOfEveryMode) {
  // in_plan and in_primary are the expected presence in ListAll. The writer that names plan is
  // absent from primary simply because plan is its only mode; the other rows name no mode, so
  // their safety alone decides about plan.
  struct Case {
    std::string what;
    std::shared_ptr<Tool> tool;
    bool hidden;
    bool in_plan;
    bool in_primary;
  } cases[] = {
      {"hidden writer of every mode", std::make_shared<DeclaredFake>("config_write", std::vector<std::string>{},
                                                                      Safety::kMutating),
       true, false, true},
      {"listed writer of every mode", std::make_shared<DeclaredFake>("writer", std::vector<std::string>{},
                                                                      Safety::kMutating),
       false, false, true},
      {"writer naming plan itself", std::make_shared<DeclaredFake>("plan_writer", std::vector<std::string>{"plan"},
                                                                    Safety::kMutating),
       false, true, false},
      {"hidden reader of every mode", std::make_shared<DeclaredFake>("config_read", std::vector<std::string>{},
                                                                      Safety::kReadOnly),
       true, true, true},
      {"background work of every mode", std::make_shared<DeclaredFake>("starter", std::vector<std::string>{},
                                                                        Safety::kBackground),
       false, true, true},
  };
  for (const auto& c : cases) {
    auto reg = NewRegistry();
    reg->Register(c.tool);
    if (c.hidden) reg->MarkHidden({c.tool->Name()});
    // The registry holds exactly one tool, so a non-empty listing means that this tool is offered.
    // ListAll is used so that hidden tools count as well.
    auto in = [&](const std::string& mode) { return !Names(reg->ListAll(mode)).empty(); };
    EXPECT_EQ(in("plan"), c.in_plan) << c.what;
    EXPECT_EQ(in("primary"), c.in_primary) << c.what;
    // List leaves out a hidden tool in any case, so comparing it with in_plan would fail for the
    // hidden reader, which plan mode does allow.
    if (!c.hidden) {
      EXPECT_EQ(!Names(reg->List("plan")).empty(), c.in_plan) << c.what;
    }
  }
}

// Hiding affects listing only, while disabling removes a tool from lookup and from listing alike.
TEST(Registry, HiddenToolsAreFoundAndDisabledOnesAreNot) {
  auto reg = SessionLike();
  EXPECT_NE(reg->Get("pty_open"), nullptr);
  EXPECT_NE(reg->Get("browser_click"), nullptr);
  EXPECT_EQ(reg->Get("nope"), nullptr);

  // Disabled after registration and before it: both never found nor listed.
  reg->Disable({"bash", "later"});
  // The name was disabled before this tool existed, so the registry has to remember disabled names
  // and not just drop the tools present at the time. With no modes, the tool would otherwise
  // appear in all three modes below.
  reg->Register(std::make_shared<FakeTool>("later", std::vector<std::string>{}));
  for (const std::string name : {"bash", "later"}) {
    EXPECT_EQ(reg->Get(name), nullptr) << name;
    for (const std::string mode : {"primary", "worker", "plan"}) {
      auto all = Names(reg->ListAll(mode));
      EXPECT_EQ(std::count(all.begin(), all.end(), name), 0) << name << " " << mode;
    }
  }
  // A disabled name on the whitelist stays out of worker mode.
  reg->SetWorkerWhitelist({"bash", "read_file"});
  // bash is both on the whitelist and a worker tool by its own modes; being disabled outweighs
  // both, which leaves read_file.
  EXPECT_EQ(Names(reg->List("worker")), std::vector<std::string>{"read_file"});
}

// Registering a name again replaces the earlier tool, and ApplyConfig carries the disabled names
// and the worker whitelist in one step.
TEST(Registry, ReplacesSameNameAndAppliesConfig) {
  auto reg = NewRegistry();
  reg->Register(std::make_shared<FakeTool>("grep", std::vector<std::string>{}, "first"));
  reg->Register(std::make_shared<FakeTool>("grep", std::vector<std::string>{}, "second"));
  auto schema = reg->SchemaFor("primary");
  // An ASSERT, because schema[0] below may only be read when there is an entry.
  ASSERT_EQ(schema.size(), 1u);
  EXPECT_EQ(schema[0].description, "second");
  EXPECT_EQ(schema[0].input_schema, R"({"type":"object"})");

  config::ToolsConfig cfg;
  cfg.disabled = {"grep"};
  cfg.worker_whitelist = {"glob"};
  // glob names only primary, so its appearance in worker mode below can come from the whitelist
  // alone.
  reg->Register(std::make_shared<FakeTool>("glob", std::vector<std::string>{"primary"}));
  reg->ApplyConfig(cfg);
  EXPECT_EQ(reg->Get("grep"), nullptr);
  EXPECT_EQ(Names(reg->List("worker")), std::vector<std::string>{"glob"});
  // An empty whitelist switches the list off, so modes decide again: glob is primary-only and grep
  // is disabled, which leaves worker mode empty.
  reg->SetWorkerWhitelist({});
  EXPECT_TRUE(reg->List("worker").empty());
}

// A tool whose facts the test sets.
class DeclaringFake : public FakeTool {
 public:
  DeclaringFake(std::string name, std::vector<std::string> modes, ToolFacts facts)
      : FakeTool(std::move(name), std::move(modes)), facts_(facts) {}
  ToolFacts Facts() const override { return facts_; }

 private:
  ToolFacts facts_;
};

// What a session's configuration leaves to the tools: with no whitelist of
// the user's, worker mode offers exactly the tools declaring worker_default
// (their own modes do not widen or narrow that, as with a whitelist, and a
// tool registered after ApplyConfig counts); a user's list replaces the
// declarations; a project's list over no list of the user's only narrows
// them (never hands a worker the shell); tools.disabled still wins.
TEST(Registry, WorkerModeFollowsTheDeclaredDefaultsUnlessTheConfigurationNamesTools) {
  struct Case {
    std::string what;
    std::vector<std::string> whitelist;
    std::vector<std::string> disabled;
    std::vector<std::string> worker;
    // The default lets rows that leave it out stand for a user's own list; true marks a project's
    // list that may only narrow the declared tools.
    bool narrows = false;
  } cases[] = {
      {"declared", {}, {}, {"glob", "read_file"}},
      {"declared, one disabled", {}, {"glob"}, {"read_file"}},
      {"the user's list replaces the declarations", {"bash", "plain"}, {}, {"bash", "plain"}},
      {"the user's list with a declared name", {"glob"}, {}, {"glob"}},
      {"a narrowing list keeps the declared tools it names", {"glob", "bash", "plain"}, {}, {"glob"}, true},
      {"a narrowing list naming no declared tool leaves none", {"bash"}, {}, {}, true},
  };
  for (const auto& c : cases) {
    auto reg = NewRegistry();
    // This tool is registered before ApplyConfig and glob after it, so both orders must give the
    // same worker tools.
    reg->Register(std::make_shared<DeclaringFake>("read_file", std::vector<std::string>{},
                                                  ToolFacts{.worker_default = true}));
    config::ToolsConfig cfg;
    cfg.worker_whitelist = c.whitelist;
    cfg.worker_whitelist_narrows = c.narrows;
    cfg.disabled = c.disabled;
    reg->ApplyConfig(cfg);
    // Registered after the configuration, as a session's tools are.
    reg->Register(std::make_shared<DeclaringFake>("glob", std::vector<std::string>{"primary"},
                                                  ToolFacts{.worker_default = true}));
    // Names worker as a mode but declares no worker_default. It must therefore be missing in the
    // "declared" row, and also when a narrowing list names it: of glob, bash and plain only glob
    // remains.
    reg->Register(std::make_shared<FakeTool>("bash", std::vector<std::string>{"primary", "worker"}));
    reg->Register(std::make_shared<FakeTool>("plain", std::vector<std::string>{}));
    EXPECT_EQ(Names(reg->List("worker")), c.worker) << c.what;
    // All four tools are available in primary, either by naming it or by naming no mode. Only
    // disabling lowers the count: with glob disabled, 4 - 1 = 3, whatever the whitelist says.
    EXPECT_EQ(Names(reg->List("primary")).size(), 4u - c.disabled.size()) << c.what << ": other modes untouched";
  }
  // A whitelist set directly keeps its meaning: empty is off, the tools'
  // own modes decide.
  auto reg = NewRegistry();
  reg->Register(std::make_shared<DeclaringFake>("read_file", std::vector<std::string>{"primary"},
                                                ToolFacts{.worker_default = true}));
  reg->Register(std::make_shared<FakeTool>("bash", std::vector<std::string>{"primary", "worker"}));
  reg->ApplyConfig({});
  // After ApplyConfig({}) the declared defaults rule and would offer read_file. This direct call
  // replaces them with the tools' own modes, so read_file, being primary-only, drops out and bash
  // comes in.
  reg->SetWorkerWhitelist({});
  EXPECT_EQ(Names(reg->List("worker")), std::vector<std::string>{"bash"});
}

// The table is used whole or not at all: one entry for any tool is enough to set every declaration
// aside.
TEST(Registry, ColdStubThresholdIsTheTablesWhenItHasEntriesElseTheDeclaredOne) {
  auto reg = NewRegistry();
  reg->Register(std::make_shared<DeclaringFake>("read_file", std::vector<std::string>{},
                                                ToolFacts{.cold_stub_threshold = 8192}));
  reg->Register(std::make_shared<DeclaringFake>("quiet", std::vector<std::string>{},
                                                ToolFacts{.cold_stub_threshold = -1}));
  reg->Register(std::make_shared<FakeTool>("plain", std::vector<std::string>{}));
  // The declared threshold must still be found after the tool is disabled, so the lookup cannot
  // depend on Get, which gives null for disabled names.
  reg->Disable({"quiet"});
  // An empty table means the declaration counts, and 0 is the answer when nothing applies. With
  // {plain: 5}, read_file yields 0 and not its declared 8192, because the table has entries but
  // none for it.
  struct Case {
    std::string what;
    std::map<std::string, int64_t> table;
    std::string tool;
    int64_t want;
  } cases[] = {
      {"declared", {}, "read_file", 8192},
      {"declared never, tool disabled since", {}, "quiet", -1},
      {"nothing declared", {}, "plain", 0},
      {"no such tool", {}, "srv__read", 0},
      {"the table's entry", {{"read_file", 100}}, "read_file", 100},
      {"a table with entries replaces every declaration", {{"plain", 5}}, "read_file", 0},
      {"the table's own entry for an undeclared tool", {{"plain", 5}}, "plain", 5},
      {"a zero entry is the general threshold", {{"read_file", 0}}, "read_file", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ColdStubThresholdOf(*reg, c.table, c.tool), c.want) << c.what;
}

TEST(Registry, ConcurrentReadersAndWriters) {
  auto reg = NewRegistry();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread copies the shared_ptr, so they all work on one registry and each holds a share
    // in it.
    threads.emplace_back([reg, t] {
      for (int i = 0; i < 200; ++i) {
        // i % 20 gives each thread 20 names, each registered ten times over 200 rounds.
        // Replacement keeps the total at 4 * 20 = 80 tools.
        reg->Register(std::make_shared<FakeTool>("t" + std::to_string(t) + "_" + std::to_string(i % 20),
                                                 std::vector<std::string>{}));
        // Every thread hides t0_1, possibly before thread 0 has registered it, so marking must
        // accept a name that is not there yet.
        reg->MarkHidden({"t0_1"});
        (void)reg->SchemaFor("primary");
        (void)reg->Get("t1_3");
      }
    });
  }
  // The counts below are final only once every writer has finished; destroying a std::thread that
  // is still joinable would also end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(reg->ListAll("primary").size(), 80u);
  // One less than ListAll, because t0_1 is hidden.
  EXPECT_EQ(reg->List("primary").size(), 79u);
}

}  // namespace
}  // namespace pelmo::tools
