/*
 * Finds the stored memories that fit a piece of input and renders them as text, separately for the
 * user and the project layer. The input is split into distinct tokens and embedded once; both
 * results then go through the same per-layer pass. That pass collects vector hits first, lets
 * keyword matches join them or add new ones, and only then scores, sorts, cuts and renders. When
 * embedding or a store yields nothing, its part is skipped and the rest still runs.
 */
#include "pkg/memory/recall.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "pkg/embedding/embedding.h"
#include "pkg/mnemor/tokenizer.h"
#include "pkg/platform/env.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::memory {
namespace {

// Covers the unified ideographs with extensions A and B. Kana and Hangul fall outside, so keywords
// in those scripts match only as whole tokens.
bool IsCJK(char32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x20000 && r <= 0x2A6DF);
}

// Lets a keyword match through a single ideograph: "构建" matches when "构" is a token by itself. A
// token "构建" is not found here but by the callers' whole-keyword lookup.
bool AnyCJKCharOverlap(std::string_view keyword, const std::set<std::string>& tokens) {
  while (!keyword.empty()) {
    const auto r = textutil::DecodeRune(keyword);
    // A step of at least one byte keeps the loop moving even if the decoder reports width 0.
    const size_t n = std::max<size_t>(r.width, 1);
    if (IsCJK(r.rune) && tokens.count(std::string(keyword.substr(0, n)))) return true;
    keyword.remove_prefix(n);
  }
  return false;
}

}  // namespace

// Two keywords matched on four tokens without a vector give 0.3 x 0.5 = 0.15. The share is capped
// at 1 because several keywords can match through one token, and the divisor is at least 1 so that
// input without tokens does not divide by zero.
double MatchReason::FinalScore(size_t query_tokens) const {
  const double kw = std::min(static_cast<double>(keywords_matched.size()) /
                                 static_cast<double>(std::max<size_t>(query_tokens, 1)),
                             1.0);
  return 0.7 * static_cast<double>(vector_similarity) + 0.3 * kw;
}

Recaller::Recaller(std::shared_ptr<FileStore> store, std::shared_ptr<VectorStore> user_vectors,
                   std::shared_ptr<VectorStore> project_vectors, std::shared_ptr<embedding::Client> embedder,
                   int top_k, float threshold, QueryTokenizer tokenizer)
    : store_(std::move(store)),
      user_vectors_(std::move(user_vectors)),
      project_vectors_(std::move(project_vectors)),
      embedder_(std::move(embedder)),
      top_k_(top_k <= 0 ? 5 : top_k),
      threshold_(threshold == 0 ? 0.6f : threshold),
      tokenizer_(tokenizer ? std::move(tokenizer)
                           : QueryTokenizer([](std::string_view t) { return mnemor::Default().TokensForQuery(t); })) {}

// Keeps the first occurrence of each token in input order. The number of tokens divides the
// keyword share in the score, so a repeated word must not count twice.
std::vector<std::string> Recaller::Tokenize(std::string_view text) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& tok : textutil::Fields(tokenizer_(text))) {
    if (seen.insert(tok).second) out.push_back(std::move(tok));
  }
  return out;
}

RecallResult Recaller::Recall(const kit::Context& ctx, std::string_view input) const {
  RecallResult result;
  result.user.layer = "user";
  result.project.layer = "project";
  if (textutil::TrimSpace(input).empty()) return result;
  const auto tokens = Tokenize(input);
  // Stays empty without an embedder or when embedding fails, which makes RecallLayer skip the
  // vector search.
  std::vector<float> query;
  if (embedder_) {
    auto vecs = embedder_->Embed(ctx, {std::string(input)});
    if (vecs && vecs->size() == 1) query = std::move((*vecs)[0]);
  }
  result.user = RecallLayer(Layer::kUser, user_vectors_, query, tokens);
  result.project = RecallLayer(Layer::kProject, project_vectors_, query, tokens);
  return result;
}

