/*
 * Checks what Stream shows and returns for hand-made lists of events, and how the cut helpers
 * shorten text. Small builders make single events, Feed puts them in a channel that is already
 * closed, and Plain runs Stream over it with two string-backed writers, returning what each
 * received beside the result. Tests that need a Display callback or a special writer fill
 * StreamOptions themselves. Where whole strings are compared, line breaks and indents count as
 * much as the words.
 */
#include "pkg/render/render.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace pelmo::render {
namespace {

using agent::Event;
using agent::EventType;

using termout::TextWriter;

// filter: the writer is on a terminal, which takes our colours too.
std::shared_ptr<TextWriter> StringWriter(std::string* s, bool filter = false) {
  // The sink holds only the pointer, so the string must outlive the writer.
  return std::make_shared<TextWriter>([s](std::string_view t) { s->append(t); }, termout::StreamKind{filter, filter});
}

agent::EventChannel Feed(std::vector<Event> evs) {
  // One slot more than there are events, so TrySend, whose result is not looked at, has room for
  // each of them, and the capacity is not zero for an empty list.
  auto ch = std::make_shared<kit::Channel<Event>>(evs.size() + 1);
  for (auto& e : evs) ch->TrySend(std::move(e));
  // Closing before Stream starts lets a test run on one thread: Stream reads what is queued, then
  // finds the channel closed and returns.
  ch->Close();
  return ch;
}

Event Text(std::string t) {
  Event e;
  e.type = EventType::kAssistantText;
  e.text = std::move(t);
  return e;
}
Event Done(agent::FinishReason r = agent::FinishReason::kStop) {
  Event e;
  e.type = EventType::kTurnDone;
  e.finish_reason = r;
  return e;
}
Event ToolStart(std::string name, std::string args, int level = 0, std::string kind = "") {
  Event e;
  e.type = EventType::kToolStart;
  e.tool_name = std::move(name);
  e.tool_args = std::move(args);
  e.nest_level = level;
  e.sub_agent_kind = std::move(kind);
  return e;
}
Event ToolResult(std::string name, std::string text, bool err = false) {
  Event e;
  e.type = EventType::kToolResult;
  e.tool_name = std::move(name);
  e.tool_text = std::move(text);
  e.tool_error = err;
  return e;
}
// Stands for the state event that follows turn_done; the renderer has to read it and show nothing.
Event State() {
  Event e;
  e.type = EventType::kState;
  e.state = "IDLE";
  return e;
}

struct Rendered {
  std::string out, err;
  StreamResult res;
};

// Runs a whole turn in plain mode and hands back both streams and the result. Thinking is always
// on here unless more turns it off.
Rendered Plain(std::vector<Event> evs, bool tools = true, bool usage = false,
               const std::function<void(StreamOptions&)>& more = nullptr) {
  Rendered r;
  StreamOptions o;
  o.Out = StringWriter(&r.out);
  o.ErrOut = StringWriter(&r.err);
  o.ShowTools = tools;
  o.ShowThink = true;
  o.VerboseUsage = usage;
  // Runs after the settings above, so a test can override each of them.
  if (more) more(o);
  r.res = Stream(Feed(std::move(evs)), o);
  return r;
}

TEST(Stream, AnswerLinesEndOnceAndToolLinesBreakAnOpenLine) {
  // Neither piece ends in a line feed, so the line stays open across both and turn_done closes it
  // once. The state event afterwards must not add a second break.
  auto r = Plain({Text("Hel"), Text("lo"), Done(), State()});
  EXPECT_EQ(r.out, "Hello\n");
  EXPECT_EQ(r.res.FinishReason, "stop");
  EXPECT_EQ(r.res.FinalText, "Hello");

  r = Plain({Text("line\n"), Done()});
  EXPECT_EQ(r.out, "line\n") << "no second line break after a finished line";

  // The tool start closes "look:" on the answer's writer, and its own leading break then gives the
  // empty first line on the other. The line feed inside the arguments turns into a blank, while
  // the one in the result becomes a new line indented by ten.
  r = Plain({Text("look:"), ToolStart("bash", "{\"command\":\n\"ls\"}"), ToolResult("bash", "a\nb"), Text("done"),
             Done()});
  EXPECT_EQ(r.out, "look:\ndone\n");
  EXPECT_EQ(r.err, "\n[tool] bash args={\"command\": \"ls\"}\n[tool/ok] a\n          b\n");

  // A channel closed without turn_done leaves the open line as it is.
  r = Plain({Text("cut")});
  EXPECT_EQ(r.out, "cut");
  EXPECT_EQ(r.res.FinishReason, "");
}

TEST(Stream, ErrorsWarningsUsageAndSubAgentLabels) {
  Event err;
  err.type = EventType::kError;
  err.err = errs::Error::Plain("boom");
  Event usage;
  usage.type = EventType::kUsage;
  // The first four numbers appear in the usage line in this order; the fifth is not printed.
  usage.usage = llm::Usage{5, 6, 7, 8, 0};
  Event no_usage;
  no_usage.type = EventType::kUsage;

  // The error closes the open "x", which is why out ends in a break. The event without usage data
  // must leave no line, even with VerboseUsage on, and the warning comes last, at turn_done.
  auto r = Plain({Text("x"), err, usage, no_usage, Done(agent::FinishReason::kLoopLimit)}, true, true);
  EXPECT_TRUE(r.res.HadError);
  EXPECT_EQ(r.out, "x\n");
  EXPECT_EQ(r.err, std::string("\n[error] boom\n[usage] in=5 out=6 cache_r=7 cache_w=8\n[warn] ") +
                       kLoopLimitWarning + "\n");
  EXPECT_EQ(r.res.FinishReason, "loop_limit");

  r = Plain({usage, Done()}, true, false);
  EXPECT_EQ(r.err, "") << "usage is shown only when asked for";

  // Level 2 gives four blanks and level 1 gives two. An empty kind falls back to "sub". Each start
  // line begins with its own break, hence the empty line between them.
  r = Plain({ToolStart("grep", "{}", 2, ""), ToolStart("grep", "{}", 1, "explore")});
  EXPECT_EQ(r.err, "\n    ↳ [sub-tool:sub] grep args={}\n\n  ↳ [sub-tool:explore] grep args={}\n");
}

TEST(Stream, PlanIsTakenEvenWithToolsHidden) {
  struct Case {
    const char* name;
    Event ev;
    bool submitted;
    std::string plan;
  };
  // The last two cases carry the prefix yet must leave the result untouched: the tool's name and
  // its error flag decide, not the text.
  const Case cases[] = {
      {"prefix only", ToolResult("exit_plan_mode", "[plan submitted]\n\n"), true, ""},
      {"prefix and plan", ToolResult("exit_plan_mode", "[plan submitted]\n\n1. do"), true, "1. do"},
      {"no prefix", ToolResult("exit_plan_mode", "just the plan"), true, "just the plan"},
      {"error flag", ToolResult("exit_plan_mode", "[plan submitted]\n\nx", true), false, ""},
      {"other tool", ToolResult("bash", "[plan submitted]\n\nx"), false, ""},
  };
  for (const auto& c : cases) {
    // Tools are hidden, so err has to stay empty even when the plan is taken.
    auto r = Plain({c.ev, Done()}, /*tools=*/false);
    EXPECT_EQ(r.res.PlanSubmitted, c.submitted) << c.name;
    EXPECT_EQ(r.res.Plan, c.plan) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(Stream, FinalTextStopsGrowingPastTheCap) {
  std::vector<Event> evs;
  for (int i = 0; i < 10; ++i) evs.push_back(Text(std::string(10000, 'a')));
  EXPECT_EQ(Plain(evs).res.FinalText.size(), 70000u);
  // 65535 is one byte under the cap, so the ten b's still go in whole and give 65545; from then on
  // the c's are refused.
  auto r = Plain({Text(std::string(65535, 'a')), Text(std::string(10, 'b')), Text(std::string(10, 'c'))});
  EXPECT_EQ(r.res.FinalText.size(), 65545u);
}

TEST(Stream, DisplayCallbackGetsEventsAndNothingIsWritten) {
  std::string out, err;
  std::vector<DisplayEvent> got;
  StreamOptions o;
  o.Out = StringWriter(&out);
  o.ErrOut = StringWriter(&err);
  o.Display = [&](const DisplayEvent& d) { got.push_back(d); };
  // Captured by reference and left false, so ShowToolsFn hides the tool start below. ShowTools is
  // not consulted once the function is set.
  bool tools = false;
  o.ShowToolsFn = [&] { return tools; };
  o.ShowThinkFn = [] { return false; };
  Event think;
  think.type = EventType::kThinking;
  think.text = "hmm";
  auto ch = std::make_shared<kit::Channel<Event>>(16);
  ch->TrySend(ToolStart("bash", "{}"));  // hidden
  ch->TrySend(think);                    // hidden
  ch->TrySend(Text("a"));
  ch->TrySend(Done(agent::FinishReason::kLoopLimit));
  ch->Close();
  auto res = Stream(ch, o);
  // Both writers are set, so empty strings show that Display takes their place entirely, including
  // the line break that turn_done would write after "a".
  EXPECT_EQ(out + err, "");
  // Four events go in and two come out: the tool start and the thinking are hidden, and turn_done
  // yields an event only because it reports the loop limit.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, "assistant");
  EXPECT_EQ(got[1].Kind, "warning");
  EXPECT_EQ(got[1].Text, kLoopLimitWarning);
  EXPECT_EQ(res.FinalText, "a");
}

TEST(Stream, NoticesShowAsAnswerTextWhereverTheAnswerGoes) {
  Event retry;
  retry.type = EventType::kNotice;
  retry.notice = {agent::NoticeCode::kStreamRetry, {"p/m", "1"}};
  Event canceled;
  canceled.type = EventType::kNotice;
  canceled.notice = {agent::NoticeCode::kCanceled, {}};
  // The order matters: the retry's text stands before "half" because it is shown on arrival,
  // whereas a notice held as a failure would come out after it.
  const std::string want = agent::NoticeText(retry.notice) + "half" + agent::NoticeText(canceled.notice);

  auto r = Plain({retry, Text("half"), canceled, Done(agent::FinishReason::kCanceled)});
  EXPECT_EQ(r.out, want + "\n") << "the closing notice leaves the line open";
  EXPECT_EQ(r.err, "");
  // No closing break here: EndLine writes to the answer's writer alone, so FinalText holds just
  // the pieces it was given.
  EXPECT_EQ(r.res.FinalText, want);

  std::vector<DisplayEvent> got;
  StreamOptions o;
  o.Display = [&](const DisplayEvent& d) { got.push_back(d); };
  // There is no turn_done in this list, so the cancel notice must have been shown without waiting
  // for the turn to end.
  auto res = Stream(Feed({retry, Text("half"), canceled}), o);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& d : got) EXPECT_EQ(d.Kind, "assistant");
  EXPECT_EQ(got[0].Text, agent::NoticeText(retry.notice));
  EXPECT_EQ(got[2].Text, agent::NoticeText(canceled.notice));
  EXPECT_EQ(res.FinalText, want);
}

// One-shot mode pipes standard output on: the answer alone goes there, and
// the agent's notices (a failed call and its advice, a retry) go to the
// error writer on lines of their own.
TEST(Stream, NoticesCanGoToTheErrorWriterLeavingTheAnswerAlone) {
  Event failed;
  failed.type = EventType::kNotice;
  failed.notice = {agent::NoticeCode::kModelCallFailed, {"status 400: bad model"}};
  Event retry;
  retry.type = EventType::kNotice;
  retry.notice = {agent::NoticeCode::kStreamRetry, {"p/m", "1"}};
  Event err;
  err.type = EventType::kError;
  err.err = errs::Error::Plain("status 400: bad model");
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string out, err;
  } cases[] = {
      {"a failed call: nothing on the answer's writer",
       {failed, err, Done(agent::FinishReason::kError)},
       "",
       "\n[error] 调用模型失败：status 400: bad model\n本次回答已停止，可以重新发起或换个问法重试。\n"},
      {"a notice inside an answer ends the answer's open line",
       {Text("half"), retry, Text("whole"), Done()},
       "half\nwhole\n",
       "[模型 p/m 中断，1s 后自动重试…]\n"},
  };
  for (const auto& c : cases) {
    // In the first case the notice is held and lends its words to the error, so out stays empty;
    // no answer line was open, so no break is written either. In the second the notice closes
    // "half", is trimmed and gets one break of its own, after which "whole" starts on a fresh
    // line.
    const Rendered r = Plain(c.events, true, false, [](StreamOptions& o) { o.NoticesToErrOut = true; });
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// A turn that fails sends a notice telling the failure, then the error
// itself: the user is told once, as an error, in the notice's words (with
// its advice), wherever the turn is shown. The error's own text stays the
// result's, for whoever records it.
TEST(Stream, AFailureIsToldOnceAsAnError) {
  // Builds a notice from a code and the arguments that NoticeText and TurnErrorText put into
  // words.
  auto notice = [](agent::NoticeCode code, std::vector<std::string> args) {
    Event e;
    e.type = EventType::kNotice;
    e.notice = {code, std::move(args)};
    return e;
  };
  auto error = [](const std::string& text) {
    Event e;
    e.type = EventType::kError;
    e.err = errs::Error::Plain(text);
    return e;
  };
  // shown and last_error are kept apart because they come from different events: the first from
  // the held notice, if there is one, the second from the error itself.
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string shown;       // the error as shown, after its label
    std::string last_error;  // the result's
  } cases[] = {
      {"no model opened a stream",
       {notice(agent::NoticeCode::kModelCallFailed, {"vendor/m: status 400: bad model"}),
        error("vendor/m: status 400: bad model"), Done(agent::FinishReason::kError)},
       "调用模型失败：vendor/m: status 400: bad model\n本次回答已停止，可以重新发起或换个问法重试。",
       "vendor/m: status 400: bad model"},
      {"the stream broke after text",
       {Text("partial"), notice(agent::NoticeCode::kStreamBroken, {"vendor/m", "reply cut short"}),
        error("reply cut short"), Done(agent::FinishReason::kError)},
       "模型 vendor/m 流被中断：reply cut short\n本次回答已停止，可以重新发起继续。", "reply cut short"},
      {"the provider cannot be loaded",
       {notice(agent::NoticeCode::kProviderUnavailable, {"ghost", "not found"}), error("not found"),
        Done(agent::FinishReason::kError)},
       "无法加载 LLM provider \"ghost\"：not found\n本次回答已停止，可以重新提问或检查 config.toml 中的 provider/model "
       "设置。",
       "not found"},
      {"a fault in the turn",
       {notice(agent::NoticeCode::kPanic, {"bad_alloc"}), error("runTurn panic: bad_alloc"),
        Done(agent::FinishReason::kError)},
       "agent 发生了内部错误并已恢复（不会丢会话）：bad_alloc\n如果连续出现请把 session id 给我，需要看代码层调用栈。",
       "runTurn panic: bad_alloc"},
      {"an error without a notice", {error("boom"), Done(agent::FinishReason::kError)}, "boom", "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch must make no difference: a held failure comes out as an error, and errors go to
    // ErrOut under both settings.
    for (bool notices_to_err : {false, true}) {
      const Rendered r =
          Plain(c.events, true, false, [&](StreamOptions& o) { o.NoticesToErrOut = notices_to_err; });
      // The whole of err is compared, so a notice written in addition to the error would fail
      // here.
      EXPECT_EQ(r.err, "\n[error] " + c.shown + "\n") << "notices to the error writer: " << notices_to_err;
      EXPECT_EQ(r.out.find("[diagnostic]"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("[fatal]"), std::string::npos) << r.out;
      // The panic case tells the two sources apart: its notice carries "bad_alloc" but its error
      // says "runTurn panic: bad_alloc", so a result filled from the words shown would not match.
      EXPECT_EQ(r.res.LastError, c.last_error);
      EXPECT_TRUE(r.res.HadError);
    }
    // The managed UI: one error event, nothing as the answer but the answer.
    std::vector<DisplayEvent> got;
    StreamOptions o;
    o.Display = [&](const DisplayEvent& d) { got.push_back(d); };
    // The same events again, now through the callback. The returned result is ignored, as the
    // plain runs have checked it.
    Stream(Feed(c.events), o);
    size_t errors = 0;
    for (const auto& d : got) {
      if (d.Kind == kKindError) {
        ++errors;
        EXPECT_EQ(d.Text, c.shown);
      } else {
        EXPECT_EQ(d.Kind, kKindAssistant);
        EXPECT_EQ(d.Text, "partial") << "only the answer as the answer";
      }
    }
    // Needed beside the loop, which would also pass if no error event had come at all.
    EXPECT_EQ(errors, 1u);
  }

  // A failure notice whose error never came is still told, as a notice.
  const Event lone = notice(agent::NoticeCode::kModelCallFailed, {"x"});
  // Released at turn_done, which finds the notice still held; the second run has no turn_done, so
  // Take releases it once the channel is closed.
  auto r = Plain({lone, Done(agent::FinishReason::kError)});
  EXPECT_EQ(r.out, agent::NoticeText(lone.notice));
  r = Plain({lone});
  EXPECT_EQ(r.out, agent::NoticeText(lone.notice));
}

TEST(Stream, EveryPieceOfAnswerReachesTheHookPastTheKeptText) {
  std::vector<Event> evs;
  // 100000 bytes in all, well past kFinalTextCap, so that the marker after them arrives when
  // FinalText no longer grows.
  for (int i = 0; i < 10; ++i) evs.push_back(Text(std::string(10000, 'a')));
  evs.push_back(Text("[LOOP-DONE]"));
  Event notice;
  notice.type = EventType::kNotice;
  notice.notice = {agent::NoticeCode::kCanceled, {}};
  evs.push_back(notice);
  evs.push_back(Done());
  std::string seen;
  std::string out;
  StreamOptions o;
  // ErrOut stays null, which the renderer allows: each write to it is guarded.
  o.Out = StringWriter(&out);
  o.OnAnswerText = [&](std::string_view piece) { seen.append(piece); };
  auto res = Stream(Feed(std::move(evs)), o);
  // Ten pieces of 10000 bytes and the 11 bytes of the marker. The cancel notice adds nothing,
  // since notices do not pass through the hook.
  EXPECT_EQ(seen.size(), 100000u + 11u) << "the answer's pieces, not the notice";
  EXPECT_TRUE(seen.ends_with("[LOOP-DONE]"));
  // FinalText stopped at 70000 bytes, after the seventh piece, which is why a search for a marker
  // has to use the hook.
  EXPECT_EQ(res.FinalText.find("[LOOP-DONE]"), std::string::npos) << "kept text stops at its cap";
}

TEST(Cut, SafeCutOneLineMultiLine) {
  EXPECT_EQ(SafeCut("héllo", 2), "h") << "never inside a two-byte character";
  EXPECT_EQ(SafeCut("héllo", 3), "hé");
  EXPECT_EQ(SafeCut("abc", 3), "abc");
  // Only the line feed is replaced; the carriage return before it stays.
  EXPECT_EQ(OneLine("a\nb\r\nc", 100), "a b\r c");
  // One byte over the limit, the shortest input that gets the marker; 200 bytes would come back
  // unchanged.
  std::string args(201, 'x');
  EXPECT_EQ(OneLine(args, 200), std::string(200, 'x') + "...(truncated)");
  // Seven lines against a limit of six: six are kept and the seventh is replaced by the count, so
  // seven lines are shown all the same.
  EXPECT_EQ(MultiLine("1\n2\n3\n4\n5\n6\n7", 6, 240),
            "1\n          2\n          3\n          4\n          5\n          6\n          ...(1 more lines)");
  // é takes bytes 239 and 240, so a cut at 240 would split it. SafeCut backs up to 239 and the
  // whole character goes.
  std::string one = std::string(239, 'x') + "é" + std::string(59, 'y');
  EXPECT_EQ(MultiLine(one, 6, 240), std::string(239, 'x') + "...(truncated)");
}

// Model and tool text reaching a terminal through Stream: an answer, a tool
// line, thinking and an error lose their sequences; our faint colour stays.
TEST(Stream, HostileTextIsFilteredOnATerminal) {
  std::string out, err;
  StreamOptions o;
  // With filter set the writer counts as a terminal that takes colour, so sequences in text are
  // dropped while Style still has an effect.
  o.Out = StringWriter(&out, true);
  o.ErrOut = StringWriter(&err, true);
  o.ShowTools = true;
  Event e;
  e.type = EventType::kError;
  e.err = errs::Error::Plain("bad\x1b]0;title\x07!");
  Event think;
  think.type = EventType::kThinking;
  think.text = "t\x1b[2J";
  o.ShowThink = true;
  Stream(Feed({Text("hi\x1b[2J"), ToolStart("bash\x1b[H", "{}"), ToolResult("bash", "r\x1b]52;c;QQ\x07"), think, e,
               Done()}),
         o);
  // The break comes from the tool start, which closes the open "hi" line; turn_done finds nothing
  // left to close.
  EXPECT_EQ(out, "hi\n");
  // The faint and reset codes survive because they go through Style, while the thinking text goes
  // through WriteStream and loses its own sequence. The break after the reset is the one that
  // starts the error line, as thinking adds none.
  EXPECT_EQ(err, "\n[tool] bash args={}\n[tool/ok] r\n\x1b[2mt\x1b[0m\n[error] bad!\n");
}

// The log writes whole records to the same error stream from other threads;
// a labelled line reaches the sink in one write, so no record lands between
// "[tool] " and the text it labels.
TEST(Stream, LabelledLinesAreOneWrite) {
  for (bool filter : {false, true}) {
    std::vector<std::string> writes;
    // Records each call to the sink separately, since joined output could not show where one write
    // ends and the next begins.
    TextWriter w([&](std::string_view s) { writes.emplace_back(s); }, termout::StreamKind{filter, false});
    StreamOptions o;
    o.Out = std::make_shared<TextWriter>([](std::string_view) {}, termout::StreamKind{filter, false});
    // The deleter does nothing because w is a local; w is declared before o, so it outlives this
    // pointer.
    o.ErrOut = std::shared_ptr<TextWriter>(&w, [](TextWriter*) {});
    o.ShowTools = true;
    Stream(Feed({ToolStart("bash", "{\"command\":\"cat x\"}"), ToolResult("bash", "MARK\x1b[2J"), Done()}), o);
    bool start_whole = false, result_whole = false;
    for (const auto& s : writes) {
      // Searched for and not matched at the start, because the line's leading break belongs to the
      // same write.
      if (s.find("[tool] bash args={\"command\":\"cat x\"}\n") != std::string::npos) start_whole = true;
      // A result line has no leading break, so the write must begin with the label. What follows
      // MARK is left open, as the sequence there is dropped only when the writer filters.
      if (s.starts_with("[tool/ok] MARK")) result_whole = true;
    }
    EXPECT_TRUE(start_whole) << "filter=" << filter;
    EXPECT_TRUE(result_whole) << "filter=" << filter;
  }
}

}  // namespace
}  // namespace pelmo::render
