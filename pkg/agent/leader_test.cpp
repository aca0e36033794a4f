// Leader mode: the plan language, the texts the leader and its workers are
// shown, plan application and whole runs against an in-memory task tree and
// a scripted model.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/agent_testutil.h"
#include "pkg/agent/leader.h"
#include "pkg/agent/leader_plan.h"
#include "pkg/agent/leader_text.h"
#include "pkg/textutil/utf8.h"
#include "pkg/workloom/workloom.h"

namespace pelmo::agent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// ---- Plan language ----

TEST(LeaderPlanTest, ParseFailures) {
  struct Case {
    const char* what;
    std::string reply;
    std::string want;  // prefix of the error
  };
  // The order of the tags matters: a close tag counts only after an open tag, so "</plan> <plan>"
  // fails like a reply with no close tag at all. The last case holds a well-formed plan further
  // on, yet the reply must fail rather than have the parser skip ahead to it.
  const Case cases[] = {
      {"no plan at all", "I think we should start", "no <plan> element found (preview: \"I think we should start\")"},
      {"fence without a line break or closing fence leaves nothing", "```<plan>",
       "no <plan> element found (preview: \"\")"},
      {"long preview is cut to 200 bytes", std::string(300, 'a'),
       "no <plan> element found (preview: \"" + std::string(200, 'a') + "...\")"},
      {"no close tag", "<plan><run id=\"1\"/>", "missing </plan> close tag"},
      {"close tag before the open tag", "</plan> <plan>", "missing </plan> close tag"},
      {"a bare < in a text", "<plan><done>a < b</done></plan>", "xml parse: "},
      {"first element is planning, not plan", "<planning></planning><plan></plan>", "xml parse: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto p = ParsePlan(tc.reply);
    ASSERT_FALSE(p);
    // Only the start is compared because the words after "xml parse: " come from the XML reader.
    // Cases whose want runs to the closing quote still pin the whole preview.
    EXPECT_TRUE(p.error().Text().starts_with(tc.want)) << p.error().Text();
  }
}

TEST(LeaderPlanTest, ParsesEveryEntry) {
  // The odd spaces in the attributes are deliberate: they show which values are trimmed and which
  // are kept as written. The words before the element and the code fence around it must both be
  // ignored.
  const std::string reply = R"(Sure, here it is:
```xml
<plan>
  <add id="#a" parent="#m" status="todo" depends_on=" #x, 7 ">
    <name> Survey &amp; plan </name><description>d</description><purpose>p</purpose>
    <deliverable>v</deliverable><context>c</context><depends_on>ignored</depends_on><extra>skipped</extra>
  </add>
  <add id="b"><name>B & C &nbsp; &lt;x&gt; &#x41;</name><depends_on> 3,4 </depends_on></add>
  <update id=" 12 "><name>n</name><purpose>pp</purpose></update>
  <cancel id="5" reason=" as written "/>
  <skip id="6"> from the text </skip>
  <mark id="7" status=" done " note=" ok "/>
  <run id="#a"/><run id="8" background=" on "/><run id="9" background="YES"/><run id="10" background="2"/>
  <wakeup after="30s"/><wakeup after=" 30s"/><wakeup after="5"/><wakeup after="1h30m" on_bg_done="true"/>
  <unknown/>
</plan>
```)";
  auto p = ParsePlan(reply);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(p->adds.size(), 2u);
  // The values follow the field order of AddAction, so depends_on comes before context and status
  // is last. The depends_on attribute wins over the child element, which says "ignored". Only its
  // outer spaces go: " #x, 7 " becomes "#x, 7", and splitting the list is left to
  // ResolveDependsList. The second add has no such attribute, so there the child is used.
  EXPECT_EQ(p->adds[0], (AddAction{"#a", "#m", "Survey & plan", "d", "p", "v", "#x, 7", "c", "todo"}));
  EXPECT_EQ(p->adds[1].anchor, "b");
  // The bare "&" and "&nbsp;" are escaped to "&amp;" and "&amp;nbsp;" before the XML is read, and
  // reading turns them back into the same text. "&lt;", "&gt;" and "&#x41;" are left alone by that
  // step, so they are decoded once, to "<", ">" and "A".
  EXPECT_EQ(p->adds[1].name, "B & C &nbsp; <x> A") << "bare and unknown references are read back literally";
  EXPECT_EQ(p->adds[1].depends_on, "3,4");
  ASSERT_EQ(p->updates.size(), 1u);
  EXPECT_EQ(p->updates[0], (UpdateAction{"12", "n", "", "pp", "", "", ""}));
  // A reason given as an attribute keeps its spaces, while one taken from the element's text is
  // trimmed, as the skip below shows. The fields of a mark are trimmed too.
  EXPECT_EQ(p->cancels, (std::vector<IdReasonAction>{{"5", " as written "}}));
  EXPECT_EQ(p->skips, (std::vector<IdReasonAction>{{"6", "from the text"}}));
  EXPECT_EQ(p->marks, (std::vector<MarkAction>{{"7", "done", "ok"}}));
  // Background is true for " on " and "YES" because the word is trimmed and its case ignored. "2"
  // is not one of the accepted words, so run 10 stays synchronous.
  EXPECT_EQ(p->runs, (std::vector<RunAction>{{"#a", false}, {"8", true}, {"9", true}, {"10", false}}));
  // Four wakeups go in and two come out: "30s" and "1h30m", which is 90 minutes. A wakeup left
  // with neither a delay nor on_bg_done is not kept as an empty entry.
  EXPECT_EQ(p->wakeups, (std::vector<WakeupSpec>{{30s, false}, {90min, true}}))
      << "an after with a leading space or without a unit is unreadable and dropped";
  EXPECT_EQ(p->done, "");
}

TEST(LeaderPlanTest, OnlyTheFirstPlanAndBlankDone) {
  // The text between the two plans is not well-formed XML, so a successful parse also proves that
  // nothing after the first close tag reaches the XML reader.
  auto p = ParsePlan("<plan><done>  </done></plan> junk < & <plan><done>second</done></plan>");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->done, "") << "a blank done does not finish the run; the second plan is not read";
  // A done beside an add is no parse error. The parser returns both, and it is the run that lets
  // the final reply win, as RoundsTasksDependenciesAndFinal shows.
  auto q = ParsePlan("<plan><done>\n all good \n</done><add id=\"#x\"><name>n</name></add></plan>");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->done, "all good");
}

