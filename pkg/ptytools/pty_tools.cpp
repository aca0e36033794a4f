/*
 * Connects JSON tool calls to terminal sessions and turns what a session printed into a text
 * report with hints. A call is decoded, its session is looked up and checked for ownership, the
 * session is acted on, and the outcome goes through one report formatter that also classifies the
 * output. Failures on the way become error results holding a plain sentence. Opening and sending
 * first refuse lines that switch SSH host key checking off, and sending decides whether its input
 * is secret before typing it.
 */
#include "pkg/ptytools/pty_tools.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pelmo_ptytools_resources.h"
#include "pkg/platform/process.h"
#include "pkg/pty/manager.h"
#include "pkg/pty/text.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"

namespace pelmo::ptytools {

namespace {

using tools::ErrorResult;
using tools::ExecEnv;
using tools::Result;
using tools::TextResult;

constexpr int64_t kDefaultWaitSeconds = 10;
// No wait is meant to be this long; the bound only keeps the arithmetic sane.
constexpr int64_t kMaxWaitSeconds = 24 * 3600;
// Anchored at the end, so the colon may be followed by nothing but blanks: "Password: " matches,
// "Password: abc" does not. The full-width colon serves prompts in Chinese.
const RE2& PasswordRe() {
  static const RE2 re(R"((?i)(password|passphrase|密码)\s*[:：]\s*$)");
  return re;
}
// Not anchored: the question may stand anywhere in the output, unlike the password pattern.
const RE2& ConfirmRe() {
  static const RE2 re(R"((?i)(\(yes/no(/\[fingerprint\])?\)|\[y/n\]|continue\?|are you sure|是否继续))");
  return re;
}
const RE2& ErrorRe() {
  static const RE2 re(
      R"((?i)(permission denied|connection refused|connection timed out|could not resolve|no route to host|authentication failed|access denied|command not found|not recognized as an internal|no such file or directory|fatal:|error:|无法连接|拒绝))");
  return re;
}
// Wants the prompt character last on its line, with optional blanks after it, as in "user@h:~$ ".
// The caller passes a single line, the last one with text in it.
const RE2& PromptRe() {
  static const RE2 re(R"((?m)([\$#>%»]|\$\s|#\s|PS [^\n]*>)\s*$)");
  return re;
}
// Independent of the error pattern: "error: x" followed by "Built Successfully" yields both hints,
// and the reader has to weigh them.
const RE2& SuccessRe() {
  static const RE2 re(R"((?i)(successfully|completed|done\.|installed|listening on|server started|启动成功|完成))");
  return re;
}

bool Finds(const RE2& re, std::string_view s) { return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re); }

std::string Resource(const std::string& name) { return std::string(res::Resource(name)); }

// The tool name doubles as the resource file name, so renaming a tool means renaming its
// description and schema resources too.
std::string Description(std::string_view tool) {
  std::string text = Resource("descriptions/" + std::string(tool) + ".txt");
  return std::string(textutil::TrimSpace(text));
}

// Parsing runs with exceptions off, so a malformed resource yields a discarded value and the tool
// reports an empty schema instead of throwing. The ordered type keeps the keys in the order of the
// resource.
std::string Schema(std::string_view tool) {
  nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(Resource("schemas/" + std::string(tool) + ".json"), nullptr, false);
  return doc.is_discarded() ? "{}" : doc.dump();
}

// Zero and negative values mean the default, larger ones are capped: 0 gives 10 s, 30 gives 30 s,
// 100000 gives 86400 s. The cap is applied before the conversion to milliseconds, which multiplies
// by 1000.
std::chrono::milliseconds WaitTime(int64_t seconds) {
  if (seconds <= 0) seconds = kDefaultWaitSeconds;
  return std::chrono::seconds(std::min(seconds, kMaxWaitSeconds));
}

// The manager of the calling agent, or the failure text.
struct Lookup {
  // Null exactly when error holds the reason, so callers test this pointer.
  std::shared_ptr<pty::Manager> manager;
  std::string error;
};

// Tells two cases apart: the context offers no accessor, or the accessor is there but gives no
// manager. Calling an empty std::function would throw, hence the first test.
Lookup ManagerOf(const ExecEnv& env) {
  if (!env.pty_sessions_get) return {nullptr, "interactive terminal sessions are unavailable in this context"};
  auto m = env.pty_sessions_get();
  if (!m) return {nullptr, "interactive terminal sessions are unavailable"};
  return {std::move(m), ""};
}

// The session a call names, after the checks every session tool makes in
// this order: an id, a manager, a known session, owned by the caller.
struct Target {
  // Null exactly when error is set. The shared pointer keeps the session object alive for the
  // length of the call.
  std::shared_ptr<pty::Session> session;
  std::string error;
};

Target SessionOf(const ExecEnv& env, const std::string& id) {
  if (textutil::TrimSpace(id).empty()) return {nullptr, "session_id required"};
  Lookup l = ManagerOf(env);
  if (!l.manager) return {nullptr, l.error};
  auto s = l.manager->Get(id);
  if (!s) return {nullptr, s.error().Text()};
  // Compares with the owner that pty_open stored at creation, so one agent cannot read, type into
  // or close the session of another by knowing its id.
  if ((*s)->owner() != env.session_id) return {nullptr, "session does not belong to this agent"};
  return {*s, ""};
}

// Filled by position: the order has to follow the fields of WaitOutcome, where the two trailing
// bools could be swapped without a compile error.
WaitOutcome OutcomeOf(const pty::WaitResult& w) { return {w.matched, w.match_line, w.timed_out, w.canceled}; }

// Info is taken after the wait has ended, so a program that exits during the wait is reported as
// exited, with its exit code.
std::string ReportOfWait(const pty::Session& s, const pty::WaitResult& w) {
  return FormatReport(s.Info(), w.output, OutcomeOf(w), w.skipped);
}

// Shared part of the tools: the name given to the constructor selects the description and schema,
// and the safety class is fixed for the life of the object. Derived classes add Execute and hold
// no mutable state, which lets one object serve concurrent calls.
class PtyTool : public tools::Tool, public tools::HasSafety {
 public:
  PtyTool(std::string name, tools::Safety safety) : name_(std::move(name)), safety_(safety) {}
  std::string Description() const override { return ptytools::Description(name_); }
  std::string InputSchema() const override { return Schema(name_); }
  std::vector<std::string> Modes() const override { return {tools::kModePrimary}; }
  std::string Name() const override { return name_; }
  tools::Safety GetSafety() const override { return safety_; }

