// What runs after a turn, off the turn's path: indexing the turn into the
// history daemon and guessing which skills the next turn needs.
#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/turn_index.h"
#include "pkg/log/log.h"
#include "pkg/skills/skills.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

namespace {
// Counted in characters, not bytes. EndTurnSkills asks for 4 * 600 + 4 = 2404 bytes, room for one
// character past the limit, so ShortenChars can still see that the text was longer.
constexpr size_t kPredictTextChars = 600;
constexpr int64_t kPredictMaxTokens = 80;
}  // namespace

void Agent::IndexTurnAsync(std::string user_text, const llm::Message& final_msg, int64_t turn_idx) {
  if (!opts_.session_client) return;
  indexer_.IndexAsync(SessionID(), turn_idx, MakeOneShotEnv(), std::move(user_text), ReplyText(final_msg));
}

size_t Agent::PendingIndexJobs() const { return indexer_.Pending(); }

// The manifest numbers turns from 1 and the index from 0: if the manifest's next turn is 5, the
// index number is 4.
int64_t Agent::NextIndexedTurn() const { return IndexNumberOfTurn(manifest_->NextTurn()); }

IndexLoss Agent::IndexLost() const { return indexer_.Lost(); }

// Moves this agent's numbering past the turns the old one used, so new records do not take their
// numbers. Another session's numbers are left out of it.
void Agent::ContinueIndexingAfter(const Agent& old) {
  if (&old != this && old.SessionID() == SessionID()) manifest_->SkipTo(old.manifest_->NextTurn());
}

// Shows the catalog as it is at this moment; a prediction that lands later is not in it.
SkillSections Agent::CurrentSkillSections() const { return RenderSkillSections(opts_.skills.get()); }

void Agent::EndTurnSkills(const TurnState& turn, const llm::Message& final_msg, bool predict) {
  // A sub-agent may share its parent's catalog, so it must neither clear nor set activations
  // there.
  if (!opts_.skills || !sub_agent_id_.empty()) return;
  // Must come before the prediction is queued, or it could wipe out the skills that job activates.
  opts_.skills->ResetActivations();
  // The question shows the first kPredictTextChars characters of the input:
  // no character takes more than 4 bytes, so this much of it gives the same
  // question as the whole.
  if (predict && !opts_.single_turn) PredictSkillsAsync(TurnInputText(turn, 4 * kPredictTextChars + 4), final_msg);
}

void Agent::PredictSkillsAsync(std::string user_text, const llm::Message& final_msg) {
  std::shared_ptr<skills::Catalog> catalog = opts_.skills;
  if (!catalog || !predict_queue_) return;
  std::vector<skills::Skill> indexed = catalog->Indexed();
  if (indexed.empty()) return;
  bool idle = false;
  // One prediction at a time: a turn that ends while another is in flight gets none of its own.
  if (!skill_predict_in_flight_.compare_exchange_strong(idle, true)) return;
  const OneShotEnv env = MakeOneShotEnv();
  std::string reply = ReplyText(final_msg);
  // The job uses this, so the agent must outlive it; the catalog and the texts are held by the job
  // itself.
  const bool queued = predict_queue_->Submit([this, catalog, env, indexed = std::move(indexed),
                                              user_text = std::move(user_text),
                                              reply = std::move(reply)](const kit::Context& base) {
    // Clears the flag on every way out of the job, early returns included.
    struct ClearFlag {
      std::atomic<bool>& flag;
      ~ClearFlag() { flag = false; }
    } clear{skill_predict_in_flight_};
    // Derived from the queue's context, so closing the queue cancels the model call before its
    // time limit.
    auto [ctx, cancel] = kit::WithTimeout(base, kSkillPredictLimit);
    std::string list;
    std::vector<std::string> names;
    for (const auto& s : indexed) {
      list += fmt::format("- {}: {}\n", s.name, s.description);
      names.push_back(s.name);
    }
    const std::string question =
        fmt::format("用户：{}\n助理：{}\n\n可选技能（name: description）：\n{}\n输出格式示例：name1, name2  或  NONE",
                    ShortenChars(user_text, kPredictTextChars), ShortenChars(reply, kPredictTextChars), list);
    auto answer = CallSummaryModelLLM(ctx, env, kSkillPredictSystem, question, kPredictMaxTokens);
    // The answer is already in, so this cannot turn its error into a cancellation.
    cancel();
    if (!answer) {
      // Cancelled: the agent is closing, which is no failure of the model.
      log::detail::Log(errs::Is(answer.error(), errs::kCanceled) ? log::Level::kDebug : log::Level::kWarn, ctx,
                       "agent.skills.predict_failed", "err", answer.error().Text());
      return;
    }
    // Only names from the list just offered are accepted; a skill the model invents is dropped.
    auto picked = ParsePredictedNames(*answer, names);
    if (picked.empty()) return;
    catalog->Activate(picked);
    std::string joined;
    for (const auto& n : picked) joined += (joined.empty() ? "" : ",") + n;
    log::Info(ctx, "agent.skills.predicted", "names", joined);
  });
  // A refused job never runs its ClearFlag, so without this no later turn could start a
  // prediction.
  if (!queued) skill_predict_in_flight_ = false;
}

}  // namespace pelmo::agent
