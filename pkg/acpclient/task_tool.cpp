/*
 * Turns one tool call into one backend prompt and its reply back into a tool result. Execute reads
 * the JSON arguments, works out the directory, attaches a permission callback and calls RunPrompt;
 * bad arguments end the call before the backend is reached. Every failure comes back as an error
 * result, so the model can read it. The factories settle the name and description before they hand
 * the backend over to the constructor.
 */
#include "pkg/acpclient/task_tool.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/textutil/utf8.h"

namespace pelmo::acpclient {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The protocol wants an absolute working directory: a relative one (and the
// session's own, when that is relative) is taken from the session's.
std::string AbsoluteCwd(const std::string& session_cwd, const std::string& cwd) {
  std::error_code ec;
  // An empty session directory stands for the process's current one. The error_code overload
  // reports a failure instead of throwing, and the session's path is then used as given.
  fs::path base = fs::absolute(session_cwd.empty() ? fs::path(".") : fs::path(session_cwd), ec);
  if (ec) base = fs::path(session_cwd);
  fs::path p = cwd.empty() ? base : fs::path(cwd);
  // With base "/work/proj", "../other" becomes "/work/proj/../other" here and "/work/other" once
  // normalised.
  if (p.is_relative()) p = base / p;
  // Normalising is purely textual: the directory need not exist and symlinks are not followed. The
  // loop below stops at one character so that the root "/" survives.
  std::string out = p.lexically_normal().string();
  // "/a/." normalises to "/a/".
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string DefaultDescription(const std::string& server) {
  return fmt::format(
      "Delegate a coding/work intent to the {} ACP backend. Use this when you need a specialised external agent "
      "(e.g. for complex code writing). The backend runs in its own process with its own tools \u2014 you only see "
      "its final answer, not the intermediate steps. Pass a clear `intent` describing what to accomplish; the "
      "backend will work in `cwd` (defaults to the parent agent's cwd).",
      server);
}

}  // namespace

ACPTaskTool::ACPTaskTool(std::shared_ptr<Backend> backend, std::string name, std::string description)
    : backend_(std::move(backend)), name_(std::move(name)), desc_(std::move(description)) {}

std::string ACPTaskTool::InputSchema() const {
  // The schema only tells the model what to send; Execute checks the input again itself.
  const json schema = {
      {"type", "object"},
      {"properties",
       {{"intent",
         {{"type", "string"},
          {"description",
           "What the ACP backend should accomplish, in plain language. Be specific: include file paths, success "
           "criteria, constraints. The backend has no chat history with you \u2014 this single message is all it "
           "sees."}}},
        {"cwd",
         {{"type", "string"},
          {"description", "Optional working directory for the backend. Defaults to the current project root."}}}}},
      {"required", json::array({"intent"})},
  };
  // Compact output. With the replace handler, invalid UTF-8 would be substituted rather than make
  // dump throw.
  return schema.dump(-1, ' ', false, json::error_handler_t::replace);
}

errs::Result<tools::Result> ACPTaskTool::Execute(const kit::Context& ctx, std::string_view input,
                                                 tools::ExecEnv& env) {
  // A missing or null argument leaves its string empty, so both are handled like an empty one
  // further down.
  std::string intent, cwd;
  try {
    // Empty input is read as "{}", so the caller gets "intent is required" and not a parser
    // message.
    const json in = json::parse(input.empty() ? std::string_view("{}") : input);
    if (!in.is_object()) return tools::ErrorResult("invalid args: input is not a JSON object");
    // get throws a json exception on a value that is not a string, so {"intent": 5} ends in the
    // catch below as "invalid args".
    if (auto it = in.find("intent"); it != in.end() && !it->is_null()) intent = it->get<std::string>();
    if (auto it = in.find("cwd"); it != in.end() && !it->is_null()) cwd = it->get<std::string>();
  } catch (const json::exception& e) {
    return tools::ErrorResult(std::string("invalid args: ") + e.what());
  }
  // Trimming serves this check only; the backend gets the intent with its whitespace intact.
  if (textutil::TrimSpace(intent).empty()) return tools::ErrorResult("intent is required");

  PromptRequest req;
  // A cwd of blanks trims to empty and so means the session's directory.
  req.cwd = AbsoluteCwd(env.cwd, std::string(textutil::TrimSpace(cwd)));
  req.text = intent;
  // Without a gate, ask stays empty. The callback holds its own copies of the gate and the name,
  // so it does not depend on env or on this tool staying alive.
  if (env.permission_gate) {
    // The question names this tool and the agent's own title of the call,
    // so the user sees who acts and an approval for the session covers
    // only that call of that agent.
    req.ask = [gate = env.permission_gate, tool = name_](const kit::Context& c,
                                                          const PermissionQuestion& q) -> errs::Status {
      // The title wins, then the kind, then fixed words: for the tool "coder", an empty title and
      // the kind "execute" give "coder: execute".
      std::string what = !q.title.empty() ? q.title : !q.kind.empty() ? q.kind : std::string("tool call");
      // The call is passed as mutating whatever kind the agent states, and with an empty id.
      return gate(c, fmt::format("{}: {}", tool, what), "", tools::Safety::kMutating, q.raw_input);
    };
  }
  PromptReply reply = backend_->RunPrompt(ctx, req);
  const std::string server = backend_->ServerName();
  // Blankness is judged on the trimmed text, but the text is returned untrimmed: "done\n" keeps
  // its newline.
  const bool blank = textutil::TrimSpace(reply.text).empty();
  if (!reply.err) {
    if (!blank) return tools::TextResult(std::move(reply.text));
    // A success without text is made an error, so the caller does not take silence for an answer.
    return tools::ErrorResult(fmt::format("acp[{}] returned no output", server));
  }
  if (!blank) {
    return tools::ErrorResult(
        fmt::format("acp[{}]: {}\n\n[partial output]\n{}", server, reply.err->Text(), reply.text));
  }
  return tools::ErrorResult(fmt::format("acp[{}]: {}", server, reply.err->Text()));
}

std::shared_ptr<ACPTaskTool> NewACPTaskTool(std::shared_ptr<Backend> backend, const std::string& description) {
  // The name is built first because the next line moves the backend away.
  std::string name = backend->ServerName() + "_task";
  return NewACPTaskToolNamed(std::move(backend), std::move(name), description);
}

std::shared_ptr<ACPTaskTool> NewACPTaskToolNamed(std::shared_ptr<Backend> backend, std::string name,
                                                 const std::string& description) {
  // Like the name above, the default text needs the backend before it is moved. A description that
  // is not blank is kept untrimmed.
  std::string desc =
      textutil::TrimSpace(description).empty() ? DefaultDescription(backend->ServerName()) : description;
  return std::make_shared<ACPTaskTool>(std::move(backend), std::move(name), std::move(desc));
}

}  // namespace pelmo::acpclient
