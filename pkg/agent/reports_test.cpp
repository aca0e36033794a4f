// The agent's introspection views: block rendering, the token breakdown and
// the sectioned debug report.
#include "pkg/agent/reports.h"

#include <gtest/gtest.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/agent_testutil.h"
#include "pkg/skills/skills.h"
#include "pkg/tokens/tokens.h"
#include "pkg/tools/builtin/mcp_test_util.h"

namespace pelmo::agent {
namespace {

using namespace testing;

// Every call built here has id c1 and name bash, the values the expected headers repeat; only the
// raw input differs from case to case.
llm::ContentBlock Use(std::string input) { return llm::ContentBlock::OfToolUse({"c1", "bash", std::move(input)}); }

TEST(RenderBlockForDebugTest, Blocks) {
  // An error result whose text spans two lines, so its case checks both the is_error mark in the
  // header and the indent of the second line.
  llm::ToolResultBlock err{"c9", {llm::ContentBlock::OfText("boom\nline2")}, true, 0};
  llm::ContentBlock image;
  image.type = llm::kBlockImage;
  // The type says tool use but no call is ever attached, so the renderer has to look at the call
  // itself, not just the type, before it reads an id or a name.
  llm::ContentBlock nil_use;
  nil_use.type = llm::kBlockToolUse;
  struct Case {
    const char* name;
    llm::ContentBlock block;
    // The whole rendered block, header and final newline included. In the first case the text
    // "a\n\nb\n\n" keeps its inner empty line as four blanks, while the newlines at its end add no
    // lines of their own.
    std::string want;
  } cases[] = {
      {"text keeps empty lines indented", llm::ContentBlock::OfText("a\n\nb\n\n"), "  [text]\n    a\n    \n    b\n"},
      {"thinking", llm::ContentBlock::OfThinking("hm"), "  [thinking]\n    hm\n"},
      {"json input: eight blanks before its own indentation after the first line", Use(R"({"cmd":{"x":1}})"),
       "  [tool_use id=c1 name=bash]\n    {\n          \"cmd\": {\n            \"x\": 1\n          }\n        }\n"},
      {"keys stay in the order the model sent them", Use(R"({"z":1,"a":2})"),
       "  [tool_use id=c1 name=bash]\n    {\n          \"z\": 1,\n          \"a\": 2\n        }\n"},
      {"input that is not json stays raw", Use("{not json"), "  [tool_use id=c1 name=bash]\n    {not json\n"},
      {"missing call", nil_use, "  [tool_use] (nil)\n"},
      {"error result", llm::ContentBlock::OfToolResult(err), "  [tool_result id=c9 is_error=true]\n    boom\n    line2\n"},
      {"other type without text", image, "  [image]\n"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, so the comparison covers exactly what one block renders to.
    std::string out;
    RenderBlockForDebug(out, c.block);
    EXPECT_EQ(out, c.want) << c.name;
  }
  // Empty text writes nothing at all, not even a line holding just the indent.
  std::string none;
  WriteIndented(none, "", "  ");
  EXPECT_EQ(none, "");
}

// The expected value adds two separate estimates instead of estimating the joined text, so the
// function has to sum block by block. The long image address is there to push the total up visibly
// if it were ever counted.
TEST(EstimateMessageTokensTest, CountsEveryTextButRoleAndImages) {
  llm::Message m{llm::kRoleUser, {llm::ContentBlock::OfText("hello world"), Use(R"({"a":"b c d"})")}, false};
  llm::ContentBlock image;
  image.type = llm::kBlockImage;
  image.image_url = "http://example.invalid/a-very-long-address-that-would-count.png";
  m.content.push_back(image);
  EXPECT_EQ(EstimateMessageTokens(m), tokens::Estimate("hello world") + tokens::Estimate(R"({"a":"b c d"})"));
}

// Gives each test its own directory and a configuration bound to a scripted client. No test here
// starts a turn: they set up history, skills or tools and then read the views.
class IntrospectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name given here and to ScriptedConfig must be the same, since it ties the configuration
    // to the client served.
    ServeClients("introspect_scripted", {{"main", std::make_shared<ScriptedClient>("main")}});
    cfg_ = ScriptedConfig("introspect_scripted");
    // A recognisable value which the report test looks for again as "max_loop     = 7".
    cfg_->agent.max_loop_steps = 7;
  }

