// A small model/update/view runtime for a full-screen terminal UI.
//
// A Model holds the UI state. The Program calls Update with every message
// (a key, a paste, a size change, a tick, a result of a command, a message
// sent from another thread) and View after each, on one thread: the model
// needs no lock. Work that waits (a back end, a timer, handing a line to a
// queue) is a Cmd: a function run on a thread of its own whose result, a
// message, goes back to Update. The loop blocks in poll() between messages,
// so an idle UI takes no CPU; ticks come only while a model asks for them.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/terminal.h"

namespace pelmo::tui {

// A message: any copyable value. The runtime's own are KeyMsg, PasteMsg,
// MouseMsg, FocusMsg, WindowSizeMsg (keys.h), QuitMsg and BatchMsg; models
// add their own types and test them with std::any_cast<T>(&msg). An empty
// std::any is no message.
using Msg = std::any;

// Work that gives at most one message. Runs on a thread of its own, so it
// may block; it must not touch the model (it sees only what it captured).
// An empty Cmd does nothing.
using Cmd = std::function<Msg()>;

// Ends the program.
struct QuitMsg {};
// Stops the program as a shell's job (Ctrl+Z is a plain key in raw mode): the
// terminal is given back, and on continue taken again and redrawn.
struct SuspendMsg {};
// Several commands to run at once (what Batch gives).
struct BatchMsg {
  std::vector<Cmd> cmds;
};

// A command that quits the program.
Cmd Quit();
// A command that suspends the program (see SuspendMsg).
Cmd Suspend();
// The non-empty commands run concurrently; an empty Cmd when none is left,
// the single one when one is left.
Cmd Batch(std::vector<Cmd> cmds);
// A command that waits d (or until the program ends, when it gives nothing)
// and gives fn of the time it fired.
Cmd Tick(std::chrono::milliseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn);

// What a model shows: the screen's content and the window title (empty:
// leave it as it is).
struct Frame {
  std::string content;
  std::string title;
};

class Model {
 public:
  virtual ~Model() = default;
  // The first command, run when the program starts.
  virtual Cmd Init() = 0;
  // Handles one message; gives the next command (or none).
  virtual Cmd Update(const Msg& msg) = 0;
  virtual Frame View() = 0;
};

// Commands running at once; Update's next command waits (on the loop) for a
// slot beyond it.
inline constexpr size_t kMaxCommands = 64;
// Messages from Send waiting for the loop; a sender waits beyond it while
// the loop runs (see Program::Send).
inline constexpr size_t kMaxQueued = 1024;

struct ProgramOptions {
  int input_fd = 0;
  int output_fd = 1;
  // The program ends (Run returns) when this context ends; commands that
  // wait (Tick) give up then too.
  kit::Context ctx;
  TerminalModes modes;
  // Put the terminal in raw mode and the modes above. Off for tests that
  // drive the loop through pipes.
  bool manage_terminal = true;
  // Size reported when the output is not a terminal.
  int fallback_width = 80;
  int fallback_height = 24;
  // How long a lone ESC waits for the rest of a sequence.
  std::chrono::milliseconds esc_timeout{40};
};

class Program {
 public:
  Program(Model& model, ProgramOptions opts);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until a QuitMsg, Quit(), or the end of the options' context. The
  // model gets a WindowSizeMsg first, then Init runs; a frame is drawn after
  // each round of messages (not after each message). The
  // terminal is restored before it returns. Input reaching its end is not an
  // end of the program (a model may still be working). Errors: the terminal
  // could not be set up, polling failed, or an end signal that the program
  // handles itself gave the terminal back. REQUIRES: called once.
  errs::Status Run();

  // Hands a message to the loop. Safe from any thread, also before Run and
  // after it ended (then the message is dropped). While the loop runs and
  // kMaxQueued messages wait, a sender on another thread waits for room (or
  // for the program's end, dropping the message then): no message is lost
  // to a full queue.
  void Send(Msg msg);
  // Ends the loop at its next turn. Safe from any thread.
  void Quit();

 private:
  struct Shared;
  void Exec(Cmd cmd);
  Model& model_;
  ProgramOptions opts_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace pelmo::tui