 private:
  const std::string name_;
  const tools::Safety safety_;
};

Result RefuseHostKeyBypass(const std::string& option) {
  return ErrorResult(fmt::format(
      "refused: this command switches SSH host key checking off ({}). An unknown host key is confirmed by its "
      "fingerprint, not skipped: run ssh without that option and compare the fingerprint it shows with the one the "
      "task gives; without one, report the fingerprint and stop.",
      option));
}

class PtyOpenTool : public PtyTool {
 public:
  PtyOpenTool() : PtyTool("pty_open", tools::Safety::kMutating) {}
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override {
    std::string command, wait_for;
    int64_t timeout = 0;
    tools::ArgDecoder args(input);
    args.Field("command", &command).Field("wait_for", &wait_for).Field("timeout_seconds", &timeout);
    if (!args.ok()) return args.InvalidArgs();
    // Checked before the manager is even looked up, so a refused command starts no process and
    // leaves no session behind.
    if (auto bad = HostKeyCheckBypass(command); !bad.empty()) return RefuseHostKeyBypass(bad);
    Lookup l = ManagerOf(env);
    if (!l.manager) return ErrorResult(l.error);
    std::vector<std::string> argv;
    // A missing or blank command opens an interactive shell: bash where it is found on the path,
    // otherwise /bin/sh.
    if (!textutil::TrimSpace(command).empty()) {
      // The command is a shell line: the shell parses it, as a user's
      // terminal would.
      argv = {"/bin/sh", "-c", command};
    } else if (platform::LookPath("bash")) {
      argv = {"bash"};
    } else {
      argv = {"/bin/sh"};
    }
    // The caller's session_id becomes the owner, which later calls are checked against and which
    // pty_list filters by.
    auto s = l.manager->Create(argv, "pty", env.cwd, {}, env.session_id);
    if (!s) return ErrorResult("open session: " + s.error().Text());
    // Waiting within the same call lets the first report carry the start-up output. Without
    // timeout_seconds the value is 0, which WaitTime turns into 10 s.
    const pty::WaitResult w = (*s)->Wait(ctx, wait_for, WaitTime(timeout));
    return TextResult(ReportOfWait(**s, w));
  }
};

// Masking and sending share one rule for what is secret: the secret flag, or a password prompt on
// the session's current line. Change the rule in both methods together, or a call may be masked in
// one place and shown in the other.
class PtySendTool : public PtyTool, public tools::InputMasker {
 public:
  PtySendTool() : PtyTool("pty_send", tools::Safety::kMutating) {}