TEST(LeaderPlanTest, EscapeBareAmpersands) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Entity names are case-sensitive, so "&LT;" is escaped, but both "x" and "X" may start a hex
  // reference. A numeric reference needs at least one digit. In "&&lt;" the first ampersand is
  // followed by another one and is escaped, while the second begins a known entity and stays,
  // giving "&amp;&lt;".
  const Case cases[] = {
      {"no amp", "no amp"},
      {"a&b", "a&amp;b"},
      {"&lt;&gt;&amp;&apos;&quot;", "&lt;&gt;&amp;&apos;&quot;"},
      {"&#65;&#x4a;&#X4A;", "&#65;&#x4a;&#X4A;"},
      {"&nbsp;", "&amp;nbsp;"},
      {"&LT;", "&amp;LT;"},
      {"&#;&#x;", "&amp;#;&amp;#x;"},
      {"&abcdefghijk;", "&amp;abcdefghijk;"},  // eleven bytes before ";": past the window
      {"&a b;", "&amp;a b;"},
      {"&&lt;", "&amp;&lt;"},
      {"x&", "x&amp;"},
  };
  for (const auto& tc : cases) EXPECT_EQ(EscapeBareAmpersands(tc.in), tc.out) << tc.in;
}

TEST(LeaderPlanTest, RefsBoolsAndRuns) {
  const AnchorTable anchors{{"#a", 41}, {"#b", 42}};
  struct Case {
    const char* ref;
    int64_t id;
    bool found;
  };
  // An unresolved reference gives the pair (0, false), so callers must test the flag and not the
  // id. At most one sign is accepted, which is why "+4" is 4 but "+-1" fails, and trailing letters
  // as in "1x" make the whole text unreadable.
  const Case cases[] = {{" #a ", 41, true}, {"#c", 0, false}, {"12", 12, true},  {"-3", -3, true}, {"+4", 4, true},
                        {"", 0, false},     {"a", 0, false},  {"1x", 0, false}, {"+-1", 0, false}};
  for (const auto& tc : cases) {
    EXPECT_EQ(ResolveRef(tc.ref, anchors), std::make_pair(tc.id, tc.found)) << tc.ref;
  }
  for (const char* t : {"1", "true", " YES ", "On"}) EXPECT_TRUE(ParseBoolAttr(t)) << t;
  for (const char* t : {"", "0", "2", "no", "y"}) EXPECT_FALSE(ParseBoolAttr(t)) << t;
  // "#zz" is bound to nothing and disappears from both lists. The others keep their plan order:
  // "#a" and "#b" become 41 and 42 in the synchronous list, and 7 goes to the background list.
  auto [sync, bg] = SplitRuns({{"#a", false}, {"#zz", true}, {"7", true}, {"#b", false}}, anchors);
  EXPECT_EQ(sync, (std::vector<int64_t>{41, 42}));
  EXPECT_EQ(bg, (std::vector<int64_t>{7}));
}

// ---- Texts ----

workloom::Task T(int64_t id, int64_t parent, std::string name, std::string status, workloom::Extra extra = {},
                 workloom::Stats stats = {}) {
  workloom::Task t;
  t.id = id;
  t.parent_id = parent;
  t.name = std::move(name);
  t.status = workloom::ParseStatus(status).value();
  t.extra = std::move(extra);
  t.stats = stats;
  return t;
}

TEST(LeaderTextTest, Clipping) {
  // Line breaks, tabs and runs of spaces each shrink to a single space, so "\n\tc" adds one space
  // before the c and not two.
  EXPECT_EQ(CollapseLines("a\r\nb\n\tc    d"), "a b c d");
  // The limit counts characters, not bytes: these five characters take fifteen bytes in UTF-8 and
  // still fit a limit of 5. The outer spaces are removed before counting.
  EXPECT_EQ(ClipLine("  一二三四五  ", 5), "一二三四五");
  // The line break becomes a space first, which makes seven characters. The first five, the space
  // among them, are kept and the ellipsis is added on top of the limit.
  EXPECT_EQ(ClipLine("一二三\n四五六", 5), "一二三 四…");
  EXPECT_EQ(ClipMid("   ", 1, 1), "");
  EXPECT_EQ(ClipMid(" a\nb ", 2, 2), "a b");
  // Eight characters are more than the 3 + 2 asked for, so the first three and the last two remain
  // around " … ". The case above has three characters after trimming, fits into 2 + 2 and is only
  // collapsed.
  EXPECT_EQ(ClipMid("头头头中中中尾尾", 3, 2), "头头头 … 尾尾");
  // The head is "ab\n" and the tail is "\nhi". Each line break collapses to a space beside the
  // spaces of " … ", hence two spaces on both sides.
  EXPECT_EQ(ClipMid("ab\n\ncdefg\n\nhi", 3, 3), "ab  …  hi") << "each end collapsed on its own";
}

TEST(LeaderTextTest, TreeRendering) {
  // Each task covers one rule of the tree walk. The root is shown although it is done, an ended
  // child is hidden, and a task below a hidden one or with a parent that is not in the result is
  // not reached.
  const std::vector<workloom::Task> tasks = {
      T(1, 0, "root", "done", {}, {.todo = 1, .in_progress = 1, .blocked = 1, .done = 2, .failed = 1, .total = 6}),
      T(2, 1, "milestone", "in_progress", {{"purpose", std::string(210, 'p')}, {"depends_on", "5,6"}}),
      T(3, 2, "step", "todo", {{"deliverable", "a\nfile"}}),
      T(4, 1, "old", "done"),
      T(5, 4, "orphan below an ended task", "todo"),
      T(6, 99, "parent outside the result", "todo"),
  };
  const std::string want =
      "1 root [done] (subtree: done=2 failed=1 open=3 / total=6)  ← ROOT(容器任务,勿 cancel/skip/mark/update)\n"
      "  2 milestone [in_progress]\n"
      "    purpose: " + std::string(200, 'p') + "…\n"
      "    depends_on: 5,6\n"
      "    3 step [todo]\n"
      "      deliverable: a file\n"
      "(已过滤 1 个终态任务 — 旧会话遗留,本轮无需关心)\n";
  EXPECT_EQ(RenderTreeForLeader(tasks, 1), want);
}

TEST(LeaderTextTest, UserMessageAndChanges) {
  // The round number is filled in later through fmt::runtime, because a std::string built at run
  // time cannot be checked as a format string at compile time.
  const std::string closing =
      "## 你的回合(第 {} 轮)\n基于上面的状态,输出 `<plan>...</plan>` 决定下一步。完成全部用户目标后输出 "
      "`<done>给用户的最终回复</done>`。\n";
  // A change record is passed in on purpose: round 1 must ignore it and print the first-round line
  // instead. The goal is trimmed, and an empty task list gives the line for an empty tree.
  EXPECT_EQ(BuildLeaderUserMessage("  goal \n", {}, 1, 1, {{3, "", "", "todo", true, ""}}),
            "## 大背景\ngoal\n\n## 目标树(当前快照)\n(空,只有 root)\n\n## 上一轮变化(首轮,无变化记录)\n\n" +
                fmt::format(fmt::runtime(closing), 1));
  // From round 2 on, an empty change list has a line of its own, so the leader can tell "nothing
  // changed" from "first round".
  EXPECT_EQ(BuildLeaderUserMessage("g", {T(1, 0, "r", "todo")}, 1, 2, {}),
            "## 大背景\ng\n\n## 目标树(当前快照)\n1 r [todo]  ← ROOT(容器任务,勿 cancel/skip/mark/update)\n\n"
            "## 上一轮变化\n(自上轮以来无 status 变化)\n\n" +
                fmt::format(fmt::runtime(closing), 2));
  // The summary is 800 characters long, more than the 400 from the head and 200 from the tail that
  // the message keeps, so the middle 200 are replaced by " … ".
  const std::string summary = std::string(500, 'h') + std::string(300, 't');
  // The fifth value marks a task that is new since the last round. It is printed as "[new]" in
  // place of the old status, which is empty for it.
  const std::vector<ChangeRecord> changes = {{3, "new one", "", "todo", true, ""},
                                             {4, "finished", "in_progress", "done", false, summary}};
  EXPECT_EQ(BuildLeaderUserMessage("g", {}, 1, 3, changes),
            "## 大背景\ng\n\n## 目标树(当前快照)\n(空,只有 root)\n\n## 上一轮变化\n- 3 new one  [new]→todo\n"
            "- 4 finished  in_progress→done\n  summary: " +
                std::string(400, 'h') + " … " + std::string(200, 't') + "\n\n" + fmt::format(fmt::runtime(closing), 3));
}

