#include "pkg/coldstore/coldstore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/jsonkit/time_field.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/env.h"
#include "pkg/platform/fd.h"
#include "pkg/textutil/base64.h"
#include "pkg/textutil/display.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::coldstore {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A line longer than this is a read failure, not an entry.
constexpr size_t kMaxLineBytes = size_t{64} << 20;

using jsonkit::Reader;

template <typename J>
void Decode(Reader<J>& r, Entry& v) {
  if (!r.Object()) return;
  r.Get("id", v.id);
  r.Get("tool_name", v.tool_name);
  r.Get("full_text", v.full_text);
  r.Get("preview", v.preview);
  r.Get("bytes", v.bytes);
  r.Get("is_error", v.is_error);
  r.Field("full_text_b64", [&](Reader<J>& field) {
    std::string exact;
    field.Get(exact);
    if (!field.ok() || exact.empty()) return;
    auto bytes = textutil::DecodeBase64(exact);
    if (!bytes) return field.Fail("illegal base64 data");
    v.full_text = std::move(*bytes);
  });
  jsonkit::GetTime(r, "stored_at", v.stored_at);
}

// The decoders above as one callable, for the jsonkit entry points.
constexpr auto kDecode = [](auto& r, auto& v) { Decode(r, v); };

// One whole line per write(2) on an O_APPEND descriptor: concurrent appends
// from several tasks never interleave inside a line. Failures are dropped
// (the entry still lives in memory); false when one may have left part of
// the line in the file.
bool AppendLine(platform::Env& env, const std::string& path, const std::string& line) {
  const fs::path p(path);
  if (p.has_parent_path() && !env.EnsureDir(p.parent_path().string(), 0700)) return true;
  return static_cast<bool>(env.AppendFile(path, line, 0600));
}

}  // namespace

bool RefersTo(std::string_view id, std::string_view text) {
  const std::string stub_head = "[cold:" + std::string(id) + " ";
  if (text.substr(0, stub_head.size()) == stub_head) return true;
  return text.find("view_detail(" + textutil::Quote(id) + ")") != std::string_view::npos;
}

Store::Store(platform::Env& env) : env_(&env) {}

void Store::SetPersistPath(std::string path) {
  std::unique_lock lock(mu_);
  persist_path_ = std::move(path);
}

std::string Store::PersistPath() const {
  std::shared_lock lock(mu_);
  return persist_path_;
}

errs::Status Store::Load() {
  const std::string path = PersistPath();
  if (path.empty()) return {};
  platform::UniqueFd fd;
  if (const int err = env_->Open(path, O_RDONLY | O_CLOEXEC, 0, fd); err != 0) {
    if (err == ENOENT) return {};
    return errs::Fail(errs::Errorf("open {}: {}", path, platform::ErrnoText(err)));
  }
  auto take = [this](std::string_view line) {
    if (line.empty()) return;
    const ordered_json j = jsonkit::ParseOrDiscarded(line);
    if (j.is_discarded() || !j.is_object()) return;
    Entry e;
    if (jsonkit::DecodeInto(j, e, kDecode)) return;
    std::unique_lock lock(mu_);
    // A later line wins, as a later Put does, unless it points back at the
    // body it would replace.
    auto it = m_.find(e.id);
    if (it == m_.end()) {
      m_.emplace(e.id, std::move(e));
    } else if (!RefersTo(e.id, e.full_text)) {
      it->second = std::move(e);
    }
  };

  // An overlong line is passed over to its line feed and reported at the
  // end: the entries stored after it must still resolve.
  std::string pending;
  bool skipping = false;
  int64_t overlong = 0;
  char buf[1 << 16];
  for (;;) {
    size_t n = 0;
    if (const int err = env_->ReadSome(fd.get(), path, buf, sizeof buf, n); err != 0) {
      return errs::Fail(errs::Errorf("read {}: {}", path, platform::ErrnoText(err)));
    }
    if (n == 0) break;
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping) pending.append(chunk);
        break;
      }
      if (skipping) {
        skipping = false;
      } else if (pending.empty()) {
        take(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        if (pending.size() <= kMaxLineBytes) {
          take(pending);
        } else {
          ++overlong;
        }
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    if (pending.size() > kMaxLineBytes) {
      ++overlong;
      pending.clear();
      pending.shrink_to_fit();
      skipping = true;
    }
  }
  if (!skipping) take(pending);  // a last line without its line feed
  if (overlong > 0) {
    return errs::Fail(
        errs::Errorf("read {}: {} line(s) longer than {} bytes passed over", path, overlong, kMaxLineBytes));
  }
  return {};
}

