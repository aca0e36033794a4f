/*
 * Steps through a ring of frames on timer messages: Tick stamps each command with a fresh tag, and
 * Update moves on only for a message carrying this object's id and the latest tag.
 */
#include "pkg/tui/spinner.h"

#include <atomic>

namespace pelmo::tui {
namespace {
std::atomic<int> g_next_id{1};
}

Spinner::Spinner()
    : Spinner({"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}, std::chrono::milliseconds(1000 / 12)) {}

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval)
    : frames_(std::move(frames)), interval_(interval), id_(g_next_id.fetch_add(1)) {
  // Update takes the index modulo the size and View indexes the list, so it must not be empty.
  if (frames_.empty()) frames_.push_back("");
}

Cmd Spinner::Tick() {
  int id = id_;
  int tag = ++tag_;
  return tui::Tick(interval_, [id, tag](auto) { return Msg(SpinnerTickMsg{id, tag}); });
}

bool Spinner::Update(const Msg& msg) {
  auto* t = std::any_cast<SpinnerTickMsg>(&msg);
  if (t == nullptr || t->id != id_ || t->tag != tag_) return false;
  frame_ = (frame_ + 1) % frames_.size();
  return true;
}

}  // namespace pelmo::tui
