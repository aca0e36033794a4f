// A layer's embedding vectors: vectors.jsonl in the layer directory, one JSON
// object per line (name, layer, model, dim, vec, body_hash, created_at,
// updated_at), held in memory once loaded. Several lines may carry one name;
// all are searched.
//
// Changes of the file run under the layer lock (store.h), so appends from
// other processes and a rewrite by CompactMissing never lose each other's
// lines: CompactMissing re-reads the file under the lock before it rewrites.
//
// Thread safety: safe for concurrent use (one read-write lock per store; the
// layer lock is always taken before it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/memory/memory.h"

namespace pelmo::platform {
class Env;
}

namespace pelmo::memory {

class FileStore;

struct VectorEntry {
  std::string name;  // the memory's file stem
  std::string layer;
  std::string model;
  int64_t dim = 0;
  std::vector<float> vec;
  std::string body_hash;
  int64_t created_at = 0;  // Unix seconds
  int64_t updated_at = 0;
};

struct VectorHit {
  VectorEntry entry;
  float similarity = 0;
};

// One JSON line (without its line feed); the reverse gives nullopt for a line
// that is not an entry.
std::string EncodeVectorEntry(const VectorEntry& e);
std::optional<VectorEntry> DecodeVectorEntry(std::string_view line);

class VectorStore {
 public:
  // path: the layer's vectors.jsonl, used as it is. env null:
  // platform::RealEnv().
  VectorStore(std::string path, Layer layer, platform::Env* env = nullptr,
              std::chrono::milliseconds lock_timeout = std::chrono::seconds(10));
  // The vectors of store's layer, in the folder store uses for it, with its
  // files, clock and lock time-out. A layer the store leaves out (not
  // configured, or a project folder it refused when it was built) stays out
  // here too for the store's whole life: nothing is read, Append fails and
  // CompactMissing drops nothing, whatever the folder becomes later.
  VectorStore(const FileStore& store, Layer layer);
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Empty for a layer left out.
  const std::string& path() const { return path_; }
  Layer layer() const { return layer_; }

  // Reads the file once (later calls do nothing until Reset). A missing file
  // is an empty store; undecodable lines are skipped. Errors: internal, op
  // "memory.VectorStore.Load", message the path or "scan" (a line over 16 MiB).
  errs::Status Load();
  // Appends one line to the file (under the layer lock) and the entry to
  // memory. Op "memory.VectorStore.Append".
  errs::Status Append(const VectorEntry& entry);
  // Best first, at most k (k < 1 means 5), similarity >= threshold.
  std::vector<VectorHit> Search(const std::vector<float>& query, int k, float threshold) const;
  // Highest similarity to any entry, at least 0.
  float MaxSimilarity(const std::vector<float>& query) const;
  size_t Len() const;
  // Under the layer lock: re-reads the file (keeping lines other processes
  // appended), drops entries whose <name>.md is gone, rewrites the file by
  // temporary file and rename (removes it when nothing is left). Gives how
  // many were dropped. Op "memory.VectorStore.CompactMissing".
  errs::Result<int> CompactMissing();
  // Forgets what is held, so the next Load reads the file again (after a
  // consolidation replaced the layer).
  void Reset();

 private:
  errs::Result<std::vector<VectorEntry>> ReadFile() const;

  std::string path_;
  // Why the layer is left out (then path_ is empty); empty when in use.
  std::string left_out_;
  Layer layer_;
  platform::Env* env_;
  std::chrono::milliseconds lock_timeout_;
  mutable std::shared_mutex mu_;
  std::vector<VectorEntry> entries_;
  bool loaded_ = false;
};

}  // namespace pelmo::memory
