/*
 * Turns queued exchanges into saved memories. Requests pass through a bounded queue to one worker,
 * which runs each matching template through the model and hands the candidates that clear the
 * confidence bar to storage. With an embedder and a vector store at hand, a fact too close to a
 * stored one is dropped before it reaches the file store. Once a template's candidates are
 * handled, the layer's vector count decides whether to consolidate. Errors are logged per template
 * or per candidate, and the work goes on with the next.
 */
#include "pkg/memory/extractor.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "pkg/embedding/embedding.h"
#include "pkg/log/log.h"
#include "pkg/platform/env.h"
#include "pkg/memory/consolidator.h"
#include "pkg/memory/store.h"
#include "pkg/memory/templates.h"
#include "pkg/memory/userpages.h"
#include "pkg/memory/vectors.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/texttemplate/texttemplate.h"

namespace pelmo::memory {
namespace {

// Must match the start of what CandidateBody writes: ExistingUserSummary strips it, and a mismatch
// would leave the marker in the summary lines.
constexpr std::string_view kFieldPrefix = "**field:** ";
constexpr size_t kSummaryItemBytes = 240;

std::string Trimmed(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

// Paragraph breaks become " — ", other line breaks blanks.
std::string Flatten(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both newlines of a pair are consumed, so "a\n\nb" gives "a — b"; a third newline in a row
    // becomes a blank of its own.
    if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += " — ";
      ++i;
    } else if (s[i] == '\n') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string CutWithEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return textutil::SafeCut(s, n) + "...";
}

}  // namespace

// ---- Parsing ----

std::string CandidateBody(std::string_view field, std::string_view value) {
  return fmt::format("**field:** {}\n\n{}", field, value);
}

std::string BodyHash(std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

TimePoint ExpiryFor(TimePoint created, int64_t days) {
  if (days <= 0) return TimePoint{};
  using namespace std::chrono;
  // Days count from midnight UTC, not from the hour of creation: 18:00 on 10 March plus 14 days
  // gives 00:00 on 24 March, 18 hours short of 14 full days.
  auto day = floor<std::chrono::days>(created);
  return day + std::chrono::days(days);
}

// ---- Extractor ----

std::unique_ptr<Extractor> Extractor::New(ExtractorOptions opts) {
  if (opts.store == nullptr || opts.templates == nullptr || !opts.model) return nullptr;
  return std::unique_ptr<Extractor>(new Extractor(std::move(opts)));
}

// queue_ reads its size from opts_, since opts has been moved from by then; this relies on opts_
// being declared before queue_.
Extractor::Extractor(ExtractorOptions opts)
    : opts_(std::move(opts)), queue_(opts_.queue_size > 0 ? static_cast<size_t>(opts_.queue_size) : kDefaultExtractionQueue) {
  if (opts_.min_confidence == 0) opts_.min_confidence = kDefaultMinConfidence;
  if (opts_.similarity_threshold <= 0) opts_.similarity_threshold = kDefaultSimilarityThreshold;
}

Extractor::~Extractor() {
  // Cancel comes before Wait so that a running model call is told to end; Wait must finish before
  // the members go, as the worker task uses this object.
  queue_.Close();
  if (worker_ != nullptr) {
    worker_->Cancel();
    worker_->Wait();
  }
}

errs::Status Extractor::Start(const kit::Context& ctx) {
  // worker_ stays set after Stop, so a stopped extractor can't be started again.
  if (worker_ != nullptr) return {};
  worker_ = std::make_unique<kit::TaskGroup>(ctx, kit::TaskGroupOptions{.limit = 1, .name = "memory extractor", .starter = nullptr});
  return worker_->Start([this](const kit::Context& wctx) { Work(wctx); });
}

errs::Status Extractor::Stop(const kit::Context& ctx) {
  queue_.Close();
  if (worker_ == nullptr) return {};
  return worker_->Wait(ctx);
}

bool Extractor::Queue(ExtractionRequest req) { return queue_.TrySend(std::move(req)); }

void Extractor::Work(const kit::Context& ctx) {
  for (;;) {
    // A closed queue still hands out what it holds: Stop drains it.
    auto r = queue_.Recv(ctx);
    if (!r.ok()) return;
    Handle(ctx, *r.value);
  }
}

std::shared_ptr<VectorStore> Extractor::VectorsFor(Layer layer) const {
  return layer == Layer::kUser ? opts_.user_vectors : opts_.project_vectors;
}

void Extractor::Handle(const kit::Context& ctx, const ExtractionRequest& req) {
  for (const Template* t : opts_.templates->Match(req.user_text, req.assistant_text)) {
    // Checked between templates: once a model reply is in, its candidates still go to
    // StoreCandidate, even under a context that has ended.
    if (ctx.Done()) return;
    // A layer the store keeps nothing in (a session with no project state
    // folder of its own, a project layer left out) could keep none of the
    // template's facts: the exchange is not sent to the model for them.
    if (opts_.store->DirFor(t->layer()).empty()) continue;
    auto candidates = RunTemplate(ctx, *t, req);
    if (!candidates) {
      log::Warn(ctx, "memory.extract.template_failed", "template", t->meta.name, "err", candidates.error());
      continue;
    }
    for (const auto& c : *candidates) {
      if (auto st = StoreCandidate(ctx, *t, c, req); !st) {
        log::Warn(ctx, "memory.extract.store_failed", "template", t->meta.name, "name", c.name, "err", st.error());
      }
    }
    // Runs even when the template gave no new facts: the size of the layer's vector store matters,
    // not what was just added.
    MaybeConsolidate(ctx, t->layer());
  }
}

std::string Extractor::ExistingUserSummary() const {
  // A failed listing gives an empty summary, so the template runs without the known facts rather
  // than not at all.
  auto list = opts_.store->List(Layer::kUser);
  if (!list) return "";
  std::string out;
  for (const Memory& m : *list) {
    std::string_view body = textutil::TrimSpace(m.body);
    if (body.substr(0, kFieldPrefix.size()) == kFieldPrefix) body.remove_prefix(kFieldPrefix.size());
    // Flattening comes before the cut and keeps a body on one line: "**field:** org\n\nAcme" with
    // the description "org" becomes "- [org] org — Acme".
    out += fmt::format("- [{}] {}\n", m.description, CutWithEllipsis(Flatten(body), kSummaryItemBytes));
  }
  if (!out.empty()) out.pop_back();
  return out;
}

errs::Result<std::vector<CandidateFact>> Extractor::RunTemplate(const kit::Context& ctx, const Template& t,
                                                                const ExtractionRequest& req) {
  std::string existing = t.layer() == Layer::kUser ? ExistingUserSummary() : "";
  std::string fields;
  for (const auto& f : t.fields) fields += fmt::format("- {}: {}\n", f.name, f.desc);
  auto parsed = texttemplate::Template::Parse(t.meta.name, t.prompt.user);
  if (!parsed) return errs::Fail(errs::Error::Wrap("parse user prompt", parsed.error()));
  auto prompt = parsed->Execute({{"Fields", fields}, {"User", req.user_text}, {"Assistant", req.assistant_text},
                                 {"Existing", existing}});
  if (!prompt) return errs::Fail(errs::Error::Wrap("execute user prompt", prompt.error()));
  // A prompt without the placeholder still has to show the model the known facts, so they are
  // appended; with it, Execute has already put them in.
  if (!existing.empty() && t.prompt.user.find("{{.Existing}}") == std::string::npos) {
    *prompt += "\n\nExisting memory (DO NOT re-emit anything already covered here; only add NEW facts or "
               "contradicting updates):\n" + existing;
  }
  auto reply = opts_.model(ctx, t.prompt.system, *prompt);
  if (!reply) return errs::Fail(reply.error());
  // A template's own bar wins over the extractor's: 0.75 against 0.5 gives 0.75, while a template
  // value of 0 or less falls back to 0.5.
  double threshold = t.meta.min_confidence > 0 ? t.meta.min_confidence : opts_.min_confidence;
  return ParseCandidates(*reply, threshold);
}

errs::Status Extractor::StoreCandidate(const kit::Context& ctx, const Template& t, const CandidateFact& c,
                                       const ExtractionRequest& req) {
  const Layer layer = t.layer();
  const std::string body = CandidateBody(c.field, c.value);
  auto& env = opts_.store->env();
  TimePoint created = req.submitted_at == TimePoint{} ? env.Now() : req.submitted_at;
  // The name keeps every character the parts had; the store derives the
  // file name from it (a name that loses characters gets a hash, so two
  // facts named in Chinese keep two files).
  std::string name = t.meta.name + "_" + c.field + "_" + c.name;

  auto vectors = VectorsFor(layer);
  if (opts_.embedder != nullptr && vectors != nullptr) {
    if (auto st = vectors->Load(); !st) return st;
    auto embedded = opts_.embedder->Embed(ctx, {c.value});
    // A failed embedding is not an error: the fact skips the similarity check, gets no vector and
    // is still saved below.
    if (embedded && embedded->size() == 1) {
      const auto& vec = embedded->front();
      float max_sim = vectors->MaxSimilarity(vec);
      // The value alone was embedded, so the same value under another field counts as a near copy
      // too. With a threshold of 0.95, a similarity of 0.96 drops the fact and reports success.
      if (max_sim >= opts_.similarity_threshold) {
        log::Debug(ctx, "memory.extract.dedup_skip", "template", t.meta.name, "name", c.name, "max_sim",
                   static_cast<double>(max_sim));
        return {};
      }
      int64_t now = std::chrono::duration_cast<std::chrono::seconds>(env.Now().time_since_epoch()).count();
      VectorEntry e{FileStem(name), std::string(LayerName(layer)), opts_.embedder->Name(),
                    static_cast<int64_t>(vec.size()), vec, BodyHash(body), now, now};
      if (auto st = vectors->Append(e); !st) return st;
    }
  }

  Memory m;
  m.layer = layer;
  m.name = name;
  m.type = std::string(LayerName(layer));
  m.description = c.field;
  m.body = body;
  m.created_at = created;
  m.expires_at = ExpiryFor(created, t.meta.expires_days);
  for (const auto& k : c.keywords) {
    std::string kw = Trimmed(k);
    if (kw.empty()) continue;
    // Case is ignored and the first spelling wins: "lang", "Lang" and " en " become "lang" and
    // "en".
    bool dup = std::any_of(m.keywords.begin(), m.keywords.end(),
                           [&](const std::string& have) { return textutil::EqualFold(have, kw); });
    if (!dup) m.keywords.push_back(std::move(kw));
  }
  m.source = {req.session_id, req.turn_idx, req.cwd};
  // A later fact with the same template, field and name has the same memory name and replaces the
  // earlier one.
  return opts_.store->Save(m);
}

void Extractor::MaybeConsolidate(const kit::Context& ctx, Layer layer) {
  if (opts_.consolidate_at <= 0 || opts_.consolidator == nullptr) return;
  auto vectors = VectorsFor(layer);
  if (vectors == nullptr) return;
  (void)vectors->Load();
  // With consolidate_at at 50, 49 entries do nothing and 50 consolidate. Vectors are counted, not
  // memory files, so facts saved without a vector don't bring this nearer.
  if (vectors->Len() < static_cast<size_t>(opts_.consolidate_at)) return;
  if (auto st = opts_.consolidator->Consolidate(ctx, layer); !st) {
    log::Warn(ctx, "memory.consolidate.failed", "layer", LayerName(layer), "err", st.error());
    return;
  }
  log::Info(ctx, "memory.consolidate.ok", "layer", LayerName(layer));
  if (layer == Layer::kUser) {
    if (auto st = SynthesizeUserPages(ctx, *opts_.store, opts_.model); !st) {
      log::Warn(ctx, "memory.user_pages.synth_after_consolidate_failed", "err", st.error());
    }
  }
}

}  // namespace pelmo::memory
