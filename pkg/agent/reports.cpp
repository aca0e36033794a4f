// Introspection: the snapshot, the token breakdown and the debug report of an
// agent. Memory layers, the skills catalog and MCP connections join the
// figures when the agent is built with them; without them their figures are
// zero and their report sections are left out.
#include "pkg/agent/reports.h"
#include "pkg/jsonkit/reader.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/agent/memory_wiring.h"
#include "pkg/memory/store.h"
#include "pkg/skills/skills.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/mcp/client.h"
#include "pkg/compact/turns.h"
#include "pkg/prompt/prompt.h"
#include "pkg/textutil/display.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/tokens/tokens.h"

namespace pelmo::agent {

namespace {

// Removes line ends at the tail only and leaves inner ones and other blanks alone. Callers use it
// so that a body built line by line does not put extra empty lines before the next section.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string Stamp(std::chrono::system_clock::time_point t) { return textutil::FormatRFC3339(t, true); }

// Ends the body with a newline if it lacks one and then adds an empty line: title "t" with body
// "a" gives "===== t =====\na\n\n". The empty() test must come first, since back() on an empty
// string is undefined.
void Section(std::string& out, std::string_view title, std::string body) {
  out += fmt::format("===== {} =====\n", title);
  out += body;
  if (body.empty() || body.back() != '\n') out += '\n';
  out += '\n';
}

}  // namespace

// The input schema is counted as its raw JSON text, and nothing is added for the wrapping a
// provider puts around a tool.
int64_t EstimateSchemaTokens(const llm::ToolSchema& s) {
  return tokens::Estimate(s.name) + tokens::Estimate(s.description) + tokens::Estimate(s.input_schema);
}

// ContextBreakdown passes an empty tool list because it reports the tools as a figure of their
// own.
int64_t EstimateFrameTokens(const std::string& system, const std::string& envelope,
                            const std::vector<llm::ToolSchema>& tools) {
  int64_t n = tokens::Estimate(system) + tokens::Estimate(envelope);
  for (const auto& t : tools) n += EstimateSchemaTokens(t);
  return n;
}

// Counts text, thinking, tool input and the text inside tool results. Tool names, ids and image
// data add nothing, so a message holding just a picture comes out with whatever its empty text is
// estimated at.
int64_t EstimateMessageTokens(const llm::Message& m) {
  int64_t n = 0;
  for (const auto& b : m.content) {
    n += tokens::Estimate(b.text) + tokens::Estimate(b.thinking);
    if (b.tool_use) n += tokens::Estimate(b.tool_use->input);
    if (b.tool_result)
      for (const auto& c : b.tool_result->content) n += tokens::Estimate(c.text);
  }
  return n;
}

// The fields copied under mu_ belong to one moment. The model selection is read before the lock,
// and the state and statistics after it, so during a running turn those can be slightly older or
// newer than the messages.
DebugSnapshot Agent::Snapshot() const {
  DebugSnapshot s;
  const ModelSelection sel = CurrentModelSelection();
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.session_id = session_id_;
    s.effort = effort_;
    s.show_tools = show_tools_;
    s.show_think = show_think_;
    s.messages = messages_;
  }
  s.state = StateName();
  s.provider = sel.provider;
  s.model = sel.model;
  s.mode = sel.mode;
  s.max_loop_steps = opts_.config->agent.max_loop_steps;
  s.created_at = created_at_;
  s.stats = Stats();
  if (cold_) {
    const auto cs = cold_->Stats();
    s.cold_entries = cs.entries;
    s.cold_bytes = cs.total_bytes;
  }
  // Uses the id copied under the lock above, so the tasks match the session that the snapshot
  // names.
  if (opts_.bg_tasks) s.bg_tasks = opts_.bg_tasks->SnapshotForSession(s.session_id);
  return s;
}

// The next turn's frame without its dynamic parts (persona, memory indexes,
// recap, user pages, pins, goal, recalled memories): the skill sections are
// in, since every request of the turn carries them.
RequestFrame Agent::PreviewRequestFrame() const {
  const ModelSelection sel = CurrentModelSelection();
  RequestFrame f;
  // The sections are kept in the frame as well as passed to the prompt, so that ContextBreakdown
  // can estimate them apart from the text they are built into.
  f.skills = CurrentSkillSections();
  prompt::BuildInput in;
  in.mode = sel.mode;
  in.cwd = opts_.cwd;
  in.project_instructions = opts_.project_instructions;
  in.shell_name = opts_.shell_name;
  in.always_on_skills = f.skills.always_on;
  in.activated_skills = f.skills.activated;
  in.skill_index = f.skills.index;
  // Build must run first: the envelope call on the next line moves the input away, and nothing may
  // read it after that.
  f.system = prompt::Build(in);
  f.envelope = prompt::BuildTurnEnvelope(std::move(in));
  f.tools = opts_.tool_reg->SchemaFor(sel.mode);
  return f;
}

