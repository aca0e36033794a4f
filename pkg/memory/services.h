// A session's memory services as the front ends' /memory and /profile
// commands reach them: the file store, the two vector stores, and the
// extraction side (templates, the extraction queue, the user-page rebuild),
// which the extractor's owner supplies through ExtractionService.
//
// Thread safety: MemoryServices is filled once and then only read; the
// stores guard themselves; ExtractionService implementations must be safe
// for concurrent use.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/memory/memory.h"
#include "pkg/memory/store.h"
#include "pkg/memory/vectors.h"

namespace pelmo::memory {

// One extraction template as /memory templates lists it.
struct TemplateSummary {
  std::string name;
  std::string layer;  // as the template says: "user" or "project"
  std::string description;
  double min_confidence = 0;  // 0: the extractor's default
  int64_t expires_days = 0;   // below 1: permanent
  bool always_on = false;
  bool fallback = false;
  int64_t min_match = 0;
  std::string source;  // "(builtin) <file>" or the file's path
};

// The extraction side of a session's memory, implemented by its extractor.
class ExtractionService {
 public:
  virtual ~ExtractionService() = default;
  // The loaded templates sorted by name; nullopt without a template set.
  virtual std::optional<std::vector<TemplateSummary>> Templates() const = 0;
  // Queues one exchange without waiting; false when refused (no extractor,
  // a trivial exchange, a full queue).
  virtual bool QueueExtraction(const std::string& user_text, const std::string& assistant_text) = 0;
  // Rebuilds the four user pages (model calls; bounded by ctx).
  virtual errs::Status ResynthesizeUserPages(const kit::Context& ctx) = 0;
};

struct MemoryServices {
  std::shared_ptr<FileStore> store;  // required
  std::shared_ptr<VectorStore> user_vectors;
  std::shared_ptr<VectorStore> project_vectors;
  std::shared_ptr<ExtractionService> extraction;  // null: no extractor
  // Ready once the session's start-up housekeeping (expired memories
  // pruned, stale temporaries gone) has run off the building thread; what
  // /memory reports waits for it. Not valid: nothing to wait for.
  std::shared_future<void> tidied;

  void WaitTidied() const {
    if (tidied.valid()) tidied.wait();
  }

  // Drops the layer's vector entries whose memory file is gone; gives how
  // many (0 on failure or without a vector store).
  int CompactLayer(Layer layer) const {
    const auto& vs = layer == Layer::kUser ? user_vectors : project_vectors;
    if (!vs) return 0;
    auto n = vs->CompactMissing();
    return n ? *n : 0;
  }
};

}  // namespace pelmo::memory
