// The contract every tool implements: built-in tools, service tools, remote
// tools of tool servers, external agents and browser operations alike. A tool
// has a name, a description and an input schema that are offered to the
// model, and an operation that runs one call with the per-call environment
// (ExecEnv) through which it reaches the services of the calling agent.
//
// Failures are answers: Execute puts every problem it meets into its Result
// (is_error set, one text block saying what went wrong) and gives an error
// only for something outside the tool's own contract. The agent's executor
// folds both outcomes into one Result with NormalizeOutcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/llm/types.h"
#include "pkg/tools/services.h"

namespace pelmo::config {
class SecretValues;
}  // namespace pelmo::config

namespace pelmo::tools {

// Agent modes a tool may be offered in.
inline constexpr char kModePrimary[] = "primary";
inline constexpr char kModeWorker[] = "worker";
inline constexpr char kModePlan[] = "plan";

// Whether calls may run side by side and whether a permission prompt is due.
enum class Safety {
  kReadOnly,    // "read_only": the call only reads
  kMutating,    // "mutating": the call changes something
  kBackground,  // "background": the call starts or cancels work that runs on by itself
};

// "read_only", "mutating" or "background".
std::string_view SafetyName(Safety safety);

// The kind of operation a call performs, as clients that draw tool calls
// group them ("read", "edit", ... on the ACP wire).
enum class ToolKind { kOther, kRead, kEdit, kDelete, kSearch, kExecute, kFetch, kThink, kSwitchMode };

// What the rest of pelmo knows about a tool beyond its schema, declared by
// the tool itself so no other package keeps a list of tool names. The
// defaults are the safe answers, and what a tool that declares nothing (an
// MCP tool, a test double) gets: kind "other", asked about by a permission
// gate, counted by the repeated-call stop.
struct ToolFacts {
  ToolKind kind = ToolKind::kOther;
  // Non-empty: the tool changes nothing outside pelmo's own state (its job
  // records, to-do list, scheduler, memory), so a permission gate lets it
  // run without asking; the text says why that holds for this tool.
  std::string_view bookkeeping{};
  // A status poll: asking again and getting the same answer is what waiting
  // for a job looks like, so the repeated-call stop does not count it.
  bool repeat_exempt = false;
  // Offered to an agent in mode "worker" when tools.worker_whitelist names
  // no tools (a whitelist that does name some decides alone).
  bool worker_default = false;
  // Handed to a task sub-agent whose call names no tools.
  bool task_worker_default = false;
  // A text result longer than this many bytes goes to the cold store behind
  // a stub, in place of compression.cold_stub_threshold; negative: never;
  // 0: the general threshold. A compression.cold_stub_thresholds_by_tool
  // table with entries replaces what every tool declares.
  int64_t cold_stub_threshold = 0;
};

// What one call gives back. Owned by the caller once returned.
struct Result {
  // As a rule exactly one block of type "text".
  std::vector<llm::ContentBlock> content;
  // The call failed; the text says why.
  bool is_error = false;
  // The tool cut its answer at one of its caps (lines, bytes, files,
  // matches); the text says what was left out and how to get it.
  bool truncated = false;
  // Wall time of the call; tools leave it 0, the executor fills it in.
  int64_t duration_ms = 0;

