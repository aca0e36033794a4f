// The start-up housekeeping of the two memory layers.
#pragma once

#include "pkg/kit/context.h"

namespace pelmo::memory {

class FileStore;
class VectorStore;

// For each layer: removes the temporaries that killed saves left behind,
// writes a missing or empty index and deletes the expired memories; then,
// once both layers are pruned, drops each layer's vectors whose memory is
// gone, one pass per layer. Failures are logged and the rest goes on.
// Takes the layers' locks: run it off any thread a user waits on.
void TidyLayers(const kit::Context& ctx, FileStore& store, VectorStore& user_vectors, VectorStore& project_vectors);

}  // namespace pelmo::memory
