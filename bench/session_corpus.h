// A synthetic saved session of about 2 MB: 500 tool calls with their
// results (about 3.6 KB each), a user turn every ten calls, short replies.
// The size a long working session reaches; shared by the session benchmarks.
#pragma once

#include <string>

#include "pkg/session/session.h"

namespace pelmo::bench {

using pelmo::llm::ContentBlock;
using pelmo::llm::Message;
using pelmo::session::Snapshot;

inline constexpr char kCwd[] = "/work/bench-project";

// About 3.6 KB of tool output: lines of a directory listing and a build log.
inline std::string ToolOutput(int i) {
  std::string out;
  for (int line = 0; out.size() < 3600; ++line) {
    out += "src/module_" + std::to_string(i) + "/file_" + std::to_string(line) +
           ".cpp:42: warning: unused variable 'x' [-Wunused-variable] — 构建日志\n";
  }
  return out;
}

inline Snapshot MakeSession() {
  Snapshot s;
  s.meta.session_id = "bench0123456789ab";
  s.meta.cwd = kCwd;
  s.meta.provider = "anthropic";
  s.meta.model = "claude";
  s.meta.mode = "primary";
  for (int i = 0; i < 500; ++i) {
    if (i % 10 == 0) {
      s.messages.push_back(Message{"user", {ContentBlock::OfText("please look at module " + std::to_string(i))}, false});
    }
    const std::string id = "toolu_" + std::to_string(100000 + i);
    s.messages.push_back(Message{
        "assistant",
        {ContentBlock::OfText("Checking."),
         ContentBlock::OfToolUse({id, "bash", R"({"command":"make -C src/module_)" + std::to_string(i) + R"("})"})},
        false});
    pelmo::llm::ToolResultBlock r;
    r.tool_use_id = id;
    r.content.push_back(ContentBlock::OfText(ToolOutput(i)));
    r.duration_ms = 120;
    s.messages.push_back(Message{"tool", {ContentBlock::OfToolResult(std::move(r))}, false});
  }
  return s;
}

}  // namespace pelmo::bench
