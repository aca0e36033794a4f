#include "pkg/instructions/instructions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "pelmo_instructions_resources.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/log/log.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/env.h"
#include "pkg/platform/project_files.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace fs = std::filesystem;

namespace pelmo::instructions {
namespace {

constexpr char kJoin[] = "\n\n---\n\n";
constexpr char kCutMarker[] = "\n\n[... 项目指令过长，本次已临时截断；后台正在生成精简版，下次启动生效 ...]";
constexpr int64_t kSummaryMaxTokens = 16000;
constexpr auto kSummaryLimit = std::chrono::seconds(120);
// The cache holds one summary; a larger file is not one of ours.
constexpr int64_t kMaxCacheBytes = 4 << 20;

// One instruction file, through the gate every automatic read of a
// project's prompt files takes: nullopt when nothing is there, kPassedOver
// (with the reason) when something is and it is not the user's own to take.
// Only its first kMaxFileBytes are read; a longer file says so in the text.
errs::Result<std::optional<std::string>> ReadInstructionFile(const platform::ProjectFileRead& where) {
  platform::ProjectFileRead r = where;
  // A few bytes past the cap tell where the last whole character ends.
  r.max_bytes = kMaxFileBytes + 4;
  r.keep_prefix = true;
  auto read = platform::ReadProjectFile(r);
  if (!read) return errs::Fail(read.error());
  if (!*read) return std::optional<std::string>();
  std::string& text = (*read)->data;
  const int64_t size = (*read)->size;
  if (size <= kMaxFileBytes) return std::optional<std::string>(std::move(text));
  std::string kept = textutil::SafeCut(text, static_cast<size_t>(kMaxFileBytes));
  const size_t kept_bytes = kept.size();
  return std::optional<std::string>(kept + fmt::format("\n\n[... {} cut: the first {} of its {} bytes are kept ...]",
                                                       fs::path(r.path).filename().string(), kept_bytes, size));
}

// path is folder or lies under it, links resolved.
bool AtOrUnder(const fs::path& folder, const fs::path& path) {
  return !folder.empty() && static_cast<bool>(platform::RealEnv().CheckInside(path.string(), folder.string()));
}

// The directory's contribution: AGENTS.md when it can be read (even when
// empty, which hides a CLAUDE.md beside it), else CLAUDE.md. A file passed
// over counts as unreadable and is added to passed_over.
std::string ReadInstructionDir(const fs::path& dir, platform::ProjectFileRead where,
                               std::vector<std::string>& passed_over) {
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
    where.path = (dir / name).string();
    auto text = ReadInstructionFile(where);
    if (!text) {
      passed_over.push_back(fmt::format("{} is not used as project instructions: {}", where.path, text.error().Text()));
      continue;
    }
    if (*text) return std::string(textutil::TrimSpace(**text));
  }
  return "";
}

// The path with its links resolved (as far as it exists).
fs::path Resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// The cached summary for this hash, or nullopt.
std::optional<std::string> LoadCache(const std::string& path, const std::string& hash) {
  auto read = platform::RealEnv().ReadBounded(
      path, {.max_bytes = kMaxCacheBytes, .inside = fs::path(path).parent_path().parent_path().string()});
  if (!read || !*read) return std::nullopt;
  const std::string* text = &(*read)->data;
  nlohmann::json j = jsonkit::ParseOrDiscarded<nlohmann::json>(*text);
  if (!j.is_object()) return std::nullopt;
  auto h = j.find("hash");
  auto s = j.find("summary");
  if (h == j.end() || !h->is_string() || s == j.end() || !s->is_string()) return std::nullopt;
  // A record whose time does not read as a time is a damaged record.
  if (auto u = j.find("updated_at"); u != j.end() && !u->is_null()) {
    if (!u->is_string() || !textutil::ParseRFC3339(u->get<std::string>())) return std::nullopt;
  }
  if (h->get<std::string>() != hash) return std::nullopt;
  std::string summary = s->get<std::string>();
  if (textutil::TrimSpace(summary).empty()) return std::nullopt;
  return summary;
}

}  // namespace

