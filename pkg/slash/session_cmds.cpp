// /sessions, /resume (/load), /fork and /agent.
#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/agentprofile/agentprofile.h"
#include "pkg/session/session.h"
#include "pkg/slash/commands.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::slash::internal {

namespace {

// The first n characters of s ("" ... whole s when shorter); invalid bytes
// count as one character each.
std::string FirstChars(std::string_view s, size_t n) {
  // i counts bytes and count counts characters, so the cut at i falls between characters and does
  // not split one.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so 2 bytes, and 0xE4 >> 4
    // is 0xE, so 3. A stray continuation byte matches none of these and counts as 1.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text becomes a single byte, which also keeps the loop
    // below from reading past the end.
    if (i + len > s.size()) len = 1;
    // A wrong continuation byte sets len to 1, which ends this loop as well; the following bytes
    // are then looked at afresh.
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
    i += len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Prefers the title, then the first user message. The limit is in characters, not bytes: 100 are
// shown whole, 101 are cut to 100 plus "...".
std::string Describe(const session::Summary& s) {
  std::string d = Trim(s.meta.title);
  if (d.empty()) d = Trim(s.meta.first_user_message);
  if (d.empty()) return "(no description)";
  if (textutil::RuneCount(d) > 100) d = FirstChars(d, 100) + "...";
  return d;
}

// Every row's age is measured from one reading of the clock. The star needs an agent, as without
// one the current ID is just an empty string.
std::string SessionList(const Handler& h, const std::vector<session::Summary>& list) {
  const std::string current = h.agent ? h.agent->SessionID() : "";
  const auto now = std::chrono::system_clock::now();
  std::string out;
  for (const auto& s : list) {
    const bool mark = h.agent && s.meta.session_id == current;
    out += fmt::format("{}{}  {}  {} msgs  {}\n", mark ? "* " : "  ", s.meta.session_id,
                       HumanizeAge(now - s.meta.updated_at), s.message_count, Describe(s));
  }
  out += "\nUse /resume <id> to switch (prefix match also works).";
  return Fenced(out);
}

}  // namespace

// Rounds down to the largest fitting unit: 90 minutes is "1h ago" and 49 hours "2d ago". A time in
// the future gives a negative age and so reads "just now".
std::string HumanizeAge(std::chrono::system_clock::duration age) {
  using namespace std::chrono;
  if (age < minutes(1)) return "just now";
  if (age < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(age).count());
  if (age >= hours(24)) return fmt::format("{}d ago", duration_cast<hours>(age).count() / 24);
  return fmt::format("{}h ago", duration_cast<hours>(age).count());
}

// An exact ID wins outright, so a full ID that is also the start of a longer one is not ambiguous.
// Otherwise every ID starting with want, in any case, is returned as stored. An empty want would
// match them all, so callers should deal with it first, as HandleResume does.
IDMatch MatchSessionID(const std::vector<session::Summary>& sessions, const std::string& want) {
  IDMatch m;
  for (const auto& s : sessions) {
    if (s.meta.session_id == want) {
      m.exact = true;
      m.ids = {want};
      return m;
    }
  }
  const std::string lw = Lower(want);
  for (const auto& s : sessions)
    if (Lower(s.meta.session_id).rfind(lw, 0) == 0) m.ids.push_back(s.meta.session_id);
  return m;
}

// Lists the sessions of the handler's working directory. A failed listing and an empty one get
// different replies.
Result HandleSessions(const Handler& h) {
  if (!h.sessions) return Out(kNoStore);
  auto list = h.sessions->List(h.WorkingDir());
  if (!list) return Out("[error] /sessions: " + list.error().Text());
  if (list->empty()) return Out("(no sessions for this project)");
  return Out(SessionList(h, *list));
}

// Finds the one session meant by an ID or prefix and returns a kRebuild request for it; the agent
// in use is not touched here. With no argument it shows the same list as /sessions.
Result HandleResume(const Handler& h, const std::string& arg) {
  if (!h.sessions) return Out(kNoStore);
  auto list = h.sessions->List(h.WorkingDir());
  if (!list) return Out("[error] /resume list: " + list.error().Text());
  if (list->empty()) return Out("(no sessions for this project)");
  const std::string want = Trim(arg);
  if (want.empty()) return Out(SessionList(h, *list));
  IDMatch m = MatchSessionID(*list, want);
  if (m.ids.empty()) return Out(fmt::format("[error] no session matches {}", textutil::Quote(want)));
  // Several matches are listed for the user to choose from, instead of taking the first.
  if (m.ids.size() > 1) {
    std::string joined;
    for (size_t i = 0; i < m.ids.size(); ++i) joined += (i ? "\n  " : "") + m.ids[i];
    return Out(Fenced(fmt::format("[ambiguous] {} matches {} sessions:\n  {}", textutil::Quote(want), m.ids.size(), joined)));
  }
  // Asked before anything is built for it: a session open in another
  // process is that process's to write.
  if (auto c = h.sessions->ClaimWriter(h.WorkingDir(), m.ids[0]); c && c->held_elsewhere) {
    return Out("[error] /resume: " + session::HeldElsewhereRefusal(m.ids[0], *c->held_elsewhere));
  }
  Result r = Out(fmt::format("[ok] resuming session {}", m.ids[0]));
  r.action = Action::kRebuild;
  // Hands over the full stored ID, not the prefix that was typed.
  r.session_id = m.ids[0];
  return r;
}

// The agent makes the new session itself; the kRebuild result then moves the caller over to the
// returned ID.
Result HandleFork(const Handler& h) {
  if (!h.sessions) return Out(kNoStore);
  if (!h.agent) return Out(kNoAgent);
  auto id = h.agent->ForkSession();
  if (!id) return Out("[error] /fork: " + id.error().Text());
  Result r = Out(fmt::format("[ok] 已 fork 出新会话 {}（带入当前聊天记录，原会话保持不变）", *id));
  r.action = Action::kRebuild;
  r.session_id = *id;
  return r;
}

// The refused and passed over lines appear only when they have text, so an ordinary profile shows
// neither. A soul of more than 600 characters is cut at a character boundary.
std::string RenderAgentDetail(const agentprofile::Profile& p) {
  std::string soul = Trim(p.soul);
  if (soul.empty()) {
    soul = "(empty)";
  } else if (textutil::RuneCount(soul) > 600) {
    soul = FirstChars(soul, 600) + "...(truncated; cat the soul.md for full)";
  }
  // Blank means empty after trimming, but a value that passes is returned with its own whitespace.
  auto or_else = [](const std::string& v, const char* dflt) { return Trim(v).empty() ? std::string(dflt) : v; };
  return fmt::format(
      "id:             {}\nname:           {}\ndescription:    {}\nmodel:          {}\nfallback_model: {}\n"
      "source:         {}\n{}{}--- soul ---\n{}",
      p.id, p.name, or_else(p.description, "(none)"), or_else(p.model, "(use config default)"),
      or_else(p.fallback_model, "(none)"), p.source_path,
      p.refused.empty() ? std::string() : "refused:        " + p.refused + "\n",
      p.passed_over.empty() ? std::string() : "passed over:    " + p.passed_over + "\n", soul);
}

namespace {

// Marks the profile bound to the agent with a star. IDs are padded to 18 columns, and longer ones
// are printed in full and push the row to the right.
Result RenderAgentList(const Handler& h) {
  const auto list = agentprofile::List("", "", h.WorkingDir());
  if (list.empty()) return Out("[ok] no agents found (this shouldn't happen — embedded default is always available)");
  const std::string bound = h.agent ? h.agent->AgentProfile().id : "";
  std::string out = "```\n";
  for (const auto& p : list) {
    out += fmt::format("{}{:<18}  {}  [{}]\n", p.id == bound ? "* " : "  ", p.id,
                       p.description.empty() ? "(no description)" : p.description, p.source_path);
  }
  out += "```";
  return Out(std::move(out));
}

}  // namespace

// Every form needs an agent, list included. With no argument it describes the bound profile, and
// otherwise the first word picks the subcommand, matched with its case.
Result HandleAgent(const Handler& h, const std::string& arg) {
  if (!h.agent) return Out(kNoAgent);
  const std::string a = Trim(arg);
  if (a.empty()) {
    const agentprofile::Profile p = h.agent->AgentProfile();
    if (p.id.empty()) return Out("[error] agent has no profile bound (internal: should never happen)");
    return Out(Fenced(fmt::format(
        "current agent: {} ({})\n  name:           {}\n  model:          {}\n  fallback_model: {}\n  source:         {}\n"
        "  soul size:      {} chars\nTry /agent list /agent show <id> /agent use <id>.",
        p.id, p.description, p.name, Trim(p.model).empty() ? "(use config default)" : p.model,
        Trim(p.fallback_model).empty() ? "(none)" : p.fallback_model, p.source_path, textutil::RuneCount(p.soul))));
  }
  // Without a space sp is npos, so sub takes the whole text and rest stays empty, which show and
  // use answer with their usage line.
  const size_t sp = a.find(' ');
  const std::string sub = a.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : Trim(a.substr(sp + 1));
  if (sub == "list") return RenderAgentList(h);
  if (sub == "show") {
    if (rest.empty()) return Out("[error] /agent show <id>");
    // Loads the profile for display only; the agent keeps the one it is bound to.
    auto p = agentprofile::Load(rest, "", "", h.WorkingDir(), &h.agent->Config().project_models,
                                h.agent->ProjectDir());
    if (!p) return Out("[error] /agent show: " + p.error().Text());
    return Out(Fenced(RenderAgentDetail(*p)));
  }
  if (sub == "use") {
    if (rest.empty()) return Out("[error] /agent use <id>");
    // Taken before the switch, which would otherwise leave the new ID on both sides of the arrow.
    const std::string prev = h.agent->AgentProfile().id;
    // The agent changes profile in place, so the Result asks for no rebuild, unlike /resume and
    // /fork.
    auto p = h.agent->SwitchAgentProfile(rest);
    if (!p) return Out("[error] /agent use: " + p.error().Text());
    std::string out = fmt::format("[ok] agent: {} → {} (history preserved)", prev.empty() ? "(none)" : prev, p->id);
    if (!Trim(p->model).empty()) out += fmt::format("\n  model switched to: {}", p->model);
    return Out(std::move(out));
  }
  return Out(fmt::format("[error] unknown /agent subcommand {} (try list / show / use)", textutil::Quote(sub)));
}

}  // namespace pelmo::slash::internal
