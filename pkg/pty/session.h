// One interactive program under a pseudo-terminal: its output goes into a
// ring buffer that a per-session cursor reads, its input is typed into the
// terminal. A reader thread moves output into the buffer as it arrives and
// notices the program's exit; readers that wait for output sleep on a
// condition variable it signals, so an idle session costs no CPU.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/kit/wait_state.h"
#include "pkg/pty/ring_buffer.h"

namespace re2 {
class RE2;
}
namespace pelmo::platform {
class Process;
class UniqueFd;
}  // namespace pelmo::platform

namespace pelmo::pty {

enum class Status { kRunning, kExited };
// "running" or "exited".
std::string_view StatusName(Status status);

using SystemTime = std::chrono::system_clock::time_point;

// A flat copy of one session for listings.
struct SessionInfo {
  std::string id;
  pid_t pid = 0;
  std::string agent_tag;
  std::string command;
  std::string cwd;
  std::string owner;
  SystemTime started_at;
  std::optional<SystemTime> exited_at;
  Status status = Status::kRunning;
  int exit_code = 0;
  std::string last_line;  // cut to 197 bytes and "..." past 200
  int64_t idle_seconds = 0;
};

// What Wait saw.
struct WaitResult {
  std::string output;      // everything consumed, escapes stripped, in arrival order
  bool matched = false;    // a line matched the pattern or the prompt pattern
  std::string match_line;  // the matching line without trailing blanks and CR
  bool timed_out = false;  // the deadline passed without a match or an exit
  bool canceled = false;   // the caller's context ended first
  int64_t skipped = 0;     // bytes overwritten in the ring before they were read
  std::chrono::milliseconds elapsed{0};
};

// What ReadNew and ReadFrom give.
struct ReadResult {
  std::string text;
  int64_t offset = 0;   // the cursor after ReadNew; the total for ReadFrom
  int64_t skipped = 0;  // bytes overwritten in the ring before they were read
};

struct BufferStats {
  int64_t total_bytes = 0;
  int total_lines = 0;
  int64_t new_bytes = 0;
  int new_lines = 0;
  int64_t cursor_position = 0;
};

struct SessionOptions {
  std::vector<std::string> argv;  // REQUIRES: not empty (else "command is required")
  std::string tag;
  std::string cwd;                          // empty: ours
  std::map<std::string, std::string> env;  // on top of ours and the UTF-8 defaults
  std::string owner;
  std::string id;  // empty: drawn
  int64_t ring_size = kDefaultRingSize;
  int cols = 220;
  int rows = 50;
  kit::ThreadStarter starter;  // starts the reader's thread; empty: the real way
};

// The program a command vector runs: a first word found on the search path
// runs directly with its arguments; anything else (a shell built-in, a
// function) runs through "/bin/sh -c" with every word quoted, so arguments
// keep their boundaries either way.
std::vector<std::string> ResolveCommand(const std::vector<std::string>& argv);
// The words joined with blanks, each quoted for a POSIX shell when it needs it.
std::string JoinCommand(const std::vector<std::string>& argv);
// One word quoted for a POSIX shell (unchanged when it needs no quoting).
std::string ShellQuote(std::string_view word);

// Safe for concurrent use. Destroying a session kills its programs (every
// process of its terminal session) and waits for its reader thread.
class Session {
 public:
  // Starts the program. Errors: "command is required", "create pty: ...",
  // "start process: ...".
  static errs::Result<std::shared_ptr<Session>> Start(const SessionOptions& opts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  const std::string& agent_tag() const { return tag_; }
  const std::string& command() const { return command_; }
  const std::string& cwd() const { return cwd_; }
  const std::string& owner() const { return owner_; }
  const std::map<std::string, std::string>& env() const { return env_; }
  SystemTime started_at() const { return started_at_; }
  pid_t pid() const { return pid_; }
  const RingBuffer& buffer() const { return buf_; }

  // Types text into the terminal. Errors: "session <id> has exited
  // (exit_code=<n>) — cannot send input to a closed session"; a write
  // failure; ctx's error when it ends while the terminal is full.
  errs::Status Write(const kit::Context& ctx, std::string_view text);

  // The output after the cursor (UTF-8 repaired; escapes stripped unless
  // raw). The cursor moves past it only when it holds something other than
  // white space; a character cut at the end is left for the next read.
  ReadResult ReadNew(bool raw);
  // The output after offset, the cursor untouched.
  ReadResult ReadFrom(int64_t offset, bool raw) const;
  std::string ReadAll(bool raw) const;
  std::string ReadTail(int n) const;

  // Consumes output until a line piece matches pattern (RE2; one that does
  // not compile counts as none) or the registered prompt, the program exits,
  // the timeout passes (a timeout <= 0 still reads once) or ctx ends.
  WaitResult Wait(const kit::Context& ctx, std::string_view pattern, std::chrono::milliseconds timeout);

  // The lines of a scope ("new": after the cursor; "tail": the last n, 50
  // when n <= 0; else all retained) that pattern matches. Error: "invalid
  // pattern: ...".
  errs::Result<std::vector<std::string>> Grep(std::string_view pattern, std::string_view scope, int n) const;

  // Registers the prompt pattern; an empty one clears it. A pattern that does
  // not compile changes nothing and gives the compiler's message.
  errs::Status SetPrompt(std::string_view pattern);
  // Whether a prompt pattern is registered.
  bool HasPrompt() const;

  BufferStats Stats() const;
  SessionInfo Info() const;

  // Kills every process of the terminal session at once. The reader thread
  // records the exit. Killing an exited session does nothing.
  errs::Status Kill();

  // Remembers a secret typed into the session (a password): from now on
  // every text the session gives out shows it as "********", even where the
  // program echoes it. Secrets shorter than 4 bytes are not searched for
  // (masking every "ab" of a listing would garble it for nothing).
  void AddSecret(std::string_view secret);

  Status status() const;
  int exit_code() const;
  std::optional<SystemTime> exited_at() const;
  std::string LastLine() const;
  // What the program shows on its current line: the unfinished line when it
  // holds text (a prompt waits without a line end), else the last line.
  std::string CurrentLine() const;
  SystemTime LastInputAt() const;
  int64_t IdleSeconds() const;

  // Blocks until the reader has recorded the exit, ctx ends or the timeout
  // passes; true once exited.
  bool WaitExit(const kit::Context& ctx, std::chrono::milliseconds timeout) const;

 private:
  using Sync = kit::WaitState;
  explicit Session(const SessionOptions& opts);
  void Pump();
  // REQUIRES: sync_->mu held.
  void UpdateLastLineLocked(std::string_view chunk);
  void FinishLine(std::string_view line);
  // REQUIRES: sync_->mu held. Keeps cursor_line_ up with consumed text.
  void AdvanceCursorLineLocked(std::string_view consumed);
  // Masks the secrets in text. RedactLocked REQUIRES sync_->mu held.
  void RedactLocked(std::string& text) const;
  void Redact(std::string& text) const;

  const std::string id_, tag_, cwd_, owner_;
  std::string command_;
  const std::map<std::string, std::string> env_;
  SystemTime started_at_;
  pid_t pid_ = 0;
  RingBuffer buf_;

  std::unique_ptr<platform::Process> proc_;
  // The terminal's two sides. The reader owns them until the exit, then
  // drops them; writers take a reference under the lock, so a descriptor is
  // never closed under a write and its number never reused by surprise.
  std::shared_ptr<platform::UniqueFd> primary_;
  std::shared_ptr<platform::UniqueFd> secondary_;
  std::unique_ptr<platform::UniqueFd> wake_;  // eventfd: the destructor stops the reader
  std::mutex proc_mu_;  // kill against reap: a reaped pid is never signalled
  bool reaped_ = false;  // guarded by proc_mu_

  // Lock order: sync_->mu, then the buffer's own lock. The reader thread
  // stores a chunk and the line state it makes in one step under sync_->mu;
  // calls that only read the buffer (ReadFrom, ReadAll, ReadTail) take the
  // buffer's lock alone.
  const std::shared_ptr<Sync> sync_;
  // Guarded by sync_->mu.
  Status status_ = Status::kRunning;
  int exit_code_ = 0;
  std::optional<SystemTime> exited_at_;
  int64_t cursor_ = 0;
  std::string cursor_line_;  // the unfinished line just before the cursor (escapes stripped)
  std::string last_line_;
  std::string line_buf_;
  SystemTime last_input_at_;
  std::shared_ptr<const re2::RE2> prompt_re_;
  std::vector<std::string> secrets_;

  kit::TaskGroup reader_;  // the pump; joined by the destructor
};

}  // namespace pelmo::pty