TEST(LeaderTextTest, WorkerPrompt) {
  const std::string tail =
      "## 交付要求(必读)\n完成后,把交付内容写到这个文件:\n  /a/7.md\n\n写完后,简短回 \"DONE\" 即可。\n"
      "你的对话/思考过程不会被保留 — 只有这个文件会被读取作为交付。\n所以请把完整、自洽、可直接使用的内容都写到那个文件。\n\n"
      "如果你判断这个任务无法完成,把原因写入上述文件,\n内容首行写 \"FAILED: <原因>\",这样上游能识别。\n";
  // Empty or blank parts drop their whole section, heading included. Only the opening line, the
  // sub-task heading and the delivery rules are left, and the blank context "  " counts as empty.
  EXPECT_EQ(AssembleWorkerPrompt("", {}, "  ", "", "", "", "/a/7.md"),
            "你是 Leader 派出来执行一个子任务的 agent。\n\n## 你的子任务\n\n" + tail);
  // With every part given, this fixes the order of the sections: goal, upstream deliverables,
  // context, sub-task, delivery rules. ScriptModel reads the path and the task name out of this
  // same text, so a change of wording here must be made there too.
  EXPECT_EQ(AssembleWorkerPrompt(" g ", {"### Task 1 — a\nx\n"}, " ctx ", "n", "p", "d", "/a/7.md"),
            "你是 Leader 派出来执行一个子任务的 agent。\n\n## 大背景(整个会话要解决的问题)\ng\n\n"
            "## 上游产物(来自依赖任务)\n### Task 1 — a\nx\n\n## 上下文补充(Leader 提供)\nctx\n\n"
            "## 你的子任务\n目标:n\n目的:p\n期望交付物:d\n\n" +
                tail);
}

TEST(LeaderTextTest, SystemPromptCarriesTheRules) {
  const std::string_view p = LeaderSystemPrompt();
  // The size is a coarse guard against an emptied or cut prompt. The loop below then looks for
  // each element of the plan language, so an entry that vanishes from the prompt is noticed.
  EXPECT_GT(p.size(), 5000u);
  for (const char* must : {"<plan>", "<add id=\"#", "depends_on=\"#", "<update id=", "<cancel id=", "<skip id=",
                           "<mark id=", "background=\"true\"", "<wakeup after=\"30s\"", "on_bg_done=\"true\"",
                           "<done>", "十条硬规则", "root", "5 到 15"}) {
    EXPECT_NE(p.find(must), std::string_view::npos) << must;
  }
}

// ---- An in-memory task tree ----

