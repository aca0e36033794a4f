/*
 * Keeps one layer's embedding vectors in memory and in a JSON-lines file, and ranks them against a
 * query by cosine similarity. Load fills entries_ through ReadFile and DecodeVectorEntry; Append
 * and CompactMissing call Load themselves, while Search, MaxSimilarity and Len see just what is
 * already held. Both writers change entries_ after the file, so a failed write leaves memory as it
 * was. mu_ guards entries_ and loaded_, and Load takes it, so no caller may hold it when calling
 * Load.
 */
#include "pkg/memory/vectors.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/embedding/embedding.h"
#include "pkg/memory/store.h"
#include "pkg/platform/env.h"

namespace pelmo::memory {
namespace {

// 16,777,216 bytes, not counting the line feed. A longer line fails the whole read, unlike an
// undecodable one, which is skipped.
constexpr size_t kMaxLine = 16 << 20;
// The most a layer's vector file may hold: a few thousand vectors of a large
// embedding model, and never a whole disk when a project plants something.
constexpr size_t kMaxVectorsBytes = 256 << 20;

// "a/b.jsonl" gives "a", "/b.jsonl" gives "/", and a bare "b.jsonl" gives ".", so the result is
// never empty for a file name.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The shortest decimal text that reads back to the same 32-bit value, with
// the exponent written as JSON encoders of Go write it (1e-7, 1e+21).
std::string FloatText(float f) {
  std::string s = fmt::format("{}", f);
  const size_t e = s.find('e');
  // fmt pads the exponent to two digits: in "1e-07" the e is at 1 and the zero at 3, so erasing
  // one character gives "1e-7". "1e+21" has no zero there and stays.
  if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  return s;
}

void AppendQuoted(std::string& out, std::string_view s) {
  // dump adds the quotes and escapes. With the replace handler, invalid UTF-8 becomes U+FFFD; the
  // default handler would throw.
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The object is put together by hand to fix the key order; a nlohmann::json object would sort its
// keys by name.
std::string EncodeVectorEntry(const VectorEntry& e) {
  std::string out = "{\"name\":";
  AppendQuoted(out, e.name);
  out += ",\"layer\":";
  AppendQuoted(out, e.layer);
  out += ",\"model\":";
  AppendQuoted(out, e.model);
  out += fmt::format(",\"dim\":{},\"vec\":", e.dim);
  // DecodeVectorEntry treats null like an absent key, so an empty vector reads back as empty.
  if (e.vec.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < e.vec.size(); ++i) {
      if (i) out += ',';
      out += FloatText(e.vec[i]);
    }
    out += ']';
  }
  out += ",\"body_hash\":";
  AppendQuoted(out, e.body_hash);
  out += fmt::format(",\"created_at\":{},\"updated_at\":{}}}", e.created_at, e.updated_at);
  return out;
}

// Absent or null keys keep the defaults of VectorEntry and unknown keys are ignored, so "{}"
// decodes. A value of the wrong type rejects the whole line. dim is taken as written, without
// comparing it to the length of vec.
std::optional<VectorEntry> DecodeVectorEntry(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  VectorEntry e;
  try {
    auto str = [&](const char* key, std::string& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return;
      out = it->get<std::string>();
    };
    auto num = [&](const char* key, int64_t& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return;
      // Without this check get would quietly convert 1.5 to 1. The throw ends in the catch below,
      // as does the type error get raises for a non-string in str.
      if (!it->is_number_integer()) throw std::runtime_error("not an integer");
      out = it->get<int64_t>();
    };
    str("name", e.name);
    str("layer", e.layer);
    str("model", e.model);
    num("dim", e.dim);
    if (auto it = j.find("vec"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return std::nullopt;
      e.vec.reserve(it->size());
      for (const auto& v : *it) {
        if (!v.is_number()) return std::nullopt;
        e.vec.push_back(v.get<float>());
      }
    }
    str("body_hash", e.body_hash);
    num("created_at", e.created_at);
    num("updated_at", e.updated_at);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return e;
}

// left_out_ stays empty here, so a store built from a path is always in use.
VectorStore::VectorStore(std::string path, Layer layer, platform::Env* env, std::chrono::milliseconds lock_timeout)
    : path_(std::move(path)), layer_(layer), env_(env ? env : &platform::RealEnv()), lock_timeout_(lock_timeout) {}

VectorStore::VectorStore(const FileStore& store, Layer layer)
    : layer_(layer), env_(&store.env()), lock_timeout_(store.lock_timeout()) {
  const std::string& dir = store.DirFor(layer);
  if (!dir.empty()) {
    // Exactly one of path_ and left_out_ gets set, and neither changes afterwards; the other
    // methods test left_out_ before they touch path_.
    path_ = dir + "/" + kVectorsFile;
  } else if (layer == Layer::kProject && store.ProjectLayerRefused()) {
    left_out_ = store.ProjectLayerRefusal();
  } else {
    left_out_ = "store dir not configured";
  }
}

// Does not lock mu_ itself, because Load and CompactMissing call it while holding that lock
// exclusively.
errs::Result<std::vector<VectorEntry>> VectorStore::ReadFile() const {
  constexpr char kOp[] = "memory.VectorStore.Load";
  std::vector<VectorEntry> out;
  // Success with no entries, so Load on a layer left out also succeeds and marks the store loaded.
  if (!left_out_.empty()) return out;
  auto data = env_->ReadBounded(path_, {.max_bytes = kMaxVectorsBytes, .follow_links = false});
  if (!data) return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kOp, data.error(), path_));
  if (!data->has_value()) return out;
  std::string_view text = (*data)->data;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // With no line feed left, nl is npos and substr takes the rest, so an unterminated last line
    // is still decoded before the loop breaks.
    const std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) {
      return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kOp,
                                          errs::Errorf("line of {} bytes is over the 16 MiB limit", line.size()),
                                          "scan"));
    }
    if (auto e = DecodeVectorEntry(line)) out.push_back(std::move(*e));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

