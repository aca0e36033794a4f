/*
 * Turns raw command output and timings into the text that a tool's answer carries. HeadTail
 * shortens long text around the line OmittedMarker builds, and WithLeftOutNote instead puts a note
 * in front of a tail that was already cut. The functions keep no state between calls; the one
 * shared object is the compiled escape pattern, which StripAnsi reuses.
 */
#include "pkg/tools/shell/command_common.h"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "pkg/terminal/driver.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::tools::builtin {
namespace {

const RE2& AnsiPattern() {
  static const RE2 re(R"(\x1b\[[0-9;]*[a-zA-Z]|\x1b[^\[\x1b])");
  return re;
}
// Compiled when the program starts, not on the first call.
[[maybe_unused]] const RE2& kAnsiPatternAtStartup = AnsiPattern();

}  // namespace

std::string DaemonTimeoutHint(std::string_view tool) {
  return fmt::format(
      "[hint] {} 同步执行超时。如果该命令是 daemon / server (nginx / mongod / node dev server / uvicorn / ...) "
      "这种不会主动退出的进程，请改用 bash_background_start 启动（没有该工具时用 pty_open 在伪终端中启动，"
      "再用 pty_read / pty_send 查看和操作）；前台 shell 工具只适合短命令。",
      tool);
}

std::string StripAnsi(std::string_view text) {
  if (text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string out(text);
  // Matches are taken left to right without overlap: in ESC ESC "[0m" the first ESC cannot match,
  // so it stays while the other four bytes go.
  RE2::GlobalReplace(&out, AnsiPattern(), "");
  return out;
}

std::string OmittedMarker(uint64_t omitted_bytes) {
  return fmt::format("\n... [{} bytes omitted] ...\n", omitted_bytes);
}

std::string HeadTail(std::string_view text, size_t limit, double head_share) {
  if (text.size() <= limit) return std::string(text);
  size_t head = textutil::SafeCutPoint(text, static_cast<size_t>(static_cast<double>(limit) * head_share));
  // Taken from the uncut share, so bytes the head gives up at a character boundary are not handed
  // to the tail. With limit 50 and share 0.4 the tail gets 30 bytes, even if the head shrinks from
  // 20 to 18.
  size_t tail = limit - static_cast<size_t>(static_cast<double>(limit) * head_share);
  size_t tail_start = text.size() - tail;
  // Start the tail at a character too, so the answer stays valid UTF-8.
  while (tail_start < text.size() && textutil::IsContinuationByte(static_cast<unsigned char>(text[tail_start]))) {
    ++tail_start;
  }
  std::string out(text.substr(0, head));
  out += OmittedMarker(tail_start - head);
  out += text.substr(tail_start);
  return out;
}

std::string MillisDuration(std::chrono::nanoseconds d) {
  return textutil::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

std::string_view TrimTrailingNewlines(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string WithLeftOutNote(std::string_view shown, const terminal::LeftOut& left_out) {
  if (left_out.lines == 0 && left_out.bytes == 0) return std::string(shown);
  // The last line has no line feed, hence the plus one: "9\n10" counts as 2.
  const size_t lines = shown.empty() ? 0 : static_cast<size_t>(std::count(shown.begin(), shown.end(), '\n')) + 1;
  std::string note;
  if (left_out.bytes == 0) {
    note = fmt::format("[{} earlier lines left out; the last {} follow", left_out.lines, lines);
  } else if (left_out.lines == 0) {
    note = fmt::format("[{} earlier bytes left out; the rest follows", left_out.bytes);
  } else {
    note = fmt::format("[{} earlier bytes and the {} lines after them left out; the last {} follow", left_out.bytes,
                       left_out.lines, lines);
  }
  if (!left_out.full_output.empty()) note += fmt::format(". Full output: {}", left_out.full_output);
  note += "]";
  if (shown.empty()) return note;
  return note + "\n" + std::string(shown);
}

}  // namespace pelmo::tools::builtin
