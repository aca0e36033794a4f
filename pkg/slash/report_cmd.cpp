// /context: how the current model's context window is used.
#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/platform/platform.h"
#include "pkg/slash/commands.h"
#include "pkg/textutil/display.h"

namespace pelmo::slash::internal {

namespace {

// Below 1000 the count is exact; from there it is shown in thousands with one decimal, so 999
// stays "999" and 1234 becomes "1.2k".
std::string Tok(int64_t n) {
  if (n < 1000) return fmt::format("{}", n);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
}

// A denominator of zero or less prints a dash, which avoids dividing by zero when nothing has been
// counted. 1 of 8 gives " 12.5%", padded so that the figures line up.
std::string Share(int64_t n, int64_t denom) {
  if (denom <= 0) return "  —  ";
  return fmt::format("{:5.1f}%", 100.0 * static_cast<double>(n) / static_cast<double>(denom));
}

}  // namespace

// The check for an empty home matters: an empty prefix matches at position 0 of every path, and
// each would gain a "~".
std::string ShortPath(const std::string& path, const std::string& home) {
  if (path.empty()) return "(unset)";
  if (!home.empty() && path.rfind(home, 0) == 0) return "~" + path.substr(home.size());
  return path;
}

// Reads h.agent without a null check, so the caller must make sure there is an agent.
std::string RenderContextReport(const Handler& h) {
  const agent::ContextStats st = h.agent->ContextBreakdown();
  const std::string model = h.agent->CurrentModelSelection().model;
  const std::string home = platform::Current().HomeDir();
  const int64_t used = st.system_prompt_tokens + st.tools_tokens + st.messages_tokens;
  // Held at 0 when the estimate exceeds the window: a window of 100 with 120 used shows 0 free,
  // not -20.
  const int64_t free = st.context_window > 0 ? std::max<int64_t>(0, st.context_window - used) : 0;
  // With no known window the used total stands in for it, so the shares still add up to 100% and
  // free space is 0.
  const int64_t denom = st.context_window > 0 ? st.context_window : used;
  std::string out = "Context Usage\n\n";
  out += fmt::format("Model:  {}\n", model);
  out += fmt::format("Tokens: ~{} / {} ({} used)\n\n", Tok(used), Tok(denom), Share(used, denom));
  out += "Estimated usage by category:\n";
  out += "| Category              |   Tokens | Percentage |\n";
  out += "|-----------------------|---------:|-----------:|\n";
  out += fmt::format("| System prompt         | {:>8} | {:>10} |\n", Tok(st.system_prompt_tokens), Share(st.system_prompt_tokens, denom));
  out += fmt::format("| Tools                 | {:>8} | {:>10} |\n", Tok(st.tools_tokens), Share(st.tools_tokens, denom));
  out += fmt::format("| Messages (compressed) | {:>8} | {:>10} |\n", Tok(st.messages_tokens), Share(st.messages_tokens, denom));
  out += fmt::format("| Free space            | {:>8} | {:>10} |\n", Tok(free), Share(free, denom));
  out += "\nMemory (recalled per-turn, not always in context):\n";
  out += "| Layer   | Entries | Fresh | Location                                  |\n";
  out += "|---------|--------:|------:|-------------------------------------------|\n";
  out += fmt::format("| user    | {:>7} | {:>5} | {}\n", st.user_memory_count, st.user_memory_fresh, ShortPath(st.user_memory_dir, home));
  out += fmt::format("| project | {:>7} | {:>5} | {}\n", st.project_memory_count, st.project_memory_fresh,
                     ShortPath(st.project_memory_dir, home));
  // This section and the two after it are left out when their counts are zero, which keeps the
  // report short.
  if (st.cold_entries > 0) {
    out += "\nCold store (paged out, call view_detail to retrieve):\n";
    out += fmt::format("  {} entries / {}\n", st.cold_entries, textutil::HumanBytes(st.cold_bytes));
  }
  // The heading depends on the catalog total alone; the skills injected this turn are printed
  // inside the same block.
  const int64_t skills = st.skills_bundled + st.skills_user + st.skills_project;
  if (skills > 0) {
    out += "\nSkills (call skill_list / skill_view in the LLM to use):\n";
    out += fmt::format("  catalog: {} total — bundled={}  user={}  project={}\n", skills, st.skills_bundled, st.skills_user,
                       st.skills_project);
    out += fmt::format("  injected this turn: always_on={}  activated={}  cost={} tokens\n", st.skills_always_on,
                       st.skills_activated, Tok(st.skills_tokens));
  }
  // Either count is enough to show the line. Its tokens are part of the Tools row, so they are not
  // added to the used total again.
  if (st.mcp_servers > 0 || st.mcp_tools > 0)
    out += fmt::format("\nMCP servers: {} connected, {} tools exposed (~{} tokens of the Tools row above)\n", st.mcp_servers,
                       st.mcp_tools, Tok(st.mcp_tools_tokens));
  return out;
}

}  // namespace pelmo::slash::internal
