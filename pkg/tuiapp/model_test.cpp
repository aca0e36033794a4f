/*
 * Drives a TUIModel by passing hand-made messages to Update and then reading its accessors,
 * transcript and rendered frame; no runtime, terminal or back-end thread takes part. Harness
 * points the model's callbacks at its own fields, so a test sees submitted prompts, stops and
 * interrupts directly and moves the clock by adding to now. Commands that Update returns are
 * mostly dropped, so what they would deliver, such as a timer's expiry, is sent by hand. After a
 * submit the model stays busy until the test sends ReadyMsg or an input error.
 */
#include "pkg/tuiapp/model.h"

#include <gtest/gtest.h>

namespace pelmo::tuiapp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets the key code alone; a test that needs alt or shift sets the flag on the returned copy.
tui::KeyMsg Key(tui::Key k) {
  tui::KeyMsg m;
  m.key = k;
  return m;
}
// Ctrl('c') and Ctrl('d') share one key code and differ only in text, so the letter must be set as
// well as the flag.
tui::KeyMsg Ctrl(char c) {
  tui::KeyMsg m;
  m.key = tui::Key::kCtrlLetter;
  m.ctrl = true;
  m.text = std::string(1, c);
  return m;
}
tui::KeyMsg Text(std::string s) {
  tui::KeyMsg m;
  m.text = std::move(s);
  return m;
}

// Runs the command, so don't pass one that blocks. The cast to a const reference allows taking the
// address of the returned temporary, which lives to the end of the full expression; the pointer
// form of any_cast gives null for another message type.
bool IsQuit(const tui::Cmd& c) { return c && std::any_cast<tui::QuitMsg>(&static_cast<const tui::Msg&>(c())); }

// The callbacks capture this, so a Harness must stay where it was built: a moved one would leave
// them pointing at the old object.
struct Harness {
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::vector<std::string> submitted;
  int stops = 0;
  // Set by the test to say that a turn runs. Both interrupt callbacks read it; submitting a line
  // does not set it.
  bool running = false;
  int interrupts = 0;
  // Declared last so that it is destroyed first, while the fields its callbacks refer to still
  // exist.
  std::unique_ptr<TUIModel> m;

  explicit Harness(SlashCompletionSource src = {}) {
    ModelOptions o;
    o.no_color = true;
    o.submit = [this](std::string line) -> tui::Cmd {
      submitted.push_back(std::move(line));
      return {};
    };
    o.stop = [this] { ++stops; };
    // The result tells the model whether there was a turn to interrupt; on false the key is free
    // for its other use, such as closing the palette.
    o.interrupt = [this] {
      if (!running) return false;
      ++interrupts;
      return true;
    };
    o.interrupt_active = [this] { return running; };
    o.now = [this] { return now; };
    o.completion = std::move(src);
    o.session.Model = "m1";
    m = std::make_unique<TUIModel>(std::move(o));
    m->Update(ReadyMsg{});
  }
  tui::Cmd Send(const tui::Msg& msg) { return m->Update(msg); }
  // Goes byte by byte, so it suits ASCII text only. A blank is sent as the space key, not as text.
  void Type(const std::string& s) {
    for (char c : s) Send(c == ' ' ? Key(tui::Key::kSpace) : Text(std::string(1, c)));
  }
};

// Built without Harness, whose constructor already sends ReadyMsg. The corner glyph shows that the
// welcome box is in the transcript before the first message.
TEST(ModelTest, StartsBusyWithWelcomeAndBecomesReady) {
  ModelOptions o;
  o.no_color = true;
  TUIModel m(o);
  EXPECT_FALSE(m.ready());
  EXPECT_EQ(m.status(), "正在初始化");
  EXPECT_NE(m.transcript().Text().find("╭"), std::string::npos);
  m.Update(ReadyMsg{});
  EXPECT_TRUE(m.ready());
  EXPECT_EQ(m.status(), "就绪");
}