Entry Store::Put(const std::string& id, const std::string& tool_name, const std::string& full_text,
                 bool is_error) {
  Entry e;
  e.id = id;
  e.tool_name = tool_name;
  e.full_text = full_text;
  // The preview is display text for the model: bad bytes are shown as U+FFFD
  // (the full text keeps them).
  e.preview = textutil::ValidUTF8(full_text)
                  ? MultiLinePreview(full_text, kPreviewLines, kPreviewLineBytes)
                  : MultiLinePreview(textutil::ToValidUTF8(full_text, "\uFFFD"), kPreviewLines, kPreviewLineBytes);
  e.bytes = static_cast<int64_t>(full_text.size());
  e.is_error = is_error;
  e.stored_at = env_->Now();
  std::string path;
  {
    std::unique_lock lock(mu_);
    auto it = m_.find(id);
    if (it != m_.end() && (it->second.full_text == full_text || RefersTo(id, full_text))) return it->second;
    m_.insert_or_assign(id, e);
    path = persist_path_;
  }
  if (!path.empty()) {
    const ordered_json j = e;
    // After a failed append (a full disk) the file may end in part of a
    // line: without a line feed first, the next entry would be glued to it
    // and lost with it. Load skips the empty line this makes otherwise.
    const bool torn = torn_tail_.exchange(false);
    if (!AppendLine(*env_, path, (torn ? "\n" : "") + jsonkit::Dump(j) + "\n")) torn_tail_ = true;
  }
  return e;
}

std::optional<Entry> Store::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(std::string(id));
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

bool Store::Has(std::string_view id) const {
  std::shared_lock lock(mu_);
  return m_.contains(std::string(id));
}

size_t Store::Len() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

std::vector<Entry> Store::All() const {
  std::shared_lock lock(mu_);
  std::vector<Entry> out;
  out.reserve(m_.size());
  for (const auto& [id, e] : m_) out.push_back(e);
  return out;
}

StoreStats Store::Stats() const {
  std::shared_lock lock(mu_);
  StoreStats s;
  s.entries = static_cast<int64_t>(m_.size());
  for (const auto& [id, e] : m_) s.total_bytes += e.bytes;
  return s;
}

std::string Stub(const Entry& entry) {
  std::string out = "[cold:" + entry.id;
  if (!entry.tool_name.empty()) out += " " + entry.tool_name;
  out += " " + textutil::HumanBytes(entry.bytes);
  if (entry.is_error) out += " err";
  out += " view_detail(" + textutil::Quote(entry.id) + ")]\n";
  if (!entry.preview.empty()) {
    out += entry.preview;
    if (static_cast<int64_t>(entry.preview.size()) < entry.bytes) out += "\n...";
  }
  return out;
}

std::string MultiLinePreview(std::string_view text, int max_lines, int max_bytes) {
  if (max_lines <= 0 || max_bytes <= 0) return "";
  const size_t limit = static_cast<size_t>(max_lines);
  std::vector<std::string> lines, annotations;
  size_t start = 0;
  while (start <= text.size() && lines.size() < limit) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = textutil::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    std::string line;
    if (piece.size() > static_cast<size_t>(max_bytes)) {
      line = textutil::SafeCut(piece, static_cast<size_t>(max_bytes)) + "...";
    } else {
      line = std::string(piece);
    }
    if (line.front() == '[') {
      if (annotations.size() < limit) annotations.push_back(std::move(line));
    } else {
      lines.push_back(std::move(line));
    }
  }
  for (size_t i = 0; i < annotations.size() && lines.size() < limit; ++i) lines.push_back(annotations[i]);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string StorePath(const std::string& project_state_dir, std::string_view session_id) {
  return (fs::path(project_state_dir) / "coldstore" / (platform::UniqueFileName(session_id) + ".jsonl")).string();
}

errs::Status CopyStoreFile(const std::string& from, const std::string& to, platform::Env& env) {
  platform::UniqueFd fd;
  if (const int err = env.Open(from, O_RDONLY | O_CLOEXEC, 0, fd); err != 0) {
    if (err == ENOENT) return {};
    return errs::Fail(errs::Errorf("open {}: {}", from, platform::ErrnoText(err)));
  }
  std::string data;
  if (const int err = env.ReadAll(fd.get(), from, data); err != 0) {
    return errs::Fail(errs::Errorf("read {}: {}", from, platform::ErrnoText(err)));
  }
  const fs::path p(to);
  if (p.has_parent_path()) {
    if (auto made = env.EnsureDir(p.parent_path().string(), 0700); !made) return made;
  }
  return env.WriteFileAtomic(to, data, 0600);
}

void to_json(ordered_json& j, const Entry& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["tool_name"] = v.tool_name;
  j["full_text"] = v.full_text;
  j["preview"] = v.preview;
  j["bytes"] = v.bytes;
  j["is_error"] = v.is_error;
  j["stored_at"] = textutil::FormatRFC3339Nano(v.stored_at, /*utc=*/true);
  // JSON text cannot hold bytes that are not UTF-8: "full_text" carries a
  // readable form and this member the exact bytes.
  if (!textutil::ValidUTF8(v.full_text)) j["full_text_b64"] = textutil::EncodeBase64(v.full_text);
}

void from_json(const ordered_json& j, Entry& v) { jsonkit::FromJSON(j, v, kDecode); }
void from_json(const json& j, Entry& v) { jsonkit::FromJSON(j, v, kDecode); }

}  // namespace pelmo::coldstore
