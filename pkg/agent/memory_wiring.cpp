// Long-term memory of an agent: the extractor and its worker, the start-up
// housekeeping of both layers, the user pages in every turn's prompt, and
// the operations the front ends call (queue an extraction, rebuild the
// pages, compact a layer's vectors).
#include "pkg/agent/memory_wiring.h"

#include <algorithm>
#include <future>

#include "pkg/agent/agent.h"
#include "pkg/embedding/embedding.h"
#include "pkg/log/log.h"
#include "pkg/memory/consolidator.h"
#include "pkg/memory/extractor.h"
#include "pkg/memory/services.h"
#include "pkg/memory/store.h"
#include "pkg/memory/templates.h"
#include "pkg/memory/tidy.h"
#include "pkg/memory/userpages.h"
#include "pkg/memory/vectors.h"
#include "pkg/prompt/prompt.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

// Bounds only the background page synthesis that InitMemory starts; ResynthesizeUserPages runs
// under its caller's context instead.
inline constexpr std::chrono::seconds kUserPagesBootstrapLimit{120};
// Compared with the trimmed user and reply texts added together, in bytes: 29 is refused and 30
// accepted. Ten characters of three UTF-8 bytes each are enough.
inline constexpr size_t kMinExtractionBytes = 30;
// 65536 bytes, applied only to the recall query; SubmitForExtraction asks for the turn's input
// without this limit.
inline constexpr size_t kRecallInputBytes = 64 << 10;


namespace {

// The extraction side of the session's memory, as /memory reaches it. Holds
// the agent weakly: a command that outlives the agent finds nothing to do.
class AgentExtraction final : public memory::ExtractionService {
 public:
  AgentExtraction(std::weak_ptr<Agent> agent, std::shared_ptr<const memory::TemplateSet> templates)
      : agent_(std::move(agent)), templates_(std::move(templates)) {}

  // No value means there is no template set at all, while an empty list means a set without
  // templates.
  std::optional<std::vector<memory::TemplateSummary>> Templates() const override {
    if (templates_ == nullptr) return std::nullopt;
    std::vector<memory::TemplateSummary> out;
    for (const memory::Template* t : templates_->All()) {
      out.push_back({t->meta.name, t->meta.layer, t->meta.description, t->meta.min_confidence, t->meta.expires_days,
                     t->triggers.always_on, t->triggers.fallback, t->triggers.min_match, t->source});
    }
    return out;
  }
  bool QueueExtraction(const std::string& user_text, const std::string& assistant_text) override {
    // The locked pointer keeps the agent alive until the call returns; once the agent is gone the
    // answer is false, the same as for a refused exchange.
    auto a = agent_.lock();
    return a != nullptr && a->QueueExtraction(user_text, assistant_text);
  }
  errs::Status ResynthesizeUserPages(const kit::Context& ctx) override {
    auto a = agent_.lock();
    if (a == nullptr) return errs::Fail(errs::Error::New(errs::Kind::kConfig, "agent.ResynthesizeUserPages", "memory store not initialized"));
    return a->ResynthesizeUserPages(ctx);
  }

 private:
  // The agent owns this object through memory_ and its services, so a shared pointer back would
  // form a cycle and neither would ever be freed.
  std::weak_ptr<Agent> agent_;
  std::shared_ptr<const memory::TemplateSet> templates_;
};

}  // namespace