// Keeps estimates from earlier calls in breakdown_, in four parts with separate keys: the frame by
// its full text, the tools by mode, the messages by history generation, size and two settings, and
// the skills by their joined text. A part whose key still matches is taken from the memo, and the
// others are estimated again and stored at the end. A new input that affects a figure has to join
// that part's key, or stale numbers will be shown.
ContextStats Agent::ContextBreakdown() const {
  ContextStats st;
  // The history's key before anything is read: a figure taken from a newer
  // history stored under an older key only costs one more estimate later.
  uint64_t generation = 0;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    generation = history_generation_;
    size = messages_.size();
  }
  // The turn limit and the reasoning echo are part of the messages key, so a change of either
  // leads to a new estimate even when the history has not moved.
  const int64_t hard = HardRecentTurns();
  const bool echo = RequiresReasoningEcho();
  const std::string mode = CurrentModelSelection().mode;
  const RequestFrame frame = PreviewRequestFrame();
  // The zero bytes keep the borders between the sections in the key: without them "ab" followed by
  // "c" would look the same as "a" followed by "bc".
  const std::string skills_text = frame.skills.always_on + '\0' + frame.skills.activated + '\0' + frame.skills.index;
  BreakdownMemo memo;
  {
    // The memo is copied so that estimating runs without the lock. Two callers may then both miss
    // and do the same work, and the later one simply overwrites the entry.
    std::lock_guard<std::mutex> lock(breakdown_mu_);
    memo = breakdown_;
  }
  const bool frame_hit = memo.frame_valid && memo.system == frame.system && memo.envelope == frame.envelope;
  const bool tools_hit = memo.tools_valid && memo.tools_mode == mode;
  const bool messages_hit = memo.messages_valid && memo.generation == generation && memo.size == size &&
                            memo.hard == hard && memo.echo == echo;
  const bool skills_hit = memo.skills_valid && memo.skills_text == skills_text;

  st.system_prompt_tokens = frame_hit ? memo.system_tokens : EstimateFrameTokens(frame.system, frame.envelope, {});
  if (tools_hit) {
    st.tools_tokens = memo.tools_tokens;
    st.mcp_tools = memo.mcp_tools;
    st.mcp_tools_tokens = memo.mcp_tools_tokens;
  } else {
    // tools_tokens includes the MCP tools, and mcp_tools_tokens is the share of them within it, so
    // the two must not be added together.
    for (const auto& s : frame.tools) {
      const int64_t t = EstimateSchemaTokens(s);
      st.tools_tokens += t;
      // Tools of MCP servers are offered as "<server>__<tool>".
      if (s.name.find("__") != std::string::npos) {
        ++st.mcp_tools;
        st.mcp_tools_tokens += t;
      }
    }
  }
  if (messages_hit) {
    st.messages_tokens = memo.messages_tokens;
  } else {
    // Estimates the shaped messages that go to the model, not the raw history, so this figure can
    // be well below the one in the session statistics.
    for (const auto& m : CompressedSnapshot()) st.messages_tokens += EstimateMessageTokens(m);
  }
  if (cold_) {
    const auto cs = cold_->Stats();
    st.cold_entries = cs.entries;
    st.cold_bytes = cs.total_bytes;
  }
  if (memory_ != nullptr && memory_->store != nullptr) {
    // The store's shared listing: no file is read again while nothing
    // changed, and no record is copied.
    const auto now = std::chrono::system_clock::now();
    // The folder is filled in before the listing is tried, so a layer that cannot be listed still
    // shows its path, with its counts left as they were. Both layers are compared with the same
    // now.
    auto count = [&](memory::Layer layer, int64_t& all, int64_t& fresh, std::string& dir) {
      dir = memory_->store->DirFor(layer);
      auto listed = memory_->store->ListShared(layer);
      if (!listed) return;
      all = static_cast<int64_t>(listed->size());
      fresh = std::count_if(listed->begin(), listed->end(),
                            [&](const memory::ListedPtr& m) { return !m->memory.IsExpired(now); });
    };
    count(memory::Layer::kUser, st.user_memory_count, st.user_memory_fresh, st.user_memory_dir);
    count(memory::Layer::kProject, st.project_memory_count, st.project_memory_fresh, st.project_memory_dir);
  }
  st.mcp_servers = static_cast<int64_t>(opts_.mcp_clients.size());
  if (opts_.skills) {
    auto ks = opts_.skills->GetStats("", "");
    st.skills_bundled = ks.by_source["bundled"];
    st.skills_user = ks.by_source["user"];
    st.skills_project = ks.by_source["project"];
    st.skills_always_on = ks.always_on;
    st.skills_activated = static_cast<int64_t>(opts_.skills->Activated().size());
    // The frame was built with these same sections, so this figure shows a part of the prompt and
    // is not an addition to system_prompt_tokens.
    st.skills_tokens = skills_hit ? memo.skills_tokens
                                  : tokens::Estimate(frame.skills.always_on) + tokens::Estimate(frame.skills.activated) +
                                        tokens::Estimate(frame.skills.index);
  }
  st.context_window = ContextWindow();

  // The lock is taken again just when something was missed, and the parts that hit are left
  // untouched, since another caller may have stored a newer value for them meanwhile.
  if (!(frame_hit && tools_hit && messages_hit && skills_hit)) {
    std::lock_guard<std::mutex> lock(breakdown_mu_);
    BreakdownMemo& m = breakdown_;
    if (!frame_hit) {
      m.frame_valid = true;
      m.system = frame.system;
      m.envelope = frame.envelope;
      m.system_tokens = st.system_prompt_tokens;
    }
    // The tools are those of the mode read above unless it changed meanwhile.
    if (!tools_hit && CurrentModelSelection().mode == mode) {
      m.tools_valid = true;
      m.tools_mode = mode;
      m.tools_tokens = st.tools_tokens;
      m.mcp_tools = st.mcp_tools;
      m.mcp_tools_tokens = st.mcp_tools_tokens;
    }
    if (!messages_hit) {
      m.messages_valid = true;
      m.generation = generation;
      m.size = size;
      m.hard = hard;
      m.echo = echo;
      m.messages_tokens = st.messages_tokens;
    }
    // Without a catalog no skills estimate was made, and storing its zero would turn it into a
    // valid entry.
    if (!skills_hit && opts_.skills) {
      m.skills_valid = true;
      m.skills_text = skills_text;
      m.skills_tokens = st.skills_tokens;
    }
  }
  return st;
}

