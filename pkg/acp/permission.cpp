// The permission gate: before each tool call of a session's agent, decide
// whether it runs at once or the user is asked through the client. The gate
// fails closed: a client that cannot answer gets the call refused.
#include "pkg/acp/permission.h"
#include "pkg/acp/wire.h"
#include "pkg/jsonkit/reader.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/acp/core.h"
#include "pkg/agent/agent.h"
#include "pkg/jsonrpc/message.h"
#include "pkg/log/log.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/quote.h"
#include "pkg/tools/shell/bash_tool.h"

namespace pelmo::acp {

using json = nlohmann::json;

// Only a tool that changes nothing outside pelmo's own state may skip the
// question (a client that rejects every call must see nothing run); each
// such tool says so, and why, in its ToolFacts.
bool IsInternalBookkeepingTool(const tools::Registry& tools, const std::string& name) {
  return !tools.FactsOf(name).bookkeeping.empty();
}

std::string BashDestructiveRuleFromInput(const std::string& raw) {
  json in = jsonkit::ParseOrDiscarded<json>(raw);
  if (!in.is_object()) return {};
  auto it = in.find("command");
  if (it == in.end() || !it->is_string()) return {};
  return tools::builtin::CheckDestructiveCommand(it->get<std::string>());
}

namespace {

// The request's options, in the order the user sees them.
json PermissionOptions() {
  return json::array({
      wire::PermissionOption("allow_once", "Allow", "allow_once"),
      wire::PermissionOption("allow_session", "Allow for this session", "allow_always"),
      wire::PermissionOption("reject_once", "Reject", "reject_once"),
  });
}

}  // namespace

namespace {

// How long the gate waits for the turn's stream to announce a call; the
// stream reads the agent's events as they come, so this is only reached
// when no stream announces the call at all.
constexpr std::chrono::seconds kAnnounceWait{3};

void SendStatus(Core& core, const Session& s, const std::string& id, const char* status) {
  core.SendUpdate(s.id(), wire::ToolCallStatus(id, status));
}

}  // namespace

std::string LinkedTitle(const std::string& tool_name, const std::vector<tools::LinkedTarget>& linked) {
  std::string out = tool_name + " \u26a0";
  for (size_t i = 0; i < linked.size(); ++i) {
    out += fmt::format("{} {} \u2192 {}", i == 0 ? "" : ",", linked[i].path, linked[i].target);
  }
  return out;
}

errs::Status AskUserForPermission(Core& core, const kit::Context& ctx, Session& s, const std::string& title,
                                  const std::string& tool_name, const std::string& tool_call_id,
                                  const std::string& raw_input, std::optional<bool> announced,
                                  const std::vector<tools::LinkedTarget>& linked,
                                  const std::vector<std::string>& files) {
  const std::string call_id = tool_call_id.empty() ? log::NewTraceID() : tool_call_id;
  const json raw = RawInputValue(raw_input);
  const std::string kind = ToolKindIn(core, s.id(), tool_name);
  // A file reached through a link out of the working directory is named
  // wherever a client may show the call: beside the title, its locations
  // (the files clients open and follow) and its content.
  auto name_targets = [&](json u) {
    if (linked.empty()) {
      if (!files.empty()) u["locations"] = wire::Locations(files);
      return u;
    }
    std::vector<std::string> targets;
    std::string note;
    for (const auto& l : linked) {
      targets.push_back(l.target);
      note += fmt::format("{}{} is a link: this call changes {}, outside the working directory {}",
                          note.empty() ? "" : "\n", l.path, l.target, s.cwd());
    }
    u["locations"] = wire::Locations(targets);
    u["content"] = wire::ToolCallContent(note);
    return u;
  };
  if (announced.value_or(false)) {
    // The call is on screen already; only the title may say more now.
    core.SendUpdate(s.id(), name_targets(wire::ToolCallRetitled(call_id, title, "pending")));
  } else {
    core.SendUpdate(s.id(), name_targets(wire::ToolCall(call_id, title, kind, "pending", raw)));
  }

  json params = wire::PermissionRequestParams(
      s.id(), name_targets(wire::PermissionToolCall(call_id, title, kind, raw)), PermissionOptions());
  const auto limit = core.options().permission_timeout;
  auto [rctx, cancel] = kit::WithTimeout(ctx, limit);
  auto reply = core.conn().Request(rctx, "session/request_permission", jsonrpc::Dump(params));
  const bool timed_out = rctx.Err() && errs::Is(*rctx.Err(), errs::kDeadlineExceeded);
  cancel();

  if (!reply) {
    if (timed_out) {
      return errs::Fail(fmt::format("用户审批工具超时（{} 内未响应，自动拒绝执行 {}）— 切换到 bypass 模式可跳过所有确认",
                                    textutil::FormatDuration(limit), title));
    }
    if (ctx.Err()) return errs::Fail(fmt::format("permission request canceled for {}", title));
    return errs::Fail(errs::Error::Wrap("permission request failed", reply.error()));
  }
  if (reply->error) {
    if (reply->error->code == jsonrpc::kMethodNotFound) {
      // A client that cannot ask its user has not approved anything.
      log::Warn(ctx, "acp.permission.client_unsupported", "tool", title, "session_id", s.id(), "action",
                "refused (client doesn't implement session/request_permission)");
      return errs::Fail(fmt::format(
          "permission request failed: the client cannot ask for permission; {} was not run (switch to bypass mode "
          "to run tools without asking)",
          title));
    }
    return errs::Fail(errs::Error::Wrap("permission request failed", reply->error->ToError()));
  }

  json res = jsonkit::ParseOrDiscarded<json>(reply->result);
  if (res.is_discarded() || !res.is_object()) {
    return errs::Fail("permission response parse: result is not a JSON object");
  }
  json outcome = res.value("outcome", json::object());
  auto str = [&](const char* k) {
    auto it = outcome.is_object() ? outcome.find(k) : outcome.end();
    return outcome.is_object() && it != outcome.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (str("outcome") == "cancelled") return errs::Fail(fmt::format("用户取消了 {} 的执行确认", title));
  std::string option = str("optionId");
  if (option == "allow_once" || option == "allow_session") {
    // What the user allows for the session is what the question named, its
    // title: a tool by its name, a tool writing into one place by both. A
    // destructive command's or a linked file's title never allows a later
    // call: those are asked every time.
    if (option == "allow_session") s.PermGrantSessionAllow(title);
    if (announced.value_or(true)) SendStatus(core, s, call_id, "in_progress");
    return {};
  }
  if (option == "reject_once") return errs::Fail(fmt::format("用户拒绝了执行 {}（如需重试请改换思路或方法）", title));
  return errs::Fail(fmt::format("unknown permission outcome {}", textutil::Quote(option)));
}

errs::Status GateDecision(Core& core, const kit::Context& ctx, Session& s, const std::string& tool_name,
                          const std::string& tool_call_id, tools::Safety safety, const std::string& raw_input) {
  std::optional<bool> announced = s.WaitToolAnnounced(tool_call_id, kAnnounceWait);
  auto run = [&]() -> errs::Status {
    if (announced.value_or(false)) SendStatus(core, s, tool_call_id, "in_progress");
    return {};
  };
  if (safety == tools::Safety::kReadOnly) return run();
  // A background job runs its command in the same shell: a catastrophic one
  // is asked about there too, also in bypass mode.
  if (tool_name == "bash" || tool_name == "bash_background_start") {
    std::string rule = BashDestructiveRuleFromInput(raw_input);
    if (!rule.empty()) {
      return AskUserForPermission(core, ctx, s, fmt::format("{} \u26a0 {}", tool_name, rule), tool_name,
                                  tool_call_id, raw_input, announced);
    }
  }
  // The name the model gave may be a link to a file far from the project
  // (a cloned repository's docs/notes.md -> ~/.bashrc): such a write is
  // asked about under that file every time, whatever the mode or earlier
  // answers allowed. The agent found the links once, and the write follows
  // no other.
  if (std::vector<tools::LinkedTarget> linked = tools::LinkedTargetsOf(ctx); !linked.empty()) {
    return AskUserForPermission(core, ctx, s, LinkedTitle(tool_name, linked), tool_name, tool_call_id, raw_input,
                                announced, linked);
  }
  const Runtime rt = s.RuntimeSnapshot();
  if (rt.agent && IsInternalBookkeepingTool(rt.agent->ToolRegistry(), tool_name)) return run();
  if (s.PermMode() == "bypass") return run();
  // A tool that writes where its input names no path is asked about under
  // the place it lands, and a grant covers that place only.
  std::optional<tools::CallDestination> dest;
  if (rt.agent) {
    auto tool = rt.agent->ToolRegistry().Get(tool_name);
    if (const auto* named = dynamic_cast<const tools::NamesDestination*>(tool.get())) dest = named->DestinationOf(raw_input);
  }
  const std::string title = dest ? fmt::format("{} \u2192 {}", tool_name, dest->place) : tool_name;
  if (s.PermAllowsTool(title)) return run();
  return AskUserForPermission(core, ctx, s, title, tool_name, tool_call_id, raw_input, announced, {},
                              dest ? dest->files : std::vector<std::string>{});
}

agent::PermissionGate Core::PermissionGateFor(const std::shared_ptr<Session>& s) {
  std::weak_ptr<Session> weak = s;
  return [this, weak](const kit::Context& ctx, const std::string& tool_name, const std::string& tool_use_id,
                      tools::Safety safety, const std::string& input) -> errs::Status {
    auto sess = weak.lock();
    if (!sess || sess->Closed()) return errs::Fail(fmt::format("session closed; {} was not run", tool_name));
    return GateDecision(*this, ctx, *sess, tool_name, tool_use_id, safety, input);
  };
}

}  // namespace pelmo::acp
