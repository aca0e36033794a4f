/*
 * Lets a model list, read, save and delete stored memories in a user or project layer through
 * tools that share one file store. A call's text is decoded into a JSON object, its fields are
 * copied into typed locals, the layer is checked, and only then is the store touched. Saving has
 * two extra gates on the body, one for transient directives and one for project-looking text in
 * the user layer, both skipped by confirmed=true. Failures come back as error results the caller
 * can read and act on. Separate destination queries decode the same text to tell where a save or
 * delete would land, without performing it.
 */
#include "pkg/tools/memory/memory_tools.h"

#include <re2/re2.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pelmo_tools_memory_resources.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/builtin/resources.h"

namespace pelmo::tools::memtools {
namespace {

using nlohmann::json;

constexpr char kNoStore[] = "memory store not configured";
constexpr char kBadLayer[] = "layer must be 'user' or 'project'";

std::string Res(std::string_view name) { return std::string(memory_res::Resource(name)); }

// Parses the embedded schema without exceptions and dumps it again, so the result is compact JSON
// whatever the resource's layout. A resource that does not parse yields "{}", so callers get valid
// JSON either way.
std::string Schema(std::string_view file) {
  auto j = json::parse(memory_res::Resource(file), nullptr, false);
  return j.is_discarded() ? "{}" : j.dump();
}

const char* JsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    // Integers, unsigned values and floats are separate value types in the library but share one
    // name in error messages.
    default: return "number";
  }
}

// The call's arguments as an object. Empty text fails unless empty_ok; the
// literal null is an empty object, as a JSON decoder into a record takes it.
errs::Result<json> DecodeArgs(std::string_view input, bool empty_ok) {
  const std::string_view t = textutil::TrimSpace(input);
  if (t.empty()) {
    if (empty_ok) return json::object();
    return errs::Fail("unexpected end of JSON input");
  }
  // With exceptions turned off, a syntax error gives a discarded value, which has to be tested
  // before the null and object checks.
  auto j = json::parse(t, nullptr, false);
  if (j.is_discarded()) return errs::Fail("invalid JSON in the arguments");
  if (j.is_null()) return json::object();
  if (!j.is_object()) return errs::Fail(fmt::format("cannot unmarshal {} into the arguments object", JsonTypeName(j)));
  return j;
}

// Copies a string field into out. A missing or null field succeeds and leaves out untouched, so
// the caller's initial value acts as the default and a required field must be checked afterwards.
// Int and Bool follow the same rule.
errs::Status Str(const json& args, const char* key, std::string& out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  if (!it->is_string()) return errs::Fail(fmt::format("cannot unmarshal {} into field {} of type string", JsonTypeName(*it), key));
  out = it->get<std::string>();
  return {};
}

errs::Status Int(const json& args, const char* key, int64_t& out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  // The message quotes the value itself, not its type, since "number" would not explain why 3.5 is
  // refused. 3.0 is refused too, because the parser stores it as a float.
  if (!it->is_number_integer()) return errs::Fail(fmt::format("cannot unmarshal {} into field {} of type int", it->dump(), key));
  out = it->get<int64_t>();
  return {};
}

errs::Status Bool(const json& args, const char* key, bool& out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  if (!it->is_boolean()) return errs::Fail(fmt::format("cannot unmarshal {} into field {} of type bool", JsonTypeName(*it), key));
  out = it->get<bool>();
  return {};
}

Result InvalidArgs(const errs::Error& e) { return ErrorResult("invalid args: " + e.Text()); }

// Shortens a match to 40 code points plus "...", so a marker stays brief in the refusal text. A
// match of exactly 40 is kept whole; one of 41 loses its last code point.
std::string CutMatch(std::string_view m) {
  if (textutil::RuneCount(m) <= 40) return std::string(m);
  size_t at = 0;
  // Advances by whole code points so the cut never splits a multi-byte character. The minimum step
  // of 1 keeps the loop moving if a decode reports zero width.
  for (int i = 0; i < 40; ++i) at += std::max<size_t>(textutil::DecodeRune(m.substr(at)).width, 1);
  return std::string(m.substr(0, at)) + "...";
}

// Rounds down to the start of the UTC day before adding, so expiry falls on a midnight and not a
// full 24 hours per day: at 15:00 UTC, days = 1 gives the coming midnight, 9 hours away.
std::chrono::system_clock::time_point MidnightUTCPlusDays(std::chrono::system_clock::time_point now, int64_t days) {
  const auto today = std::chrono::floor<std::chrono::days>(now);
  return today + std::chrono::days(days);
}