  // Builds an agent with a tool registry and no other option set. Tests that need skills or MCP
  // clients fill their own Options instead.
  std::shared_ptr<Agent> Make(std::shared_ptr<tools::Registry> reg) {
    Options o;
    o.tool_reg = std::move(reg);
    return NewAgent(cfg_, dir_.path(), std::move(o));
  }

  TempDir dir_;
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(IntrospectTest, FreshAgentReportHasItsSectionsInOrder) {
  auto reg = tools::NewRegistry();
  // The handler returns an empty result because the report is expected to show the tool's name,
  // description and schema, not to call it.
  reg->Register(std::make_shared<ProbeTool>("probe", tools::Safety::kReadOnly,
                                            [](const kit::Context&, std::string_view) -> errs::Result<tools::Result> {
                                              return tools::Result{};
                                            }));
  auto a = Make(reg);
  const std::string r = a->DebugReport();
  const char* titles[] = {"===== meta =====", "===== context budget =====",
                          "===== system prompt (rendered, next-turn preview — dynamic bits empty) =====",
                          "===== tools (sent to LLM) =====",
                          "===== messages → LLM (compressed slice, exactly what next-turn sends) ====="};
  // Holds where the previous title was found. Each search starts at the beginning of the report,
  // so comparing positions is what proves the order; the ASSERT stops the loop before a missing
  // title could be stored as a position.
  size_t at = 0;
  for (const char* t : titles) {
    size_t p = r.find(t);
    ASSERT_NE(p, std::string::npos) << t << "\n" << r;
    EXPECT_GE(p, at) << t;
    at = p;
  }
  // A section with nothing to show is left out with its title, as this agent has no background
  // tasks.
  EXPECT_EQ(r.find("background tasks"), std::string::npos);
  EXPECT_NE(r.find("(no messages — fresh session)"), std::string::npos);
  // Nothing estimated yet: the tokens line ends bare.
  EXPECT_NE(r.find("tokens:   raw=0  →  to_llm=0\nbytes:"), std::string::npos) << r;
  EXPECT_NE(r.find("max_loop     = 7\n"), std::string::npos);
  // The match ends at the schema's opening brace, so it pins the layout of a tool entry without
  // depending on the schema's body.
  EXPECT_NE(r.find("1 tools registered for mode=primary\n\n- probe\n    probe\n  schema:\n    {\n"), std::string::npos) << r;
  // Sections are separated by one blank line.
  EXPECT_NE(r.find("\n\n===== context budget"), std::string::npos);
}

// The skills are added as beta, then alpha, so a listing in order of insertion would fail the
// comparison below.
TEST_F(IntrospectTest, ReportListsSkillsAndToolServersBeforeThePrompt) {
  Options o;
  o.tool_reg = tools::NewRegistry();
  auto cat = std::make_shared<skills::Catalog>();
  skills::Skill beta;
  beta.name = "beta";
  beta.source = skills::kSourceUser;
  cat->AddOrReplace(beta);
  skills::Skill alpha;
  alpha.name = "alpha";
  alpha.category = "git";
  alpha.always = true;
  alpha.source = skills::kSourceBundled;
  cat->AddOrReplace(alpha);
  // Activation is separate from the always flag: beta shows up under "activated" while its catalog
  // line still reads always=false.
  cat->Activate({"beta"});
  o.skills = cat;
  // These two tools are what the expected "tools=2" counts.
  o.mcp_clients.push_back(std::make_shared<tools::builtin::testing::FakeMCPClient>(
      "srv", std::vector<mcp::Tool>{mcp::Tool{"remote", "", ""}, mcp::Tool{"other", "", ""}}));
  auto a = NewAgent(cfg_, dir_.path(), std::move(o));
  const std::string r = a->DebugReport();
  // Skills in name order; one without category shows "-".
  const std::string skills_section =
      "===== skills =====\ncatalog: 2 skills total\n"
      "  - alpha                [git     ] always=true   src=bundled\n"
      "  - beta                 [-       ] always=false  src=user\n"
      "\nactivated (predicted relevant for next prompt):\n  - beta\n"
      "\npredictor: in_flight=false\n\n";
  EXPECT_NE(r.find(skills_section), std::string::npos) << r;
  // A server that reported no version shows "?".
  const std::string mcp_section =
      "===== mcp =====\n1 MCP server(s) connected at startup\n  - srv [?]  tools=2\n"
      "tool names appear under section 'tools' below as '<server>__<tool>'\n\n";
  EXPECT_NE(r.find(mcp_section), std::string::npos) << r;
  const size_t budget = r.find("===== context budget"), sk = r.find("===== skills"), mc = r.find("===== mcp"),
               prompt = r.find("===== system prompt");
  EXPECT_LT(budget, sk);
  EXPECT_LT(sk, mc);
  EXPECT_LT(mc, prompt);
}

// Uses one skill for each section: house-rules is always on, deploy is activated, and indexed-only
// is neither, so just its index line may appear.
TEST_F(IntrospectTest, PreviewAndCountsCarryEverySkillSection) {
  auto cat = std::make_shared<skills::Catalog>();
  // Each description is derived from the name, and the bodies of the first two skills start with a
  // marker in capitals that the searches below rely on.
  auto add = [&](const std::string& name, const std::string& body, bool always) {
    skills::Skill k;
    k.name = name;
    k.description = "when " + name + " matters";
    k.body = body;
    k.always = always;
    k.source = skills::kSourceUser;
    cat->AddOrReplace(k);
  };
  add("house-rules", "ALWAYS-ON-BODY: commit with signed-off-by lines", true);
  add("deploy", "ACTIVATED-BODY: run the canary first, then the fleet", false);
  add("indexed-only", "never shown whole", false);
  cat->Activate({"deploy"});
  Options o;
  o.tool_reg = tools::NewRegistry();
  o.skills = cat;
  // The two agents share configuration and directory and differ in the skill catalog alone, so the
  // difference between their system prompt rows is what the skills cost.
  auto with = NewAgent(cfg_, dir_.path(), std::move(o));
  auto without = Make(tools::NewRegistry());

  // Rendered straight from the same catalog to get figures to compare with. The three ASSERTs
  // matter: if a section were empty, the sum would still match a breakdown that forgot it.
  const SkillSections sections = RenderSkillSections(cat.get());
  ASSERT_FALSE(sections.always_on.empty());
  ASSERT_FALSE(sections.activated.empty());
  ASSERT_FALSE(sections.index.empty());
  // The counts: all three sections, and the system prompt row grows by them.
  const ContextStats st = with->ContextBreakdown();
  EXPECT_EQ(st.skills_tokens, tokens::Estimate(sections.always_on) + tokens::Estimate(sections.activated) +
                                  tokens::Estimate(sections.index));
  const int64_t grown = st.system_prompt_tokens - without->ContextBreakdown().system_prompt_tokens;
  // At least, not exactly: text placed around the sections may add tokens, and estimates of pieces
  // need not add up to the estimate of the whole.
  EXPECT_GE(grown, st.skills_tokens) << "the system prompt row leaves skill sections out";
  // The preview: the always-on section and the index are in the prompt shown.
  const std::string r = with->DebugReport();
  const size_t prompt = r.find("===== system prompt");
  const size_t tools = r.find("===== tools (sent to LLM)");
  ASSERT_NE(prompt, std::string::npos);
  // Just the part from the prompt title to the tools title is searched. The skills section further
  // up also prints a "- indexed-only" line, which would satisfy the search even if the prompt
  // lacked its index.
  const std::string shown = r.substr(prompt, tools - prompt);
  EXPECT_NE(shown.find("ALWAYS-ON-BODY"), std::string::npos) << shown.substr(0, 400);
  EXPECT_NE(shown.find("- indexed-only"), std::string::npos);
  // The activated skill goes with the turn envelope, not the system prompt.
  EXPECT_EQ(shown.find("ACTIVATED-BODY"), std::string::npos);
}

// No MCP client is passed in, yet one MCP tool is expected: srv__remote counts as one by its
// registered name, in the form "<server>__<tool>".
TEST_F(IntrospectTest, BreakdownCountsHistoryToolsAndMcpTools) {
  auto reg = tools::NewRegistry();
  auto ok = [](const kit::Context&, std::string_view) -> errs::Result<tools::Result> { return tools::Result{}; };
  reg->Register(std::make_shared<ProbeTool>("local", tools::Safety::kReadOnly, ok));
  reg->Register(std::make_shared<ProbeTool>("srv__remote", tools::Safety::kReadOnly, ok));
  auto a = Make(reg);
  a->ReplaceHistory({llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText("what is in the box")}, false},
                     llm::Message{llm::kRoleAssistant, {llm::ContentBlock::OfText("a cat, probably")}, false}});
  const ContextStats st = a->ContextBreakdown();
  int64_t want_msgs = 0;
  // The expected total is taken over the compressed slice, which is what a request sends, and not
  // over the raw history.
  for (const auto& m : a->CompressedSnapshot()) want_msgs += EstimateMessageTokens(m);
  EXPECT_EQ(st.messages_tokens, want_msgs);
  EXPECT_GT(st.messages_tokens, 0);
  EXPECT_GT(st.system_prompt_tokens, 0);
  EXPECT_EQ(st.mcp_tools, 1);
  EXPECT_GT(st.mcp_tools_tokens, 0);
  // Strictly greater, because the total also holds the schema of the tool named local.
  EXPECT_GT(st.tools_tokens, st.mcp_tools_tokens);
  EXPECT_EQ(st.context_window, a->ContextWindow());
  EXPECT_EQ(st.user_memory_dir, "");
  EXPECT_EQ(st.skills_bundled + st.skills_user + st.skills_project, 0);