  // Gives the call's JSON with the input replaced, or nullopt when there is nothing to mask. It
  // looks at the live prompt, so it has to run before Execute types the input and the prompt goes
  // away.
  std::optional<std::string> MaskInput(std::string_view input, ExecEnv& env) const override {
    Args a;
    if (!Decode(input, &a)) return std::nullopt;
    if (a.input.empty()) return std::nullopt;
    bool secret = a.secret;
    if (!secret) {
      Target t = SessionOf(env, a.session_id);
      // A failed lookup leaves the session null and counts as not secret; Execute reports that
      // failure itself.
      secret = t.session && IsPasswordPrompt(t.session->CurrentLine());
    }
    if (!secret) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(input, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    doc["input"] = std::string(kMaskedSecret);
    // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override {
    Args a;
    tools::ArgDecoder args(input);
    if (!Decode(input, &a, &args)) return args.InvalidArgs();
    if (auto bad = HostKeyCheckBypass(a.input); !bad.empty()) return RefuseHostKeyBypass(bad);
    Target t = SessionOf(env, a.session_id);
    if (!t.session) return ErrorResult(t.error);
    // Decided before typing: once the secret is in, the prompt is gone.
    const bool secret = a.secret || IsPasswordPrompt(t.session->CurrentLine());
    std::string text = a.input;
    // Enter is a carriage return, as a terminal's key sends it; the terminal
    // turns it into the line end the program reads. A CR LF pair would be
    // read as two lines, the second one answering the next prompt empty.
    if (a.enter) text.push_back('\r');
    // Registered before the write, because the program may echo the text as soon as it arrives. It
    // is a.input and not text, since the added carriage return is not part of the secret.
    if (secret) t.session->AddSecret(a.input);
    if (auto st = t.session->Write(ctx, text); !st) return ErrorResult("send: " + st.error().Text());
    const pty::WaitResult w = t.session->Wait(ctx, a.wait_for, WaitTime(a.timeout));
    return TextResult(ReportOfWait(*t.session, w));
  }

 private:
  struct Args {
    std::string session_id, input, wait_for;
    // Applies when the call leaves the field out. With false the bytes go out bare, which a
    // control key such as Ctrl-C needs.
    bool enter = true;
    bool secret = false;
    int64_t timeout = 0;
  };
  // Execute passes its own decoder because it needs it afterwards for the error result. MaskInput
  // passes none, and the optional then holds one that lives until the return.
  static bool Decode(std::string_view input, Args* a, tools::ArgDecoder* dec = nullptr) {
    std::optional<tools::ArgDecoder> own;
    if (dec == nullptr) dec = &own.emplace(input);
    dec->Field("session_id", &a->session_id)
        .Field("input", &a->input)
        .Field("enter", &a->enter)
        .Field("secret", &a->secret)
        .Field("wait_for", &a->wait_for)
        .Field("timeout_seconds", &a->timeout);
    return dec->ok();
  }
};

// Picks one of three ways to read: a positive tail_lines wins over the other fields, no wait
// fields gives what is new at once, and the rest waits.
class PtyReadTool : public PtyTool {
 public:
  PtyReadTool() : PtyTool("pty_read", tools::Safety::kReadOnly) {}
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override {
    std::string id, wait_for;
    int64_t wait_seconds = 0, tail_lines = 0;
    tools::ArgDecoder args(input);
    args.Field("session_id", &id).Field("wait_for", &wait_for).Field("wait_seconds", &wait_seconds);
    args.Field("tail_lines", &tail_lines);
    if (!args.ok()) return args.InvalidArgs();
    Target t = SessionOf(env, id);
    if (!t.session) return ErrorResult(t.error);
    if (tail_lines > 0) {
      // Bounded to 1048576 while still 64 bits wide: a value such as 5000000000 does not fit an
      // int.
      const int n = static_cast<int>(std::min<int64_t>(tail_lines, 1 << 20));
      return TextResult(FormatReport(t.session->Info(), t.session->ReadTail(n), std::nullopt));
    }
    // An absent wait_seconds is 0 too: a bare pty_read answers at once.
    if (wait_seconds == 0 && wait_for.empty()) {
      pty::ReadResult r = t.session->ReadNew(false);
      return TextResult(FormatReport(t.session->Info(), r.text, std::nullopt, r.skipped));
    }
    // Reached with wait_for and no wait_seconds too, which waits the default 10 s. A negative
    // wait_seconds also gets the default.
    const pty::WaitResult w = t.session->Wait(ctx, wait_for, WaitTime(wait_seconds));
    return TextResult(ReportOfWait(*t.session, w));
  }
};

class PtyListTool : public PtyTool {
 public:
  PtyListTool() : PtyTool("pty_list", tools::Safety::kReadOnly) {}
  errs::Result<Result> Execute(const kit::Context&, std::string_view, ExecEnv& env) override {
    Lookup l = ManagerOf(env);
    if (!l.manager) return ErrorResult(l.error);
    std::vector<pty::SessionInfo> infos = l.manager->ListByOwner(env.session_id);
    if (infos.empty()) return TextResult("(no open sessions)");
    // Oldest first, so that the same sessions read the same way twice.
    std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) {
      // The id breaks ties between equal start times; std::sort is not stable and could otherwise
      // swap such sessions from call to call.
      return a.started_at != b.started_at ? a.started_at < b.started_at : a.id < b.id;
    });
    std::string out;
    for (const auto& info : infos) {
      if (!out.empty()) out.push_back('\n');
      out += fmt::format("- {} [{}] cmd={} idle={}s last={}", info.id, pty::StatusName(info.status),
                         textutil::Quote(info.command), info.idle_seconds, textutil::Quote(info.last_line));
    }
    return TextResult(std::move(out));
  }
};

