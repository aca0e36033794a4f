// /model, /models, /mcps, /mode and /effort.
#include <algorithm>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/config/config.h"
#include "pkg/slash/commands.h"
#include "pkg/textutil/quote.h"

namespace pelmo::slash::internal {

namespace {

// Without an agent the selection is empty, so callers can read its fields without a null check.
agent::ModelSelection Current(const Handler& h) { return h.agent ? h.agent->CurrentModelSelection() : agent::ModelSelection{}; }

// Compares whole names with their case; any looser matching has to happen before this call.
bool Serves(const config::ProviderConfig& p, const std::string& model) {
  return std::find(p.models.begin(), p.models.end(), model) != p.models.end();
}

// Switches nothing itself: the Result carries the action, provider and model for the caller to
// carry out. With no current model the text starts at "(none)", and an empty provider leaves out
// the slash, so "x/m1" and a bare "m2" print as "x/m1 → m2".
Result ModelSwitchResult(const agent::ModelSelection& cur, const std::string& provider, const std::string& model) {
  std::string from = cur.model.empty() ? "(none)" : cur.provider.empty() ? cur.model : cur.provider + "/" + cur.model;
  std::string to = provider.empty() ? model : provider + "/" + model;
  Result r = Out(fmt::format("[ok] model: {} → {}", from, to));
  r.action = Action::kSwitchModel;
  r.provider = provider;
  r.model = model;
  return r;
}

}  // namespace

// Tries three readings of the argument in turn: empty shows the current model, a reference with a
// provider is taken literally, and a bare name goes through MatchModel. The empty case comes
// before the config check, so it works without a config.
Result HandleModel(const Handler& h, const std::string& arg) {
  const std::string a = Trim(arg);
  const agent::ModelSelection cur = Current(h);
  if (a.empty()) return Out("current=" + cur.model);
  if (!h.cfg) return Out("[error] model configuration is unavailable");
  const config::Config& cfg = *h.cfg;
  const config::ModelRef ref = cfg.SplitModelRef(a);
  // A named provider is binding. If it does not serve the model, no other provider is tried and no
  // similar name is looked up.
  if (!ref.provider.empty()) {
    const config::ProviderConfig* p = nullptr;
    for (const auto& pc : cfg.providers)
      if (pc.name == ref.provider) {
        p = &pc;
        break;
      }
    // An unknown provider, an empty model name, a model the provider does not serve and a
    // disallowed one all end in the same error below.
    if (p && !ref.model.empty() && Serves(*p, ref.model) && cfg.ModelAllowed(ref.model))
      return ModelSwitchResult(cur, ref.provider, ref.model);
    return Out(fmt::format("[error] model {} is not available", textutil::Quote(a)));
  }
  const config::ModelMatch m = cfg.MatchModel(ref.model);
  if (!m.name.empty()) {
    // Takes the first provider in config order that serves the model. If none does, the name stays
    // empty and the result names the model alone.
    std::string provider;
    for (const auto& pc : cfg.providers)
      if (Serves(pc, m.name)) {
        provider = pc.name;
        break;
      }
    // Stay on the provider in use when it serves the model too.
    if (!cur.provider.empty())
      for (const auto& pc : cfg.providers)
        if (pc.name == cur.provider && Serves(pc, m.name)) provider = cur.provider;
    return ModelSwitchResult(cur, provider, m.name);
  }
  // Zero or one candidate falls through to the "no model matches" error. The list is copied before
  // sorting because m is const.
  if (m.candidates.size() > 1) {
    std::vector<std::string> c = m.candidates;
    std::sort(c.begin(), c.end());
    std::string joined;
    // The format string already indents the first name, so only later ones bring their own line
    // break and indent.
    for (size_t i = 0; i < c.size(); ++i) joined += (i ? "\n  " : "") + c[i];
    return Out(Fenced(fmt::format("[ambiguous] {} matches {} models — be more specific:\n  {}", textutil::Quote(a),
                                  c.size(), joined)));
  }
  return Out(fmt::format("[error] no model matches {}", textutil::Quote(a)));
}

// Needs the config but not an agent; without one, the current model prints as blank.
Result HandleModelsList(const Handler& h) {
  if (!h.cfg) return Out("[error] model configuration is unavailable");
  const auto entries = h.cfg->VisibleModels();
  if (entries.empty()) return Out("(no models configured — check providers[].models in config.toml)");
  const std::string cur = Current(h).model;
  std::string out = fmt::format("current={}\navailable:\n", cur);
  for (const auto& e : entries)
    out += fmt::format("{}{} [{}/{}]\n", e.name == cur ? "* " : "  ", e.name, e.provider, e.type);
  return Out(Fenced(out));
}

// A callback that is not set leaves the list empty and gives the same reply as having no servers.
Result HandleMCPsList(const Handler& h) {
  if (!h.agent) return Out(kNoAgent);
  std::vector<MCPServerInfo> servers;
  if (h.services.mcp_info) servers = h.services.mcp_info();
  if (servers.empty()) return Out("(no MCP servers connected — add [[mcp_servers]] entries to config.toml)");
  // Summed in a pass of its own, as the header is written before the rows: servers with 3 and 2
  // tools give "2 server(s), 5 tool(s) total".
  size_t total = 0;
  for (const auto& s : servers) total += s.tools.size();
  std::string out = fmt::format("{} server(s), {} tool(s) total\n\n", servers.size(), total);
  for (const auto& s : servers) {
    out += fmt::format("{} [{}]  tools={}\n", s.name, s.version.empty() ? "?" : s.version, s.tools.size());
    for (const auto& t : s.tools) out += fmt::format("  - {}__{}\n", s.name, t);
  }
  return Out(Fenced(out));
}

// Asks for a change of mode through kRebuild and leaves the rebuilding to the caller. Names are
// matched with their case, so "Plan" is an unknown mode.
Result HandleMode(const Handler& h, const std::string& arg) {
  const std::string a = Trim(arg);
  if (a.empty()) {
    // The handler's default_mode, when not blank, is shown in preference to the agent's own mode.
    std::string shown = Trim(h.default_mode);
    if (shown.empty()) shown = Current(h).mode;
    return Out(Fenced(fmt::format("current={}\navailable: primary | primary-bypass | worker | plan", shown)));
  }
  if (a == "primary" || a == "primary-bypass" || a == "worker" || a == "plan") {
    Result r = Out(fmt::format("[ok] switched to mode {} (history reset)", textutil::Quote(a)));
    r.action = Action::kRebuild;
    r.mode = a;
    return r;
  }
  return Out(fmt::format("[error] unknown mode {} (use primary | primary-bypass | worker | plan)", textutil::Quote(a)));
}

// Accepts three forms: raw: with some text, a whole number above 0, or one of the listed words.
// Case and outer whitespace do not matter.
bool ValidEffortInput(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  const std::string l = Lower(t);
  // "RAW:x" passes because the lowered copy is tested; "raw:" followed by blanks alone does not.
  if (l.rfind("raw:", 0) == 0) return !Trim(l.substr(4)).empty();
  {
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    // A lone sign leaves nothing after it, so this starts as false and the text goes on to the
    // word list, where it fails.
    bool digits = i < t.size();
    for (size_t k = i; k < t.size(); ++k) digits = digits && t[k] >= '0' && t[k] <= '9';
    // Works on the characters without converting them, so a long number cannot overflow. "-5" and
    // "+0" are refused, "007" is accepted.
    if (digits) {
      if (t[0] == '-') return false;
      // Any run of digits that is not all zeros is above 0.
      return t.find_first_not_of('0', i) != std::string::npos;
    }
  }
  static const char* const kWords[] = {"off",  "no",     "none", "false", "low",     "medium", "med",
                                       "mid",  "high",   "hi",   "xhigh", "x-high",  "xhi",    "extreme",
                                       "max",  "maximum"};
  for (const char* w : kWords)
    if (l == w) return true;
  return false;
}

Result HandleEffort(const Handler& h, const std::string& arg) {
  if (!h.agent) return Out(kNoAgent);
  const std::string a = Trim(arg);
  if (a.empty())
    return Out(fmt::format("effort={} (use /effort low|medium|high|xhigh|max|off  or  raw:<x>  or  <int>)",
                           h.agent->Effort()));
  // Has to come before SetEffort, so that a bad value leaves the agent's effort as it was.
  if (!ValidEffortInput(a))
    return Out(fmt::format("[error] invalid effort {} (use low|medium|high|xhigh|max|off  or  raw:<x>  or  <int>)",
                           textutil::Quote(a)));
  // Read before the change; afterwards the reply would show the new value on both sides of the
  // arrow.
  const std::string old = h.agent->Effort();
  h.agent->SetEffort(a);
  return Out(fmt::format("[ok] effort {} → {}", old, a));
}

}  // namespace pelmo::slash::internal