TEST(ModelTest, EnterSubmitsOnlyWhenReadyAndNotBlank) {
  Harness h;
  h.Send(Key(tui::Key::kEnter));
  h.Type("   ");
  h.Send(Key(tui::Key::kEnter));
  EXPECT_TRUE(h.submitted.empty()) << "blank input sends nothing";
  // Starts the next line from an empty input, whatever the refused blanks left there.
  h.m->input().Reset();
  h.Type("hi");
  h.Send(Key(tui::Key::kEnter));
  ASSERT_EQ(h.submitted, std::vector<std::string>{"hi"});
  EXPECT_FALSE(h.m->ready());
  EXPECT_EQ(h.m->input().Value(), "");
  EXPECT_NE(h.m->transcript().Text().find("› 你\nhi\n"), std::string::npos);
  // No ReadyMsg has come since the submit, so this Enter meets a busy model.
  h.Type("next");
  h.Send(Key(tui::Key::kEnter));
  EXPECT_EQ(h.m->status(), "当前任务仍在执行");
  EXPECT_EQ(h.m->input().Value(), "next") << "the typed text is kept";
  EXPECT_EQ(h.submitted.size(), 1u);
}

TEST(ModelTest, LineBreakKeysNeverSubmit) {
  Harness h;
  // Ctrl+J, Alt+Enter and Shift+Enter. The input is set to "a" before each, so the expected text
  // does not depend on the chord before.
  for (auto k : {Ctrl('j'), [] {
                   auto e = Key(tui::Key::kEnter);
                   e.alt = true;
                   return e;
                 }(),
                 [] {
                   auto e = Key(tui::Key::kEnter);
                   e.shift = true;
                   return e;
                 }()}) {
    h.m->input().SetValue("a");
    h.Send(k);
    EXPECT_EQ(h.m->input().Value(), "a\n") << k.Name();
  }
  EXPECT_TRUE(h.submitted.empty());
}

TEST(ModelTest, CtrlCAndEscInterruptButNeverQuit) {
  Harness h;
  EXPECT_FALSE(h.Send(Ctrl('c'))) << "no turn: nothing at all";
  h.running = true;
  h.Type("/");
  ASSERT_FALSE(h.m->suggestions().empty());
  // Esc has two uses here and the running turn comes first: interrupt returns true and the palette
  // stays. With running false the same key goes on to close it.
  h.Send(Key(tui::Key::kEsc));
  EXPECT_EQ(h.interrupts, 1);
  EXPECT_EQ(h.m->status(), "正在中断");
  EXPECT_FALSE(h.m->suggestions().empty()) << "interrupting leaves the palette open";
  h.running = false;
  h.Send(Key(tui::Key::kEsc));
  EXPECT_TRUE(h.m->suggestions().empty()) << "then Esc closes it";
  EXPECT_EQ(h.stops, 0);
}

TEST(ModelTest, QuitConfirmation) {
  Harness h;
  // A press that arms gives the window's timer (not run here: it sleeps);
  // the press that quits calls stop and gives the quit command.
  auto press = [&h] {
    int before = h.stops;
    tui::Cmd c = h.Send(Ctrl('d'));
    // The stop count is compared first, so IsQuit runs the command only after a press that quit,
    // not after one that armed the timer.
    return h.stops != before && IsQuit(c);
  };
  EXPECT_FALSE(press());
  EXPECT_TRUE(h.m->quit_armed());
  EXPECT_NE(h.m->View().content.find("再按一次 Ctrl+D 退出"), std::string::npos);
  h.Type("x");
  EXPECT_FALSE(h.m->quit_armed()) << "another key disarms";
  EXPECT_FALSE(press());
  // 100 ms past the 1500 ms of kQuitConfirmWindow, so the second arming has lapsed by the clock
  // alone, with no expiry message delivered.
  h.now += 1600ms;
  EXPECT_FALSE(press()) << "too late: re-arms";
  // The first press, the one after "x" and the late one each armed the window, so id 1 is behind
  // the current arming.
  h.Send(QuitConfirmExpiredMsg{1});
  EXPECT_TRUE(h.m->quit_armed()) << "the timer of an older arming changes nothing";
  tui::KeyMsg bare;
  bare.key = tui::Key::kCtrlKey;  // a lone Ctrl, as terminals that report modifiers send it
  bare.ctrl = true;
  h.Send(bare);
  EXPECT_TRUE(press()) << "a bare Ctrl press keeps the window";
  EXPECT_EQ(h.stops, 1);
}