std::string LoadRaw(const std::string& cwd, const std::string& state_dir, const TrustFunc& trusts,
                    std::vector<std::string>* passed_over) {
  fs::path dir = platform::AbsolutePath(cwd);
  const fs::path start = dir;
  // The directories visited, nearest first; the walk ends at a repository
  // root.
  std::vector<fs::path> dirs;
  for (int i = 0; i < kMaxDirs; ++i) {
    dirs.push_back(dir);
    if (platform::IsRepositoryRoot(dir.string())) break;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  // Files under the project may link anywhere inside it; a file of a folder
  // above it must stay inside that folder.
  const fs::path boundary = platform::LinkBoundary(start.string(), state_dir);
  std::vector<std::string> passed;
  std::vector<std::string> parts;
  for (const fs::path& d : dirs) {
    platform::ProjectFileRead where;
    where.from = start.string();
    where.boundary = !boundary.empty() && AtOrUnder(boundary, Resolved(d)) ? boundary.string() : d.string();
    where.trusted = trusts && trusts(d.string());
    if (std::string text = ReadInstructionDir(d, where, passed); !text.empty()) parts.push_back(std::move(text));
  }
  if (passed_over != nullptr) *passed_over = std::move(passed);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += kJoin;
    out += parts[i];
  }
  return out;
}

std::string HashStr(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

LoadResult Load(const std::string& cwd, const std::string& state_dir, const TrustFunc& trusts) {
  LoadResult r;
  r.raw = LoadRaw(cwd, state_dir, trusts, &r.passed_over);
  r.cache_file = (fs::path(state_dir) / "agents_cache.json").string();
  if (r.raw.empty()) return r;
  if (r.raw.size() <= kMaxBytes) {
    r.text = r.raw;
    return r;
  }
  if (auto summary = LoadCache(r.cache_file, HashStr(r.raw))) {
    r.text = std::move(*summary);
    return r;
  }
  // Cut on a character boundary: the prompt must stay valid UTF-8.
  r.text = textutil::SafeCut(r.raw, kMaxBytes) + kCutMarker;
  r.needs_summary = true;
  return r;
}

errs::Status SaveCache(const std::string& cache_path, const std::string& hash, const std::string& summary) {
  fs::path dir = fs::path(cache_path).parent_path();
  if (!dir.empty()) {
    if (auto st = platform::EnsureDir(dir.string(), 0755); !st) return st;
  }
  nlohmann::ordered_json j;
  j["hash"] = hash;
  j["summary"] = summary;
  j["updated_at"] = textutil::FormatRFC3339Nano(std::chrono::system_clock::now(), /*utc=*/true);
  // Written whole through a temporary sibling, so a concurrent reader sees the
  // old or the new record, never half of one.
  return platform::WriteFileAtomic(cache_path, jsonkit::Dump(j),
                                   0644);
}

errs::Status SummariseAndCache(const kit::Context& ctx, const std::string& raw, const std::string& cache_path,
                               const SummariseFunc& summarise) {
  auto [sctx, cancel] = kit::WithTimeout(ctx, kSummaryLimit);
  struct Release {
    kit::CancelFunc fn;
    ~Release() { fn(); }
  } release{cancel};
  if (!summarise) {
    errs::Error err = errs::Error::Plain("no summary model");
    log::Warn(sctx, "agent.instructions.summarise_failed", "err", err);
    return errs::Fail(err);
  }
  auto reply = summarise(sctx, std::string(res::Resource("summarise_system.txt")),
                         "Project instructions to compress:\n\n" + raw, kSummaryMaxTokens);
  if (!reply) {
    log::Warn(sctx, "agent.instructions.summarise_failed", "err", reply.error());
    return errs::Fail(reply.error());
  }
  if (auto st = SaveCache(cache_path, HashStr(raw), *reply); !st) {
    log::Warn(sctx, "agent.instructions.cache_save_failed", "err", st.error());
    return st;
  }
  return {};
}

}  // namespace pelmo::instructions
