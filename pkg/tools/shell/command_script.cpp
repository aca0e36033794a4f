/*
 * Runs an interpreter under a time limit and turns what it printed into one text answer. RunScript
 * feeds standard output to a HeadTailCapture while the process runs, then decodes it, strips
 * escape sequences and lays out the sections. TempScript owns a script file on disk from its
 * creation until the object is destroyed, so a caller must keep it alive until the run has ended.
 */
#include "pkg/tools/shell/command_script.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/platform/fd.h"
#include "pkg/terminal/decode.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/shell/command_common.h"

namespace pelmo::tools::builtin {
namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Limits beyond this are clamped so that no deadline computation overflows.
constexpr int64_t kMaxTimeoutSeconds = 1'000'000'000;

// The tail of a stream starts wherever the head ended or the cap fell: skip
// the rest of a character cut there.
std::string DecodeTail(std::string_view bytes) {
  // A UTF-8 character has at most three continuation bytes. Stopping there keeps a longer run of
  // such bytes, which must be some other encoding, from being eaten whole.
  size_t start = 0;
  while (start < bytes.size() && start < 3 &&
         textutil::IsContinuationByte(static_cast<unsigned char>(bytes[start]))) {
    ++start;
  }
  return terminal::DecodeOutputBytes(bytes.substr(start));
}

}  // namespace

nanoseconds ScriptTimeout(int64_t timeout_seconds) {
  if (timeout_seconds < 1) return kScriptDefaultTimeout;
  return std::chrono::seconds(std::min(timeout_seconds, kMaxTimeoutSeconds));
}

void HeadTailCapture::Write(std::string_view chunk) {
  // Counted before the chunk is split, so dropped bytes are included; Text() derives the omitted
  // number from this total.
  total_ += chunk.size();
  if (head_.size() < head_cap_) {
    size_t take = std::min(chunk.size(), head_cap_ - head_.size());
    head_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  if (chunk.empty() || tail_cap_ == 0) return;
  tail_.append(chunk);
  // Trim in batches, so a stream of small chunks costs linear time.
  if (tail_.size() > 2 * tail_cap_) tail_.erase(0, tail_.size() - tail_cap_);
}

std::string HeadTailCapture::Text() const {
  std::string_view tail(tail_);
  // Between batch trims tail_ may hold up to twice its cap, so the surplus is cut off here and
  // counted as omitted.
  if (tail.size() > tail_cap_) tail.remove_prefix(tail.size() - tail_cap_);
  const uint64_t omitted = total_ - head_.size() - tail.size();
  if (omitted == 0) {
    // Decoding can make the text longer than the bytes (GBK grows by half):
    // the same head-and-tail cut then applies to the text.
    std::string text = terminal::DecodeOutputBytes(head_ + std::string(tail));
    const size_t limit = head_cap_ + tail_cap_;
    double share = limit == 0 ? 0 : static_cast<double>(head_cap_) / static_cast<double>(limit);
    // For example, 40,000 bytes of two-byte GBK fit the 50,000 limit but become 60,000 bytes of
    // UTF-8, which this cuts back.
    return HeadTail(text, limit, share);
  }
  return terminal::DecodeOutputBytes(head_) + OmittedMarker(omitted) + DecodeTail(tail);
}

errs::Result<TempScript> TempScript::Create(std::string_view prefix, std::string_view suffix,
                                            std::string_view content) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkstemps replaces the XXXXXX inside tmpl itself, and needs the suffix length to find it. The
  // real path is in tmpl only after this call.
  platform::UniqueFd fd(::mkstemps(tmpl.data(), static_cast<int>(suffix.size())));
  if (!fd.valid()) return errs::Fail(errs::Errorf("create temp file: {}", platform::ErrnoText(errno)));
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  // From here the object owns the file, so each failing return below removes it.
  TempScript script(tmpl);
  if (const int err = platform::WriteAll(fd.get(), content); err != 0) {
    return errs::Fail(errs::Errorf("write temp file: {}", platform::ErrnoText(err)));
  }
  // close can report a write error that write did not. The descriptor is released first so that
  // UniqueFd does not close it a second time.
  if (::close(fd.release()) != 0) return errs::Fail(errs::Errorf("write temp file: {}", platform::ErrnoText(errno)));
  return script;
}

TempScript::~TempScript() {
  // An empty path marks an object that was moved from; the file then belongs to the new one.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result RunScript(const kit::Context& ctx, const ScriptRun& run) {
  const auto start = Clock::now();
  auto [run_ctx, release] = kit::WithTimeout(ctx, std::chrono::duration_cast<kit::Clock::duration>(run.timeout));

  HeadTailCapture out(static_cast<size_t>(kScriptStdoutLimit * kScriptStdoutHeadShare),
                      kScriptStdoutLimit - static_cast<size_t>(kScriptStdoutLimit * kScriptStdoutHeadShare));
  platform::Command cmd;
  cmd.argv = run.argv;
  cmd.dir = run.cwd;
  cmd.env_overrides = run.env;
  // The cap holds standard error; standard output is kept by the capture.
  cmd.output_cap = kScriptStderrLimit;
  // The callback refers to the local capture, which has to outlive the run.
  cmd.on_output = [&out](std::string_view chunk, bool is_stderr) {
    if (!is_stderr) out.Write(chunk);
  };
  cmd.kill_grace = std::chrono::milliseconds(500);
  cmd.drain_grace = std::chrono::seconds(2);
  auto ran = platform::Run(run_ctx, cmd);
  release();
  const nanoseconds duration = Clock::now() - start;

  std::string status, stdout_text, stderr_text;
  if (!ran) {
    status = "error";
    stderr_text = ran.error().Text();
  } else {
    // The time limit is tested first, so a run it ended reads "timeout". A cancelled run is
    // neither timed out nor successful and falls to "error".
    status = ran->timed_out ? "timeout" : ran->Success() ? "success" : "error";
    stdout_text = StripAnsi(out.Text());
    stderr_text = StripAnsi(terminal::DecodeOutputBytes(ran->err));
  }

  std::string text = fmt::format("status={} duration={}\n", status, MillisDuration(duration));
  if (status == "timeout") {
    text += DaemonTimeoutHint(run.tool);
    text += "\n";
  }
  if (stdout_text.empty() && stderr_text.empty()) {
    text += "(no output)";
  } else {
    if (!stdout_text.empty()) {
      text += "--- stdout ---\n";
      text += stdout_text;
      // Keeps the stderr header at the start of a line when the output did not end with a line
      // feed.
      if (stdout_text.back() != '\n') text += "\n";
    }
    if (!stderr_text.empty()) {
      text += "--- stderr ---\n";
      text += stderr_text;
    }
  }
  Result res = status == "success" ? TextResult(std::move(text)) : ErrorResult(std::move(text));
  // Raw bytes decide: exactly 50,000 is still whole. The test of ran comes first because there is
  // no result to read when the start failed.
  res.truncated = ran && (out.total() > kScriptStdoutLimit || ran->err_truncated);
  return res;
}

}  // namespace pelmo::tools::builtin