// Where a call on one layer lands: the layer's folder, and the file of the
// memory when save gives one. nullopt for input that names no layer, or a
// layer the store refuses (the call is refused anyway, and says why).
std::optional<CallDestination> LayerDestination(const memory::FileStore* store, std::string_view input,
                                                bool with_file) {
  if (store == nullptr) return std::nullopt;
  auto args = DecodeArgs(input, false);
  if (!args) return std::nullopt;
  std::string layer_text, name;
  if (!Str(*args, "layer", layer_text) || !Str(*args, "name", name)) return std::nullopt;
  const auto layer = memory::ParseLayer(layer_text);
  if (!layer) return std::nullopt;
  const std::string& dir = store->DirFor(*layer);
  if (dir.empty()) return std::nullopt;
  CallDestination out;
  out.place = fmt::format("{} memory in {}", memory::LayerName(*layer), dir);
  if (with_file) {
    // A name the store cannot turn into a file leaves the list empty, while the layer's folder is
    // still reported.
    if (auto file = store->FileFor(*layer, name)) out.files.push_back(std::move(*file));
  }
  return out;
}

constexpr char kTransientRefusal[] =
    "this looks like a TRANSIENT run-control directive (keep going / never stop / re-arm the timer / work overnight / "
    "keep pushing X). It is session-scoped, not a durable fact: persisting it would inject it into every future turn "
    "and override the user's real-time stop commands. Use a session pin for this instead of memory. If it is "
    "genuinely a timeless preference despite the wording, resubmit with confirmed=true.";

}  // namespace

// Collects hints that a text is about one project. Each of the four checks adds at most one
// marker, its first hit, so the result has zero to four entries; an empty result means no hint was
// found.
std::vector<std::string> ProjectScopeMarkers(std::string_view body) {
  // The patterns are compiled once, on first use, and kept for the life of the process. The added
  // outer parentheses form the capture group that PartialMatch writes to m; the inner groups are
  // non-capturing, so the whole match is returned. This one needs two parts after the drive:
  // C:\work\app matches, C:\work does not.
  static const RE2* const kWinPath = new RE2("(" R"(\b[A-Za-z]:[\\/][\w.\-]+(?:[\\/][\w.\-]+)+)" ")");
  static const RE2* const kUnixPath = new RE2("(" R"((?:^|\s)/(?:dev|home|Users|root|opt|var|etc|tmp|srv|mnt|usr)/[\w.\-/]+)" ")");
  // Needs a folder before the file name, so src/main.go matches and a bare main.go does not. In a
  // deeper path such as a/b/c.go, the marker shows just b/c.go.
  static const RE2* const kRepoFile = new RE2(
      "(" R"(\b[\w\-]+/[\w\-.]+\.(?:md|go|py|ts|tsx|js|jsx|json|toml|yaml|yml|sh|ps1|sql|rs|java|c|cpp|h|hpp|rb|php|kt|swift|scala|tf|hcl)\b)" ")");
  static const char* const kPhrases[] = {
      "工作目录", "项目目录", "当前项目", "当前应用", "当前 cwd", "当前cwd", "本项目", "此项目",
      "working directory", "working dir", "current project", "current repo", "this repo", "this project",
      "this app", "this codebase",
  };
  std::vector<std::string> out;
  const re2::StringPiece text(body.data(), body.size());
  re2::StringPiece m;
  if (RE2::PartialMatch(text, *kWinPath, &m)) {
    out.push_back("absolute path " + CutMatch(std::string_view(m.data(), m.size())));
  }
  if (RE2::PartialMatch(text, *kUnixPath, &m)) {
    // The pattern may consume the whitespace in front of the slash, so it is trimmed off before
    // the path is shortened and shown.
    out.push_back("absolute path " + CutMatch(textutil::TrimSpace(std::string_view(m.data(), m.size()))));
  }
  if (RE2::PartialMatch(text, *kRepoFile, &m)) {
    out.push_back("in-repo file reference " + CutMatch(std::string_view(m.data(), m.size())));
  }
  // Only the body is lowercased, so entries in kPhrases must be written in lower case or they can
  // never match.
  const std::string lower = textutil::ToLower(body);
  for (const char* p : kPhrases) {
    if (lower.find(p) != std::string::npos) {
      out.push_back("phrase " + textutil::Quote(p));
      break;
    }
  }
  return out;
}