// Like the real client, every call gives up once its context has ended, and
// like the real service, a status word the tree does not know is refused.
class MemTree final : public workloom::TaskTree {
 public:
  explicit MemTree(int64_t root_id = 1) {
    // The root takes the given id and new tasks count up from the next one. With the default root
    // 1, the first added task is 2 and the second is 3, and the tests rely on these numbers.
    tasks_[root_id] = T(root_id, 0, "root", "in_progress");
    next_ = root_id + 1;
  }
  errs::Result<workloom::Task> Create(const kit::Context& ctx, const std::string& name, int64_t parent,
                                      const std::string& desc, const std::string& status,
                                      const workloom::Extra& extra) override {
    if (auto err = ctx.Err()) return errs::Fail(*err);
    if (!status.empty() && !workloom::ParseStatus(status)) return errs::Fail(Unknown(status));
    std::lock_guard lock(mu_);
    // The call is recorded before the failures below, so a create that fails for the service or
    // for a blank name still shows in Calls().
    calls_.push_back(fmt::format("create {} parent={}", name, parent));
    if (fail_create_) return errs::Fail("service down");
    if (textutil::TrimSpace(name).empty()) return errs::Fail("workloom.Create: name required");
    workloom::Task t = T(next_++, parent, name, status.empty() ? "todo" : status, extra);
    t.description = desc;
    tasks_[t.id] = t;
    return t;
  }
  errs::Result<workloom::Task> Update(const kit::Context& ctx, int64_t id, const std::string& name,
                                      const std::string& desc, const std::string& status,
                                      const std::string& summary, const workloom::Extra& extra) override {
    if (auto err = ctx.Err()) return errs::Fail(*err);
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("update {}", id));
    auto& t = tasks_.at(id);
    // An empty string means "leave as it is", so an update cannot clear a field.
    if (!name.empty()) t.name = name;
    if (!desc.empty()) t.description = desc;
    if (!status.empty()) {
      if (!workloom::ParseStatus(status)) return errs::Fail(Unknown(status));
      t.status = *workloom::ParseStatus(status);
    }
    if (!summary.empty()) t.summary = summary;
    // Extra values are merged key by key. A later update that sets only the deliverable therefore
    // keeps the depends_on and purpose written by the create.
    for (const auto& [k, v] : extra) t.extra[k] = v;
    return t;
  }
  errs::Status SetStatus(const kit::Context& ctx, int64_t id, const std::string& status,
                         const std::string& note) override {
    if (auto err = ctx.Err()) return errs::Fail(*err);
    if (!workloom::ParseStatus(status)) return errs::Fail(Unknown(status));
    std::lock_guard lock(mu_);
    // The note is kept only in this record, not in the task, so a test that cares about the reason
    // must look at Calls(). An empty note leaves a trailing space, as in "status 2 blocked ".
    calls_.push_back(fmt::format("status {} {} {}", id, status, note));
    tasks_.at(id).status = *workloom::ParseStatus(status);
    cv_.notify_all();
    return {};
  }
  errs::Result<std::vector<workloom::Task>> Query(const kit::Context& ctx, const workloom::QueryOptions&) override {
    if (auto err = ctx.Err()) return errs::Fail(*err);
    std::lock_guard lock(mu_);
    // The options are ignored and the whole tree is returned, in ascending id order because the
    // map is sorted by id.
    std::vector<workloom::Task> out;
    for (const auto& [id, t] : tasks_) out.push_back(t);
    return out;
  }
  errs::Result<workloom::Task> Detail(const kit::Context& ctx, int64_t id) override {
    if (auto err = ctx.Err()) return errs::Fail(*err);
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return errs::Fail("not found");
    return it->second;
  }
  workloom::Task Get(int64_t id) {
    // A missing id gives a default Task rather than an exception. This lets a test poll for a task
    // that the run has not created yet, as the cancellation test does with task 2.
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    return it == tasks_.end() ? workloom::Task{} : it->second;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void FailCreate() { fail_create_ = true; }

 private:
  static std::string Unknown(const std::string& word) {
    return fmt::format("workloom CLI failed (exit status 1): workloom: unknown status \"{}\"", word);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, workloom::Task> tasks_;
  std::vector<std::string> calls_;
  int64_t next_ = 2;
  bool fail_create_ = false;
};

TEST(LeaderApplyTest, WritesThePlanToTheTree) {
  MemTree tree(1);
  AnchorTable anchors{{"#old", 1}};
  // The adds get the ids 2 to 6 in document order. "#m" is first 2, "#s" is 3, the add without a
  // "#" is 4, "#x" is 5, and the second "#m" is 6. The entries after them name tasks both by
  // anchor and by these numbers.
  auto plan = ParsePlan(R"(<plan>
    <add id="#m"><name>milestone</name></add>
    <add id="#s" parent="#m" depends_on="#m, 9 ,#unknown,"><name>step</name><purpose>p</purpose><context>c</context></add>
    <add id="word" parent="#nowhere"><name>no anchor</name></add>
    <add id="#x" parent="ROOT"><name>x</name></add>
    <add id="#m"><name>rebinds #m</name></add>
    <update id="#s"><description>d2</description><deliverable>v2</deliverable></update>
    <update id="#nope"><name>ignored</name></update>
    <update id="1"><name>root renamed</name></update>
    <cancel id="1"/><skip id="1"/><mark id="1" status="done"/>
    <cancel id="#x"/><skip id="3" reason="why"/><mark id="2" status="" note="n"/><mark id="2" status="blocked"/>
  </plan>)");
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_TRUE(ApplyMutations(kit::Context::Background(), tree, 1, *plan, anchors));
  // The kinds are applied in the order adds, updates, cancels, skips, marks. The parents
  // "#nowhere" and "ROOT" do not resolve and fall back to the root. The root may be updated, but
  // its cancel, skip and mark leave no call. Neither do the update of "#nope" and the mark with an
  // empty status. A cancel without a reason gets "leader cancelled".
  EXPECT_EQ(tree.Calls(),
            (std::vector<std::string>{"create milestone parent=1", "create step parent=2", "create no anchor parent=1",
                                      "create x parent=1", "create rebinds #m parent=1", "update 3", "update 1",
                                      "status 5 cancelled leader cancelled", "status 3 skipped why",
                                      "status 2 blocked "}));
  // The list "#m, 9 ,#unknown," is resolved when the step is created, so it holds 2, the id "#m"
  // had then, and not the later 6. The unknown anchor stays as text, and the empty last item is
  // dropped. The deliverable comes from the update and is merged with the rest.
  EXPECT_EQ(tree.Get(3).extra, (workloom::Extra{{"depends_on", "2,9,#unknown"}, {"purpose", "p"},
                                                {"leader_context", "c"}, {"deliverable", "v2"}}));
  EXPECT_EQ(tree.Get(3).description, "d2");
  EXPECT_EQ(tree.Get(1).name, "root renamed");
  EXPECT_EQ(anchors.at("#m"), 6) << "an anchor used again rebinds";
  EXPECT_EQ(anchors.count("word"), 0u);

  // The first failing create ends the application with an error that names the task. The name in
  // it is empty because the parser has already trimmed " ".
  auto bad = ParsePlan(R"(<plan><add id="#a"><name>ok</name></add><add id="#b"><name> </name></add></plan>)");
  auto err = ApplyMutations(kit::Context::Background(), tree, 1, *bad, anchors);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "create task \"\": workloom.Create: name required");
}

TEST(LeaderApplyTest, ResolveDependsList) {
  const AnchorTable anchors{{"#a", 4}, {"#b", 5}};
  // Item by item: "#a" becomes 4, the blank item is dropped, 7 stays, "#b" becomes 5, and "#c" has
  // no binding and is kept as written.
  EXPECT_EQ(ResolveDependsList(" #a, ,7,#b ,#c,", anchors), "4,7,5,#c");
  EXPECT_EQ(ResolveDependsList("", anchors), "");
}

// ---- Whole runs ----

// Answers leader calls from a queue of plans (waiting for one to be queued)
// and worker calls by writing the deliverable the prompt names with the
// "write_file" tool, then "DONE".
class ScriptModel final : public llm::Client {
 public:
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override {
    // The call kind decides the role: leader calls take a queued plan, main and sub calls are
    // workers, and the remaining kinds are chores. A worker call of the main kind is served as
    // well, so that a wrong kind shows up in WorkerKinds() and not as a strange answer.
    if (req.call_kind == llm::kCallLeader) {
      std::unique_lock lock(mu_);
      // The request is stored before the wait, so LeaderCalls() counts a round as soon as its
      // model call begins, even when no plan is queued yet.
      leader_requests_.push_back(req);
      cv_.notify_all();
      std::string plan = "<plan><done>out of script</done></plan>";
      // The wait releases the mutex, which lets Plan() add an entry meanwhile. A run that asks for
      // more rounds than were scripted gets an error after 20 seconds and does not hang the test.
      if (!cv_.wait_for(lock, 20s, [&] { return !plans_.empty() || ctx.Done(); })) return errs::Fail("no plan queued");
      // A cancelled context wins over a queued plan, which then stays in the queue.
      if (ctx.Done()) return errs::Fail(*ctx.Err());
      plan = plans_.front();
      plans_.pop_front();
      // The whole plan arrives as one text delta followed by a normal stop, so these tests do not
      // cover a plan split over several deltas.
      return llm::Stream::FromEvents({testing::Ev(llm::StreamEventType::kTextDelta, plan),
                                      testing::Finish(llm::FinishReason::kStop)});
    }
    if (req.call_kind != llm::kCallMain && req.call_kind != llm::kCallSub) {
      // A chore of a session (memory extraction, skill prediction): no task.
      std::lock_guard lock(mu_);
      chores_.push_back(req.call_kind);
      return llm::Stream::FromEvents(testing::TextAnswer("NONE").events);
    }
    {
      // Each model call of a worker is recorded, the closing one after the tool result included,
      // so one finished worker leaves two entries.
      std::lock_guard lock(mu_);
      worker_kinds_.push_back(req.call_kind);
    }
    std::string prompt;
    bool answered = false;
    // The texts of all messages are joined, since the wanted parts may sit in any block. A tool
    // result among them means that the deliverable has been written in an earlier call, and the
    // worker only has to say "DONE".
    for (const auto& m : req.messages) {
      for (const auto& b : m.content) {
        prompt += b.text.str();
        answered = answered || b.tool_result.has_value();
      }
    }
    if (answered) return llm::Stream::FromEvents(testing::TextAnswer("DONE").events);
    // This must match the delivery section of AssembleWorkerPrompt byte for byte, the two spaces
    // before the path included. The path is the rest of that line.
    const std::string marker = "完成后,把交付内容写到这个文件:\n  ";
    const size_t at = prompt.find(marker);
    const std::string path = prompt.substr(at + marker.size(), prompt.find('\n', at + marker.size()) - at - marker.size());
    const size_t goal_at = prompt.find("目标:");
    // The label takes seven bytes in UTF-8: two characters of three bytes each and the colon. The
    // name is the rest of the line, and it is the key for Content, Hold and WorkerPrompt. The goal
    // and upstream texts come earlier in the prompt, so they must not contain the label.
    const std::string name = prompt.substr(goal_at + 7, prompt.find('\n', goal_at) - goal_at - 7);
    std::string content;
    bool hold = false;
    {
      std::lock_guard lock(mu_);
      ++worker_calls_;
      // A name with no entry gets a default text. An entry holding an empty text is different: it
      // stands for a worker that writes no file.
      content = contents_.count(name) ? contents_[name] : "deliverable of " + name;
      hold = hold_.count(name) > 0;
      worker_prompts_[name] = prompt;
    }
    if (hold) {
      // The stream sends nothing and lasts until its context ends, so a held worker stays busy
      // until the run is cancelled. The lock has been released by then, so other calls go on.
      return llm::Stream::Start(ctx, [](const kit::Context& sctx, llm::EventChannel&) { sctx.Wait(); });
    }
    // The turn ends with plain text and no tool call, so the file named in the prompt is missing
    // when the run looks for the deliverable.
    if (content.empty()) return llm::Stream::FromEvents(testing::TextAnswer("I give up").events);
    // dump() escapes quotes and line breaks, so contents of any shape reach the tool as valid
    // JSON.
    const std::string args = nlohmann::json{{"path", path}, {"content", content}}.dump();
    return llm::Stream::FromEvents(testing::CallsAnswer({testing::Call("c1", "write_file", args)}).events);
  }
  std::string Name() const override { return "main"; }
  std::string Type() const override { return "leader-script"; }

  void Plan(std::string p) {
    std::lock_guard lock(mu_);
    plans_.push_back(std::move(p));
    cv_.notify_all();
  }
  void Content(const std::string& name, std::string content) {
    std::lock_guard lock(mu_);
    contents_[name] = std::move(content);
  }
  void Hold(const std::string& name) {
    std::lock_guard lock(mu_);
    hold_[name] = true;
  }
  size_t LeaderCalls() {
    std::lock_guard lock(mu_);
    return leader_requests_.size();
  }
  llm::ChatRequest LeaderRequest(size_t i) {
    std::lock_guard lock(mu_);
    return leader_requests_.at(i);
  }
  std::string WorkerPrompt(const std::string& name) {
    std::lock_guard lock(mu_);
    return worker_prompts_[name];
  }
  // The call kinds of the workers' model calls.
  std::vector<std::string> WorkerKinds() {
    std::lock_guard lock(mu_);
    return worker_kinds_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> plans_;
  std::vector<llm::ChatRequest> leader_requests_;
  std::map<std::string, std::string> contents_;
  std::map<std::string, bool> hold_;
  std::map<std::string, std::string> worker_prompts_;
  std::vector<std::string> worker_kinds_;
  std::vector<std::string> chores_;
  int worker_calls_ = 0;
};

// The leader's request is expected to carry the user message as its first message, with the text
// in its first block. at() throws if either is missing.
std::string UserText(const llm::ChatRequest& r) { return r.messages.at(0).content.at(0).text.str(); }

// A hand-fired timer: records the delays asked for; Fire ends the latest.
class ManualTimer {
 public:
  // The returned function keeps a pointer to this object, so the ManualTimer must outlive each run
  // that uses it.
  LeaderTimer Make() {
    return [this](std::chrono::nanoseconds d) {
      // The context has no deadline of its own: it ends only through the cancel function. That
      // function goes both to the run, which can drop the timer, and to Fire.
      auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
      std::lock_guard lock(mu_);
      delays_.push_back(d);
      // A new timer replaces the stored one, so Fire does not reach an earlier timer. Before the
      // first timer is made, Fire does nothing.
      fire_ = cancel;
      return std::make_pair(ctx, cancel);
    };
  }
  void Fire() {
    std::lock_guard lock(mu_);
    if (fire_) fire_();
  }
  std::vector<std::chrono::nanoseconds> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  std::mutex mu_;
  kit::CancelFunc fire_;
  std::vector<std::chrono::nanoseconds> delays_;
};

// The fixture sets up a host agent whose model is scripted and whose workers are real agents with
// a registry holding one tool. The task tree, the timer and the model are shared with the test
// body, which steers the run through them while it goes on.
class LeaderRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_shared<ScriptModel>();
    // The client is served under the same name that ScriptedConfig selects, so the host and the
    // workers built from its services share one model and one script.
    testing::ServeClients("leader-script", {{"main", model_}});
    cfg_ = testing::ScriptedConfig("leader-script");
    tools_ = tools::NewRegistry();
    // The tool writes a real file, because the run reads the deliverable back from the path it
    // gave to the worker.
    auto writer = std::make_shared<testing::ProbeTool>(
        "write_file", tools::Safety::kMutating, [](const kit::Context&, std::string_view input) -> errs::Result<tools::Result> {
          auto j = nlohmann::json::parse(input);
          testing::WriteFile(j["path"].get<std::string>(), j["content"].get<std::string>());
          tools::Result r;
          r.content.push_back(llm::ContentBlock::OfText("written"));
          return r;
        });
    tools_->Register(writer);
    Options o;
    o.tool_reg = tools_;
    // Workers are built like the session entry builds them: the parent's
    // services and its whole registry.
    o.sub_agent_factory = [this](const SubAgentSeed& seed) -> errs::Result<std::shared_ptr<Agent>> {
      // Provider, model, mode, step limit and ids come from the seed, while services, working
      // directory and permission gate come from the parent. Sharing the parent's registry is what
      // gives a worker the "write_file" tool.
      Options w;
      w.config = seed.parent->config;
      w.llm_reg = seed.parent->llm_reg;
      w.tool_reg = seed.parent->tool_reg;
      w.cwd = seed.parent->cwd;
      w.provider = seed.provider;
      w.model = seed.model;
      w.mode = seed.mode;
      w.max_loop_steps = seed.max_loop_steps;
      w.permission_gate = seed.parent->permission_gate;
      w.sub_agent_id = seed.sub_agent_id;
      w.parent_session_id = seed.parent_session_id;
      auto made = Agent::New(std::move(w));
      if (made) {
        // The factory is called during a run, while the test body may be on another thread, hence
        // the lock. A worker that could not be built is not stored, but its error still goes back
        // to the run.
        std::lock_guard lock(workers_mu_);
        workers_.push_back(*made);
      }
      return made;
    };
    host_ = testing::NewAgent(cfg_, dir_.path(), std::move(o));
  }

  // The root id matches the one MemTree is built with. A max_rounds of 0 sets no limit of zero
  // rounds, since runs with the default take several; a negative value runs none. The tree is read
  // at the call, so a test may replace tree_ before it.
  LeaderOpts Opts(int64_t max_rounds = 0) {
    LeaderOpts o;
    o.root_task_id = 1;
    o.user_goal = "the goal";
    o.workloom = tree_;
    o.max_rounds = max_rounds;
    o.timer = timer_.Make();
    return o;
  }

  // Reads the run to its close.
  std::vector<LeaderEvent> Drain(const LeaderEvents& ch) {
    std::vector<LeaderEvent> out;
    for (;;) {
      // The timeout bounds the wait for each event and not the whole run. If it passes, the status
      // is not kClosed, so the test fails and returns what it has so far.
      auto r = ch->RecvFor(60s);
      if (!r.ok()) {
        EXPECT_EQ(r.status, kit::RecvStatus::kClosed);
        return out;
      }
      out.push_back(std::move(*r.value));
    }
  }
  static std::vector<std::string> Lines(const std::vector<LeaderEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      std::string line = fmt::format("{} r{}", LeaderEventTypeName(e.type), e.round);
      // Plan and wait events are shown by type and round only, without their message. An event
      // with an empty message but an error has two spaces before "err=", which the expected lines
      // below repeat.
      if (e.type != LeaderEventType::kLeaderPlan && e.type != LeaderEventType::kRoundWait) line += " " + e.message;
      if (e.err) line += " err=" + e.err->Text();
      out.push_back(line);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the directory, the model and the tree outlive the
  // host agent and the workers.
  TempDir dir_;
  std::shared_ptr<ScriptModel> model_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<tools::Registry> tools_;
  std::shared_ptr<MemTree> tree_ = std::make_shared<MemTree>(1);
  ManualTimer timer_;
  std::shared_ptr<Agent> host_;
  // Every worker built, kept alive for a look after the run.
  std::mutex workers_mu_;
  std::vector<std::shared_ptr<Agent>> workers_;
};

TEST_F(LeaderRunTest, RoundsTasksDependenciesAndFinal) {
  model_->Plan(R"(<plan>
    <add id="#a"><name>alpha</name><purpose>pa</purpose><deliverable>da</deliverable></add>
    <add id="#b"><name>beta</name></add>
    <add id="#c" depends_on="#a,#b"><name>gamma</name><context>ctx for gamma</context></add>
    <run id="#a"/><run id="#b"/><run id="#c"/><run id="#missing"/>
  </plan>)");
  model_->Content("beta", "FAILED: no access");
  model_->Plan("<plan><done>all done</done><add id=\"#z\"><name>never</name></add></plan>");
  auto evs = Drain(host_->RunLeader(kit::Context::Background(), Opts()));
  const auto lines = Lines(evs);
  // The twelve lines are the run's opening, the round call and its plan, a start and an end for
  // each of the three tasks, then the round call, plan and final of round 2. Fixed indexes work
  // because synchronous tasks run one after another in plan order. "#missing" does not resolve and
  // adds no event.
  ASSERT_EQ(lines.size(), 12u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(evs[0].message.starts_with("[leader] run_id=")) << evs[0].message;
  EXPECT_NE(evs[0].message.find("  root=1  artifacts=" + (dir_.path() / ".pelmo/leader_artifacts/").string()),
            std::string::npos);
  // The count includes the root: one task before the first plan is applied, and four in round 2
  // after three adds.
  EXPECT_EQ(evs[1].message, "[leader] round 1 — calling LLM (state: 1 tasks)");
  // Ids follow the adds, so alpha is 2, beta is 3 and gamma is 4.
  EXPECT_EQ(lines[3], "task_start r1 [leader] running task 2 (sync)");
  EXPECT_EQ(lines[4], "task_done r1 [leader] task 2 done");
  EXPECT_EQ(lines[6], "task_failed r1 [leader] task 3 failed: no access err=no access")
      << "a failure the worker wrote is reported as one";
  EXPECT_EQ(lines[8], "task_done r1 [leader] task 4 done");
  EXPECT_EQ(evs[9].message, "[leader] round 2 — calling LLM (state: 4 tasks)");
  EXPECT_EQ(lines[11], "final r2 all done");

  EXPECT_EQ(workloom::StatusName(tree_->Get(2).status), "done");
  EXPECT_EQ(tree_->Get(2).summary, "deliverable of alpha");
  EXPECT_EQ(workloom::StatusName(tree_->Get(3).status), "failed");
  // The summary keeps the "FAILED: " prefix that the event drops, so a dependent worker can still
  // recognise the failure. Gamma runs although beta has failed.
  EXPECT_EQ(tree_->Get(3).summary, "FAILED: no access");
  EXPECT_EQ(tree_->Get(4).extra.at("depends_on"), "2,3");
  const std::string gamma = model_->WorkerPrompt("gamma");
  EXPECT_NE(gamma.find("### Task 2 — alpha\ndeliverable of alpha\n\n### Task 3 — beta\nFAILED: no access\n"),
            std::string::npos)
      << "both upstream deliverables of a two-item depends_on reach the worker:\n"
      << gamma;
  EXPECT_NE(gamma.find("## 上下文补充(Leader 提供)\nctx for gamma"), std::string::npos);
  EXPECT_EQ(tree_->Calls().back(), "status 4 done leader sub-agent finished") << "the final plan applies nothing";

  const llm::ChatRequest first = model_->LeaderRequest(0);
  EXPECT_EQ(first.system, std::string(LeaderSystemPrompt()));
  EXPECT_EQ(first.max_tokens, 8000);
  ASSERT_TRUE(first.thinking.has_value());
  EXPECT_TRUE(first.tools.empty());
  EXPECT_EQ(first.session_id, host_->SessionID());
  EXPECT_NE(UserText(first).find("(首轮,无变化记录)"), std::string::npos);
  const std::string second = UserText(model_->LeaderRequest(1));
  EXPECT_NE(second.find("- 2 alpha  [new]→done\n  summary: deliverable of alpha\n"), std::string::npos) << second;
  // All three tasks have ended by round 2: alpha and gamma are done and beta has failed. The tree
  // therefore hides them and the changes section is where the leader learns of them.
  EXPECT_NE(second.find("(已过滤 3 个终态任务"), std::string::npos) << second;
}

TEST_F(LeaderRunTest, MissingDeliverableAndRoundLimit) {
  model_->Content("silent", "");
  model_->Plan(R"(<plan><add id="#s"><name>silent</name></add><run id="#s"/></plan>)");
  auto evs = Drain(host_->RunLeader(kit::Context::Background(), Opts(1)));
  ASSERT_FALSE(evs.empty());
  const auto lines = Lines(evs);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "task_failed r1 [leader] task 2 failed: sub-agent produced no artifact (exit=0) "
                      "err=sub-agent produced no artifact (exit=0)"),
            lines.end())
      << fmt::format("{}", fmt::join(lines, "\n"));
  // The limit error carries round 0 because it belongs to the run and not to a round. With a limit
  // of 1, the first round is carried out in full before the error comes.
  EXPECT_EQ(lines.back(), "error r0  err=leader hit MaxRounds=1 without emitting <done>");
  EXPECT_EQ(workloom::StatusName(tree_->Get(2).status), "failed");
  // The worker's last words are kept below the reason, so the leader has something to go by when
  // no file was written.
  EXPECT_EQ(tree_->Get(2).summary, "FAILED: sub-agent produced no artifact (exit=0)\nstdout 末段:\nI give up");

  auto neg = Drain(host_->RunLeader(kit::Context::Background(), Opts(-1)));
  EXPECT_EQ(Lines(neg).back(), "error r0  err=leader hit MaxRounds=-1 without emitting <done>");
  EXPECT_EQ(model_->LeaderCalls(), 1u) << "a negative limit runs no round";
}

TEST_F(LeaderRunTest, RunFailures) {
  struct Case {
    const char* what;
    std::string plan;
    std::string want;
  };
  const Case cases[] = {
      {"unparsable plan", "no plan here",
       "error r1  err=parse <plan>: no <plan> element found (preview: \"no plan here\") (see message above for "
       "what Leader actually said)"},
      {"failed mutation", "<plan><add id=\"#a\"><name>x</name></add></plan>",
       "error r1  err=apply mutations: create task \"x\": service down"},
  };
  // The switch is on for both cases, but the first fails in parsing and does not get as far as a
  // create. Each run takes exactly one queued plan, which keeps the script in step with the loop.
  tree_->FailCreate();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    model_->Plan(tc.plan);
    EXPECT_EQ(Lines(Drain(host_->RunLeader(kit::Context::Background(), Opts()))).back(), tc.want);
  }
}

