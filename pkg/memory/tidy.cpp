/*
 * Cleans the memory layers in two loops: the first works on files through the store, the second on
 * vectors through the vector store of the layer at hand. Each prune or compaction yields an error
 * or a count, and a count of zero is not logged.
 */
#include "pkg/memory/tidy.h"

#include "pkg/log/log.h"
#include "pkg/memory/store.h"
#include "pkg/memory/vectors.h"

namespace pelmo::memory {

void TidyLayers(const kit::Context& ctx, FileStore& store, VectorStore& user_vectors, VectorStore& project_vectors) {
  for (Layer layer : kLayers) {
    for (const auto& path : store.RemoveStaleTemps(layer)) {
      log::Info(ctx, "agent.memory.stale_temp_removed", "layer", LayerName(layer), "path", path);
    }
    if (store.LoadIndex(layer).empty()) {
      if (auto st = store.WriteIndex(layer); !st) {
        log::Warn(ctx, "agent.memory.index_failed", "layer", LayerName(layer), "err", st.error());
      }
    }
    auto pruned = store.PruneExpired(layer);
    if (!pruned) {
      log::Warn(ctx, "agent.memory.prune_failed", "layer", LayerName(layer), "err", pruned.error());
    } else if (*pruned > 0) {
      log::Info(ctx, "agent.memory.prune_expired", "layer", LayerName(layer), "removed", static_cast<int64_t>(*pruned));
    }
  }
  // A loop of its own, because CompactMissing looks for vectors whose memory is gone: run after
  // pruning, it also catches those of memories that expired just now.
  for (Layer layer : kLayers) {
    auto removed = (layer == Layer::kUser ? user_vectors : project_vectors).CompactMissing();
    if (!removed) {
      log::Warn(ctx, "agent.memory.vector_compact_failed", "layer", LayerName(layer), "err", removed.error());
    } else if (*removed > 0) {
      log::Info(ctx, "agent.memory.vector_compact", "layer", LayerName(layer), "removed",
                static_cast<int64_t>(*removed));
    }
  }
}

}  // namespace pelmo::memory