// ---- recall_user_memory / recall_project_memory ----

std::string RecallMemoryTool::Name() const {
  return layer_ == memory::Layer::kProject ? "recall_project_memory" : "recall_user_memory";
}

std::string RecallMemoryTool::Description() const {
  return fmt::format("List or read {} memories. Pass empty 'name' to list; pass a name to read one.",
                     layer_ == memory::Layer::kProject ? "current project's" : "cross-project user-level");
}

std::string RecallMemoryTool::InputSchema() const { return Schema("schemas/recall_memory.json"); }

// One tool serves both listing and reading: a missing, null or empty name lists the layer, and so
// does entirely empty input, which the other tools reject. Arguments are decoded before the store
// is checked, so malformed input is reported even when no store is configured.
errs::Result<Result> RecallMemoryTool::Execute(const kit::Context&, std::string_view input, ExecEnv&) {
  auto args = DecodeArgs(input, true);
  if (!args) return InvalidArgs(args.error());
  std::string name;
  if (auto s = Str(*args, "name", name); !s) return InvalidArgs(s.error());
  if (!store_) return ErrorResult(kNoStore);
  if (!name.empty()) {
    auto m = store_->Get(layer_, name);
    if (!m) return ErrorResult(m.error().Text());
    return TextResult(fmt::format("name: {}\ntype: {}\ndescription: {}\n\n{}", m->name, m->type, m->description, m->body));
  }
  auto list = store_->List(layer_);
  if (!list) return ErrorResult(list.error().Text());
  if (list->empty()) return TextResult("(no memories)");
  std::string out;
  for (const auto& m : *list) out += fmt::format("- {} [{}] {}\n", m.name, m.type, m.description);
  return TextResult(std::move(out));
}

// ---- recall_user_section ----

std::string RecallUserSectionTool::Description() const { return Res("descriptions/recall_user_section.txt"); }
std::string RecallUserSectionTool::InputSchema() const { return Schema("schemas/recall_user_section.json"); }

errs::Result<Result> RecallUserSectionTool::Execute(const kit::Context&, std::string_view input, ExecEnv&) {
  auto args = DecodeArgs(input, false);
  if (!args) return InvalidArgs(args.error());
  std::string name;
  if (auto s = Str(*args, "name", name); !s) return InvalidArgs(s.error());
  if (!store_) return ErrorResult(kNoStore);
  // The name is mapped onto a fixed set of pages and never used as a path itself. A missing name
  // stays empty and ends in the same error as an unknown one.
  std::string_view file;
  if (name == "basic") file = memory::kUserBasicPage;
  else if (name == "rules") file = memory::kUserRulesPage;
  else if (name == "relations") file = memory::kUserRelationsPage;
  else if (name == "profile") file = memory::kUserProfilePage;
  else return ErrorResult("name must be one of: basic, rules, relations, profile");
  std::string text = store_->LoadUserPage(file);
  // A page of nothing but whitespace counts as empty and gets an explanatory note; otherwise the
  // text is returned untrimmed.
  if (textutil::TrimSpace(text).empty()) {
    return TextResult(fmt::format("(_user_{}.md is empty — synth has not produced this section yet)", name));
  }
  return TextResult(std::move(text));
}

// ---- save_memory ----

std::string SaveMemoryTool::Description() const { return Res("descriptions/save_memory.txt"); }
std::string SaveMemoryTool::InputSchema() const { return Schema("schemas/save_memory.json"); }