TEST_F(LeaderRunTest, BackgroundRunWokenByCompletionAndTimedWakeup) {
  // All three plans are queued at the start, so the model answers at once and only the run's own
  // waits can hold a round back.
  model_->Plan(R"(<plan><add id="#bg"><name>bg</name></add><run id="#bg" background="true"/></plan>)");
  model_->Plan(R"(<plan><add id="#t"><name>timed</name></add><run id="#t" background="true"/>
                  <wakeup after="30s"/><wakeup after="5s"/></plan>)");
  model_->Plan("<plan><done>fin</done></plan>");
  auto ch = host_->RunLeader(kit::Context::Background(), Opts());
  // Round 2 comes when the background worker of round 1 finishes (no
  // wake-up: a launched background run means waiting for its completion).
  ASSERT_TRUE(testing::Eventually([&] { return model_->LeaderCalls() == 2; }));
  // The worker's end must be in the tree before it wakes the leader, otherwise round 2 would be
  // shown a stale status.
  EXPECT_EQ(workloom::StatusName(tree_->Get(2).status), "done");
  // Round 2's worker finishing does not end a wait that asked only for a
  // timer: the wait lasts until the first positive delay fires.
  ASSERT_TRUE(testing::Eventually([&] { return workloom::StatusName(tree_->Get(3).status) == "done"; }));
  ASSERT_TRUE(testing::Eventually([&] { return timer_.Delays().size() == 1; }));
  EXPECT_EQ(model_->LeaderCalls(), 2u);
  // Two delays were asked for, 30s and then 5s. The first in document order is used, not the
  // shortest, and only one timer is made.
  EXPECT_EQ(timer_.Delays(), (std::vector<std::chrono::nanoseconds>{30s}));
  // This must come after the delay has been recorded. An earlier Fire would find no timer, and the
  // run would then wait for one that nobody ends.
  timer_.Fire();
  const auto lines = Lines(Drain(ch));
  EXPECT_EQ(lines.back(), "final r3 fin");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "task_start r1 [leader] launching task 2 (background)"), 1);
}

