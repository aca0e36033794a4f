// The file tools: read_file shows a text file with numbered lines, a page at
// a time, and records which version the model has seen; write_file creates,
// overwrites or appends; edit_file changes part of an existing file by an
// exact string, a regular expression or a range of lines and answers with a
// unified diff.
//
// Read-first rule: an existing file may be overwritten, or edited by content,
// only when the agent has read it (ExecEnv::read_file_record /
// read_file_check) and it has not changed on disk since. Both writing tools
// refuse pelmo's configuration files, refuse content that would put the mask
// of a secret in the secret's place (masked_writes.h), keep a copy of the old
// content (backup.h; the answer says so when none could be kept), and
// replace files atomically: a failed write leaves the old file as it was.
//
// The tools have no state and are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/platform/env.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// Bytes of file content one read_file call returns at most.
inline constexpr size_t kReadFileMaxBytes = 262144;

// How much of a file one read_file call reads besides its page, so that a
// call costs about what it shows, whatever the file (a sparse terabyte, a
// pseudo-file that never ends).
struct ReadFileLimits {
  // The farthest into a file a call looks for the first line it shows;
  // beyond it the answer says the line is out of reach.
  int64_t reach_bytes = int64_t{4} << 30;
  // How much further a call reads, once its page is complete, to count the
  // file's lines. A file with more left than that (by its size, or by
  // reading when its size says nothing) gets no total: "lines=S-E/more".
  int64_t count_bytes = int64_t{64} << 20;
  // Wall time a call spends reading beyond its page, both looking and
  // counting; a slow file stops there like one too long.
  std::chrono::milliseconds max_time = std::chrono::seconds(10);
};

// The largest file edit_file changes: it holds the file whole, twice (old and
// new) beside a diff. A larger one, a sparse terabyte or a pseudo-file that
// never ends, is refused by its size or by the first byte past the cap.
inline constexpr int64_t kEditFileMaxBytes = int64_t{256} << 20;

// Reads go through env (a test's Env with a clock of its own).
class ReadFileTool : public Tool, public HasSafety {
 public:
  explicit ReadFileTool(platform::Env& env = platform::RealEnv(), ReadFileLimits limits = {})
      : env_(env), limits_(limits) {}
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "read_file"; }
  ToolFacts Facts() const override {
    return {.kind = ToolKind::kRead,
            .worker_default = true,
            .task_worker_default = true,
            .cold_stub_threshold = 8192};
  }
  Safety GetSafety() const override { return Safety::kReadOnly; }

 private:
  platform::Env& env_;
  const ReadFileLimits limits_;
};

// Writes go through env (a test's FaultEnv): the replacing write, the
// directories it makes and an append's writes.
class WriteFileTool : public Tool, public ChangesFiles {
 public:
  explicit WriteFileTool(platform::Env& env = platform::RealEnv()) : env_(env) {}
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "write_file"; }
  ToolFacts Facts() const override { return {.kind = ToolKind::kEdit, .task_worker_default = true}; }
  std::vector<LinkedTarget> LinkedTargets(std::string_view input, const std::string& cwd) const override;

 private:
  platform::Env& env_;
};

// The edited file is saved through env.
class EditFileTool : public Tool, public ChangesFiles {
 public:
  explicit EditFileTool(platform::Env& env = platform::RealEnv()) : env_(env) {}
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "edit_file"; }
  ToolFacts Facts() const override { return {.kind = ToolKind::kEdit, .task_worker_default = true}; }
  std::vector<LinkedTarget> LinkedTargets(std::string_view input, const std::string& cwd) const override;

 private:
  platform::Env& env_;
};

// The read-first check for an existing file whose current modification time
// is mtime_ms: allowed when the environment has no read_file_check, or when
// the recorded time is not earlier than mtime_ms.
enum class ReadFirst { kAllowed, kNotRead, kModified };
ReadFirst CheckReadFirst(const ExecEnv& env, const std::string& path, int64_t mtime_ms);

// The pieces of edit_file, each giving the new content and a summary, or an
// error whose text is the tool's answer. ApplyExact and ApplyRegex also say
// which places of content they replaced, in order, and with what.
struct EditOutcome {
  struct Replaced {
    size_t begin = 0;
    size_t end = 0;
    std::string with;
  };
  std::string content;
  std::string summary;
  std::vector<Replaced> replaced;
};
errs::Result<EditOutcome> ApplyExact(std::string_view content, std::string_view old_string,
                                     std::string_view new_string, bool replace_all);
// pattern in RE2 syntax; new_string is a template ($1, ${1}, $name, ${name}, $$).
errs::Result<EditOutcome> ApplyRegex(std::string_view content, const std::string& pattern,
                                     std::string_view new_string);
errs::Result<EditOutcome> ApplyLineno(std::string_view content, std::string_view new_string, int64_t start_line,
                                      int64_t end_line);

// One-hunk unified diff of old and new with `context` unchanged lines
// around the change, headed "--- a/<label>" and "+++ b/<label>". Works
// without splitting the texts into line lists, so a large file costs no
// extra memory; the hunk's body is cut after kReadFileMaxBytes with a note
// on the lines left out.
std::string SimpleUnifiedDiff(std::string_view old_text, std::string_view new_text, std::string_view label,
                              int context = 3);

}  // namespace pelmo::tools::builtin
