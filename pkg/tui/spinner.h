// The busy spinner: frames advanced by ticks that run only while asked for.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/tui/program.h"

namespace pelmo::tui {

// One tick of a spinner; ids keep the ticks of several spinners apart and
// tag drops the duplicate chains that would speed a spinner up.
struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
};

class Spinner {
 public:
  // The ten braille frames at 12 frames a second.
  Spinner();
  Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval);

  // The frame to show.
  const std::string& View() const { return frames_[frame_]; }
  // A command that delivers the next tick after one interval. Calling it
  // again starts a new chain and ends the old one (its ticks are ignored).
  Cmd Tick();
  // Advances on a tick of this spinner's current chain and gives true (the
  // caller then decides whether to ask for the next Tick); false for any
  // other message.
  bool Update(const Msg& msg);

  int id() const { return id_; }

 private:
  std::vector<std::string> frames_;
  std::chrono::milliseconds interval_;
  size_t frame_ = 0;
  int id_;
  int tag_ = 0;
};

}  // namespace pelmo::tui
