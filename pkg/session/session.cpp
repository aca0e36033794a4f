#include "pkg/session/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/jsonkit/time_field.h"
#include "pkg/kit/context.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/env.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/filelock.h"
#include "pkg/textutil/base64.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::session {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using jsonkit::Dump;
using jsonkit::Reader;

constexpr char kKnownFile[] = ".known_sessions.json";
constexpr char kKnownLock[] = ".known_sessions.json.lock";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
// Room is left for the temporary and ".corrupt-<time>-N" suffixes within the
// usual 255-byte limit of one file-name element.
constexpr size_t kMaxFileNameBytes = 200;

// One entry of the known-sessions list.
struct KnownEntry {
  std::string id;
  Time created_at{};
};

std::string FormatTime(Time t) { return textutil::FormatRFC3339NanoOrZero(t, /*utc=*/true); }

[[noreturn]] void TypeError(const std::string& what) { throw json::type_error::create(302, what, nullptr); }

template <typename J>
void Decode(Reader<J>& r, Meta& v) {
  if (!r.Object()) return;
  r.Get("session_id", v.session_id);
  jsonkit::GetTime(r, "created_at", v.created_at);
  jsonkit::GetTime(r, "updated_at", v.updated_at);
  r.Get("cwd", v.cwd);
  r.Get("provider", v.provider);
  r.Get("model", v.model);
  r.Get("mode", v.mode);
  r.Get("first_user_message", v.first_user_message);
  r.Get("title", v.title);
  r.Get("agent_id", v.agent_id);
  r.Get("auto_compact_spec", v.auto_compact_spec);
  r.Get("keep_recent_turns", v.keep_recent_turns);
}

template <typename J>
void Decode(Reader<J>& r, KnownEntry& v) {
  // An entry that is not an object reads as an empty one, not as a list
  // that cannot be decoded.
  if (!r.value().is_object()) return;
  r.Get("id", v.id);
  jsonkit::GetTime(r, "created_at", v.created_at);
}

// The decoders above as one callable, for the jsonkit entry points.
constexpr auto kDecode = [](auto& r, auto& v) { Decode(r, v); };

// ---- lossless text forms ----

// Calls fn(path, value) for every text field of a message that may hold
// arbitrary bytes; a value fn gives back replaces the field. Fields are
// passed as views: a large text is not copied to be looked at.
using FieldVisitor = std::function<std::optional<std::string>(const std::string&, std::string_view)>;

void VisitField(const std::string& at, std::string& field, const FieldVisitor& fn) {
  if (auto v = fn(at, field)) field = std::move(*v);
}

void VisitField(const std::string& at, llm::SharedText& field, const FieldVisitor& fn) {
  if (auto v = fn(at, field)) field = std::move(*v);
}

void VisitBlocks(std::vector<llm::ContentBlock>& blocks, const std::string& prefix, const FieldVisitor& fn) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    llm::ContentBlock& b = blocks[i];
    const std::string p = prefix + std::to_string(i) + ".";
    VisitField(p + "type", b.type, fn);
    VisitField(p + "text", b.text, fn);
    VisitField(p + "image_url", b.image_url, fn);
    VisitField(p + "image_media_type", b.image_media_type, fn);
    VisitField(p + "thinking", b.thinking, fn);
    VisitField(p + "signature", b.signature, fn);
    if (b.tool_use) {
      VisitField(p + "tool_use.id", b.tool_use->id, fn);
      VisitField(p + "tool_use.name", b.tool_use->name, fn);
      VisitField(p + "tool_use.input", b.tool_use->input, fn);
    }
    if (b.tool_result) {
      VisitField(p + "tool_result.tool_use_id", b.tool_result->tool_use_id, fn);
      VisitBlocks(b.tool_result->content, p + "tool_result.content.", fn);
    }
  }
}

void VisitMessage(llm::Message& m, const FieldVisitor& fn) {
  VisitField("role", m.role, fn);
  VisitBlocks(m.content, "content.", fn);
}

// JSON text with the white space between tokens removed (strings kept).
std::string CompactJSONText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// How a tool call's raw input is stored: as the JSON value itself when that
// value gives back the same text (white space between tokens aside), else as
// a JSON string holding the exact text (invalid or cut-off JSON, numbers or
// escapes the parser would rewrite, or a bare string, which could not be
// told apart from the wrapped form).
ordered_json InputValue(const std::string& input) {
  if (input.empty()) return nullptr;
  ordered_json v = jsonkit::ParseOrDiscarded(input);
  if (!v.is_discarded() && !v.is_string() && textutil::ValidUTF8(input) && Dump(v) == CompactJSONText(input)) {
    return v;
  }
  return input;
}