TEST(ModelTest, PaletteEnterInsertsOrSubmits) {
  Harness h;
  h.Type("/mo");
  ASSERT_FALSE(h.m->suggestions().empty());
  // Does not assume the catalog's order: it steps down to "/mode", at most once per row, so a
  // missing row ends in the assertion below and not in an endless loop.
  for (size_t i = 0; i < h.m->suggestions().size() && h.m->suggestions()[static_cast<size_t>(h.m->selected())].Name != "/mode"; ++i) {
    h.Send(Key(tui::Key::kDown));
  }
  ASSERT_EQ(h.m->suggestions()[static_cast<size_t>(h.m->selected())].Name, "/mode");
  h.Send(Key(tui::Key::kEnter));
  EXPECT_EQ(h.m->input().Value(), "/mode ") << "a command name only inserts";
  EXPECT_EQ(h.m->suggestion_scope(), "arg:mode");
  // The rows are primary, primary (bypass), worker and plan, so three moves from row 0 reach plan.
  // Its insertion is "/mode " + "plan" + " ", hence the trailing blank in the submitted line.
  h.Send(Key(tui::Key::kDown));
  h.Send(Key(tui::Key::kDown));
  h.Send(Key(tui::Key::kDown));
  h.Send(Key(tui::Key::kEnter));
  EXPECT_EQ(h.submitted, std::vector<std::string>{"/mode plan "}) << "a mode row submits at once";
  EXPECT_TRUE(h.m->suggestions().empty());
}

// A command typed out in full is complete: Enter runs it, where a row that
// still has something to insert only inserts.
TEST(ModelTest, EnterOnAWholeTypedCommandSubmitsIt) {
  // For "/mode" the filter puts the exact match first and the prefix match "/model" after it, so
  // one move down selects "/model".
  struct Case {
    const char* typed;
    int downs;  // moves of the highlight before Enter
    std::vector<std::string> want_submitted;
    const char* want_input;
  } cases[] = {
      {"/exit", 0, {"/exit"}, ""},                   // the typed word is the selected row's insertion
      {"  /help", 0, {"  /help"}, ""},                // leading blanks open the palette too
      {"/mode", 1, {}, "/model "},                   // another row selected: it inserts
      {"/ex", 0, {}, "/exit "},                      // a partial word is completed, not run
      {"/mode plan", 0, {"/mode plan"}, ""},         // a row that submits anyway
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Harness h;
    h.Type(c.typed);
    ASSERT_FALSE(h.m->suggestions().empty()) << "the palette is open";
    for (int i = 0; i < c.downs; ++i) h.Send(Key(tui::Key::kDown));
    // Read before Enter, which changes the input and the palette.
    const bool hint_says_runs = h.m->View().content.find("Enter 立即执行") != std::string::npos;
    h.Send(Key(tui::Key::kEnter));
    EXPECT_EQ(h.submitted, c.want_submitted);
    EXPECT_EQ(h.m->input().Value(), c.want_input);
    EXPECT_EQ(hint_says_runs, !c.want_submitted.empty()) << "the hint tells what Enter will do";
  }
}

TEST(ModelTest, PaletteUpWrapsToTheLastRow) {
  Harness h;
  h.Type("/");
  // The highlight starts at row 0, so one step up has to land on size - 1.
  h.Send(Key(tui::Key::kUp));
  EXPECT_EQ(h.m->selected(), static_cast<int>(h.m->suggestions().size()) - 1);
}

TEST(ModelTest, SessionSourceReadOncePerPaletteOpening) {
  int reads = 0;
  SlashCompletionSource src;
  src.sessions = [&reads](const repl::SessionInfo&) -> errs::Result<SuggestionList> {
    ++reads;
    PaletteSuggestion r;
    r.Name = r.Value = "abc";
    return SuggestionList{r};
  };
  Harness h(src);
  // From the blank on, each character needs the session rows, four times in all; the cache answers
  // the last three.
  h.Type("/resume abc");
  EXPECT_EQ(reads, 1) << "typing the argument reads the store once";
  h.Send(Key(tui::Key::kEsc));
  // The query becomes "abcd", which no row matches, but the source is read before the filter runs,
  // so the count still rises.
  h.Type("d");
  EXPECT_EQ(reads, 2) << "a new opening reads afresh";
}

