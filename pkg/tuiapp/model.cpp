/*
 * Turns keys, pastes, window changes and back-end messages into the state of the terminal UI and
 * draws that state as a frame. Update() is the single entry for messages: it dispatches by type,
 * changes the members and returns the command to run next. Back-end messages come through
 * WaitForEvent(), whose command does one receive, so handling a message has to ask for the next.
 * Edits of the input run on into the suggestions and then Reflow(), because input and palette
 * height decide what is left for the viewport. ready_, status_ and busy_since_ are shared by
 * nearly all paths and decide whether a prompt may be sent and what the badge shows.
 */
#include "pkg/tuiapp/model.h"

#include <algorithm>

#include "pkg/textutil/utf8.h"
#include "pkg/tuiapp/cells.h"
#include "pkg/tuiapp/layout.h"

namespace pelmo::tuiapp {

namespace {

// Channel messages taken in one receive at most: a streamed answer arrives
// in many small chunks, and handling a run of them before one redraw keeps
// the frame rate, not the chunk rate, deciding the screen work.
constexpr size_t kEventBatch = 256;

// Gives at least one line: an empty string yields one empty line, and a trailing LF yields an
// empty last one. Without a further LF, nl - pos is larger than the rest, so substr() takes all
// that remains.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool IsBlank(std::string_view s) { return textutil::TrimSpace(s).empty(); }

std::string NormalizeLineBreaks(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      // The LF of a CRLF pair is skipped, so "a\r\nb\rc" becomes "a\nb\nc" with no empty line in
      // between.
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

// The other members are built from o_, since opts has been moved from; o_ must therefore be
// declared ahead of them in the class.
TUIModel::TUIModel(ModelOptions opts)
    : o_(std::move(opts)), transcript_(o_.no_color), cache_(o_.completion), session_(o_.session) {
  cached_source_ = cache_.Source();
  input_.prompt = "› ";
  input_.placeholder = "描述任务，或输入 / 查看命令";
  input_.char_limit = tui::kMaxMessageBytes;
  input_.min_height = 1;
  input_.max_height = 5;
  input_.max_content_rows = 200;
  input_.no_color = o_.no_color;
  output_.wheel_delta = 3;
  busy_since_ = Now();
  RefreshWelcome();
  Reflow();
}

std::chrono::steady_clock::time_point TUIModel::Now() const {
  return o_.now ? o_.now() : std::chrono::steady_clock::now();
}

// Compares the time itself, so the confirmation lapses on schedule even when its expiry message
// comes late.
bool TUIModel::quit_armed() const { return quit_confirm_until_ && Now() < *quit_confirm_until_; }

tui::Cmd TUIModel::Init() { return tui::Batch({WaitForEvent(), o_.backend, SpinnerTick()}); }

// The command holds its own copies of the channel and context and doesn't touch the model. It
// blocks for the first message only, then takes what is already waiting, up to kEventBatch.
tui::Cmd TUIModel::WaitForEvent() {
  if (!o_.events) return {};
  return [ch = o_.events, ctx = o_.ctx]() -> tui::Msg {
    auto r = ch->Recv(ctx);
    if (r.status == kit::RecvStatus::kClosed) return BackendDoneMsg{0};
    // A receive that failed without a close, such as through the context, gives an empty message,
    // which starts no further receive.
    if (!r.ok()) return {};
    EventBatchMsg batch;
    batch.msgs.push_back(std::move(*r.value));
    while (batch.msgs.size() < kEventBatch) {
      auto more = ch->TryRecv();
      if (!more.ok()) break;
      batch.msgs.push_back(std::move(*more.value));
    }
    return batch;
  };
}

// One message of the event channel; gives the command it asks for besides
// the next receive, and sets *quit for the end of the back end.
tui::Cmd TUIModel::HandleChannelMsg(const tui::Msg& msg) {
  if (auto* m = std::any_cast<OutputMsg>(&msg)) {
    transcript_.AppendGeneric(m->kind, m->text);
  } else if (std::any_cast<ReadyMsg>(&msg)) {
    ready_ = true;
    status_ = "就绪";
    busy_since_.reset();
    transcript_.EndSection();
    RefreshWelcome();
    // Comes after ready_ is set: EndInputWhenIdle() does nothing while the model is busy, and an
    // input that ended during the turn is waiting for this moment.
    EndInputWhenIdle();
  } else if (auto* m = std::any_cast<DisplayMsg>(&msg)) {
    if (auto st = transcript_.AppendDisplay(m->event)) status_ = *st;
  } else if (auto* m = std::any_cast<BusyMsg>(&msg)) {
    bool was_ready = ready_;
    ready_ = false;
    // Further busy messages in one turn keep the first start: with messages at 0 s and 5 s, the
    // badge shows 7 s at second 7.
    if (was_ready || !busy_since_) busy_since_ = Now();
    std::string t(textutil::TrimSpace(m->text));
    status_ = t.empty() ? "处理中" : t;
    // Only the change from ready to busy starts a tick; after Submit() the spinner is already
    // running.
    if (was_ready) return SpinnerTick();
  } else if (auto* m = std::any_cast<SessionMsg>(&msg)) {
    session_ = MergeSessionInfo(session_, m->info);
    RefreshWelcome();
  }
  return {};
}

tui::Cmd TUIModel::Update(const tui::Msg& msg) {
  tui::Cmd next;
  if (auto* k = std::any_cast<tui::KeyMsg>(&msg)) {
    next = HandleKey(*k);
  } else if (auto* p = std::any_cast<tui::PasteMsg>(&msg)) {
    next = HandlePaste(*p);
  } else if (auto* b = std::any_cast<EventBatchMsg>(&msg)) {
    std::vector<tui::Cmd> cmds;
    for (const auto& m : b->msgs) {
      if (auto* done = std::any_cast<BackendDoneMsg>(&m)) {
        (void)done;
        // Messages ahead of the end have been applied, but their commands are dropped in favour of
        // quitting, and anything behind it is ignored.
        next = tui::Quit();
        break;
      }
      cmds.push_back(HandleChannelMsg(m));
    }
    if (!next) {
      // One receive for the whole batch, however many messages it held.
      cmds.push_back(WaitForEvent());
      next = tui::Batch(std::move(cmds));
    }
  } else if (std::any_cast<ReadyMsg>(&msg) || std::any_cast<BusyMsg>(&msg) || std::any_cast<DisplayMsg>(&msg) ||
             std::any_cast<SessionMsg>(&msg) || std::any_cast<OutputMsg>(&msg)) {
    next = tui::Batch({HandleChannelMsg(msg), WaitForEvent()});
  } else if (std::any_cast<BackendDoneMsg>(&msg)) {
    next = tui::Quit();
  } else if (auto* e = std::any_cast<InputErrorMsg>(&msg)) {
    ready_ = true;
    status_ = "输入失败: " + e->err.Text();
    busy_since_.reset();
  } else if (std::any_cast<tui::InputEndMsg>(&msg)) {
    // Without an end here, a UI on a redirected input that ran out would
    // wait for keys that can never come.
    input_ended_ = true;
    EndInputWhenIdle();
  } else if (auto* q = std::any_cast<QuitConfirmExpiredMsg>(&msg)) {
    // An older timer must not end a newer confirmation: after Ctrl+D, another key and Ctrl+D
    // again, the first timer arrives with id 1 while id 2 is armed.
    if (q->id == quit_confirm_id_) quit_confirm_until_.reset();
  } else if (auto* w = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    width_ = std::max(w->width, 20);
    height_ = std::max(w->height, 8);
    // The layout is computed for at least 20 by 8, but the real height is kept for the final
    // fitting: in a 5-row window height_ is 8 and View() still cuts the frame to 5 lines.
    window_height_ = std::max(w->height, 1);
    Reflow();
    RefreshWelcome();
  } else if (std::any_cast<tui::MouseMsg>(&msg)) {
    // Text that arrived since the last sync has to be in the viewport before the wheel moves it.
    SyncViewport();
    output_.Update(msg);
  } else if (spinner_.Update(msg)) {
    // Update() of the spinner accepted the tick. Asking for the next one only while busy lets the
    // chain end by itself once the model is ready.
    if (!ready_) next = SpinnerTick();
  } else if (std::any_cast<tui::SpinnerTickMsg>(&msg)) {
    // A tick of an ended chain.
  } else {
    next = DefaultPath(msg);
  }
  SyncViewport();
  return next;
}

// The first matching name wins, and keys that no case claims go to the input as ordinary editing.
// An open palette takes up, down and tab before history and input see them.
tui::Cmd TUIModel::HandleKey(const tui::KeyMsg& key) {
  const std::string name = key.Name();
  // A bare Ctrl press leaves the confirmation armed: it is the way to Ctrl+D.
  if (name != "ctrl+d" && !key.IsCtrlModifierPress()) quit_confirm_until_.reset();

  auto recall = [&](int step, bool force) -> tui::Cmd {
    // RecallHistory() may replace the input's text, so suggestions and sizes are worked out again;
    // when it declines, the key falls through to the input.
    if (prompt_.RecallHistory(step, force, input_)) {
      RefreshSuggestions();
      Reflow();
      return {};
    }
    return DefaultPath(key);
  };
  const int n = static_cast<int>(suggestions_.size());
  if (name == "up") {
    if (PaletteOpen()) {
      // % keeps the sign in C++, hence the second step: from row 0 of 3, -1 becomes 2, the last
      // row. An open palette must have n above 0.
      selected_ = ((selected_ - 1) % n + n) % n;
      return {};
    }
    // Up starts a history walk only from a blank input; in a draft it moves the cursor. Ctrl+P and
    // Ctrl+N pass force instead.
    if (prompt_.history_active() || IsBlank(input_.Value())) return recall(-1, false);
    return DefaultPath(key);
  }
  if (name == "down") {
    if (PaletteOpen()) {
      selected_ = (selected_ + 1) % n;
      return {};
    }
    if (prompt_.history_active()) return recall(+1, false);
    return DefaultPath(key);
  }
  if (name == "ctrl+p") return recall(-1, true);
  if (name == "ctrl+n") return recall(+1, true);
  if (name == "esc") {
    // The interrupt is tried before the palette, so Esc during a turn stops the turn and leaves
    // the palette open.
    if (o_.interrupt && o_.interrupt()) {
      EnterInterrupting();
      return SpinnerTick();
    }
    if (PaletteOpen()) {
      ClosePalette();
      Reflow();
      return {};
    }
    return DefaultPath(key);
  }
  if (name == "ctrl+c") {
    if (o_.interrupt && o_.interrupt()) {
      EnterInterrupting();
      return SpinnerTick();
    }
    // With nothing to interrupt, Ctrl+C is swallowed: leaving takes Ctrl+D twice.
    return {};
  }
  if (name == "tab") {
    if (PaletteOpen()) {
      AcceptSuggestion();
      return {};
    }
    return DefaultPath(key);
  }
  if (name == "enter") return Submit();
  if (name == "ctrl+j" || name == "alt+enter" || name == "shift+enter") {
    const std::string before = input_.Value();
    // Plain Enter is taken by Submit(), so the line break reaches the input as an Enter key made
    // here.
    tui::KeyMsg enter;
    enter.key = tui::Key::kEnter;
    input_.Update(tui::Msg(enter));
    AfterEdit(before);
    return {};
  }
  if (name == "pgup") {
    SyncViewport();
    if (!output_.AtTop()) output_.ScrollUp(output_.height());
    return {};
  }
  if (name == "pgdown") {
    SyncViewport();
    output_.PageDown();
    return {};
  }
  if (name == "ctrl+d") return QuitConfirm();
  // Raw mode turns the terminal's own Ctrl+Z into a key: stop as a shell job
  // the way a line-mode program would.
  if (name == "ctrl+z") return tui::Suspend();
  return DefaultPath(key);
}

tui::Cmd TUIModel::HandlePaste(const tui::PasteMsg& raw) {
  // Terminals paste line breaks as carriage returns: made line feeds here,
  // a placeholder counts the pasted lines and the agent gets the text with
  // the line breaks the user copied, not bare carriage returns.
  tui::PasteMsg paste = raw;
  paste.text = NormalizeLineBreaks(raw.text);
  const std::string before = input_.Value();
  // Checked before anything is inserted, so a refused paste leaves the input as it was.
  if (auto err = prompt_.ValidatePaste(paste.text, before)) {
    status_ = "粘贴失败 · " + *err;
    return {};
  }
  if (!tui::ShouldCompactPaste(paste.text)) {
    input_.Update(tui::Msg(paste));
    AfterEdit(before);
    return {};
  }
  // A large paste shows as a placeholder while prompt_ holds the text; Submit() puts it back
  // through ExpandPastedText().
  std::string st = prompt_.InsertCompactPaste(paste.text, input_);
  if (!st.empty()) status_ = st;
  prompt_.DetachHistoryAfterEdit(before, input_.Value());
  RefreshSuggestions();
  Reflow();
  return {};
}

// A prompt handed over makes the model busy until the loop is ready again;
// ending the input only then keeps the last prompts from being cut off.
void TUIModel::EndInputWhenIdle() {
  if (!input_ended_ || !ready_) return;
  // Cleared before the call, so one end of input leads to one end_input().
  input_ended_ = false;
  if (o_.end_input) o_.end_input();
}

void TUIModel::EnterInterrupting() {
  ready_ = false;
  status_ = "正在中断";
  // A running turn keeps its start, so the badge goes on counting from there.
  if (!busy_since_) busy_since_ = Now();
}

// All checks come before the first change of state: a prompt that is blank, too long or sent while
// busy stays in the input for another try.
tui::Cmd TUIModel::Submit() {
  if (PaletteOpen()) {
    if (selected_ < 0 || selected_ >= static_cast<int>(suggestions_.size())) selected_ = 0;
    // Asked before AcceptSuggestion(), which replaces the input, the selection and the rows that
    // the answer depends on.
    const bool submits = SelectedSubmitsOnEnter();
    // A whole command typed out needs no completing: inserting it again
    // would only ask for a second Enter.
    if (!InputIsSelectedInsert()) AcceptSuggestion();
    if (!submits) return {};
  }
  const std::string v = input_.Value();
  // v is what the input shows, e has the placeholders replaced by the pasted text. The size limit
  // applies to e, since a short placeholder can stand for a very long text.
  const std::string e = prompt_.ExpandPastedText(v);
  if (IsBlank(e)) return {};
  if (e.size() > tui::kMaxMessageBytes) {
    status_ = "输入失败 · 消息超过 " + tui::CompactByteLabel(tui::kMaxMessageBytes) + " 输入上限";
    return {};
  }
  if (!ready_) {
    status_ = "当前任务仍在执行";
    return {};
  }
  ready_ = false;
  status_ = "处理中";
  busy_since_ = Now();
  // The history gets both forms, and this has to precede ClearPastes(), which drops the texts
  // behind the placeholders.
  prompt_.RememberPrompt(v, e);
  transcript_.AppendUser(v);
  input_.Reset();
  prompt_.ClearPastes();
  ClosePalette();
  Reflow();
  if (!o_.submit) {
    // No turn starts here, so no ReadyMsg would follow; the model makes itself ready again.
    ready_ = true;
    status_ = "输入通道不可用";
    busy_since_.reset();
    return {};
  }
  return tui::Batch({o_.submit(e), SpinnerTick()});
}

tui::Cmd TUIModel::QuitConfirm() {
  const auto now = Now();
  // An expired confirmation counts as none: a late second Ctrl+D arms anew instead of quitting.
  if (!quit_confirm_until_ || now >= *quit_confirm_until_) {
    ++quit_confirm_id_;
    quit_confirm_until_ = now + kQuitConfirmWindow;
    uint64_t id = quit_confirm_id_;
    return tui::Tick(kQuitConfirmWindow, [id](std::chrono::steady_clock::time_point) {
      return tui::Msg(QuitConfirmExpiredMsg{id});
    });
  }
  quit_confirm_until_.reset();
  if (o_.stop) o_.stop();
  return tui::Quit();
}

tui::Cmd TUIModel::DefaultPath(const tui::Msg& msg) {
  const std::string before = input_.Value();
  input_.Update(msg);
  AfterEdit(before);
  return {};
}

// Needs the text from before the edit, to tell whether a recalled prompt was changed. Suggestions
// are refreshed ahead of Reflow(), which sizes the viewport by the number of palette rows.
void TUIModel::AfterEdit(const std::string& before) {
  const std::string now = input_.Value();
  prompt_.PruneUnreferencedPastes(now);
  prompt_.DetachHistoryAfterEdit(before, now);
  RefreshSuggestions();
  Reflow();
}

// Does not resize anything: the callers follow with Reflow() to give the freed rows back to the
// viewport.
void TUIModel::ClosePalette() {
  suggestions_.clear();
  suggestion_title_.clear();
  suggestion_scope_.clear();
  selected_ = 0;
  // The next opening reads the saved sessions and profiles afresh.
  cache_.Reset();
}

void TUIModel::RefreshSuggestions() {
  auto c = CompleteSlashInput(input_.Value(), cached_source_, kPaletteLimit, session_);
  if (!c) {
    ClosePalette();
    status_ = "候选加载失败 · " + c.error().Text();
    completion_error_ = true;
    return;
  }
  // Only a status left by a failed completion is replaced, and only when ready; during a turn the
  // flag stays set for a later refresh.
  if (completion_error_ && ready_) {
    status_ = "就绪";
    completion_error_ = false;
  }
  // A new scope means a different list, so the selection returns to the top. Within one scope it
  // stays put and is clamped below: row 5 of a list shrunk to 3 becomes 2.
  if (c->scope != suggestion_scope_) selected_ = 0;
  if (c->rows.empty()) {
    ClosePalette();
    return;
  }
  suggestions_ = std::move(c->rows);
  suggestion_title_ = std::move(c->title);
  suggestion_scope_ = std::move(c->scope);
  if (selected_ >= static_cast<int>(suggestions_.size())) selected_ = static_cast<int>(suggestions_.size()) - 1;
}

void TUIModel::AcceptSuggestion() {
  if (selected_ < 0 || selected_ >= static_cast<int>(suggestions_.size())) return;
  const std::string insert = suggestions_[static_cast<size_t>(selected_)].Insert;
  if (IsBlank(insert)) return;
  const std::string before = input_.Value();
  input_.SetValue(insert);
  prompt_.PruneUnreferencedPastes(insert);
  prompt_.DetachHistoryAfterEdit(before, insert);
  selected_ = 0;
  // Completes again from the inserted text, which can bring up the candidates for the next word.
  RefreshSuggestions();
  Reflow();
}

bool TUIModel::InputIsSelectedInsert() const {
  if (selected_ < 0 || selected_ >= static_cast<int>(suggestions_.size())) return false;
  const std::string& insert = suggestions_[static_cast<size_t>(selected_)].Insert;
  // An insertion ends with the blank that moves on to the next word; the
  // input of someone who typed the whole word lacks it.
  return !IsBlank(insert) && textutil::TrimSpace(insert) == textutil::TrimSpace(input_.Value());
}

bool TUIModel::SelectedSubmitsOnEnter() const {
  if (selected_ < 0 || selected_ >= static_cast<int>(suggestions_.size())) return false;
  // With "/abc " as the insertion, a typed "/abc" matches after trimming, so Enter sends it even
  // if the row itself doesn't submit.
  return suggestions_[static_cast<size_t>(selected_)].SubmitOnEnter || InputIsSelectedInsert();
}

void TUIModel::SyncViewport() {
  // The revision makes repeated calls cheap, so callers may sync whenever they need the current
  // text.
  if (transcript_.Revision() == shown_revision_) return;
  // Read before the content changes, since added lines move the end away. A reader who has
  // scrolled up keeps the place; one at the bottom follows the new text.
  bool bottom = output_.AtBottom();
  output_.SetContent(transcript_.Text());
  if (bottom) output_.GotoBottom();
  shown_revision_ = transcript_.Revision();
}

void TUIModel::Reflow() {
  SyncViewport();
  const int w = std::max(width_, 20);
  // The width comes first because input_.Height(), used below, depends on how the text wraps. Four
  // cells go to the box around it: 80 columns leave 76 for the input.
  input_.SetWidth(w - 4);
  auto win = VisibleSuggestionWindow(suggestions_.size(), selected_, height_, input_.Height());
  bool bottom = output_.AtBottom();
  output_.SetSize(w, ViewportHeight(height_, input_.Height(), static_cast<int>(win.count)));
  if (bottom) output_.GotoBottom();
}

void TUIModel::RefreshWelcome() {
  // Once the welcome box is no longer live, it stays as last drawn, whatever happens to the
  // session or window.
  if (!transcript_.WelcomeLive()) return;
  transcript_.SetWelcome(RenderWelcome(session_, width_, height_, o_.no_color));
  SyncViewport();
}

tui::Frame TUIModel::View() {
  SyncViewport();
  const bool nc = o_.no_color;
  BadgeState b;
  b.ready = ready_;
  b.status = status_;
  b.spinner_frame = spinner_.View();
  if (!ready_ && busy_since_) b.busy_for = Now() - *busy_since_;
  const std::string badge = StatusBadge(b, nc);

  Frame f;
  f.header = HeaderLines(session_, width_, badge, nc);
  std::string rule;
  for (int i = 0; i < std::max(width_, 1); ++i) rule += "─";
  f.header.push_back(Paint("2", rule, nc));
  f.transcript = SplitLines(output_.View());
  // Uses the same arguments as Reflow(), so the palette drawn has the number of rows the viewport
  // made room for.
  auto win = VisibleSuggestionWindow(suggestions_.size(), selected_, height_, input_.Height());
  f.palette = RenderPalette(suggestions_, suggestion_title_, selected_, win, width_, nc);

  f.input.push_back(Paint("36", TitledBorder(width_, "╭", "╮", "输入 · / 命令"), nc));
  // An index into f.input, where 0 is the top border; input row i is therefore line i + 1, and the
  // first text row is the default.
  int cursor_line = 1;
  auto rows = SplitLines(input_.View());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find("\x1b[7m") != std::string::npos || rows[i].find("█") != std::string::npos) {
      cursor_line = static_cast<int>(i) + 1;
    }
    f.input.push_back(BoxedLine(width_, rows[i], nc));
  }
  std::string bottom = "╰";
  for (int i = 0; i < std::max(width_ - 2, 1); ++i) bottom += "─";
  f.input.push_back(Paint("2;36", bottom + "╯", nc));

  HintState h;
  h.quit_armed = quit_armed();
  // Asks whether a turn is running; calling o_.interrupt here would stop it.
  h.turn_running = o_.interrupt_active && o_.interrupt_active();
  h.palette_open = PaletteOpen();
  // The same test Submit() uses, so the hint agrees with what Enter will do.
  h.selected_submits = h.palette_open && SelectedSubmitsOnEnter();
  StatusParts sp;
  sp.badge = b;
  sp.context = ContextLabel(session_);
  sp.context_short = ContextShortLabel(session_);
  sp.hint = h;
  f.status = StatusLine(sp, width_, nc);

  tui::Frame out;
  out.content = Join(FitFrame(f, std::min(height_, window_height_), cursor_line));
  out.title = WindowTitle(session_);
  return out;
}

}  // namespace pelmo::tuiapp