void PatchInputs(ordered_json& content, const std::vector<llm::ContentBlock>& blocks) {
  for (size_t i = 0; i < blocks.size() && i < content.size(); ++i) {
    const llm::ContentBlock& b = blocks[i];
    if (b.tool_use) content[i]["tool_use"]["input"] = InputValue(b.tool_use->input);
    if (b.tool_result) PatchInputs(content[i]["tool_result"]["content"], b.tool_result->content);
  }
}

// The llm reader keeps a string input as its JSON text ("\"...\""); a
// string is always the wrapped exact text, so unwrap it.
void UnwrapInputs(const ordered_json& content, std::vector<llm::ContentBlock>& blocks) {
  if (!content.is_array()) return;
  for (size_t i = 0; i < blocks.size() && i < content.size(); ++i) {
    llm::ContentBlock& b = blocks[i];
    const ordered_json& jb = content[i];
    if (!jb.is_object()) continue;
    if (b.tool_use) {
      auto tu = jb.find("tool_use");
      if (tu != jb.end() && tu->is_object()) {
        auto in = tu->find("input");
        if (in != tu->end() && in->is_string()) b.tool_use->input = in->get<std::string>();
      }
    }
    if (b.tool_result) {
      auto tr = jb.find("tool_result");
      if (tr != jb.end() && tr->is_object()) {
        auto c = tr->find("content");
        if (c != tr->end()) UnwrapInputs(*c, b.tool_result->content);
      }
    }
  }
}

// Fields that are not valid UTF-8: the line carries them U+FFFD-replaced
// and, under "raw", their exact bytes.
ordered_json RawList(const std::vector<std::pair<std::string, std::string>>& exact) {
  ordered_json raw = ordered_json::array();
  for (const auto& [at, bytes] : exact) {
    ordered_json e = ordered_json::object();
    e["at"] = at;
    e["b64"] = textutil::EncodeBase64(bytes);
    raw.push_back(std::move(e));
  }
  return raw;
}

// The "raw" member of a line as (path, bytes); bad entries are a decode error.
std::vector<std::pair<std::string, std::string>> ReadRaw(const ordered_json& line) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = line.find("raw");
  if (it == line.end() || it->is_null()) return out;
  if (!it->is_array()) TypeError("raw: type must be array");
  for (const auto& e : *it) {
    if (!e.is_object() || !e.contains("at") || !e.contains("b64") || !e["at"].is_string() || !e["b64"].is_string()) {
      TypeError("raw: malformed entry");
    }
    auto bytes = textutil::DecodeBase64(e["b64"].get<std::string>());
    if (!bytes) TypeError("raw: illegal base64 data");
    out.emplace_back(e["at"].get<std::string>(), std::move(*bytes));
  }
  return out;
}

std::string TextLine(std::string_view kind, const char* key, const std::string& text) {
  ordered_json j = ordered_json::object();
  j["type"] = kind;
  j[key] = text;
  if (!textutil::ValidUTF8(text)) j["raw"] = RawList({{key, text}});
  return Dump(j);
}

std::string ReadTextLine(const ordered_json& line, const char* key) {
  std::string out;
  const auto failure =
      jsonkit::DecodeInto(line, out, [key](Reader<ordered_json>& r, std::string& text) { r.Get(key, text); });
  if (failure) TypeError(failure->Text());
  for (auto& [at, bytes] : ReadRaw(line)) {
    if (at == key) out = std::move(bytes);
  }
  return out;
}

// Meta text fields that may carry arbitrary bytes (a working directory
// need not be UTF-8).
std::vector<std::pair<const char*, std::string*>> MetaTexts(Meta& m) {
  return {{"session_id", &m.session_id}, {"cwd", &m.cwd},     {"provider", &m.provider},
          {"model", &m.model},           {"mode", &m.mode},   {"first_user_message", &m.first_user_message},
          {"title", &m.title},           {"agent_id", &m.agent_id}, {"auto_compact_spec", &m.auto_compact_spec}};
}