TEST(ModelTest, FailingSourceShowsErrorAndRecovers) {
  bool fail = true;
  SlashCompletionSource src;
  src.sessions = [&fail](const repl::SessionInfo&) -> errs::Result<SuggestionList> {
    if (fail) return errs::Fail(errs::Error::Plain("disk"));
    return SuggestionList{};
  };
  Harness h(src);
  h.Type("/resume ");
  EXPECT_EQ(h.m->status(), "候选加载失败 · disk");
  EXPECT_TRUE(h.m->suggestions().empty());
  fail = false;
  // The cache does not keep a failed read, so this key asks the source again. The empty list it
  // now gives clears the error from the status.
  h.Type("x");
  EXPECT_EQ(h.m->status(), "就绪");
}

TEST(ModelTest, HistoryAndPastes) {
  Harness h;
  h.Type("one");
  h.Send(Key(tui::Key::kEnter));
  h.Send(ReadyMsg{});
  tui::PasteMsg p;
  p.text = "line1\rline2";  // as a terminal pastes line breaks
  h.Send(p);
  EXPECT_NE(h.m->input().Value().find("[Pasted text #1 · 2 行"), std::string::npos);
  EXPECT_EQ(h.m->status(), "已暂存粘贴文本 #1");
  h.Send(Key(tui::Key::kEnter));
  EXPECT_EQ(h.submitted.back(), "line1\nline2") << "placeholders are expanded when sent";
  EXPECT_EQ(h.m->transcript().Text().find("line1\nline2"), std::string::npos) << "the transcript shows the placeholder";
  h.Send(ReadyMsg{});
  // The history holds the placeholder, not the expanded text, and goes from newest to oldest:
  // first the paste, then "one".
  h.Send(Key(tui::Key::kUp));
  EXPECT_NE(h.m->input().Value().find("[Pasted text #1"), std::string::npos);
  h.Send(Key(tui::Key::kUp));
  EXPECT_EQ(h.m->input().Value(), "one");
}

TEST(ModelTest, HistoryKeysRecallOnlyWhenAskedTo) {
  Harness h;
  for (const char* p : {"one", "two"}) {
    h.Type(p);
    h.Send(Key(tui::Key::kEnter));
    h.Send(ReadyMsg{});
  }
  h.Type("draft");
  h.Send(Key(tui::Key::kUp));
  EXPECT_EQ(h.m->input().Value(), "draft") << "Up on typed text moves the cursor, it does not replace the text";
  h.Send(Ctrl('p'));
  EXPECT_EQ(h.m->input().Value(), "two") << "Ctrl+P recalls whatever the input holds";
  h.Send(Key(tui::Key::kUp));
  EXPECT_EQ(h.m->input().Value(), "one") << "while browsing, Up goes on";
  h.Send(Key(tui::Key::kDown));
  EXPECT_EQ(h.m->input().Value(), "two");
  h.Send(Ctrl('p'));
  EXPECT_EQ(h.m->input().Value(), "one");
  h.Send(Ctrl('n'));
  EXPECT_EQ(h.m->input().Value(), "two");
  h.Type("x");  // an edit ends browsing: Up is the cursor's again
  h.Send(Key(tui::Key::kUp));
  // The letter landed after "two", so a recalled prompt is edited from its end.
  EXPECT_EQ(h.m->input().Value(), "twox");
}

TEST(ModelTest, InputFailuresLeaveTheUIReady) {
  Harness h;
  h.Type("hi");
  h.Send(Key(tui::Key::kEnter));
  EXPECT_FALSE(h.m->ready());
  h.Send(InputErrorMsg{errs::Error::Plain("context canceled")});
  EXPECT_TRUE(h.m->ready());
  EXPECT_EQ(h.m->status(), "输入失败: context canceled");

  ModelOptions o;
  o.no_color = true;
  TUIModel m(std::move(o));  // no way to hand a line to the loop
  m.Update(ReadyMsg{});
  m.Update(Text("x"));
  m.Update(Key(tui::Key::kEnter));
  EXPECT_TRUE(m.ready());
  EXPECT_EQ(m.status(), "输入通道不可用");
}

