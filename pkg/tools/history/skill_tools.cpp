/*
 * Lets the model browse the skills catalog and read one skill in full. Both tools decode their
 * arguments, fetch the catalog through the environment on each call, and report a missing catalog
 * as an error result the model can read. Listing filters, groups and sorts without changing the
 * catalog, while viewing also activates the skill it found. The view tool checks the name before
 * it asks for the catalog, so a blank name is reported first.
 */
#include "pkg/tools/history/skill_tools.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "pkg/skills/skills.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/resources.h"
#include "pelmo_tools_history_resources.h"

namespace pelmo::tools::builtin {

namespace {

constexpr char kNoCatalog[] = "skills: catalog not available in this environment";

// Resolved anew for each call, because the tools hold no state. The result may be null, and
// callers must check it before use.
std::shared_ptr<skills::Catalog> CatalogOf(const ExecEnv& env) { return Resolve(env.skills_get); }

}  // namespace

std::string SkillListTool::Description() const { return ToolDescription(history_res::Resource, "skill_list"); }
std::string SkillListTool::InputSchema() const { return ToolInputSchema(history_res::Resource, "skill_list"); }

errs::Result<Result> SkillListTool::Execute(const kit::Context&, std::string_view input, ExecEnv& env) {
  std::string category;
  // The decoder refuses empty input, but here the only argument is optional, so blank input skips
  // decoding and means no filter.
  if (!textutil::TrimSpace(input).empty()) {
    ArgDecoder args(input);
    args.Field("category", &category);
    if (!args.ok()) return args.InvalidArgs();
  }
  auto catalog = CatalogOf(env);
  if (!catalog) return ErrorResult(kNoCatalog);
  // Trimming makes a category of only spaces equal to no filter.
  const std::string filter = textutil::ToLower(textutil::TrimSpace(category));
  std::map<std::string, std::vector<skills::Skill>> by_source;
  size_t kept = 0;
  for (auto& s : catalog->All()) {
    if (!filter.empty() && !textutil::EqualFold(s.category, filter)) continue;
    // The move relies on All() handing out a copy; moving out of the catalog's own entries would
    // empty them.
    by_source[s.source].push_back(std::move(s));
    ++kept;
  }
  if (kept == 0) {
    // Quotes the category as it was passed, spaces included. An empty match is a normal result,
    // not an error.
    if (!filter.empty()) return TextResult("[skill_list] no skills in category " + textutil::Quote(category));
    return TextResult("[skill_list] no skills available");
  }
  std::string out = "[skill_list] available skills — call skill_view(name=...) for the full playbook.\n\n";
  // The fixed list sets the order of the groups; walking the map would give alphabetical order,
  // with bundled before project.
  for (const char* source : {skills::kSourceProject, skills::kSourceUser, skills::kSourceBundled}) {
    auto it = by_source.find(source);
    if (it == by_source.end() || it->second.empty()) continue;
    auto& list = it->second;
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    out += fmt::format("## {} ({})\n", source, list.size());
    for (const auto& s : list) out += s.IndexLine() + (s.always ? " [always-on]" : "") + "\n";
    // Leaves a blank line between groups; the loop below strips the newlines after the last one.
    out += "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return TextResult(std::move(out));
}

std::string SkillViewTool::Description() const { return ToolDescription(history_res::Resource, "skill_view"); }
std::string SkillViewTool::InputSchema() const { return ToolInputSchema(history_res::Resource, "skill_view"); }

errs::Result<Result> SkillViewTool::Execute(const kit::Context&, std::string_view input, ExecEnv& env) {
  std::string name;
  // Unlike skill_list, an empty input is refused by the decoder: a name is
  // required anyway.
  ArgDecoder args(input);
  args.Field("name", &name);
  if (!args.ok()) return args.InvalidArgs();
  const std::string want(textutil::TrimSpace(name));
  if (want.empty()) return ErrorResult("name required");
  auto catalog = CatalogOf(env);
  if (!catalog) return ErrorResult(kNoCatalog);
  auto [skill, found] = catalog->Get(want);
  if (!found) {
    // The lookup needs the exact name, so suggestions are looser: a name qualifies if it contains
    // the wanted text in any case. "ALPHA" is not found but suggests alpha.
    const std::string needle = textutil::ToLower(want);
    std::string close;
    for (const auto& s : catalog->All()) {
      if (textutil::ToLower(s.name).find(needle) != std::string::npos) close += (close.empty() ? "" : ", ") + s.name;
    }
    std::string msg = fmt::format("skill {} not found.", textutil::Quote(want));
    msg += close.empty() ? " call skill_list to see what's available." : " did you mean: " + close + "?";
    return ErrorResult(std::move(msg));
  }
  // Comes after the not-found return, so a failed view activates nothing.
  catalog->Activate({skill.name});
  std::string out = fmt::format("[skill_view name={} source={}]\n", skill.name, skill.source);
  if (!skill.category.empty()) out += "category: " + skill.category + "\n";
  if (!skill.tags.empty()) {
    std::string tags;
    for (const auto& t : skill.tags) tags += (tags.empty() ? "" : ", ") + t;
    out += "tags: " + tags + "\n";
  }
  out += "\n" + skill.body;
  return TextResult(std::move(out));
}

}  // namespace pelmo::tools::builtin
