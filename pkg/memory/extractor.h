// The memory extractor: turns finished exchanges (one user message and the
// reply that ended the turn) into long-term memories.
//
// The agent puts an ExtractionRequest on the extractor's queue without
// waiting (Queue); one worker task takes the requests one at a time, runs
// every template the exchange triggers (one model call each; none for a
// template whose layer the store keeps nothing in), keeps the
// candidate facts that pass the template's bar, saves each as a memory file
// of the template's layer, and consolidates a layer whose vector store has
// grown to the consolidate-at count (then, for the user layer, rebuilds the
// user pages). Nothing the model answers can stop the worker: bad output is
// logged and skipped.
//
// Threads: Queue may be called from any thread and never blocks (a full
// queue drops the request and says so). Start once; Stop from any thread,
// any number of times. The worker holds no lock of its own; the stores guard
// themselves. Destroying the extractor stops the worker without draining
// (its model call is cancelled) and waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/channel.h"
#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/memory/memory.h"
#include "pkg/memory/modelcall.h"

namespace pelmo::embedding {
class Client;
}

namespace pelmo::memory {

class FileStore;
class VectorStore;
class TemplateSet;
struct Template;
class Consolidator;

inline constexpr int kDefaultExtractionQueue = 32;
inline constexpr double kDefaultSimilarityThreshold = 0.95;

struct ExtractionRequest {
  std::string user_text;
  std::string assistant_text;
  std::string cwd;
  TimePoint submitted_at{};  // zero: the time it is handled
  std::string session_id;
  int64_t turn_idx = 0;
};

struct ExtractorOptions {
  std::shared_ptr<FileStore> store;                  // required
  std::shared_ptr<VectorStore> user_vectors;         // may be null
  std::shared_ptr<VectorStore> project_vectors;      // may be null
  std::shared_ptr<const TemplateSet> templates;      // required
  ModelCall model;                                   // required: the extractor model
  std::shared_ptr<embedding::Client> embedder;       // may be null (always, in this build)
  double similarity_threshold = 0;                   // <= 0: 0.95
  int queue_size = 0;                                // <= 0: 32
  double min_confidence = 0;                         // 0: 0.5
  int consolidate_at = 0;                            // <= 0: never consolidate
  std::shared_ptr<Consolidator> consolidator;        // may be null
};

// One fact as the model gave it, after lenient decoding.
struct CandidateFact {
  std::string field;
  std::string name;
  std::string value;
  std::string kind;  // stated, observed or inferred
  double confidence = 0;
  std::vector<std::string> keywords;
};

class Extractor {
 public:
  // Null when the store, the templates or the model call is missing.
  static std::unique_ptr<Extractor> New(ExtractorOptions opts);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Starts the one worker under ctx (the agent passes one that never ends).
  // Later calls do nothing.
  errs::Status Start(const kit::Context& ctx);
  // Closes the queue (first call only): the worker handles what is queued,
  // then ends. Waits for that until ctx ends; gives ctx's error then.
  errs::Status Stop(const kit::Context& ctx);
  // Queues without blocking; false when the queue is full or closed.
  bool Queue(ExtractionRequest req);
  // Requests waiting in the queue.
  size_t Pending() const { return queue_.Size(); }

  // One request, on the caller's thread (the worker's step; tests use it).
  void Handle(const kit::Context& ctx, const ExtractionRequest& req);
  // One template over one request: the candidates that pass, or the run's error.
  errs::Result<std::vector<CandidateFact>> RunTemplate(const kit::Context& ctx, const Template& t,
                                                       const ExtractionRequest& req);
  // Saves one candidate as a memory of the template's layer.
  errs::Status StoreCandidate(const kit::Context& ctx, const Template& t, const CandidateFact& c,
                              const ExtractionRequest& req);
  // The summary of the user layer given to user-layer templates.
  std::string ExistingUserSummary() const;

 private:
  explicit Extractor(ExtractorOptions opts);
  void Work(const kit::Context& ctx);
  void MaybeConsolidate(const kit::Context& ctx, Layer layer);
  std::shared_ptr<VectorStore> VectorsFor(Layer layer) const;

  ExtractorOptions opts_;
  kit::Channel<ExtractionRequest> queue_;
  std::unique_ptr<kit::TaskGroup> worker_;
};

// The text from the first "[" to the "]" that closes it, brackets inside
// JSON strings (with their escapes) not counted; nullopt when there is no
// "[" or it never closes.
std::optional<std::string_view> FirstJSONArray(std::string_view text);

// Candidates from a model reply, before the template's bar: the first JSON
// array decoded element by element (confidence and keywords leniently).
// Text without an array gives none; an array that does not decode gives
// "decode candidates: <err> (text=<quoted array>)".
errs::Result<std::vector<CandidateFact>> DecodeCandidates(std::string_view reply);

// The candidates of a reply that a template with this confidence threshold
// keeps, each with a name (a slug of field and value when it had none).
errs::Result<std::vector<CandidateFact>> ParseCandidates(std::string_view reply, double threshold);

// "high" -> 0.9, "0.7" -> 0.7, ...; 0 for anything unreadable.
double ConfidenceFromText(std::string_view text);
// One keywords text split at , ; | 、 ， ；, pieces trimmed, empties dropped.
std::vector<std::string> SplitKeywords(std::string_view text);
// field + "__" + the first 40 characters of the lower-cased value (a-z, 0-9
// and CJK ideographs kept, others "_"), underscores trimmed from both ends.
std::string CandidateSlug(std::string_view field, std::string_view value);
// "**field:** <field>\n\n<value>".
std::string CandidateBody(std::string_view field, std::string_view value);
// 16 hex digits: the first 8 bytes of the body's SHA-256.
std::string BodyHash(std::string_view body);
// The creation time's UTC day start plus days; zero for days <= 0.
TimePoint ExpiryFor(TimePoint created, int64_t days);

}  // namespace pelmo::memory
