// Running an interpreter on a script for the powershell and python tools:
// temporary script files, bounded capture of the output while it is read,
// the time limit that ends the interpreter's whole process group, and the
// one text answer both tools give.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/platform/process.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// Standard output keeps its first 20,000 and last 30,000 bytes; standard
// error its first 10,000. Everything else is read and dropped, so a chatty
// script neither blocks on a full pipe nor fills memory.
inline constexpr size_t kScriptStdoutLimit = 50'000;
inline constexpr double kScriptStdoutHeadShare = 0.4;
inline constexpr size_t kScriptStderrLimit = 10'000;
// The time limit when a call gives none.
inline constexpr std::chrono::seconds kScriptDefaultTimeout{120};

// The time limit of a call: timeout_seconds when 1 or more (no upper bound
// beyond what keeps the arithmetic sound), else the default.
std::chrono::nanoseconds ScriptTimeout(int64_t timeout_seconds);

// Keeps the first `head` and the last `tail` bytes of a stream and counts
// the rest. Not safe for concurrent use.
class HeadTailCapture {
 public:
  HeadTailCapture(size_t head, size_t tail) : head_cap_(head), tail_cap_(tail) {}
  void Write(std::string_view chunk);
  uint64_t total() const { return total_; }
  // The captured bytes as text (decoded as command output): the whole stream
  // when nothing was dropped, else the head, the omission marker and the tail.
  std::string Text() const;

 private:
  size_t head_cap_, tail_cap_;
  std::string head_, tail_;
  uint64_t total_ = 0;
};

// A script written to a file in the system's temporary directory, removed
// when this object goes away. Move-only.
class TempScript {
 public:
  // Writes content to a new file named "<prefix>XXXXXX<suffix>" (mode 0600).
  // Errors read "create temp file: ..." or "write temp file: ..." (the file
  // is removed then).
  static errs::Result<TempScript> Create(std::string_view prefix, std::string_view suffix,
                                         std::string_view content);
  TempScript(TempScript&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempScript& operator=(TempScript&&) = delete;
  TempScript(const TempScript&) = delete;
  TempScript& operator=(const TempScript&) = delete;
  ~TempScript();
  const std::string& path() const { return path_; }

 private:
  explicit TempScript(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// One interpreter run.
struct ScriptRun {
  std::string tool;  // "python" or "powershell": names the tool in the time-out hint
  std::vector<std::string> argv;
  std::string cwd;
  platform::EnvOverrides env;  // added to our environment
  std::chrono::nanoseconds timeout{0};
};

// Runs the interpreter (stdin empty) under a context derived from ctx with
// the time limit; when the limit passes or ctx is cancelled, the whole
// process group is killed. Answers "status=<success|error|timeout>
// duration=<d>\n", the time-out hint on "timeout", then "(no output)" or the
// "--- stdout ---" and "--- stderr ---" sections, escape sequences removed;
// an error Result unless the status is "success". An interpreter that cannot
// be started gives status "error" with the reason in the stderr section.
Result RunScript(const kit::Context& ctx, const ScriptRun& run);

}  // namespace pelmo::tools::builtin
