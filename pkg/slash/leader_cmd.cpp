// /leader --root <task_id> <goal>: a leader run against a root task of the
// task-tree service, returned as one transcript.
#include "pkg/slash/leader_cmd.h"

#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/leader.h"
#include "pkg/config/config.h"
#include "pkg/slash/commands.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/workloom/workloom.h"

namespace pelmo::slash {

namespace {

constexpr auto kRootCheckLimit = std::chrono::seconds(5);
// The settings come from the configuration the agent was built with: an
// edit of config.toml made while pelmo runs is not seen until a restart,
// and an answer about a setting must say so.
constexpr std::string_view kRestartNote =
    " (the [leader] settings are read when pelmo starts: restart pelmo after changing them)";

// The id text as a task id: a decimal integer with an optional sign, like
// Go's strconv.ParseInt; the error text is Go's.
errs::Result<int64_t> ParseRootID(const std::string& text) {
  std::string_view s = text;
  const bool plus = s.starts_with("+");
  if (plus) s.remove_prefix(1);
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || (plus && s.starts_with("-")) || ec == std::errc::invalid_argument || p != end) {
    return errs::Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", textutil::Quote(text)));
  }
  if (ec == std::errc::result_out_of_range) {
    return errs::Fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", textutil::Quote(text)));
  }
  return v;
}

void AppendEvent(std::string& out, std::string& final_text, const agent::LeaderEvent& ev) {
  using T = agent::LeaderEventType;
  switch (ev.type) {
    case T::kRoundWait:
    case T::kTaskStart:
    case T::kTaskDone:
    case T::kTaskFailed:
      out += fmt::format("[leader.r{}] {}\n", ev.round, ev.message);
      break;
    case T::kLeaderPlan:
      out += fmt::format("\n--- leader round {} ---\n{}\n", ev.round, ev.message);
      break;
    case T::kFinal:
      out += fmt::format("[leader.r{}] DONE\n", ev.round);
      final_text = ev.message;
      break;
    case T::kError:
      if (ev.err) {
        out += fmt::format("[leader.r{}] ERROR: {}\n", ev.round, ev.err->Text());
      } else if (!ev.message.empty()) {
        out += fmt::format("[leader.r{}] ERROR: {}\n", ev.round, ev.message);
      }
      break;
  }
}

}  // namespace

LeaderTreeFactory DefaultLeaderTree() {
  return [](const std::string& server, const std::string& token) -> errs::Result<std::shared_ptr<workloom::TaskTree>> {
    auto c = workloom::New(server, token);
    if (!c) return errs::Fail(c.error());
    return std::shared_ptr<workloom::TaskTree>(std::move(*c));
  };
}

Result HandleLeader(const Handler& h, const std::string& arg, const LeaderTreeFactory& make_tree) {
  if (!h.agent) return internal::Out(internal::kNoAgent);
  const std::string text(textutil::TrimSpace(arg));
  if (text.empty()) return internal::Out("[error] /leader requires --root <task_id> <goal text>");
  if (!text.starts_with("--root")) {
    return internal::Out(
        "[error] /leader: --root <task_id> required (create the root task first, e.g. "
        "`workloom create \"<goal>\" --format json`, and pass its id)");
  }
  const std::string rest(textutil::TrimSpace(std::string_view(text).substr(6)));
  const size_t cut = rest.find_first_of(" \t");
  std::string id_text = rest.substr(0, cut);
  const std::string goal = cut == std::string::npos ? "" : std::string(textutil::TrimSpace(rest.substr(cut)));
  if (id_text.starts_with("t")) id_text.erase(0, 1);
  auto id = ParseRootID(id_text);
  if (!id || *id < 1) {
    const std::string why = id ? "task ids start at 1" : id.error().Text();
    return internal::Out(fmt::format("[error] /leader: invalid --root {}: {}", textutil::Quote(id_text), why));
  }
  if (goal.empty()) return internal::Out("[error] /leader: goal text required after --root <id>");

  const config::LeaderConfig& lc = h.agent->Config().leader;
  const std::string token(textutil::TrimSpace(lc.workloom_token));
  if (token.empty()) {
    return internal::Out(fmt::format("[error] /leader: [leader].workloom_token not set in config{}", kRestartNote));
  }
  // Workers run in the agent's mode; plan mode offers no tool that writes a
  // file, so every task would fail for want of its deliverable.
  if (h.agent->CurrentModelSelection().mode == "plan") {
    return internal::Out(
        "[error] /leader: leader workers run in the current mode, and plan mode cannot write files, so no worker "
        "could write its deliverable; switch to primary mode first (/mode primary)");
  }
  auto tree = make_tree(std::string(textutil::TrimSpace(lc.workloom_server)), token);
  if (!tree) return internal::Out(fmt::format("[error] /leader: {}{}", tree.error().Text(), kRestartNote));
  {
    auto [cctx, cancel] = kit::WithTimeout(h.ctx, kRootCheckLimit);
    auto root = (*tree)->Detail(cctx, *id);
    cancel();
    if (!root) {
      return internal::Out(
          fmt::format("[error] /leader: cannot reach root task {} via workloom: {}", *id, root.error().Text()));
    }
  }

  agent::LeaderOpts opts;
  opts.root_task_id = *id;
  opts.user_goal = goal;
  opts.workloom = std::move(*tree);
  opts.max_rounds = lc.max_rounds;
  if (lc.max_wakeup_seconds > 0 && std::isfinite(lc.max_wakeup_seconds)) {
    opts.max_wakeup = std::chrono::nanoseconds(static_cast<int64_t>(std::min(lc.max_wakeup_seconds, 1e9) * 1e9));
  }
  auto events = h.agent->RunLeader(h.ctx, std::move(opts));
  std::string out;
  std::string final_text;
  for (;;) {
    // The run closes the channel whatever happens (its cancellation
    // included), so reading to the close never hangs.
    auto r = events->Recv(kit::Context::Background());
    if (!r.ok()) break;
    AppendEvent(out, final_text, *r.value);
  }
  if (!final_text.empty()) out += fmt::format("\n=== leader final ===\n{}\n", final_text);
  return internal::Out(std::move(out));
}

}  // namespace pelmo::slash