TEST_F(LeaderRunTest, ACompletionWaitWithNothingInTheBackgroundDoesNotHang) {
  // The synchronous worker has finished by the time the wait begins, so no completion can arrive
  // any more. The run has to see that nothing is in the background and go on to round 2.
  model_->Plan(R"(<plan><add id="#s"><name>s</name></add><run id="#s"/><wakeup on_bg_done="true"/></plan>)");
  model_->Plan("<plan><done>fin</done></plan>");
  EXPECT_EQ(Lines(Drain(host_->RunLeader(kit::Context::Background(), Opts()))).back(), "final r2 fin");
}

TEST_F(LeaderRunTest, AStatusWordTheTreeDoesNotKnowIsToldToTheLeader) {
  // Task 2 is "#a" and task 3 is "#b". The unknown words do not end the run, unlike a create that
  // fails for other reasons: each refused entry is listed for the next round together with what
  // happened instead.
  model_->Plan(R"(<plan>
    <add id="#a"><name>alpha</name></add>
    <add id="#b" status="finished"><name>beta</name></add>
    <mark id="#a" status="complete" note="n"/>
    <mark id="#a" status="blocked"/>
  </plan>)");
  model_->Plan("<plan><done>fin</done></plan>");
  const auto lines = Lines(Drain(host_->RunLeader(kit::Context::Background(), Opts())));
  EXPECT_EQ(lines.back(), "final r2 fin") << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(workloom::StatusName(tree_->Get(2).status), "blocked") << "the entries after the refused one are applied";
  EXPECT_EQ(workloom::StatusName(tree_->Get(3).status), "todo") << "an add with an unknown status is created without it";
  const std::string second = UserText(model_->LeaderRequest(1));
  const std::string words = "(one of todo, in_progress, blocked, done, failed, skipped, cancelled)";
  EXPECT_NE(second.find("## 上一轮未执行的条目\n"
                        "- <add id=\"#b\" status=\"finished\">: unknown status \"finished\" " + words +
                        "; the task was created as todo\n"
                        "- <mark id=\"#a\" status=\"complete\">: unknown status \"complete\" " + words +
                        "; task 2 keeps its status\n\n## 你的回合(第 2 轮)"),
            std::string::npos)
      << second;
  EXPECT_NE(LeaderSystemPrompt().find("todo、in_progress、blocked、done、failed、skipped、cancelled"),
            std::string_view::npos)
      << "the leader is told the words it may use";
}

TEST_F(LeaderRunTest, ALargeDeliverableIsKeptUpToTheSummaryLimit) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_head;  // the summary begins with it
    bool cut;
  };
  // The cut falls inside a two-byte character: it must not split it.
  const std::string big = std::string(kLeaderSummaryLimit - 1, 'x') + "é" + std::string(4096, 'y');
  // The first case sits exactly on the limit and must be kept whole. In the second, the "é" takes
  // the last byte within the limit and the first one past it, so the cut moves back to limit - 1
  // bytes.
  const Case cases[] = {
      {"fits", std::string(kLeaderSummaryLimit, 'f'), std::string(kLeaderSummaryLimit, 'f'), false},
      {"too big", big, std::string(kLeaderSummaryLimit - 1, 'x') + "\n…(cut at ", true},
  };
  std::string plan = "<plan>";
  for (size_t i = 0; i < std::size(cases); ++i) {
    model_->Content(cases[i].name, cases[i].content);
    plan += fmt::format(R"(<add id="#c{0}"><name>{1}</name></add><run id="#c{0}"/>)", i, cases[i].name);
  }
  model_->Plan(plan + "</plan>");
  model_->Plan("<plan><done>fin</done></plan>");
  EXPECT_EQ(Lines(Drain(host_->RunLeader(kit::Context::Background(), Opts()))).back(), "final r2 fin");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    // The tasks are added in loop order after root 1, so case i becomes task 2 + i.
    const workloom::Task t = tree_->Get(static_cast<int64_t>(2 + i));
    EXPECT_EQ(workloom::StatusName(t.status), "done");
    EXPECT_TRUE(t.summary.starts_with(tc.want_head)) << t.summary.substr(0, 80);
    if (tc.cut) {
      // The notice gives the full size in bytes and says where the whole text is, so a worker or
      // the leader can still get at the rest.
      EXPECT_NE(t.summary.find(fmt::format(" of {} bytes; the whole deliverable: ", tc.content.size())),
                std::string::npos);
      // The notice comes on top of the limit, and the extra 1024 bytes leave room for it and the
      // path it contains.
      EXPECT_LT(t.summary.size(), kLeaderSummaryLimit + 1024);
    } else {
      EXPECT_EQ(t.summary, tc.content);
    }
  }
}