  const std::string r = a->DebugReport();
  // The size is the byte length of the text: "what is in the box" has 14 letters and 4 spaces,
  // hence 18 B.
  EXPECT_NE(r.find("[0] role=user  size=18 B\n  [text]\n    what is in the box\n"), std::string::npos) << r;
}

// The breakdown keeps its figures while nothing they count changed; each
// change of the history, the mode or the hard window is counted afresh.
TEST_F(IntrospectTest, BreakdownFollowsEveryChangeOfWhatItCounts) {
  auto reg = tools::NewRegistry();
  auto ok = [](const kit::Context&, std::string_view) -> errs::Result<tools::Result> { return tools::Result{}; };
  reg->Register(std::make_shared<ProbeTool>("local", tools::Safety::kReadOnly, ok));
  auto a = Make(reg);
  // Recounts from the current slice on every call and keeps nothing, so a breakdown that held on
  // to an outdated figure would differ from it.
  auto want_messages = [&] {
    int64_t n = 0;
    for (const auto& m : a->CompressedSnapshot()) n += EstimateMessageTokens(m);
    return n;
  };
  // One complete turn, a question and a fixed short answer, so the question's text alone decides
  // how the estimate moves.
  auto turn = [](std::string text) {
    return std::vector<llm::Message>{llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText(text)}, false},
                                     llm::Message{llm::kRoleAssistant, {llm::ContentBlock::OfText("ok")}, false}};
  };
  a->ReplaceHistory(turn("short"));
  const ContextStats first = a->ContextBreakdown();
  EXPECT_EQ(first.messages_tokens, want_messages());
  EXPECT_EQ(a->ContextBreakdown().messages_tokens, first.messages_tokens) << "unchanged";

  // The 4000 extra characters make the growth far larger than any rounding in the estimate.
  std::vector<llm::Message> longer = turn(std::string(4000, 'x') + " a much longer question about the box");
  a->ReplaceHistory(longer);  // replaced: a new generation
  EXPECT_EQ(a->ContextBreakdown().messages_tokens, want_messages());
  EXPECT_GT(a->ContextBreakdown().messages_tokens, first.messages_tokens);

  // Extends the history by a question that has no answer yet, so the message count changes as well
  // as the text.
  longer.push_back(llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText("and one more question")}, false});
  a->ReplaceHistory(longer);
  const int64_t before_window = a->ContextBreakdown().messages_tokens;
  EXPECT_EQ(before_window, want_messages());
  // The messages stay as they are and only the setting changes, so a figure kept on the strength
  // of an unchanged history would not be enough here.
  a->SetKeepRecentTurns(3);
  EXPECT_EQ(a->ContextBreakdown().messages_tokens, want_messages()) << "the hard window changes what is sent";

  const MessageStats full = a->Stats();
  MessageStats counts = a->Counts();
  EXPECT_EQ(counts.est_tokens, 0);
  // Counts leaves the estimate at zero. With that one field copied over, the comparison of whole
  // structs covers all the others, so the two separate walks over the history have to agree.
  counts.est_tokens = full.est_tokens;
  EXPECT_EQ(counts, full) << "Counts is Stats without the token estimate";
}

}  // namespace
}  // namespace pelmo::agent