std::string MetaLine(const Meta& meta) {
  ordered_json j = ordered_json::object();
  j["type"] = "meta";
  j["meta"] = meta;
  Meta copy = meta;
  std::vector<std::pair<std::string, std::string>> exact;
  for (auto& [key, field] : MetaTexts(copy)) {
    if (!textutil::ValidUTF8(*field)) exact.emplace_back(key, *field);
  }
  if (!exact.empty()) j["raw"] = RawList(exact);
  return Dump(j);
}

Meta ReadMetaLine(const ordered_json& line) {
  if (!line.is_object()) TypeError(std::string("type must be object, but is ") + line.type_name());
  Meta meta;
  if (auto it = line.find("meta"); it != line.end()) jsonkit::FromJSON(*it, meta, kDecode);
  const auto raw = ReadRaw(line);
  for (auto& [key, field] : MetaTexts(meta)) {
    for (const auto& [at, bytes] : raw) {
      if (at == key) *field = bytes;
    }
  }
  return meta;
}

// ---- files ----

// Reads a whole file; the error is kind not_found when it does not exist.
// Anything but a regular file (a FIFO, a device, a directory) cannot be
// read: O_NONBLOCK keeps a FIFO under a session's name from hanging the
// reader, and the type is refused before any read. A session is the user's
// own conversation: it is read whole however long it grew.
errs::Result<std::string> ReadWhole(platform::Env& env, const std::string& path, const char* op) {
  auto data = env.ReadBounded(path, {.max_bytes = std::numeric_limits<int64_t>::max()});
  if (!data) return errs::Fail(data.error());
  if (!data->has_value()) {
    return errs::Fail(errs::Error::New(errs::Kind::kNotFound, op,
                                       fmt::format("open {}: {}", path, platform::ErrnoText(ENOENT))));
  }
  return std::move((*data)->data);
}

// Calls fn for each line (without its line feed); stops when fn gives false.
template <typename Fn>
void ForEachLine(std::string_view data, Fn fn) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    data.remove_prefix(nl + 1);
  }
}