TEST(ModelTest, EndOfInputWaitsForTheLastPromptToBeTaken) {
  Harness h;
  int ended = 0;
  ModelOptions o;
  o.no_color = true;
  o.submit = [](std::string) -> tui::Cmd { return {}; };
  o.end_input = [&ended] { ++ended; };
  TUIModel m(o);
  m.Update(ReadyMsg{});
  m.input().SetValue("last words");
  m.Update(Key(tui::Key::kEnter));
  // The input ends while the submitted line is still outstanding, so end_input has to wait. The
  // ReadyMsg below, which asks for the next line, shows that this one was taken.
  m.Update(tui::InputEndMsg{});
  EXPECT_EQ(ended, 0) << "the prompt is still on its way to the loop";
  m.Update(BusyMsg{"turn"});
  m.Update(ReadyMsg{});
  EXPECT_EQ(ended, 1);
  m.Update(ReadyMsg{});
  EXPECT_EQ(ended, 1) << "once";
}

TEST(ModelTest, SmallWindowKeepsInputAndStatus) {
  Harness h;
  // width() and height() report the layout size, raised to at least 20 x 8, while the frame is
  // fitted to the window's real height.
  h.Send(tui::WindowSizeMsg{10, 5});
  EXPECT_EQ(h.m->width(), 20);
  EXPECT_EQ(h.m->height(), 8);
  h.Type("abc");
  auto content = h.m->View().content;
  // A frame has no line break after its last row, so 5 rows hold 4 breaks, and the 3 rows further
  // down hold 2.
  size_t lines = 1 + static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
  EXPECT_EQ(lines, 5u) << "laid out for 20 x 8, fitted into the 5 rows there are";
  EXPECT_NE(content.find("› abc"), std::string::npos);
  EXPECT_NE(content.find("● 就绪"), std::string::npos);
  h.Send(tui::WindowSizeMsg{30, 3});
  content = h.m->View().content;
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2) << "three rows, three lines:\n" << content;
  EXPECT_NE(content.find("› abc"), std::string::npos) << content;
  EXPECT_NE(content.find("● 就绪"), std::string::npos) << content;
}

TEST(ModelTest, NarrowWindowKeepsTheInterruptKeyWhileATurnRuns) {
  Harness h;
  repl::SessionInfo info;
  // 11500 of 200000 is 5.75 %, which the status line shows as 6%.
  info.ContextUsedTokens = 11500;
  info.ContextWindowTokens = 200000;
  h.Send(SessionMsg{info});
  h.Type("long job");
  h.Send(Key(tui::Key::kEnter));
  h.running = true;
  h.now += 2s;
  auto status_line = [&h] {
    std::string content = h.m->View().content;
    return content.substr(content.rfind('\n') + 1);
  };
  for (int width : {100, 60, 40}) {
    SCOPED_TRACE(width);
    h.Send(tui::WindowSizeMsg{width, width == 40 ? 6 : 16});
    EXPECT_NE(status_line().find("Esc/Ctrl+C 中断"), std::string::npos) << status_line();
  }
  // The loop ended at width 40, so this checks the narrowest window.
  EXPECT_EQ(status_line().find("上下文"), std::string::npos) << "the figure gave way: " << status_line();
  h.Send(tui::WindowSizeMsg{100, 30});
  EXPECT_NE(status_line().find("上下文 ~11.5K/200K · 6%"), std::string::npos) << status_line();
}

TEST(ModelTest, StreamedAnswerFollowsTheBottomUnlessScrolledUp) {
  Harness h;
  for (int i = 0; i < 100; ++i) {
    render::DisplayEvent e;
    e.Kind = "assistant";
    e.Text = "line " + std::to_string(i) + "\n";
    h.Send(DisplayMsg{e});
  }
  EXPECT_TRUE(h.m->viewport().AtBottom());
  EXPECT_NE(h.m->View().content.find("line 99"), std::string::npos);
  h.Send(Key(tui::Key::kPgUp));
  EXPECT_FALSE(h.m->viewport().AtBottom());
  render::DisplayEvent e;
  e.Kind = "assistant";
  e.Text = "more\n";
  h.Send(DisplayMsg{e});
  EXPECT_FALSE(h.m->viewport().AtBottom()) << "a reader who scrolled up keeps the view";
}

}  // namespace
}  // namespace pelmo::tuiapp