LayerRecall Recaller::RecallLayer(Layer layer, const std::shared_ptr<VectorStore>& vectors,
                                  const std::vector<float>& query, const std::vector<std::string>& tokens) const {
  LayerRecall out;
  out.layer = std::string(LayerName(layer));
  out.query_tokens = tokens;
  // Hits keyed by the memory's file, so that a vector entry (named by the
  // stem) and a keyword match (by the header's name) of one memory meet.
  // Insertion order stands in for the table order (ties keep it).
  std::vector<RankedHit> hits;
  std::map<std::string, size_t> by_name;
  // A second entry for the same path replaces the whole hit, reason included. For a new one the
  // path is copied into the map before h is moved away.
  auto enter = [&](RankedHit h) {
    auto it = by_name.find(h.memory.path);
    if (it != by_name.end()) {
      hits[it->second] = std::move(h);
    } else {
      by_name.emplace(h.memory.path, hits.size());
      hits.push_back(std::move(h));
    }
  };
  if (vectors && !query.empty() && vectors->Load() && store_) {
    const auto now = store_->env().Now();
    for (const auto& hit : vectors->Search(query, top_k_, threshold_)) {
      auto m = store_->Get(layer, hit.entry.name);
      // A vector entry can outlive its memory file, so a failed lookup drops the hit.
      if (!m || m->IsExpired(now)) continue;
      RankedHit h;
      h.memory = std::move(*m);
      h.reason.vector_similarity = hit.similarity;
      enter(std::move(h));
    }
  }
  if (!tokens.empty() && store_) {
    const std::set<std::string> set(tokens.begin(), tokens.end());
    // The store's own records, not copies: most memories match nothing.
    auto listed = store_->ListShared(layer);
    if (listed) {
      const auto now = store_->env().Now();
      for (const auto& l : *listed) {
        if (l->memory.IsExpired(now)) continue;
        std::vector<std::string> matched;
        for (size_t i = 0; i < l->lower_keywords.size(); ++i) {
          // Runs in step with memory.keywords: the lower-cased form is compared, the written form
          // at the same index is reported.
          const std::string& lower = l->lower_keywords[i];
          if (lower.empty()) continue;
          if (set.count(lower) || AnyCJKCharOverlap(lower, set)) matched.push_back(l->memory.keywords[i]);
        }
        if (matched.empty()) continue;
        auto it = by_name.find(l->memory.path);
        if (it != by_name.end()) {
          // Set in place, since going through enter would replace the hit and lose its similarity.
          hits[it->second].reason.keywords_matched = std::move(matched);
        } else {
          RankedHit h;
          h.memory = l->memory;
          h.reason.keywords_matched = std::move(matched);
          enter(std::move(h));
        }
      }
    }
  }
  if (hits.empty()) return out;
  // Scores wait until both passes are done, because the keyword pass may still add to a vector
  // hit.
  for (auto& h : hits) h.score = h.reason.FinalScore(tokens.size());
  std::stable_sort(hits.begin(), hits.end(), [](const RankedHit& a, const RankedHit& b) { return a.score > b.score; });
  // Cut only after sorting, as keyword matches can push the list past top_k. The constructor keeps
  // top_k_ positive, so the cast is sound.
  if (hits.size() > static_cast<size_t>(top_k_)) hits.resize(static_cast<size_t>(top_k_));
  out.rendered = RenderHits(hits);
  out.hits = std::move(hits);
  return out;
}

// Applies the same rule as the keyword loop in RecallLayer, but trims and lower-cases here; a
// change to one needs the same change in the other.
std::vector<std::string> MatchKeywords(const std::vector<std::string>& keywords, const std::set<std::string>& tokens) {
  std::vector<std::string> out;
  if (keywords.empty() || tokens.empty()) return out;
  for (const auto& kw : keywords) {
    const std::string lower = textutil::ToLower(textutil::TrimSpace(kw));
    if (lower.empty()) continue;
    if (tokens.count(lower) || AnyCJKCharOverlap(lower, tokens)) out.push_back(kw);
  }
  return out;
}

std::string FormatReason(const std::vector<std::string>& keywords, float similarity) {
  std::vector<std::string> parts;
  if (similarity > 0) parts.push_back(fmt::format("sim={:.2f}", similarity));
  if (!keywords.empty()) {
    std::string kw = "kw: ";
    for (size_t i = 0; i < keywords.size(); ++i) kw += (i ? ",\"" : "\"") + keywords[i] + "\"";
    parts.push_back(std::move(kw));
  }
  if (parts.empty()) return "no-match";
  return parts.size() == 1 ? parts[0] : parts[0] + ", " + parts[1];
}

// Walks 200 code points to find the byte offset of the cut, so a multi-byte character is never
// split: "中" followed by 200 "x" is cut at byte 3 + 199 = 202.
std::string OneLineForRecall(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  if (textutil::RuneCount(s) <= 200) return s;
  size_t at = 0;
  for (int i = 0; i < 200; ++i) at += std::max<size_t>(textutil::DecodeRune(std::string_view(s).substr(at)).width, 1);
  return s.substr(0, at) + "...";
}

std::string RenderHits(const std::vector<RankedHit>& hits) {
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& h = hits[i];
    if (i) out += '\n';
    // The body is trimmed before its line feeds become blanks, so that leading and trailing ones
    // leave no gaps.
    out += fmt::format("- [{}] ({}, score={:.2f}) {}", h.memory.name,
                       FormatReason(h.reason.keywords_matched, h.reason.vector_similarity), h.score,
                       OneLineForRecall(textutil::TrimSpace(h.memory.body)));
    if (h.memory.source.HasSource()) {
      out += fmt::format(" | source: {}#{}", h.memory.source.session_id, h.memory.source.turn_idx);
    }
  }
  return out;
}

}  // namespace pelmo::memory
