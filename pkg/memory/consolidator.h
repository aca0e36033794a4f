// The consolidator: rewrites one memory layer into a smaller, better
// structured set. Every live memory of the layer goes to the model, which
// answers with a JSON array of rewritten memories; they are written into a
// fresh directory beside the layer (D.new), everything else the layer holds
// is carried over, and the fresh directory is swapped in for D.
//
// No layer is ever lost and no save is lost:
//   - the swap runs under the layer lock (store.h), so saves of this and
//     other processes wait for it and then land in the new directory;
//   - what the model did not see is carried over: expired memories, files
//     saved after the listing, and listed files that changed after it (their
//     newer text wins over the model's rewrite of the old one);
//   - a swap cut short (D missing, D.prev present) is put back by
//     FileStore::RecoverLayerDir, which the agent runs at start-up.
//
// Consolidate runs on the extractor's worker, one at a time per agent; it is
// safe to call concurrently with everything the store offers.
#pragma once

#include <memory>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/memory/memory.h"
#include "pkg/memory/modelcall.h"

namespace pelmo::embedding {
class Client;
}

namespace pelmo::memory {

class FileStore;
class VectorStore;

// One element of the model's reply.
struct RewrittenMemory {
  std::string field;
  std::string name;
  std::string body;
};

class Consolidator {
 public:
  Consolidator(std::shared_ptr<FileStore> store, std::shared_ptr<VectorStore> user_vectors,
               std::shared_ptr<VectorStore> project_vectors, ModelCall model,
               std::shared_ptr<embedding::Client> embedder);
  Consolidator(const Consolidator&) = delete;
  Consolidator& operator=(const Consolidator&) = delete;

  // Nothing changes on disk unless the model gives at least one usable
  // rewritten memory.
  errs::Status Consolidate(const kit::Context& ctx, Layer layer);

 private:
  std::shared_ptr<FileStore> store_;
  std::shared_ptr<VectorStore> user_vectors_;
  std::shared_ptr<VectorStore> project_vectors_;
  ModelCall model_;
  std::shared_ptr<embedding::Client> embedder_;
};

// The consolidator's system text for a layer.
std::string ConsolidatorPrompt(Layer layer);
// The entries of a reply with a non-blank name and body, in order. Text
// without an array gives none; an array that does not decode, the error.
errs::Result<std::vector<RewrittenMemory>> ParseRewritten(std::string_view reply);

}  // namespace pelmo::memory