// Everything is assembled in a local wiring object, and memory_ is set only once the extractor has
// started. Each early return therefore leaves memory_ untouched, and the other methods here treat
// a null memory_ as memory being off. The order matters: the store is repaired before vectors and
// templates are built on it, and the background tasks come last because they use the finished
// wiring.
void Agent::InitMemory() {
  const config::Config& cfg = *opts_.config;
  if (!cfg.memory.enable) return;
  const kit::Context bg = kit::Context::Background();
  auto w = std::make_shared<MemoryWiring>();

  // The session's store when the bundle made one over the same folders;
  // otherwise our own over the configured ones.
  memory::SessionLayers layers = memory::SessionLayersFor(cfg.memory.user_path, cfg.memory.project_path, opts_.project_dir);
  // Copied now because layers.user_dir may be moved into the new store below, while the template
  // path still needs it.
  const std::string user_dir = layers.user_dir;
  const auto& given = opts_.memory_services;
  // Both folders must match. A store that shares only the user folder would read and write another
  // project's memory.
  const bool share = given && given->store && given->store->UserDir() == layers.user_dir &&
                     given->store->ProjectDir() == layers.project_dir;
  w->store = share ? given->store
                   : std::make_shared<memory::FileStore>(
                         std::move(layers.user_dir), std::move(layers.project_dir),
                         memory::FileStoreOptions{.project_refusal = std::move(layers.project_refusal)});
  // A consolidation cut short leaves D.prev without D: put it back before
  // anything reads or writes the layer.
  for (memory::Layer layer : memory::kLayers) {
    // Three outcomes: an error is logged and start-up goes on, true means a layer was put back,
    // and false means there was nothing to do and logs nothing.
    auto fixed = w->store->RecoverLayerDir(layer);
    if (!fixed) {
      log::Warn(bg, "agent.memory.recover_failed", "layer", memory::LayerName(layer), "err", fixed.error());
    } else if (*fixed) {
      log::Info(bg, "agent.memory.recovered_layer", "layer", memory::LayerName(layer));
    }
  }
  // The vectors and the project's templates follow the store's decision on
  // each layer: a project folder it left out (a link elsewhere) is left out
  // by all of them for the whole session.
  w->user_vectors = share && given->user_vectors
                        ? given->user_vectors
                        : std::make_shared<memory::VectorStore>(*w->store, memory::Layer::kUser);
  // A given vector store is taken only together with the given store; otherwise it is built over
  // the store chosen above, so entries and vectors belong to the same folders.
  w->project_vectors = share && given->project_vectors
                           ? given->project_vectors
                           : std::make_shared<memory::VectorStore>(*w->store, memory::Layer::kProject);
  // Empty when the store left the project layer out. The template path must then stay empty too,
  // since appending to it would give "/templates" at the root of the file system.
  const std::string& project_layer = w->store->DirFor(memory::Layer::kProject);
  auto templates =
      memory::LoadTemplates(user_dir + "/templates", project_layer.empty() ? "" : project_layer + "/templates");
  if (!templates) {
    log::Warn(bg, "agent.memory_extractor_init_failed", "err", templates.error(), "hint",
              "extraction will be skipped; v1 memory tools still work");
    return;
  }
  w->templates = std::make_shared<const memory::TemplateSet>(std::move(*templates));

  // The extractor model: memory.extractor_provider/model, else the agent's.
  ModelSelection sel = CurrentModelSelection();
  // Provider and model fall back separately: with only the provider configured, that provider is
  // used with the agent's current model name.
  std::string provider(textutil::TrimSpace(cfg.memory.extractor_provider));
  std::string model(textutil::TrimSpace(cfg.memory.extractor_model));
  if (provider.empty()) provider = sel.provider;
  if (model.empty()) model = sel.model;
  auto client = opts_.llm_reg->Get(provider);
  if (!client) {
    log::Warn(bg, "agent.memory.extractor_provider_fallback", "requested", provider, "err", client.error());
    // The model is reset along with the provider, because a name configured for the requested
    // provider need not exist at the agent's own.
    model = sel.model;
    client = opts_.llm_reg->Get(sel.provider);
    if (!client) {
      log::Warn(bg, "agent.memory_extractor_init_failed", "err", client.error(), "hint",
                "extraction will be skipped; v1 memory tools still work");
      return;
    }
  }
  // Stays null when no embedding client can be made. That doesn't stop the set-up: the extractor
  // and consolidator are still built, and only the recaller is left out.
  std::shared_ptr<embedding::Client> embedder;
  if (auto e = embedding::New(cfg.embedding); !e) {
    log::Warn(bg, "agent.embedding_init_failed", "err", e.error(), "hint",
              "memory dedup falls back to literal hash, recall disabled");
  } else {
    embedder = *e;
  }
  // One model call serves extraction, consolidation and page synthesis, so the provider and model
  // settled above apply to all three.
  w->page_model = memory::ClientModelCall(*client, model);
  w->page_model_name = model;
  auto consolidator = std::make_shared<memory::Consolidator>(w->store, w->user_vectors, w->project_vectors,
                                                             w->page_model, embedder);
  memory::ExtractorOptions eo;
  eo.store = w->store;
  eo.user_vectors = w->user_vectors;
  eo.project_vectors = w->project_vectors;
  eo.templates = w->templates;
  eo.model = w->page_model;
  eo.embedder = embedder;
  eo.similarity_threshold = cfg.embedding.similarity_threshold;
  eo.consolidate_at = 50;
  eo.consolidator = consolidator;
  w->extractor = memory::Extractor::New(std::move(eo));
  // New reports missing prerequisites by returning null and gives no error, so one is made here
  // for the log.
  if (w->extractor == nullptr) {
    log::Warn(bg, "agent.memory_extractor_init_failed", "err",
              errs::Error::New(errs::Kind::kConfig, "agent.initMemoryExtractor",
                               "extractor build returned nil (missing prerequisites)"),
              "hint", "extraction will be skipped; v1 memory tools still work");
    return;
  }
  // Started under a background context, so the worker isn't tied to a context of whoever builds
  // the agent, and before memory_ is set, so QueueExtraction never sees an extractor that hasn't
  // started.
  if (auto st = w->extractor->Start(kit::Context::Background()); !st) {
    log::Warn(bg, "agent.memory_extractor_init_failed", "err", st.error(), "hint",
              "extraction will be skipped; v1 memory tools still work");
    return;
  }
  w->services = std::make_shared<memory::MemoryServices>();
  w->services->store = w->store;
  w->services->user_vectors = w->user_vectors;
  w->services->project_vectors = w->project_vectors;
  // weak_from_this needs the agent to be owned by a shared_ptr already. Called from the
  // constructor it would give an empty pointer, and each request through this service would find
  // no agent.
  w->services->extraction = std::make_shared<AgentExtraction>(weak_from_this(), w->templates);
  // From here on the agent's other methods see memory as available; what follows only adds recall
  // and background work.
  memory_ = w;

  if (embedder != nullptr) {
    w->recaller = std::make_unique<memory::Recaller>(w->store, w->user_vectors, w->project_vectors, embedder,
                                                     static_cast<int>(cfg.embedding.recall_top_k),
                                                     cfg.embedding.recall_threshold);
  }
  if (w->store->LoadUserBasic().empty()) {
    // The task captures the wiring, not the agent, so the store and the model call stay alive for
    // as long as it runs. A failure is only logged, and as the check above looks at the stored
    // page, the next start tries again if it is still empty.
    tasks_.Start([w](const kit::Context& ctx) {
      auto [limited, cancel] = kit::WithTimeout(ctx, kUserPagesBootstrapLimit);
      if (auto st = memory::SynthesizeUserPages(limited, *w->store, w->page_model); !st) {
        log::Warn(limited, "memory.user_pages.bootstrap_failed", "err", st.error());
      }
      cancel();
    });
  }
  // The housekeeping reads and locks every layer (another process may hold
  // a lock for a while): off the thread that builds the session.
  auto tidied = std::make_shared<std::promise<void>>();
  // The future is taken before the task starts, and shared so that several callers can wait on it.
  // The promise sits behind a shared_ptr because it can't be copied, while the lambda that
  // captures it may have to be.
  w->services->tidied = tidied->get_future().share();
  tasks_.Start([w, tidied](const kit::Context& ctx) {
    memory::TidyLayers(ctx, *w->store, *w->user_vectors, *w->project_vectors);
    // Reached only after TidyLayers has returned, so whoever waits on the future sees the layers
    // after the housekeeping.
    tidied->set_value();
  });
}

