// Parsing and the helpers front ends share; the dispatcher reads the command
// table (table.cpp).
#include "pkg/slash/slash.h"

#include <filesystem>

#include "pkg/agent/agent.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compose/session.h"
#include "pkg/config/config.h"
#include "pkg/manifest/manifest.h"
#include "pkg/platform/dirs.h"
#include "pkg/session/session.h"
#include "pkg/slash/commands.h"

namespace pelmo::slash {

using namespace internal;

namespace internal {

// Text made up of whitespace alone gives "". The result is a copy, so it stays valid after the
// viewed text is gone.
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Changes ASCII letters alone. The bytes of multi-byte UTF-8 characters lie outside A to Z and
// pass through untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Sets the text and leaves the other fields at their defaults; handlers that want an action add it
// to the returned Result.
Result Out(std::string text) {
  Result r;
  r.output = std::move(text);
  return r;
}

}  // namespace internal

namespace {

// Tells commands from paths typed as a message: "/usr/bin" has a second slash and "/2" does not
// start with a letter, so both are refused, while a bare "/" counts as a command. The token must
// not be empty, which Parse ensures by checking for the leading slash.
bool IsCommandToken(std::string_view tok) {
  std::string_view rest = tok.substr(1);
  if (rest.empty()) return true;
  const char c = rest[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return rest.find('/') == std::string_view::npos;
}

}  // namespace

// "  /resume  ab " gives the name "/resume" and the argument "ab". The name keeps its slash and
// its case. Only a space ends it, so a tab or line break stays in the token.
ParsedLine Parse(std::string_view line) {
  ParsedLine p;
  std::string t = Trim(line);
  if (t.empty() || t[0] != '/') return p;
  const size_t sp = t.find(' ');
  const std::string_view tok = std::string_view(t).substr(0, sp);
  if (!IsCommandToken(tok)) return p;
  p.is_command = true;
  p.name = std::string(tok);
  if (sp != std::string::npos) p.arg = Trim(std::string_view(t).substr(sp + 1));
  return p;
}

// Compares the whole word in any case and does not trim it, so a word with a space around it is
// not recognised.
bool IsSubcommandWord(std::string_view word) {
  static const char* const kWords[] = {"del", "rm",   "delete", "remove", "cancel", "stop", "kill",
                                       "help", "list", "ls",     "off",    "on",     "status"};
  const std::string w = Lower(word);
  for (const char* k : kWords)
    if (w == k) return true;
  return false;
}

std::string_view ActionName(Action a) {
  switch (a) {
    case Action::kNone: return "";
    case Action::kRebuild: return "rebuild";
    case Action::kExit: return "exit";
    case Action::kInterrupt: return "interrupt";
    case Action::kSwitchModel: return "switch_model";
  }
  // Reached only by a value outside the enumerators above. With no default label, compilers that
  // check switches can point out a newly added action.
  return "";
}

// Trailing line breaks are dropped first, so the closing fence follows after exactly one, whether
// or not the text ended in its own.
std::string Fenced(std::string_view text) {
  std::string t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return "```\n" + t + "\n```";
}

std::shared_ptr<session::Store> OpenSessionStore() { return compose::OpenSessionStore(); }

// Gives the next agent a short history in place of the planner's full one: the last request the
// user typed, then the plan as an assistant reply. A null planner is allowed and leads to the
// stock request.
void CarryApprovedPlan(agent::Agent& next, const agent::Agent* planner, std::string_view plan) {
  std::string request;
  if (planner) {
    const auto msgs = planner->Messages();
    // Walks back from the newest message and stops at the first user message with text. One that
    // holds only tool results leaves request empty, so the search goes on to older ones.
    for (auto it = msgs.rbegin(); it != msgs.rend() && request.empty(); ++it) {
      if (it->role != llm::kRoleUser) continue;
      // The user's own words, not a tool result carried in a user message.
      for (const auto& b : it->content)
        if (b.type == llm::kBlockText && !b.text.empty()) request += (request.empty() ? "" : "\n") + b.text;
    }
  }
  if (request.empty()) request = "Make a plan.";
  std::vector<llm::Message> history = next.Messages();
  // Taken before the two messages are added, so it is the index of the request: with 4 messages
  // already there, the request is 4 and the plan 5.
  const int64_t user_idx = static_cast<int64_t>(history.size());
  history.push_back(llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText(std::move(request))}, false});
  history.push_back(llm::Message{
      llm::kRoleAssistant,
      {llm::ContentBlock::OfText("Approved plan (approved by the user in plan mode):\n\n" + std::string(plan))},
      false});
  // The order matters: the history goes in first so that the manifest's indexes point at messages
  // that exist, and saving comes last so that it covers both.
  next.ReplaceHistory(std::move(history));
  auto& m = next.TurnManifest();
  m.StartTurn();
  (void)m.AddBlock(manifest::kKindInput, user_idx, 0, "");
  (void)m.AddBlock(manifest::kKindReply, user_idx + 1, 0, "");
  next.PersistSession();
}

// An explicit cwd wins over the process directory. The error_code overload does not throw, and a
// failed lookup falls back to ".".
std::string Handler::WorkingDir() const {
  if (!cwd.empty()) return cwd;
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? "." : p.string();
}

}  // namespace pelmo::slash