// A worker's turn is the session's work, not a conversation of the user's:
// with memory on, it is not handed to the extractor that writes the user's
// profile, and its model calls are the session's sub-agent calls.
TEST_F(LeaderRunTest, WorkersRunNoneOfTheSessionsChores) {
  // The host was built in SetUp, but the worker takes its config from the host during the run, so
  // memory must be on before RunLeader is called.
  cfg_->memory.enable = true;
  cfg_->memory.user_path = (dir_.path() / "mem-user").string();
  cfg_->memory.project_path = (dir_.path() / "mem-project").string();
  model_->Plan(R"(<plan><add id="#a"><name>alpha</name></add><run id="#a"/></plan>)");
  model_->Plan("<plan><done>fin</done></plan>");
  EXPECT_EQ(Lines(Drain(host_->RunLeader(kit::Context::Background(), Opts()))).back(), "final r2 fin");
  EXPECT_EQ(workloom::StatusName(tree_->Get(2).status), "done");
  std::lock_guard lock(workers_mu_);
  ASSERT_EQ(workers_.size(), 1u);
  const std::string long_text(200, 'u');
  EXPECT_FALSE(workers_[0]->QueueExtraction(long_text, long_text)) << "a worker has no memory extractor";
  EXPECT_EQ(workers_[0]->ParentSessionID(), host_->SessionID());
  const auto kinds = model_->WorkerKinds();
  // Without this check, an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(kinds.empty());
  for (const auto& k : kinds) EXPECT_EQ(k, llm::kCallSub);
}

TEST_F(LeaderRunTest, WakeupCapShortensTimers) {
  model_->Plan(R"(<plan><wakeup after="1h"/></plan>)");
  model_->Plan("<plan><done>fin</done></plan>");
  LeaderOpts o = Opts();
  o.max_wakeup = 5ms;
  std::vector<std::chrono::nanoseconds> asked;
  // A real timeout is used here so that the run wakes by itself. The function captures locals by
  // reference, which is fine because Drain returns only after the run has closed its channel.
  o.timer = [&](std::chrono::nanoseconds d) {
    asked.push_back(d);
    return kit::WithTimeout(kit::Context::Background(), d);
  };
  EXPECT_EQ(Lines(Drain(host_->RunLeader(kit::Context::Background(), o))).back(), "final r2 fin");
  // One hour is cut to the cap before the timer is asked, so the function sees 5ms and not the
  // delay from the plan.
  EXPECT_EQ(asked, (std::vector<std::chrono::nanoseconds>{5ms}));
}

TEST_F(LeaderRunTest, CancellationEndsTheRunAndItsWorkers) {
  model_->Hold("stuck");
  struct Case {
    const char* what;
    std::string plan;
    std::string want_last;
  };
  // The round in the error tells where the cancel was noticed. A synchronous worker holds round 1
  // until it ends, so the next round reports it, while a run that is waiting reports it in round 1
  // itself.
  const Case cases[] = {
      {"during a synchronous worker", R"(<plan><add id="#s"><name>stuck</name></add><run id="#s"/></plan>)",
       // The task's end is written under a context of its own; the next
       // round notices the cancel.
       "error r2  err=context canceled"},
      {"during the wait, with a background worker running",
       R"(<plan><add id="#s"><name>stuck</name></add><run id="#s" background="true"/><wakeup after="1h"/></plan>)",
       "error r1  err=context canceled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A fresh tree restarts the ids, so the stuck task is number 2 in both cases. It must be
    // replaced before Opts() copies the pointer.
    tree_ = std::make_shared<MemTree>(1);
    model_->Plan(tc.plan);
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    auto ch = host_->RunLeader(ctx, Opts());
    // The cancel has to hit a worker that is already running. Cancelling earlier could end the run
    // before the task exists, and the status checked at the end would not be there.
    ASSERT_TRUE(testing::Eventually([&] { return workloom::StatusName(tree_->Get(2).status) == "in_progress"; }));
    cancel();
    const auto lines = Lines(Drain(ch));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), tc.want_last);
    // The channel closes only after the worker's end has been written, the background worker's
    // included, so the status can be read without further waiting. It is written although the
    // run's own context has ended.
    EXPECT_EQ(workloom::StatusName(tree_->Get(2).status), "failed") << "a cancelled worker leaves no deliverable";
  }
}

TEST_F(LeaderRunTest, ASendBlockedOnAGoneConsumerEndsOnCancellation) {
  // The consumer never reads: the run fills the channel and must still end
  // once cancelled, its workers included.
  std::string plan = "<plan>";
  // Each of the twenty tasks gives a start and an end event, at least forty in all, which the test
  // needs to be more than the channel holds. The repeated {0} puts the same index into anchor,
  // name and run.
  for (int i = 0; i < 20; ++i) plan += fmt::format("<add id=\"#t{0}\"><name>t{0}</name></add><run id=\"#t{0}\"/>", i);
  model_->Plan(plan + "</plan>");
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  auto ch = host_->RunLeader(ctx, Opts());
  // A full channel means that the next send has to block. Cancelling before this point would test
  // an ordinary cancellation and not a blocked send.
  ASSERT_TRUE(testing::Eventually([&] { return ch->Size() == kLeaderQueueCapacity; }));
  cancel();
  // The channel must close with its events still unread, so the blocked send has to give up on the
  // cancel and not wait for room.
  ASSERT_TRUE(testing::Eventually([&] { return ch->Closed(); }));
}

}  // namespace
}  // namespace pelmo::agent