// Returns false when memory is off, when either side is blank, when the exchange is too short, or
// when the extractor doesn't take it. Trimming serves only these checks; the request carries both
// texts as they came.
bool Agent::QueueExtraction(const std::string& user_text, const std::string& reply_text) {
  if (memory_ == nullptr || memory_->extractor == nullptr) return false;
  std::string_view u = textutil::TrimSpace(user_text), r = textutil::TrimSpace(reply_text);
  if (u.empty() || r.empty() || u.size() + r.size() < kMinExtractionBytes) return false;
  memory::ExtractionRequest req;
  req.user_text = user_text;
  req.assistant_text = reply_text;
  req.cwd = opts_.cwd;
  req.submitted_at = std::chrono::system_clock::now();
  req.session_id = SessionID();
  {
    // mu_ is held just for counting messages_ and is released before the request is handed to the
    // extractor.
    std::lock_guard<std::mutex> lock(mu_);
    int64_t users = std::count_if(messages_.begin(), messages_.end(),
                                  [](const llm::Message& m) { return m.role == llm::kRoleUser; });
    // Zero-based index of the latest user message: three user messages give 2. With none it stays
    // 0 instead of going to -1.
    req.turn_idx = users > 0 ? users - 1 : 0;
  }
  return memory_->extractor->Queue(std::move(req));
}