// The order of checks matters: argument types, layer, the two body checks, then the store. A
// refusal therefore leaves nothing written, and the caller can resubmit with a changed layer or
// confirmed=true.
errs::Result<Result> SaveMemoryTool::Execute(const kit::Context&, std::string_view input, ExecEnv&) {
  auto args = DecodeArgs(input, false);
  if (!args) return InvalidArgs(args.error());
  std::string layer_text, name, type, description, body;
  int64_t expires_days = 0;
  bool confirmed = false;
  // The braced list is evaluated left to right before the loop starts, so all fields are decoded
  // first and the error reported is the earliest failing one in this order.
  for (auto s : {Str(*args, "layer", layer_text), Str(*args, "name", name), Str(*args, "type", type),
                 Str(*args, "description", description), Str(*args, "body", body),
                 Int(*args, "expires_days", expires_days), Bool(*args, "confirmed", confirmed)}) {
    if (!s) return InvalidArgs(s.error());
  }
  const auto layer = memory::ParseLayer(layer_text);
  if (!layer) return ErrorResult(kBadLayer);
  if (!confirmed && memory::LooksLikeTransientDirective(body)) return ErrorResult(kTransientRefusal);
  // Only the user layer is screened for project markers; a project memory is expected to mention
  // paths and files.
  if (!confirmed && *layer == memory::Layer::kUser) {
    const auto marks = ProjectScopeMarkers(body);
    if (!marks.empty()) {
      std::string joined;
      // Joins markers with "; " between them, for example: absolute path /opt/app; phrase "this
      // repo".
      for (size_t i = 0; i < marks.size(); ++i) joined += (i ? "; " : "") + marks[i];
      return ErrorResult(fmt::format(
          "layer check failed: you picked 'user' but the body looks project-scoped ({}). User memories travel with "
          "the user across every repo (name, role, preferences). Project memories live with this repo (paths, "
          "files, hooks for THIS app). If this fact wouldn't be useful in a totally different repo tomorrow, "
          "resubmit with layer='project'. If it really is user-scoped despite the markers, resubmit with "
          "confirmed=true.",
          joined));
    }
  }
  if (!store_) return ErrorResult(kNoStore);
  memory::Memory m;
  m.layer = *layer;
  m.name = name;
  m.type = type;
  m.description = description;
  m.body = body;
  const auto now = std::chrono::system_clock::now();
  m.created_at = now;
  // Zero, the default when the field is absent, and negative values leave expires_at as the Memory
  // type initialises it.
  if (expires_days > 0) m.expires_at = MidnightUTCPlusDays(now, expires_days);
  if (auto s = store_->Save(m); !s) return ErrorResult(s.error().Text());
  // m.path is never set in this function, so it has to be read after Save.
  return TextResult(fmt::format("saved {}/{} -> {}", layer_text, name, m.path));
}

std::optional<CallDestination> SaveMemoryTool::DestinationOf(std::string_view input) const {
  return LayerDestination(store_.get(), input, true);
}

// ---- delete_memory ----

std::optional<CallDestination> DeleteMemoryTool::DestinationOf(std::string_view input) const {
  // Asks for the folder alone, so the destination of a delete lists no file, unlike that of a
  // save.
  return LayerDestination(store_.get(), input, false);
}

std::string DeleteMemoryTool::Description() const { return Res("descriptions/delete_memory.txt"); }
std::string DeleteMemoryTool::InputSchema() const { return Schema("schemas/delete_memory.json"); }

errs::Result<Result> DeleteMemoryTool::Execute(const kit::Context&, std::string_view input, ExecEnv&) {
  auto args = DecodeArgs(input, false);
  if (!args) return InvalidArgs(args.error());
  std::string layer_text, name;
  for (auto s : {Str(*args, "layer", layer_text), Str(*args, "name", name)}) {
    if (!s) return InvalidArgs(s.error());
  }
  const auto layer = memory::ParseLayer(layer_text);
  if (!layer) return ErrorResult(kBadLayer);
  if (!store_) return ErrorResult(kNoStore);
  if (auto s = store_->Delete(*layer, name); !s) return ErrorResult(s.error().Text());
  // The callback is optional and runs only once the delete has succeeded, with the layer that
  // changed; a failed delete returns before reaching it.
  if (compact_after_) compact_after_(*layer);
  return TextResult(fmt::format("deleted {}/{}", layer_text, name));
}

// Builds the whole tool set around one shared store. The recall class appears twice, and its layer
// argument decides the name and description each instance reports. A null store is accepted here:
// the tools still exist, and their calls answer with the "not configured" error once the arguments
// pass.
std::vector<std::shared_ptr<Tool>> NewMemoryTools(const std::shared_ptr<memory::FileStore>& store) {
  return {
      std::make_shared<RecallMemoryTool>(memory::Layer::kUser, store),
      std::make_shared<RecallMemoryTool>(memory::Layer::kProject, store),
      std::make_shared<RecallUserSectionTool>(store),
      std::make_shared<SaveMemoryTool>(store),
      std::make_shared<DeleteMemoryTool>(store),
  };
}

}  // namespace pelmo::tools::memtools