class PtyCloseTool : public PtyTool {
 public:
  PtyCloseTool() : PtyTool("pty_close", tools::Safety::kMutating) {}
  errs::Result<Result> Execute(const kit::Context&, std::string_view input, ExecEnv& env) override {
    std::string id;
    tools::ArgDecoder args(input);
    args.Field("session_id", &id);
    if (!args.ok()) return args.InvalidArgs();
    // Looked up for the ownership check; the kill itself goes through the manager by id.
    Target t = SessionOf(env, id);
    if (!t.session) return ErrorResult(t.error);
    Lookup l = ManagerOf(env);
    if (auto st = l.manager->Kill(id); !st) return ErrorResult("close: " + st.error().Text());
    return TextResult("closed " + id);
  }
};

class PtySetPromptTool : public PtyTool {
 public:
  PtySetPromptTool() : PtyTool("pty_set_prompt", tools::Safety::kReadOnly) {}
  errs::Result<Result> Execute(const kit::Context&, std::string_view input, ExecEnv& env) override {
    std::string id, pattern;
    tools::ArgDecoder args(input);
    args.Field("session_id", &id).Field("pattern", &pattern);
    if (!args.ok()) return args.InvalidArgs();
    Target t = SessionOf(env, id);
    if (!t.session) return ErrorResult(t.error);
    // A blank pattern is the way to unregister, so it is handled before the pattern is given to
    // the session as a regular expression.
    if (textutil::TrimSpace(pattern).empty()) {
      (void)t.session->SetPrompt("");
      return TextResult("prompt cleared for " + t.session->id());
    }
    if (auto st = t.session->SetPrompt(pattern); !st) {
      // HasPrompt is asked after the failed change, so the text says whether an earlier pattern is
      // still in force.
      return ErrorResult(fmt::format("invalid pattern {}: {} — the prompt was not changed ({})",
                                     textutil::Quote(pattern), st.error().Text(),
                                     t.session->HasPrompt() ? "the previous one stays" : "none is registered"));
    }
    return TextResult(fmt::format("prompt registered for {}: {} — commands now auto-complete when it reappears",
                                  t.session->id(), textutil::Quote(pattern)));
  }
};

}  // namespace

// The order is kept by hand in step with NewTools below; a new tool has to be added to both.
const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string> names = {"pty_open",  "pty_send",  "pty_read",
                                                 "pty_list",  "pty_close", "pty_set_prompt"};
  return names;
}

std::vector<std::shared_ptr<tools::Tool>> NewTools() {
  return {std::make_shared<PtyOpenTool>(), std::make_shared<PtySendTool>(),  std::make_shared<PtyReadTool>(),
          std::make_shared<PtyListTool>(), std::make_shared<PtyCloseTool>(), std::make_shared<PtySetPromptTool>()};
}