  // The text of the first text block (empty when there is none).
  std::string Text() const;
};

// One text block.
Result TextResult(std::string text);
// One text block with is_error set.
Result ErrorResult(std::string text);

// The executor's folding of Execute's outcome: an error becomes an error
// Result carrying the error's text; a Result without content and without the
// error flag becomes the non-error text "(empty)"; anything else unchanged.
Result NormalizeOutcome(errs::Result<Result> outcome);

// The image argument of the vision-model hook.
struct ImageInput {
  llm::SharedText data;    // the image's bytes, shared with the model call's request (never copied)
  std::string media_type;  // a MIME type such as "image/png"
  std::string uri;
};

// One completion through one of the agent's auxiliary models.
struct CompletionRequest {
  std::string system;
  std::string user;
  int64_t max_tokens = 0;  // 0 or less: the hook's own default
  // Only for the vision hook; the text hooks ignore them.
  std::vector<ImageInput> images;
};
using CompletionFunc = std::function<errs::Result<std::string>(const kit::Context&, const CompletionRequest&)>;

// A sub-agent to run: a child agent that runs exactly one turn on the
// prompt with a subset of the calling agent's tools and the calling agent's
// permission gate, and whose visible text becomes the answer.
struct SubAgentRequest {
  std::string prompt;              // its only user message
  std::string label;               // short description; names a background task ("[sub-agent] <label>")
  std::vector<std::string> tools;  // names from the caller's registry; "task" never; "view_detail" always
  int64_t max_steps = 0;           // model-call rounds; below 1: 60
  std::string provider;            // blank: the caller's current provider; else used as given
  std::string model;               // blank: the caller's current model; else used as given
  std::string kind;                // the calling tool ("explore", "sub-agent", ...), put on forwarded events
  std::string mode;                // the child's agent mode; blank: the caller's current mode
  // Kept by the runner until the child's turn has ended, also after a move
  // to the background: a tool lets go of a resource the child works with (a
  // browser) exactly when the child can no longer touch it. May be null.
  std::shared_ptr<void> hold;
};

// What a foreground sub-agent gives back. The text is always meant for the
// model: "[done · ...]", "[SUBAGENT_HALTED_MAX_STEPS]...", "[in-progress ·
// ... task_id=...]" (moved to the background at the time limit) or, with err
// set, "[canceled · ...]" plus the partial text. err alone (empty text): the
// child could not be built ("spawn sub-agent: ...").
struct SubAgentOutcome {
  std::string text;
  std::optional<errs::Error> err;
};
// Runs a sub-agent in the foreground: waits for its end, the end of ctx, or
// the configured time limit (then the child becomes a background task).
using SubAgentSpawnFunc = std::function<SubAgentOutcome(const kit::Context&, const SubAgentRequest&)>;
// Starts a sub-agent as a background task (kind "in_process") and gives the
// task id at once; ctx only bounds the start, not the child.
using SubAgentSpawnBackgroundFunc =
    std::function<errs::Result<std::string>(const kit::Context&, const SubAgentRequest&)>;

// A permission gate: (context, tool name, tool use id, safety class, raw
// JSON input); an error refuses the call and its text says why.
using PermissionGateFunc = std::function<errs::Status(const kit::Context& ctx, const std::string& tool_name,
                                                      const std::string& tool_use_id, Safety safety,
                                                      const std::string& input)>;

// Records that the agent has seen the file (absolute path) at this
// modification time (Unix milliseconds).
using ReadFileRecordFunc = std::function<void(const std::string& path, int64_t mtime_ms)>;
// The last recorded modification time of the path, or nullopt when the agent
// has not read it.
using ReadFileCheckFunc = std::function<std::optional<int64_t>(const std::string& path)>;

// The environment of one call, built by the agent afresh for every call and
// never shared between calls. Every callable, accessor and provider may be
// empty: a tool that needs one looks it up on every call and answers with
// its own message when it is missing (see Accessor for empty versus null).
struct ExecEnv {
  // The agent's working directory; relative paths in arguments start here.
  std::string cwd;
  // The session's project state directory (its .pelmo, whether or not it
  // exists yet).
  std::string project_dir;
  // The agent's mode ("primary", "worker", "plan").
  std::string mode;
  // pelmo's own secret values, masked in every file a tool reads for a
  // model (builtin::ModelView); none are looked for when null.
  std::shared_ptr<const config::SecretValues> secret_values;
  Accessor<ColdStore> cold_get;             // the agent's cold store
  Accessor<pty::Manager> pty_sessions_get;  // the agent's pseudo-console manager (created on first use)
  CompletionFunc sub_agent_llm;             // compression model, else the agent's current model
  CompletionFunc summary_model_llm;         // the configured summary model
  CompletionFunc vision_model_llm;          // the configured vision model (reads images)
  std::shared_ptr<media::ImageGenProvider> image_gen;  // media providers, each possibly absent
  std::shared_ptr<media::ImageEditProvider> image_edit;
  std::shared_ptr<media::TTSProvider> tts;
  Accessor<sessionclient::Client> session_index_get;  // the history-daemon client
  Accessor<SessionStore> sessions_get;                // the session store
  Accessor<skills::Catalog> skills_get;               // the agent's skills catalog
  Accessor<scheduler::Scheduler> scheduler_get;       // the front end's scheduler (absent in one-shot mode and the HTTP API)
  std::string session_id;
  // Set when the calling agent is a sub-agent: its own id.
  std::string sub_agent_id;
  ReadFileRecordFunc read_file_record;
  ReadFileCheckFunc read_file_check;
  SubAgentSpawnFunc sub_agent_spawn;
  SubAgentSpawnBackgroundFunc sub_agent_spawn_background;
  // The calling session's permission gate, for a tool through which someone
  // else acts for the user (a delegated agent asking about its own calls);
  // an error refuses. Empty: the session has no gate.
  PermissionGateFunc permission_gate;
};

// The interface every tool implements. Implementations must be safe for
// concurrent use: the executor runs consecutive read-only and background
// calls in parallel, and a sub-agent may share the parent's tool objects.
class Tool {
 public:
  virtual ~Tool() = default;