// The "type" of a line; the lines this store writes start with it, so most
// need no parse.
std::string LineKind(std::string_view line) {
  constexpr std::string_view kPrefix = "{\"type\":\"";
  if (line.substr(0, kPrefix.size()) == kPrefix) {
    const size_t end = line.find('"', kPrefix.size());
    if (end != std::string_view::npos) {
      std::string_view word = line.substr(kPrefix.size(), end - kPrefix.size());
      if (word.find('\\') == std::string_view::npos) return std::string(word);
    }
  }
  const ordered_json j = jsonkit::ParseOrDiscarded(line);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("type");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Whether the first line of an existing session file is a readable meta
// record. Reads up to the first line feed, which a meta record of any size
// the store writes reaches: a long title must not make a sound file look
// damaged (it would be set aside on every save).
bool HasReadableMeta(platform::Env& env, const std::string& path) {
  platform::UniqueFd fd;
  if (const int err = env.Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, fd); err != 0) return err == ENOENT;
  std::string head;
  char buf[1 << 14];
  while (head.find('\n', head.size() < sizeof buf ? 0 : head.size() - sizeof buf) == std::string::npos) {
    size_t n = 0;
    if (env.ReadSome(fd.get(), path, buf, sizeof buf, n) != 0 || n == 0) break;
    head.append(buf, n);
  }
  const std::string_view first = std::string_view(head).substr(0, head.find('\n'));
  const ordered_json j = jsonkit::ParseOrDiscarded(first);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    (void)ReadMetaLine(j);
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

// The known list; nullopt content means "not decodable".
errs::Result<std::optional<std::vector<KnownEntry>>> ReadKnown(platform::Env& env, const std::string& path) {
  auto data = ReadWhole(env, path, "session.readKnown");
  if (!data) {
    if (errs::Is(data.error(), errs::Kind::kNotFound)) return std::optional<std::vector<KnownEntry>>(std::vector<KnownEntry>{});
    return errs::Fail(data.error());
  }
  const ordered_json j = jsonkit::ParseOrDiscarded(*data);
  std::vector<KnownEntry> out;
  if (j.is_discarded() || !j.is_object()) return std::optional<std::vector<KnownEntry>>();
  auto ids = j.find("ids");
  if (ids == j.end() || ids->is_null()) return std::optional<std::vector<KnownEntry>>(out);
  if (!ids->is_array()) return std::optional<std::vector<KnownEntry>>();
  if (jsonkit::DecodeInto(*ids, out, [](Reader<ordered_json>& r, std::vector<KnownEntry>& v) {
        r.Elements(v, kDecode);
      })) {
    return std::optional<std::vector<KnownEntry>>();
  }
  return std::optional<std::vector<KnownEntry>>(std::move(out));
}

errs::Status WriteKnown(platform::Env& env, const std::string& path, const std::vector<KnownEntry>& entries) {
  ordered_json j = ordered_json::object();
  auto& ids = j["ids"] = ordered_json::array();
  for (const auto& e : entries) {
    ordered_json o = ordered_json::object();
    o["id"] = e.id;
    o["created_at"] = FormatTime(e.created_at);
    ids.push_back(std::move(o));
  }
  return env.WriteFileAtomic(path, Dump(j, 2), kFileMode);
}

// Cleans a slash-separated path: drops "." and empty parts, resolves ".."
// (never above the root). prefix is the root part kept as it is.
std::string CleanPath(const std::string& prefix, std::string_view rest) {
  std::vector<std::string_view> parts;
  const bool rooted = !prefix.empty();
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    const std::string_view part = rest.substr(start, slash - start);
    start = slash + 1;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  }
  std::string out = prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// The temporaries of this folder's own files (session files and the known
// list) that no live writer holds.
void RemoveStaleTempsIn(platform::Env& env, const std::string& dir,
                        std::chrono::seconds min_age = std::chrono::seconds(60)) {
  (void)env.RemoveStaleTemps(
      dir, [](std::string_view name) { return name.ends_with(".jsonl") || name == kKnownFile; }, min_age);
}

// Why List leaves a session file out, or nothing when it lists it.
std::optional<std::string> UnreadableReason(platform::Env& env, const std::string& path) {
  auto data = ReadWhole(env, path, "session.List");
  if (!data) return data.error().Text();
  if (data->empty()) return std::string("the file is empty");
  const std::string_view first = std::string_view(*data).substr(0, data->find('\n'));
  const ordered_json j = jsonkit::ParseOrDiscarded(first);
  if (j.is_discarded()) return std::string("its first line is not a session record (not JSON)");
  try {
    (void)ReadMetaLine(j);
  } catch (const json::exception& e) {
    return fmt::format("its first line is not a session record ({})", e.what());
  }
  return std::nullopt;
}

}  // namespace

// ---- JSON of the records ----

void to_json(ordered_json& j, const Meta& v) {
  j = ordered_json::object();
  j["session_id"] = v.session_id;
  j["created_at"] = FormatTime(v.created_at);
  j["updated_at"] = FormatTime(v.updated_at);
  j["cwd"] = v.cwd;
  j["provider"] = v.provider;
  j["model"] = v.model;
  j["mode"] = v.mode;
  j["first_user_message"] = v.first_user_message;
  if (!v.title.empty()) j["title"] = v.title;
  if (!v.agent_id.empty()) j["agent_id"] = v.agent_id;
  if (!v.auto_compact_spec.empty()) j["auto_compact_spec"] = v.auto_compact_spec;
  if (v.keep_recent_turns != 0) j["keep_recent_turns"] = v.keep_recent_turns;
}

void to_json(ordered_json& j, const Summary& v) {
  to_json(j, v.meta);
  j["message_count"] = v.message_count;
  j["size_bytes"] = v.size_bytes;
}

void from_json(const ordered_json& j, Meta& v) { jsonkit::FromJSON(j, v, kDecode); }
void from_json(const json& j, Meta& v) { jsonkit::FromJSON(j, v, kDecode); }

std::string EncodeMessageLine(const llm::Message& message) {
  std::vector<std::pair<std::string, std::string>> exact;
  llm::Message clean = message;
  VisitMessage(clean, [&](const std::string& at, std::string_view field) -> std::optional<std::string> {
    if (textutil::ValidUTF8(field)) return std::nullopt;
    exact.emplace_back(at, std::string(field));
    return textutil::ToValidUTF8(field, "\uFFFD");
  });
  ordered_json j = ordered_json::object();
  j["type"] = "message";
  ordered_json& m = j["message"] = clean;
  PatchInputs(m["content"], clean.content);
  if (!exact.empty()) j["raw"] = RawList(exact);
  return Dump(j);
}

