// Recall: for the text a user has just typed, the few memories of each layer
// that look relevant, rendered as short blocks for the turn envelope. A memory
// is found by the similarity of its stored vector to the embedded input, and
// by its keywords matching the input's search tokens; both count in one
// score (0.7 x similarity + 0.3 x share of tokens matched).
//
// The agent builds a recaller only when memory is on and an embedding client
// exists; this build registers no embedder, so recall runs in tests with a
// fake one.
//
// Thread safety: a Recaller has no mutable state and is safe for concurrent
// use; the stores guard themselves.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kit/context.h"
#include "pkg/memory/memory.h"
#include "pkg/memory/store.h"
#include "pkg/memory/vectors.h"

namespace pelmo::embedding {
class Client;
}

namespace pelmo::memory {

struct MatchReason {
  float vector_similarity = 0;                // 0: not found by its vector
  std::vector<std::string> keywords_matched;  // as written in the memory

  double FinalScore(size_t query_tokens) const;
};

struct RankedHit {
  Memory memory;
  MatchReason reason;
  double score = 0;
};

struct LayerRecall {
  std::string layer;
  std::vector<RankedHit> hits;  // best first, at most top_k
  std::string rendered;         // empty without hits
  std::vector<std::string> query_tokens;
};

struct RecallResult {
  LayerRecall user;
  LayerRecall project;
};

// The query form of a text: space-separated search tokens.
using QueryTokenizer = std::function<std::string(std::string_view)>;

class Recaller {
 public:
  // top_k <= 0 means 5; a threshold of exactly 0 means 0.6. tokenizer null:
  // the process-wide search tokenizer's query form.
  Recaller(std::shared_ptr<FileStore> store, std::shared_ptr<VectorStore> user_vectors,
           std::shared_ptr<VectorStore> project_vectors, std::shared_ptr<embedding::Client> embedder, int top_k,
           float threshold, QueryTokenizer tokenizer = nullptr);

  // Never fails: an embedding failure leaves keyword recall, unreadable
  // stores and memories are left out.
  RecallResult Recall(const kit::Context& ctx, std::string_view input) const;

  int top_k() const { return top_k_; }
  float threshold() const { return threshold_; }

 private:
  std::vector<std::string> Tokenize(std::string_view text) const;
  LayerRecall RecallLayer(Layer layer, const std::shared_ptr<VectorStore>& vectors, const std::vector<float>& query,
                          const std::vector<std::string>& tokens) const;

  std::shared_ptr<FileStore> store_;
  std::shared_ptr<VectorStore> user_vectors_;
  std::shared_ptr<VectorStore> project_vectors_;
  std::shared_ptr<embedding::Client> embedder_;
  int top_k_;
  float threshold_;
  QueryTokenizer tokenizer_;
};

// The memory's keywords that match: a lower-cased keyword that is itself a
// token, or one holding a CJK ideograph that is a token.
std::vector<std::string> MatchKeywords(const std::vector<std::string>& keywords, const std::set<std::string>& tokens);
// "- [name] (reason, score=0.86) body | source: sid#3" lines joined by "\n".
std::string RenderHits(const std::vector<RankedHit>& hits);
// "sim=0.80, kw: \"a\",\"b\"", or "no-match".
std::string FormatReason(const std::vector<std::string>& keywords, float similarity);
// Line feeds as blanks; more than 200 code points cut to 200 and "...".
std::string OneLineForRecall(std::string_view text);

}  // namespace pelmo::memory