  // The description shown to the model.
  virtual std::string Description() const = 0;
  // Runs one call with the raw JSON input. See the file comment for the
  // convention on failures. The context is the turn's; tools that loop over
  // many items check it.
  virtual errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) = 0;
  // A JSON Schema of type "object" for the input; a fresh copy per call.
  virtual std::string InputSchema() const = 0;
  // The agent modes the tool is offered in; empty means every mode.
  virtual std::vector<std::string> Modes() const = 0;
  // The name the model calls the tool by; unique within a registry.
  virtual std::string Name() const = 0;
  // The tool's facts; a wrapper forwards its inner tool's.
  virtual ToolFacts Facts() const { return {}; }
};

// Optional interface: a tool that declares its safety class. A tool without
// it counts as mutating.
class HasSafety {
 public:
  virtual ~HasSafety() = default;
  virtual Safety GetSafety() const = 0;
  // The class of one call with this raw input; GetSafety() unless the tool
  // knows better: a call whose input decides whether it reaches out with the
  // user's credentials (a configuration proposed to a probe) is no plain read.
  virtual Safety SafetyForInput(std::string_view input) const {
    (void)input;
    return GetSafety();
  }
};

// Optional interface: a tool that answers true is left out of listings and
// schemas but stays callable by name.
class HiddenTool {
 public:
  virtual ~HiddenTool() = default;
  virtual bool HiddenInListing() const = 0;
};

// Optional interface: a tool whose input may carry a secret (a password typed
// into a terminal). Before the call runs, the executor asks for the form of
// the input that may be kept: the history, the session file, the history
// index, events and logs get that form, the tool itself the real input.
class InputMasker {
 public:
  virtual ~InputMasker() = default;
  // The input with its secret replaced, or nullopt when it holds none.
  virtual std::optional<std::string> MaskInput(std::string_view input, ExecEnv& env) const = 0;
};

// A file one call would change through a link that leads out of the working
// directory: the path as the call names it, and the file the change lands in.
struct LinkedTarget {
  std::string path;
  std::string target;
};

// Optional interface: a tool whose calls change files named in their input.
// A permission gate asks it before the call runs, so that the question names
// the file a link really leads to (a cloned repository's docs/notes.md ->
// ~/.bashrc), not only the name the model gave.
class ChangesFiles {
 public:
  virtual ~ChangesFiles() = default;
  // The files the call with this raw input would change where a link along
  // the path leads out of cwd, as the tool itself would resolve them; empty
  // when none does or the input names no file.
  virtual std::vector<LinkedTarget> LinkedTargets(std::string_view input, const std::string& cwd) const = 0;
};

// Where one call of a NamesDestination tool writes.
struct CallDestination {
  // What a permission question names after the tool's name ("project
  // memory in /w/.pelmo/memory"); a grant of that question covers the
  // tool's calls that land in the same place, and no others.
  std::string place;
  // The files the call changes, as the client is shown them.
  std::vector<std::string> files;
};

// Optional interface: a tool whose calls write where their input names no
// path (a memory saved by name into one of pelmo's own folders), so that a
// permission question says where the call lands, not only its input's
// words ("layer": "project").
class NamesDestination {
 public:
  virtual ~NamesDestination() = default;
  // Where the call with this raw input would write; nullopt when it would
  // write nothing (input that does not decode, a place the tool refuses).
  virtual std::optional<CallDestination> DestinationOf(std::string_view input) const = 0;
};

// The files a call changes through links out of its working directory
// (ChangesFiles), found once, before its permission gate judges it: the
// gate's question names them, and the call, once approved, writes through
// no other link out of the folder (a link swapped while the user was asked
// is refused, not followed). Set by the agent for every call it gates.
kit::Context WithLinkedTargets(const kit::Context& ctx, std::vector<LinkedTarget> linked);
// Those files; empty when none were found or none were set.
std::vector<LinkedTarget> LinkedTargetsOf(const kit::Context& ctx);

// The declared safety, or kMutating when the tool declares none or is null.
Safety SafetyOf(const Tool* tool);
// The safety of one call: the declared SafetyForInput, or kMutating when the
// tool declares none or is null. What a permission gate is told.
Safety SafetyOfCall(const Tool* tool, std::string_view input);

// A derived context that says the front end's permission gate approved the
// call it runs.
kit::Context WithPermissionApproved(const kit::Context& ctx);
// True only when the context carries that approval.
bool PermissionApproved(const kit::Context& ctx);

}  // namespace pelmo::tools