namespace {

llm::Message ReadMessageLine(const ordered_json& line) {
  llm::Message m;
  auto it = line.find("message");
  if (it == line.end() || it->is_null()) return m;
  from_json(*it, m);
  if (auto c = it->find("content"); c != it->end()) UnwrapInputs(*c, m.content);
  const auto raw = ReadRaw(line);
  if (!raw.empty()) {
    VisitMessage(m, [&](const std::string& at, std::string_view) -> std::optional<std::string> {
      std::optional<std::string> exact;
      for (const auto& [path, bytes] : raw) {
        if (path == at) exact = bytes;
      }
      return exact;
    });
  }
  return m;
}

}  // namespace

errs::Result<llm::Message> DecodeMessageLine(std::string_view line) {
  const ordered_json j = jsonkit::ParseOrDiscarded(line);
  if (j.is_discarded() || !j.is_object()) {
    return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "session.DecodeMessageLine", "not a JSON object"));
  }
  try {
    return ReadMessageLine(j);
  } catch (const json::exception& e) {
    return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "session.DecodeMessageLine", e.what()));
  }
}

// ---- names ----

std::string EncodeProjectPath(std::string_view cwd) {
  std::string p(cwd);
  std::replace(p.begin(), p.end(), '\\', '/');
  // Absolute forms: "/x", "//server/share" and Windows drive paths "D:/x"
  // (kept as they are, so names match the ones other machines write).
  std::string prefix, rest;
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/' && (p.size() == 2 || p[2] != '/')) {
    prefix = "//";
    rest = p.substr(2);
  } else if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/') {
    prefix = p.substr(0, 3);
    rest = p.substr(3);
  } else if (!p.empty() && p[0] == '/') {
    prefix = "/";
    rest = p.substr(1);
  } else {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(p), ec);
    if (!ec) {
      p = abs.string();
      prefix = "/";
      rest = p.substr(1);
    } else {
      rest = p;
    }
  }
  const std::string clean = CleanPath(prefix, rest);
  std::string out = clean;
  std::erase(out, ':');
  if (!out.empty() && out[0] == '/') out.erase(0, 1);
  std::string enc;
  enc.reserve(out.size() + 8);
  for (char c : out) {
    if (c == '/') {
      enc += "--";
    } else {
      enc += c;
    }
  }
  // A deep folder's name would pass what one element may hold: bounded, as
  // every name made from a path is.
  return platform::PathFileName(enc, clean);
}

std::string SanitizeID(std::string_view id) { return platform::UniqueFileName(id); }

errs::Status CheckID(std::string_view id) {
  for (const char ch : id) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "",
                                         fmt::format("session id {} holds a control character", textutil::Quote(id))));
    }
  }
  if (SanitizeID(id).size() > kMaxFileNameBytes) {
    return errs::Fail(errs::Error::New(
        errs::Kind::kInvalidInput, "",
        fmt::format("session id of {} bytes is too long for a file name", id.size())));
  }
  return {};
}

bool IsNotExist(const errs::Error& err) { return errs::Is(err, errs::Kind::kNotFound); }

// ---- FileStore ----

FileStore::FileStore(std::string root, platform::Env& env) : root_(std::move(root)), env_(env) {}

std::unique_ptr<FileStore> NewFileStore(std::string root, platform::Env& env) {
  return std::make_unique<FileStore>(std::move(root), env);
}

std::string FileStore::ProjectDir(const std::string& cwd) const {
  return (fs::path(root_) / EncodeProjectPath(cwd)).string();
}

std::string FileStore::KnownPath(const std::string& cwd) const {
  return (fs::path(ProjectDir(cwd)) / kKnownFile).string();
}

std::string SessionFilePath(const Store* store, const std::string& cwd, const std::string& id) {
  const auto* files = dynamic_cast<const FileStore*>(store);
  return files != nullptr ? files->SessionPath(cwd, id) : std::string();
}

std::string FileStore::SessionPath(const std::string& cwd, const std::string& id) const {
  if (cwd.empty() || id.empty() || !CheckID(id)) return "";
  return (fs::path(ProjectDir(cwd)) / (SanitizeID(id) + ".jsonl")).string();
}

errs::Result<Claim> FileStore::ClaimIn(const std::string& dir, const std::string& id) {
  return ClaimSession(LockPathFor((fs::path(dir) / (SanitizeID(id) + ".jsonl")).string()));
}