void Agent::SubmitForExtraction(const TurnState& turn, const llm::Message& final_msg) {
  if (memory_ == nullptr || memory_->extractor == nullptr) return;
  std::string reply;
  for (const auto& b : final_msg.content) {
    // Text blocks are joined without a separator and other block types are skipped. A reply with
    // no text stays empty, and QueueExtraction then refuses it.
    if (b.type == llm::kBlockText) reply += b.text;
  }
  (void)QueueExtraction(TurnInputText(turn), reply);
}

// Runs the synthesis on the calling thread and returns its status, unlike the bootstrap run, which
// is a background task that only logs.
errs::Status Agent::ResynthesizeUserPages(const kit::Context& ctx) {
  constexpr char kOp[] = "agent.ResynthesizeUserPages";
  if (memory_ == nullptr || memory_->store == nullptr) {
    return errs::Fail(errs::Error::New(errs::Kind::kConfig, kOp, "memory store not initialized"));
  }
  if (!memory_->page_model || textutil::TrimSpace(memory_->page_model_name).empty()) {
    return errs::Fail(
        errs::Error::New(errs::Kind::kConfig, kOp, "memory extractor LLM/model not configured — synth disabled"));
  }
  return memory::SynthesizeUserPages(ctx, *memory_->store, memory_->page_model);
}

// Returns how many vectors were removed. Zero also stands for memory being off, an unknown layer
// name or a failed compaction; of these only the failure is logged here.
int Agent::CompactMemoryLayer(std::string_view layer) {
  if (memory_ == nullptr) return 0;
  auto parsed = memory::ParseLayer(layer);
  if (!parsed) return 0;
  auto& vs = *parsed == memory::Layer::kUser ? memory_->user_vectors : memory_->project_vectors;
  if (vs == nullptr) return 0;
  auto removed = vs->CompactMissing();
  if (!removed) {
    log::Warn(kit::Context::Background(), "agent.memory.compact_failed", "layer", std::string(layer), "err",
              removed.error());
    return 0;
  }
  return *removed;
}

// Null when memory is disabled or InitMemory returned early, so callers must check it.
std::shared_ptr<memory::MemoryServices> Agent::MemoryServices() const {
  return memory_ != nullptr ? memory_->services : nullptr;
}

void Agent::FillMemoryPrompt(const kit::Context& ctx, const TurnState* turn, prompt::BuildInput& in) {
  if (memory_ == nullptr) return;
  // Recall needs both an embedder, without which there is no recaller, and a turn to take the
  // query from. When either is missing the recalled fields are left as the caller set them, and
  // the indexes and user pages below are still filled in.
  if (memory_->recaller != nullptr && turn != nullptr) {
    // What the user asked decides what is recalled; a huge piped input is
    // only looked at by its start.
    memory::RecallResult r = memory_->recaller->Recall(ctx, TurnInputText(*turn, kRecallInputBytes));
    in.recalled_user_memory = std::move(r.user.rendered);
    in.recalled_project_memory = std::move(r.project.rendered);
  }
  // Requested from the store on each call instead of being kept in the agent, so pages and indexes
  // rewritten by background work can reach a later prompt.
  in.user_memory_index = memory_->store->LoadIndex(memory::Layer::kUser);
  in.project_memory_index = memory_->store->LoadIndex(memory::Layer::kProject);
  in.user_basic = memory_->store->LoadUserBasic();
  in.user_rules = memory_->store->LoadUserRules();
}

}  // namespace pelmo::agent
