// The skill texts of a turn's prompt and the parsing of next-turn skill
// predictions. Pure functions over a catalog; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmo::skills {
class Catalog;
struct Skill;
}  // namespace pelmo::skills

namespace pelmo::agent {

// The three skill texts of the prompt.
struct SkillSections {
  std::string always_on;  // always-on skills in full
  std::string activated;  // activated skills (not always-on) in full
  std::string index;      // one index line per skill that is not always-on
};

// All three empty without a catalog.
SkillSections RenderSkillSections(const skills::Catalog* catalog);
// "### name [category]\n_description_\n\nbody\n" per skill, joined by
// "\n---\n\n"; empty for no skills.
std::string RenderSkillList(const std::vector<skills::Skill>& list);

// The skill names of a selector's answer, at most three, each one of known
// exactly (case included), each once; none for an empty answer or "NONE".
std::vector<std::string> ParsePredictedNames(std::string_view answer, const std::vector<std::string>& known);

// The first n characters of s followed by "…" when s has more than n.
std::string ShortenChars(std::string_view s, size_t n);

// The selector's instructions.
inline constexpr char kSkillPredictSystem[] =
    "你是一个技能选择器。给定用户的最新一轮对话和一份技能清单，从清单里选出最多 3 "
    "个最相关的技能名，原样输出，逗号分隔，无其他内容。没有明显相关的就只输出 NONE。";

}  // namespace pelmo::agent