errs::Status VectorStore::Load() {
  // Held across the file read, so of several threads calling at once the first reads and the
  // others find loaded_ set.
  std::unique_lock<std::shared_mutex> g(mu_);
  if (loaded_) return {};
  auto read = ReadFile();
  // loaded_ is still false here, so the next call tries the file again.
  if (!read) return errs::Fail(read.error());
  entries_ = std::move(*read);
  loaded_ = true;
  return {};
}

errs::Status VectorStore::Append(const VectorEntry& entry) {
  constexpr char kOp[] = "memory.VectorStore.Append";
  if (!left_out_.empty()) return errs::Fail(errs::Error::New(errs::Kind::kInternal, kOp, left_out_));
  // Loading first makes entries_ hold the earlier lines too. It must come before the locks below,
  // since mu_ is not recursive.
  if (auto l = Load(); !l) return l;
  auto lock = AcquireLayerLock(*env_, DirOf(path_), lock_timeout_);
  if (!lock) return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kOp, lock.error(), "acquire lock"));
  std::unique_lock<std::shared_mutex> g(mu_);
  // One write of one whole line: concurrent appenders never interleave.
  if (auto w = env_->AppendFile(path_, EncodeVectorEntry(entry) + "\n", 0600); !w) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kOp, w.error(), "write"));
  }
  // Only after the write succeeded, so memory never gains an entry the file did not take.
  entries_.push_back(entry);
  return {};
}

std::vector<VectorHit> VectorStore::Search(const std::vector<float>& query, int k, float threshold) const {
  if (k < 1) k = 5;
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<VectorHit> hits;
  hits.reserve(static_cast<size_t>(k));
  for (const auto& e : entries_) {
    const float sim = embedding::CosineSim(query, e.vec);
    if (sim < threshold) continue;
    // The entry is copied, so hits stay valid after the lock is released and entries_ changes.
    hits.push_back({e, sim});
  }
  // All matches are sorted before the cut to k, so the best ones survive it. Entries of equal
  // similarity come in no set order.
  std::sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) { return a.similarity > b.similarity; });
  if (hits.size() > static_cast<size_t>(k)) hits.resize(static_cast<size_t>(k));
  return hits;
}

float VectorStore::MaxSimilarity(const std::vector<float>& query) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  // Starting at 0 turns negative similarities into 0, the same answer as for a store with no
  // entries.
  float best = 0;
  for (const auto& e : entries_) best = std::max(best, embedding::CosineSim(query, e.vec));
  return best;
}

size_t VectorStore::Len() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return entries_.size();
}

void VectorStore::Reset() {
  std::unique_lock<std::shared_mutex> g(mu_);
  entries_.clear();
  loaded_ = false;
}

errs::Result<int> VectorStore::CompactMissing() {
  constexpr char kOp[] = "memory.VectorStore.CompactMissing";
  if (!left_out_.empty()) return 0;
  if (auto l = Load(); !l) return errs::Fail(l.error());
  const std::string dir = DirOf(path_);
  platform::FileInfo info;
  if (env_->Stat(dir, info) != 0) {
    // No layer directory: no memory file exists, and no vector file either.
    std::unique_lock<std::shared_mutex> g(mu_);
    const int n = static_cast<int>(entries_.size());
    entries_.clear();
    return n;
  }
  auto lock = AcquireLayerLock(*env_, dir, lock_timeout_);
  if (!lock) return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kOp, lock.error(), "acquire lock"));
  std::unique_lock<std::shared_mutex> g(mu_);
  // Re-read under the lock: lines other processes appended since this store
  // loaded must survive the rewrite.
  auto current = ReadFile();
  if (!current) return errs::Fail(current.error());
  std::vector<VectorEntry> kept;
  int removed = 0;
  for (auto& e : *current) {
    platform::FileInfo fi;
    // An entry without a name can belong to no memory file; the first test keeps it from matching
    // a file called ".md".
    const bool present = !e.name.empty() && env_->Stat(dir + "/" + e.name + ".md", fi) == 0;
    if (present) {
      kept.push_back(std::move(e));
    } else {
      ++removed;
    }
  }
  if (removed == 0) {
    // The file stays untouched, but memory takes over the fresh read, so lines appended by other
    // processes become searchable.
    entries_ = std::move(kept);
    return 0;
  }
  if (kept.empty()) {
    (void)env_->Remove(path_);
  } else {
    std::string text;
    // Written from decoded entries, so undecodable lines and unknown keys do not carry over into
    // the new file.
    for (const auto& e : kept) text += EncodeVectorEntry(e) + "\n";
    if (auto w = env_->WriteFileAtomic(path_, text, 0600); !w) {
      return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kOp, w.error(), "rename"));
    }
  }
  entries_ = std::move(kept);
  return removed;
}

}  // namespace pelmo::memory
