// /debug (/dump): appends the agent's debug report, or with --full its whole
// state as JSON, to a log file. The records hold the conversation: the file
// is created 0600 in a 0700 directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/env.h"
#include "pkg/slash/commands.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::slash::internal {

namespace fs = std::filesystem;

namespace {

using OJson = nlohmann::ordered_json;

errs::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::Errorf("{}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// "<", ">" and "&" only occur inside JSON strings, so escaping them
// everywhere in the dump is escaping them in strings.
std::string EscapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

std::string SnapshotJSON(const agent::DebugSnapshot& s) {
  OJson j = OJson::object();
  j["SessionID"] = s.session_id;
  j["State"] = s.state;
  j["Provider"] = s.provider;
  j["Model"] = s.model;
  j["Mode"] = s.mode;
  j["Effort"] = s.effort;
  j["ShowTools"] = s.show_tools;
  j["ShowThink"] = s.show_think;
  j["MaxLoopSteps"] = s.max_loop_steps;
  j["CreatedAt"] = textutil::FormatRFC3339Nano(s.created_at);
  j["Stats"] = OJson{{"TotalMessages", s.stats.total_messages}, {"UserCount", s.stats.user_count},
                     {"AssistantCount", s.stats.assistant_count}, {"ToolCount", s.stats.tool_count},
                     {"TotalBytes", s.stats.total_bytes},         {"EstTokens", s.stats.est_tokens}};
  OJson msgs = OJson::array();
  for (const auto& m : s.messages) {
    OJson mj;
    llm::to_json(mj, m);
    msgs.push_back(std::move(mj));
  }
  j["Messages"] = std::move(msgs);
  OJson tasks = jsonkit::ParseOrDiscarded<OJson>(bgtask::EncodeFile(s.bg_tasks));
  j["BgTasks"] = tasks.is_object() && tasks.contains("tasks") ? tasks["tasks"] : OJson(nullptr);
  j["ColdEntries"] = s.cold_entries;
  j["ColdBytes"] = s.cold_bytes;
  return EscapeHTML(jsonkit::Dump(j, 2));
}

}  // namespace

Result HandleDebug(const Handler& h, const std::string& arg) {
  if (!h.agent) return Out(kNoAgent);
  bool full = false;
  std::string target;
  {
    std::string word;
    auto take = [&] {
      if (word == "--full" || word == "-f") full = true;
      else if (!word.empty() && target.empty()) target = word;
      word.clear();
    };
    for (char c : arg) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') take();
      else word += c;
    }
    take();
  }
  fs::path path;
  // The default file is the session's project state folder's (the working
  // folder's own .pelmo at a project's top): never a .pelmo the search
  // passed over, and reached through that folder's one descriptor.
  if (target.empty()) {
    path = !h.agent->ProjectDir().empty() ? fs::path(h.agent->ProjectDir()) / "debug.log"
                                          : fs::path(h.cwd.empty() ? "." : h.cwd) / ".pelmo" / "debug.log";
  } else if (fs::path(target).is_relative() && !h.cwd.empty()) {
    path = fs::path(h.cwd) / target;
  } else {
    path = target;
  }
  const std::string p = path.string();
  const std::string dir = path.parent_path().empty() ? "." : path.parent_path().string();
  if (auto st = platform::EnsureDir(dir, 0700); !st)
    return Out(fmt::format("[error] /debug: mkdir {}: {}", dir, st.error().Text()));
  // The default file sits under the project folder: a planted link or FIFO
  // there is refused, never appended through.
  platform::UniqueFd opened;
  if (auto st = platform::RealEnv().OpenForAppend(p, 0600, opened); !st) {
    return Out(fmt::format("[error] /debug: {}", st.error().Text()));
  }
  const int fd = opened.get();

  const agent::MessageStats stats = h.agent->Stats();
  const std::string now = textutil::FormatRFC3339Nano(std::chrono::system_clock::now(), true);
  if (full) {
    const agent::DebugSnapshot s = h.agent->Snapshot();
    if (auto st = WriteAll(fd, fmt::format("\n================ {} ({} @ {}/{}) [full JSON] ================\n", now,
                                           s.session_id, s.provider, s.model));
        !st)
      return Out("[error] /debug: write header: " + st.error().Text());
    std::string body;
    try {
      body = SnapshotJSON(s) + "\n";
    } catch (const std::exception& e) {
      return Out(fmt::format("[error] /debug: marshal: {}", e.what()));
    }
    if (auto st = WriteAll(fd, body); !st) return Out("[error] /debug: marshal: " + st.error().Text());
    return Out(fmt::format("[ok] full snapshot appended to {} ({} msgs / {} bytes)", p, s.stats.total_messages,
                           s.stats.total_bytes));
  }
  if (auto st = WriteAll(fd, fmt::format("\n================ {} ================\n", now)); !st)
    return Out("[error] /debug: write header: " + st.error().Text());
  if (auto st = WriteAll(fd, h.agent->DebugReport()); !st) return Out("[error] /debug: write report: " + st.error().Text());
  return Out(fmt::format("[ok] debug report appended to {} ({} msgs / {} bytes raw)", p, stats.total_messages,
                         stats.total_bytes));
}

}  // namespace pelmo::slash::internal
