// Where the managed UI's back end writes, as the UI runs and after it ended.
// Internal to the managed UI; exposed for its tests.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/kit/context.h"
#include "pkg/termout/writer.h"
#include "pkg/tui/program.h"
#include "pkg/tuiapp/model.h"

namespace pelmo::tuiapp::internal {

// Where the back end's writes go. While the UI runs they become UI
// messages. From the loop's exit steps on (Closing), and whenever the UI has
// already ended, they are also kept, and written to the terminal's own error
// stream once the UI has given the normal screen back: the resume hint and
// anything else said on the way out must not vanish with the alternate
// screen. After that hand-over writes go straight to that stream. Both
// through its writer, which filters on a terminal: the back end's lines
// name models, files and servers.
// Safe for concurrent use.
class OutputSink {
 public:
  OutputSink(kit::Context ui_ctx, std::function<void(tui::Msg)> emit,
             std::shared_ptr<termout::TextWriter> terminal_err)
      : ui_ctx_(std::move(ui_ctx)), emit_(std::move(emit)), err_(std::move(terminal_err)) {}

  void Write(OutputKind kind, std::string_view text) {
    if (text.empty()) return;
    std::unique_lock<std::mutex> lock(mu_);
    if (passthrough_) {
      err_->Write(text);
      return;
    }
    bool ui_alive = !ui_ctx_.Done();
    if (closing_ || !ui_alive) {
      tail_.append(text);
    } else {
      step_.append(text);
      if (step_.size() > kStepKeep) step_.erase(0, step_.size() - kStepKeep);
    }
    lock.unlock();
    if (ui_alive) emit_(OutputMsg{kind, std::string(text)});
  }

  // The loop waits for input again: what it wrote so far was seen.
  void Ready() {
    std::lock_guard<std::mutex> lock(mu_);
    step_.clear();
  }

  // What the loop wrote since it last waited for input (an error that ended
  // it before it ever did, such as a failed build of the agent) is kept
  // with what follows.
  void Closing() {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    tail_ = std::move(step_) + tail_;
    step_.clear();
  }

  // REQUIRES: the UI has ended and the terminal is restored.
  void HandOver() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!tail_.empty()) {
      err_->Write(tail_);
      tail_.clear();
    }
    passthrough_ = true;
  }

 private:
  kit::Context ui_ctx_;
  std::function<void(tui::Msg)> emit_;
  std::shared_ptr<termout::TextWriter> err_;
  std::mutex mu_;
  bool closing_ = false;
  bool passthrough_ = false;
  std::string step_;  // written since the loop last waited for input
  std::string tail_;
  static constexpr size_t kStepKeep = 64 << 10;
};

}  // namespace pelmo::tuiapp::internal