errs::Result<Claim> FileStore::ClaimWriter(const std::string& cwd, const std::string& id) {
  if (auto ok = CheckID(id); !ok) return errs::Fail(errs::Error::Wrap("session.ClaimWriter", ok.error()));
  const std::string dir = ProjectDir(cwd);
  if (auto made = env_.EnsureDir(dir, kDirMode); !made) {
    return errs::Fail(errs::Error::Wrap("session.ClaimWriter mkdir", made.error()));
  }
  return ClaimIn(dir, id);
}

errs::Status FileStore::Save(const Snapshot& snapshot) {
  if (snapshot.meta.session_id.empty()) return errs::Fail("session.Save: SessionID required");
  if (auto ok = CheckID(snapshot.meta.session_id); !ok) return errs::Fail(errs::Error::Wrap("session.Save", ok.error()));
  std::lock_guard lock(mu_);
  const std::string dir = ProjectDir(snapshot.meta.cwd);
  if (auto made = env_.EnsureDir(dir, kDirMode); !made) {
    return errs::Fail(errs::Error::Wrap("session.Save mkdir", made.error()));
  }

  // Another process with the session open has turns this snapshot lacks:
  // writing it would throw them away.
  auto claim = ClaimIn(dir, snapshot.meta.session_id);
  if (!claim) return errs::Fail(errs::Error::Wrap("session.Save", claim.error()));
  if (claim->held_elsewhere) {
    return errs::Fail("session.Save: " + HeldElsewhereText(snapshot.meta.session_id, *claim->held_elsewhere));
  }

  // Temporaries of saves whose process was killed mid-write would stay
  // forever: nothing else ever looks at them.
  RemoveStaleTempsIn(env_, dir);

  Meta meta = snapshot.meta;
  if (meta.updated_at == Time{}) meta.updated_at = env_.Now();
  if (meta.created_at == Time{}) meta.created_at = meta.updated_at;

  std::string out;
  out.reserve(4096);
  out += MetaLine(meta);
  out += '\n';
  if (snapshot.manifest) {
    ordered_json j = ordered_json::object();
    j["type"] = "manifest";
    j["manifest"] = *snapshot.manifest;
    out += Dump(j);
    out += '\n';
  }
  if (snapshot.pins && !snapshot.pins->slots.empty()) {
    ordered_json j = ordered_json::object();
    j["type"] = "pins";
    j["pins"] = *snapshot.pins;
    out += Dump(j);
    out += '\n';
  }
  if (!snapshot.compact_brief.empty()) {
    out += TextLine("compact_brief", "brief", snapshot.compact_brief);
    out += '\n';
  }
  if (!snapshot.user_goal.empty()) {
    out += TextLine("user_goal", "goal", snapshot.user_goal);
    out += '\n';
  }
  for (const llm::Message& m : snapshot.messages) {
    out += EncodeMessageLine(m);
    out += '\n';
  }

  const std::string path = (fs::path(dir) / (SanitizeID(meta.session_id) + ".jsonl")).string();
  // A file under this name that does not start with a readable meta record
  // is someone's damaged session, not an older save of this one: it is set
  // aside rather than replaced.
  if (!HasReadableMeta(env_, path)) {
    if (auto moved = env_.MoveAside(path); !moved) {
      return errs::Fail(errs::Error::Wrap("session.Save: set aside unreadable file", moved.error()));
    }
  }
  return env_.WriteFileAtomic(path, out, kFileMode);
}

