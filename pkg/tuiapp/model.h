// The managed UI's model: the prompt input, the transcript viewport, the
// busy spinner, the command palette, the prompt history and held pastes,
// and the Ctrl+D quit confirmation. The REPL back end runs as one of its
// commands and reaches it only through the UI event channel.
//
// Not safe for concurrent use: the runtime (pkg/tui Program) calls Init,
// Update and View on its loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/kit/channel.h"
#include "pkg/kit/context.h"
#include "pkg/render/render.h"
#include "pkg/repl/repl.h"
#include "pkg/tui/program.h"
#include "pkg/tui/prompt.h"
#include "pkg/tui/spinner.h"
#include "pkg/tui/textarea.h"
#include "pkg/tui/viewport.h"
#include "pkg/tuiapp/palette.h"
#include "pkg/tuiapp/transcript.h"

namespace pelmo::tuiapp {

// Messages from the back end (through the event channel).
struct ReadyMsg {};
struct BusyMsg {
  std::string text;
};
struct DisplayMsg {
  render::DisplayEvent event;
};
struct SessionMsg {
  repl::SessionInfo info;
};
struct OutputMsg {
  OutputKind kind = OutputKind::kProgram;
  std::string text;
};
// The back end returned with this code; also what a closed channel yields.
struct BackendDoneMsg {
  int code = 0;
};
// A submitted line met an ended UI context.
struct InputErrorMsg {
  errs::Error err;
};
struct QuitConfirmExpiredMsg {
  uint64_t id = 0;
};
// Several channel messages taken in one receive, in order.
struct EventBatchMsg {
  std::vector<tui::Msg> msgs;
};

// The back end's messages to the UI, in the order sent.
using EventChannel = kit::Channel<tui::Msg>;
inline constexpr size_t kEventCapacity = 256;

inline constexpr std::chrono::milliseconds kQuitConfirmWindow{1500};
inline constexpr int kPaletteLimit = 4096;

struct ModelOptions {
  // Hands a prompt to the loop; empty: no input channel.
  std::function<tui::Cmd(std::string)> submit;
  std::shared_ptr<EventChannel> events;
  // Receives on events give up when it ends.
  kit::Context ctx = kit::Context::Background();
  bool no_color = false;
  std::function<void()> stop;
  repl::SessionInfo session;
  SlashCompletionSource completion;
  std::function<bool()> interrupt;
  std::function<bool()> interrupt_active;
  tui::Cmd backend;
  // No more prompts will come (the UI's input ended): the loop sees the end
  // of its input. Called once, after the last submitted prompt was taken.
  std::function<void()> end_input;
  // The clock (tests move it).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class TUIModel : public tui::Model {
 public:
  explicit TUIModel(ModelOptions opts);

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  tui::Frame View() override;

  // For tests and the wiring.
  const std::string& status() const { return status_; }
  bool ready() const { return ready_; }
  const Transcript& transcript() const { return transcript_; }
  tui::TextArea& input() { return input_; }
  const SuggestionList& suggestions() const { return suggestions_; }
  int selected() const { return selected_; }
  const std::string& suggestion_scope() const { return suggestion_scope_; }
  const tui::PromptState& prompt() const { return prompt_; }
  const repl::SessionInfo& session() const { return session_; }
  int width() const { return width_; }
  int height() const { return height_; }
  bool quit_armed() const;
  const tui::Viewport& viewport() const { return output_; }
  int cache_reads() const { return cache_.Reads(); }

 private:
  tui::Cmd WaitForEvent();
  tui::Cmd HandleChannelMsg(const tui::Msg& msg);
  tui::Cmd HandleKey(const tui::KeyMsg& key);
  tui::Cmd HandlePaste(const tui::PasteMsg& paste);
  tui::Cmd Submit();
  tui::Cmd DefaultPath(const tui::Msg& msg);
  tui::Cmd QuitConfirm();
  tui::Cmd SpinnerTick() { return spinner_.Tick(); }
  void EnterInterrupting();
  void AfterEdit(const std::string& before);
  void RefreshSuggestions();
  void AcceptSuggestion();
  void ClosePalette();
  void Reflow();
  void RefreshWelcome();
  void SyncViewport();
  std::chrono::steady_clock::time_point Now() const;
  bool PaletteOpen() const { return !suggestions_.empty(); }
  // The input already is what the selected row would insert.
  bool InputIsSelectedInsert() const;
  // Enter on the selected row submits: the row says so, or it has nothing
  // left to insert.
  bool SelectedSubmitsOnEnter() const;

  ModelOptions o_;
  tui::TextArea input_;
  tui::Viewport output_{80, 18};
  tui::Spinner spinner_;
  tui::PromptState prompt_;
  Transcript transcript_;
  uint64_t shown_revision_ = ~uint64_t{0};
  CompletionCache cache_;
  SlashCompletionSource cached_source_;

  int width_ = 80, height_ = 24;
  // The window's real height: a window below the layout's minimum still
  // gets a frame that fits it.
  int window_height_ = 24;
  bool ready_ = false;
  std::string status_ = "正在初始化";
  std::optional<std::chrono::steady_clock::time_point> busy_since_;
  SuggestionList suggestions_;
  std::string suggestion_title_, suggestion_scope_;
  int selected_ = 0;
  bool completion_error_ = false;
  repl::SessionInfo session_;
  std::optional<std::chrono::steady_clock::time_point> quit_confirm_until_;
  uint64_t quit_confirm_id_ = 0;
  bool input_ended_ = false;
  void EndInputWhenIdle();
};

}  // namespace pelmo::tuiapp