bool IsPasswordPrompt(std::string_view line) { return !line.empty() && Finds(PasswordRe(), line); }

// The password and shell prompt patterns see just the last non-blank line, because a prompt
// further up has been answered already. The other patterns search the whole output.
std::vector<std::string> ClassifyOutput(std::string_view output) {
  std::vector<std::string> hints;
  if (output.empty()) return hints;
  std::string_view trimmed = output;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
  // Stays empty when the output is nothing but blank lines; neither prompt pattern matches an
  // empty text.
  std::string_view last;
  // Steps backwards line by line. For "done\nuser@h:~$ \n\n" the line feeds at the end are gone
  // already, so the first piece is "user@h:~$ ". Lines of blanks are cut off together with their
  // line feed, which shortens the text on each turn and ends the loop.
  while (!trimmed.empty()) {
    const size_t nl = trimmed.rfind('\n');
    std::string_view piece = nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1);
    if (!textutil::TrimSpace(piece).empty()) {
      last = piece;
      break;
    }
    if (nl == std::string_view::npos) break;
    trimmed = trimmed.substr(0, nl);
  }
  const bool password = Finds(PasswordRe(), last);
  if (password) hints.emplace_back("needs-password: a password/passphrase prompt is waiting — send the secret next (enter=true).");
  if (Finds(ConfirmRe(), output)) hints.emplace_back("needs-confirmation: a yes/no prompt is waiting — answer it (e.g. 'yes').");
  if (Finds(ErrorRe(), output)) {
    hints.emplace_back("likely-failed: an error pattern appeared in the output — read it; retrying the same thing won't help.");
  }
  if (!password && Finds(PromptRe(), last)) {
    hints.emplace_back("prompt-returned: the shell prompt is back — the command has finished, don't keep waiting.");
  }
  if (Finds(SuccessRe(), output)) hints.emplace_back("likely-succeeded: a success marker appeared.");
  return hints;
}

std::string FormatReport(const pty::SessionInfo& info, std::string_view output, const std::optional<WaitOutcome>& wait,
                         int64_t skipped) {
  std::string out = fmt::format("session={} status={}", info.id, pty::StatusName(info.status));
  if (wait) {
    // The first that applies wins: match, cancellation, timeout. A wait can also end with none of
    // them, as when the program exits; the header then shows just the status and exit code.
    if (wait->matched) {
      out += " matched=" + textutil::Quote(wait->match_line);
    } else if (wait->canceled) {
      out += " (wait cancelled)";
    } else if (wait->timed_out) {
      out += " (wait timed out — output may still be coming; poll pty_read)";
    }
  }
  if (info.status == pty::Status::kExited) out += fmt::format(" exit_code={}", info.exit_code);
  out.push_back('\n');
  if (skipped > 0) {
    out += fmt::format("[{} bytes of earlier output were lost: the session keeps only its newest {} bytes]\n", skipped,
                       pty::kDefaultRingSize);
  }
  // Drops line feeds only; blanks after a prompt such as "PTY$ " stay in the report.
  std::string_view body = output;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  out += body.empty() ? std::string_view("(no new output)") : body;
  const std::vector<std::string> hints = ClassifyOutput(output);
  if (!hints.empty()) {
    out += "\n\n[hints]";
    for (const auto& h : hints) out += "\n- " + h;
  }
  return out;
}

// Returns the matched part and not the whole line, so the refusal can name it: "ssh -o
// StrictHostKeyChecking=no h" gives "StrictHostKeyChecking=no". A value such as yes matches no
// alternative and gives an empty string.
std::string HostKeyCheckBypass(std::string_view line) {
  // Options are case-insensitive for ssh; "=" or blanks separate the value,
  // and quotes may wrap either part.
  static const RE2 kBypass(
      "(?i)(stricthostkeychecking[\"']?\\s*[= ]\\s*[\"']?(?:no|off|accept-new)\\b|"
      "userknownhostsfile[\"']?\\s*[= ]\\s*[\"']?/dev/null)");
  re2::StringPiece match;
  // The outer parentheses are the one capturing group, and they fill match; the inner ones are
  // marked ?: so that they do not count. match points into line, hence the copy on return.
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), kBypass, &match)) return "";
  return std::string(match.data(), match.size());
}

}  // namespace pelmo::ptytools