errs::Result<Snapshot> FileStore::Load(const std::string& cwd, const std::string& id) {
  if (auto ok = CheckID(id); !ok) return errs::Fail(errs::Error::Wrap("session.Load", ok.error()));
  const std::string path = (fs::path(ProjectDir(cwd)) / (SanitizeID(id) + ".jsonl")).string();
  auto data = ReadWhole(env_, path, "session.Load");
  if (!data) return errs::Fail(data.error());

  Snapshot snap;
  bool first = true;
  std::optional<errs::Error> bad_meta;
  // Lines the next save will not write again: skipped, ignored or superseded.
  int64_t not_rewritten = 0;
  std::set<std::string> seen_kinds;
  ForEachLine(*data, [&](std::string_view line) {
    if (first) {
      first = false;
      const ordered_json j = jsonkit::ParseOrDiscarded(line);
      if (j.is_discarded()) {
        bad_meta = errs::Error::Plain("invalid character in JSON text");
        return false;
      }
      try {
        snap.meta = ReadMetaLine(j);
      } catch (const json::exception& e) {
        bad_meta = errs::Error::Plain(e.what());
        return false;
      }
      return true;
    }
    const std::string kind = LineKind(line);
    if (kind == "meta" || (kind != "message" && kind != "manifest" && kind != "pins" && kind != "user_goal" &&
                           kind != "compact_brief")) {
      if (kind.empty() && !line.empty()) ++snap.skipped_lines;  // not JSON at all
      if (!line.empty()) ++not_rewritten;
      return true;  // other kinds are ignored
    }
    if (kind != "message" && !seen_kinds.insert(kind).second) ++not_rewritten;  // the last one counts
    const ordered_json j = jsonkit::ParseOrDiscarded(line);
    if (j.is_discarded() || !j.is_object()) {
      ++snap.skipped_lines;
      ++not_rewritten;
      return true;
    }
    try {
      if (kind == "message") {
        snap.messages.push_back(ReadMessageLine(j));
      } else if (kind == "manifest") {
        snap.manifest = j.at("manifest").get<manifest::Persisted>();
      } else if (kind == "pins") {
        snap.pins = j.at("pins").get<pins::Persisted>();
      } else if (kind == "user_goal") {
        snap.user_goal = ReadTextLine(j, "goal");
      } else {
        snap.compact_brief = ReadTextLine(j, "brief");
      }
    } catch (const json::exception&) {
      ++snap.skipped_lines;
      ++not_rewritten;
    }
    return true;
  });
  if (first && !bad_meta) bad_meta = errs::Error::Plain("empty session file");
  if (!bad_meta && not_rewritten > 0) {
    // The next save writes only what could be read and used; keep the bytes
    // of the other lines beside the file so that nothing is lost for good.
    // When even that fails (a full disk), the readable history is still
    // given: failing the load would start the session empty and lose more.
    if (auto kept = env_.KeepCopyAside(path, *data)) snap.damaged_copy = *kept;
  }
  if (bad_meta) {
    // Keep the damaged file under another name: the agent starts this id
    // afresh, and its first save must not replace what is left of it.
    std::string where;
    if (auto moved = env_.MoveAside(path)) {
      where = " (moved aside to " + *moved + ")";
    } else {
      where = " (could not move it aside: " + moved.error().Text() + ")";
    }
    return errs::Fail(errs::Error::Wrap("session.Load decode meta", errs::Error::Plain(bad_meta->Text() + where)));
  }
  return snap;
}

errs::Result<std::vector<Summary>> FileStore::List(const std::string& cwd) {
  std::vector<Summary> out;
  const std::string dir = ProjectDir(cwd);
  std::vector<platform::DirEntry> entries;
  if (const int err = env_.ListDir(dir, entries); err != 0) {
    if (err == ENOENT) return out;
    return errs::Fail(errs::Errorf("session.List: open {}: {}", dir, std::generic_category().message(err)));
  }
  for (const platform::DirEntry& entry : entries) {
    if (entry.is_dir) continue;
    const std::string& name = entry.name;
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
    auto data = ReadWhole(env_, (fs::path(dir) / name).string(), "session.List");
    if (!data) continue;
    Summary s;
    bool ok = false;
    bool first = true;
    ForEachLine(*data, [&](std::string_view line) {
      if (first) {
        first = false;
        const ordered_json j = jsonkit::ParseOrDiscarded(line);
        if (j.is_discarded()) return false;
        try {
          s.meta = ReadMetaLine(j);
          ok = true;
        } catch (const json::exception&) {
          return false;
        }
        return true;
      }
      if (LineKind(line) == "message") ++s.message_count;
      return true;
    });
    if (!ok) continue;
    s.size_bytes = static_cast<int64_t>(data->size());
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Summary& a, const Summary& b) { return a.meta.updated_at > b.meta.updated_at; });
  return out;
}

