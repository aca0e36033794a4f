// tessmux: keeps shell jobs running in sessions of their own, on top of a
// private tmux server, so that a job outlives the agent process that started
// it. Every verb is one short-lived client call; what is known about a job
// lives in its directory under the state directory:
//   <state>/tmux.sock           the private tmux server's socket
//   <state>/jobs/<id>/argv      the program and its arguments, NUL-separated
//   <state>/jobs/<id>/cwd       its working directory
//   <state>/jobs/<id>/output.log everything it wrote (stdout and stderr)
//   <state>/jobs/<id>/wrapper.pid the pid of the wrapper that runs it and when
//                                that process started (a recycled pid is another)
//   <state>/jobs/<id>/exit      written once, when it has ended
// A job started with --detached has no tmux session: its wrapper (a fork of
// the tessmux that started it) runs as a session leader of its own (no
// terminal), and only its files tell of it.
// The state directory is $PELMO_TESSMUX_DIR, else $XDG_RUNTIME_DIR/pelmo-tessmux,
// else ${TMPDIR:-/tmp}/pelmo-tessmux-<uid>, else (that name taken by another
// account) ~/.pelmo/tessmux; it is ours alone (0700, owned by us).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::tessmux {

// How a job ended, as its wrapper recorded it.
struct ExitRecord {
  int code = -1;   // exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it
  bool killed = false;  // ended by a kill (tessmux kill, or its session closed)
  int64_t started_ms = 0, ended_ms = 0;  // Unix time in milliseconds
};

std::string EncodeExit(const ExitRecord& r);
std::optional<ExitRecord> DecodeExit(std::string_view text);

// The line the wait verb gives for an ended job; it always begins with
// "[process exited": "[process exited with code 2 after 1.5s]" or
// "[process exited on signal 15 after 3s]".
std::string ExitLine(const ExitRecord& r);

// The state word of an ended job for the list verb: "exited (0)",
// "failed (exit 2)", "killed (signal 15)" or "failed (signal 9)".
std::string EndedState(const ExitRecord& r);

// A job id from the command line: "sess_" or "task_" and 1 to 64 letters,
// digits, "-" or "_". Ids reach file paths and tmux targets only when valid.
bool ValidId(std::string_view id);

// Output made readable: carriage-return rewrites keep their last state, ANSI
// escape sequences and trailing blanks go, runs of blank lines become one,
// leading and trailing blank lines go; then the last tail_lines lines
// (tail_lines <= 0: all), joined with "\n". left_out, when given, gets the
// number of (compacted) lines before that tail.
std::string CompactOutput(std::string_view raw, int tail_lines, size_t* left_out = nullptr);

// The status line a read (and the run verb) adds when its tail leaves output
// out: bytes, the part of the log before what a read looks at (its lines
// are not counted), and lines, the lines after that before the tail:
//   "[INFO] earlier lines left out: <lines>; full output: <path of the log>"
//   "[INFO] earlier output left out: <bytes> bytes; full output: <path>"
//   "[INFO] earlier output left out: <bytes> bytes and the <lines> lines after them; full output: <path>"
std::string LeftOutLine(uint64_t bytes, size_t lines, std::string_view log_path);

// Runs one verb; gives the process's exit status.
int Main(const std::vector<std::string>& args);

}  // namespace pelmo::tessmux
