/*
 * Turns the outcome of a tool call into one Result, classifies calls by safety, and carries
 * per-call values in a kit::Context. A safety question without a declared answer falls back to
 * kMutating. Each context value has a setter that derives a new context and a getter that treats
 * an absent key as "not approved" or "no targets".
 */
#include "pkg/tools/tool.h"

namespace pelmo::tools {

std::string_view SafetyName(Safety safety) {
  switch (safety) {
    case Safety::kReadOnly:
      return "read_only";
    case Safety::kBackground:
      return "background";
    case Safety::kMutating:
      // Leaves the switch for the shared return below, so a value outside the enumerators also
      // reads as "mutating".
      break;
  }
  return "mutating";
}

std::string Result::Text() const {
  for (const auto& block : content) {
    if (block.type == llm::kBlockText) return block.text;
  }
  return {};
}

Result TextResult(std::string text) {
  Result r;
  r.content.push_back(llm::ContentBlock::OfText(std::move(text)));
  return r;
}

Result ErrorResult(std::string text) {
  Result r = TextResult(std::move(text));
  r.is_error = true;
  return r;
}

Result NormalizeOutcome(errs::Result<Result> outcome) {
  if (!outcome) return ErrorResult(outcome.error().Text());
  // An error Result passes through even without content; only a non-error one gets the
  // placeholder.
  if (outcome->content.empty() && !outcome->is_error) {
    Result r = TextResult("(empty)");
    r.duration_ms = outcome->duration_ms;
    return r;
  }
  return std::move(*outcome);
}

Safety SafetyOf(const Tool* tool) {
  if (tool == nullptr) return Safety::kMutating;
  // A cross-cast: Tool and HasSafety are unrelated bases, so it succeeds only when the tool's own
  // class derives from both.
  if (const auto* declared = dynamic_cast<const HasSafety*>(tool)) return declared->GetSafety();
  return Safety::kMutating;
}

Safety SafetyOfCall(const Tool* tool, std::string_view input) {
  if (tool == nullptr) return Safety::kMutating;
  if (const auto* declared = dynamic_cast<const HasSafety*>(tool)) return declared->SafetyForInput(input);
  return Safety::kMutating;
}

namespace {
// The flag is private to this file: only WithPermissionApproved can set it.
const kit::ContextKey<bool> kPermissionApprovedKey{"tools.permission_approved"};
}  // namespace

kit::Context WithPermissionApproved(const kit::Context& ctx) {
  return kit::WithValue(ctx, kPermissionApprovedKey, true);
}

bool PermissionApproved(const kit::Context& ctx) {
  const bool* v = ctx.Value(kPermissionApprovedKey);
  return v != nullptr && *v;
}

namespace {
const kit::ContextKey<std::vector<LinkedTarget>> kLinkedTargetsKey{"tools.linked_targets"};
}  // namespace

kit::Context WithLinkedTargets(const kit::Context& ctx, std::vector<LinkedTarget> linked) {
  return kit::WithValue(ctx, kLinkedTargetsKey, std::move(linked));
}

std::vector<LinkedTarget> LinkedTargetsOf(const kit::Context& ctx) {
  const std::vector<LinkedTarget>* v = ctx.Value(kLinkedTargetsKey);
  // Hands out a copy, so the caller's list does not depend on the context's lifetime.
  return v != nullptr ? *v : std::vector<LinkedTarget>{};
}

}  // namespace pelmo::tools