std::vector<UnreadableFile> FileStore::SetAsideUnreadable(const std::string& cwd,
                                                          const std::function<bool(std::string_view)>& wanted) {
  std::vector<UnreadableFile> out;
  const fs::path dir = ProjectDir(cwd);
  std::vector<platform::DirEntry> entries;
  if (env_.ListDir(dir.string(), entries) != 0) return out;
  std::vector<fs::path> candidates;
  for (const platform::DirEntry& entry : entries) {
    if (entry.is_dir) continue;  // List skips these too, silently
    const std::string& name = entry.name;
    if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
    if (!wanted(std::string_view(name).substr(0, name.size() - 6))) continue;
    candidates.push_back(dir / name);
  }
  std::sort(candidates.begin(), candidates.end());
  for (const fs::path& p : candidates) {
    auto reason = UnreadableReason(env_, p.string());
    if (!reason) continue;
    UnreadableFile f;
    f.name = p.stem().string();
    f.path = p.string();
    f.reason = std::move(*reason);
    if (auto moved = env_.MoveAside(f.path)) {
      f.moved_to = *moved;
    } else {
      f.move_error = moved.error().Text();
    }
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

// Runs fn(entries) -> whether to write, on the known list under the lock
// file shared by every store object and process of this folder.
errs::Status UpdateKnown(platform::Env& env, const std::string& dir, const std::string& path,
                         const std::function<bool(std::vector<KnownEntry>&)>& fn) {
  auto lock = platform::FileLock::Acquire(kit::Context::Background(), (fs::path(dir) / kKnownLock).string());
  if (!lock) return errs::Fail(lock.error());
  auto known = ReadKnown(env, path);
  if (!known) return errs::Fail(known.error());  // unreadable: never replaced
  std::vector<KnownEntry> entries;
  if (!known->has_value()) {
    // Not decodable: keep the old text aside, then start a fresh list.
    if (auto moved = env.MoveAside(path); !moved) return errs::Fail(moved.error());
  } else {
    entries = std::move(**known);
  }
  if (!fn(entries)) return {};
  return WriteKnown(env, path, entries);
}

}  // namespace

errs::Status FileStore::Register(const std::string& cwd, const std::string& id) {
  if (id.empty()) return errs::Fail("session.Register: sessionID required");
  if (auto ok = CheckID(id); !ok) return errs::Fail(errs::Error::Wrap("session.Register", ok.error()));
  std::lock_guard lock(mu_);
  const std::string dir = ProjectDir(cwd);
  if (auto made = env_.EnsureDir(dir, kDirMode); !made) {
    return errs::Fail(errs::Error::Wrap("session.Register mkdir", made.error()));
  }
  return UpdateKnown(env_, dir, KnownPath(cwd), [&](std::vector<KnownEntry>& entries) {
    for (const auto& e : entries) {
      if (e.id == id) return false;
    }
    entries.push_back(KnownEntry{id, env_.Now()});
    return true;
  });
}

bool FileStore::IsKnown(const std::string& cwd, const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  auto known = ReadKnown(env_, KnownPath(cwd));
  if (!known || !known->has_value()) return false;
  for (const auto& e : **known) {
    if (e.id == id) return true;
  }
  return false;
}

errs::Status FileStore::Delete(const std::string& cwd, const std::string& id) {
  if (auto ok = CheckID(id); !ok) return errs::Fail(errs::Error::Wrap("session.Delete", ok.error()));
  const std::string path = (fs::path(ProjectDir(cwd)) / (SanitizeID(id) + ".jsonl")).string();
  // A session open in another process would come back at its next save;
  // one that cannot be asked about (no folder: no file either) is no one's.
  std::optional<Claim> claim;
  if (auto c = ClaimIn(ProjectDir(cwd), id); c && c->held_elsewhere) {
    return errs::Fail("session.Delete: " + HeldElsewhereText(id, *c->held_elsewhere));
  } else if (c) {
    claim = std::move(*c);
  }
  if (const int err = env_.Remove(path); err != 0 && err != ENOENT) {
    return errs::Fail(errs::Errorf("session.Delete: remove {}: {}", path, platform::ErrnoText(err)));
  }
  std::lock_guard lock(mu_);
  const std::string dir = ProjectDir(cwd);
  platform::FileInfo info;
  if (env_.Stat(dir, info) != 0 || info.type != platform::FileInfo::Type::kDirectory) {
    return {};  // no folder, no list to update
  }
  // A failure to update the list does not undo the deletion.
  (void)UpdateKnown(env_, dir, KnownPath(cwd), [&](std::vector<KnownEntry>& entries) {
    std::erase_if(entries, [&](const KnownEntry& e) { return e.id == id; });
    return true;
  });
  return {};
}

}  // namespace pelmo::session