// Appends titled sections to one string, taking the conversation from a single compressed copy so
// that the budget figures and the message listing agree. The snapshot, the frame and that copy are
// read one after the other, so a turn running meanwhile can make them differ a little.
std::string Agent::DebugReport() const {
  const DebugSnapshot s = Snapshot();
  const RequestFrame frame = PreviewRequestFrame();
  std::string out;

  std::string meta = fmt::format(
      "session_id   = {}\ncwd          = {}\nstate        = {}\nprovider     = {}\nmodel        = {}\n"
      "mode         = {}\neffort       = {}\nmax_loop     = {}\nshow_tools   = {}\nshow_think   = {}\n"
      "created_at   = {}",
      s.session_id, opts_.cwd, s.state, s.provider, s.model, s.mode, s.effort, opts_.max_loop_steps,
      s.show_tools ? "true" : "false", s.show_think ? "true" : "false", Stamp(s.created_at));
  if (!s.session_id.empty()) {
    // The path may come back empty, in which case the line is left out and not printed blank.
    const std::string path = session::SessionFilePath(opts_.sessions.get(), opts_.cwd, s.session_id);
    if (!path.empty()) meta += "\nsession_file = " + path;
  }
  Section(out, "meta", std::move(meta));

  const std::vector<llm::Message> shaped = CompressedSnapshot();
  int64_t shaped_tokens = 0, shaped_bytes = 0;
  for (const auto& m : shaped) {
    shaped_tokens += EstimateMessageTokens(m);
    shaped_bytes += compact::MessageBytes(m);
  }
  const int64_t raw_msgs = s.stats.total_messages;
  const int64_t to_llm = static_cast<int64_t>(shaped.size());
  std::string budget = fmt::format("messages: raw={}  →  to_llm={}  (compressed away {})\n", raw_msgs, to_llm,
                                   raw_msgs - to_llm);
  budget += fmt::format("tokens:   raw={}  →  to_llm={}", s.stats.est_tokens, shaped_tokens);
  // Handles an estimate of zero first because the percentage below divides by it. With raw=2000
  // and to_llm=1500 the line reads "saved 500 tokens, 25%", rounded down. When the shaped messages
  // are as large as the raw ones or larger, it says that there is no compression yet.
  if (s.stats.est_tokens < 1) {
    budget += "\n";
  } else if (s.stats.est_tokens - shaped_tokens > 0) {
    const int64_t saved = s.stats.est_tokens - shaped_tokens;
    budget += fmt::format("  (saved {} tokens, {}%)\n", saved, saved * 100 / s.stats.est_tokens);
  } else {
    budget += "  (no compression yet)\n";
  }
  budget += fmt::format("bytes:    raw={}  →  to_llm={}\n", textutil::HumanBytes(s.stats.total_bytes),
                        textutil::HumanBytes(shaped_bytes));
  budget += fmt::format("cold:     {} entries, {} total", s.cold_entries, textutil::HumanBytes(s.cold_bytes));
  Section(out, "context budget", std::move(budget));

  if (opts_.skills) {
    std::vector<skills::Skill> all = opts_.skills->All();
    // Sorted by name in a local copy, so that reports can be compared with each other whatever
    // order the catalog returns.
    std::sort(all.begin(), all.end(), [](const skills::Skill& a, const skills::Skill& b) { return a.name < b.name; });
    std::string sk = fmt::format("catalog: {} skills total\n", all.size());
    for (const auto& k : all) {
      sk += fmt::format("  - {:<20} [{:<8}] always={:<5}  src={}\n", k.name, k.category.empty() ? "-" : k.category,
                        k.always ? "true" : "false", k.source);
    }
    const std::vector<skills::Skill> active = opts_.skills->Activated();
    if (!active.empty()) {
      sk += "\nactivated (predicted relevant for next prompt):\n";
      for (const auto& k : active) sk += fmt::format("  - {}\n", k.name);
    }
    sk += fmt::format("\npredictor: in_flight={}", skill_predict_in_flight_.load() ? "true" : "false");
    Section(out, "skills", std::move(sk));
  }

  if (!opts_.mcp_clients.empty()) {
    std::string mc = fmt::format("{} MCP server(s) connected at startup\n", opts_.mcp_clients.size());
    for (const auto& c : opts_.mcp_clients) {
      if (!c) continue;
      const std::string version = c->ServerVersion();
      mc += fmt::format("  - {} [{}]  tools={}\n", c->ServerName(), version.empty() ? "?" : version, c->Tools().size());
    }
    mc += "tool names appear under section 'tools' below as '<server>__<tool>'\n";
    Section(out, "mcp", TrimTrailingNewlines(std::move(mc)));
  }

  Section(out, "system prompt (rendered, next-turn preview — dynamic bits empty)", frame.system);

  const auto& schemas = frame.tools;
  std::string tools = fmt::format("{} tools registered for mode={}\n\n", schemas.size(), s.mode);
  for (const auto& sc : schemas) {
    tools += fmt::format("- {}\n", sc.name);
    WriteIndented(tools, sc.description, "    ");
    if (!sc.input_schema.empty()) {
      // Parsed merely to learn whether the schema is valid JSON; the indented form is made from
      // the original text. A schema that does not parse is printed raw, so the report still shows
      // what the tool carries.
      nlohmann::json j = jsonkit::ParseOrDiscarded<nlohmann::json>(sc.input_schema);
      if (j.is_discarded()) {
        tools += fmt::format("  schema: {}\n", sc.input_schema);
      } else {
        std::string ind = compact::IndentJSON(sc.input_schema);
        tools += "  schema:\n    " + ind + "\n";
      }
    }
    tools += "\n";
  }
  Section(out, "tools (sent to LLM)", TrimTrailingNewlines(std::move(tools)));

  std::string msgs;
  if (shaped.empty()) msgs = "(no messages — fresh session)";
  // The index is the position in the compressed slice, so after compression it need not match the
  // position in the full history.
  for (size_t i = 0; i < shaped.size(); ++i) {
    msgs += fmt::format("[{}] role={}  size={}\n", i, shaped[i].role,
                        textutil::HumanBytes(compact::MessageBytes(shaped[i])));
    for (const auto& b : shaped[i].content) RenderBlockForDebug(msgs, b);
    msgs += "\n";
  }
  Section(out, "messages → LLM (compressed slice, exactly what next-turn sends)", TrimTrailingNewlines(std::move(msgs)));

  if (!s.bg_tasks.empty()) {
    std::string bg;
    for (const auto& t : s.bg_tasks) {
      bg += fmt::format("- {}  status={}  started={}\n    cmd: {}\n", t.id, t.StatusWord(), Stamp(t.started_at),
                        t.command);
      // Trimmed before the test, so output made up of nothing but line ends gives no "last" line.
      std::string last = TrimTrailingNewlines(t.last_snippet);
      if (!last.empty()) bg += fmt::format("    last: {}\n", last);
    }
    Section(out, "background tasks", TrimTrailingNewlines(std::move(bg)));
  }
  return out;
}

}  // namespace pelmo::agent
