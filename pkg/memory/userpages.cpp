/*
 * Turns the user layer's memories into four pages of text. SynthesizeUserPages lists and groups
 * the memories and derives the vote tally and the MBTI line once; then, for each table row,
 * BuildPage renders the matching groups, asks the model if there is input, and cleans the reply,
 * and the result is written under the layer lock. Field names tie the parts together: a group
 * whose name is in neither table has no effect on the pages.
 */
#include "pkg/memory/userpages.h"

#include <cmath>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/memory/store.h"
#include "pkg/platform/env.h"
#include "pkg/platform/filelock.h"
#include "pkg/textutil/utf8.h"
#include "pelmo_memory_resources.h"

namespace pelmo::memory {
namespace {

constexpr std::string_view kFieldPrefix = "**field:** ";
// A limit in bytes, not characters: common Chinese characters take three bytes each in UTF-8, so
// about 133 of them fit.
constexpr size_t kInputItemBytes = 400;

std::string Trimmed(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Puts a memory on one line so that it stays one list item: a pair of newlines becomes a dash and
// a single one a space, so "a\nb\n\nc" gives "a b — c".
std::string Flatten(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += " — ";
      ++i;
    } else {
      out += s[i] == '\n' ? ' ' : s[i];
    }
  }
  return out;
}

// A page without input costs no model call and comes out empty, or as the MBTI line alone where
// the row asks for it. A failed call returns before the line is added, so the caller gets an error
// and not half a page.
errs::Result<std::string> BuildPage(const kit::Context& ctx, const UserPageSpec& spec, const MemoryGroups& groups,
                                    const std::string& tally, const std::string& mbti_line, const ModelCall& model) {
  std::string input = RenderPageInput(spec, groups, tally);
  std::string page;
  if (!textutil::TrimSpace(input).empty()) {
    auto reply = model(ctx, spec.system_prompt, input);
    if (!reply) return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, "memory.synthOnePage", reply.error(), spec.kind));
    page = Trimmed(StripCodeFence(*reply));
  }
  if (spec.append_mbti_line && !mbti_line.empty()) page = page.empty() ? mbti_line : page + "\n" + mbti_line;
  return page;
}

}  // namespace

// The order of source_fields is the order of sections in the model's input. The two flags that end
// a row are include_tally, set for the profile, and append_mbti_line, set for the basic page.
const std::vector<UserPageSpec>& UserPageTable() {
  static const std::vector<UserPageSpec> table = {
      {kUserBasicPage, "basic", {"reply_lang", "id_role", "agent_name", "location", "org"},
       std::string(res::Resource("pages/basic.txt")), false, true},
      {kUserRulesPage, "rules", {"constraints", "decision_style", "agent_persona"},
       std::string(res::Resource("pages/rules.txt")), false, false},
      {kUserRelationsPage, "relations", {"relations"}, std::string(res::Resource("pages/relations.txt")), false, false},
      {kUserProfilePage, "profile",
       {"mbti_ei", "mbti_sn", "mbti_tf", "mbti_jp", "personality", "values", "goal_long", "language_style",
        "catchphrase", "humor_style", "frustrations", "delights", "rituals", "preferences_tech", "education",
        "history", "knowledge", "interests", "schedule"},
       std::string(res::Resource("pages/profile.txt")), true, false},
  };
  return table;
}

// MBTILine reads four parts by index, so there must be four rows. Their order is the order of the
// letters, and side_a, which need not come first in the label, is the side shown on a tie.
const std::vector<MBTIDimension>& MBTITable() {
  static const std::vector<MBTIDimension> table = {
      {"mbti_ei", 'I', 'E', "E/I", "能量来源"},
      {"mbti_sn", 'S', 'N', "S/N", "信息获取"},
      {"mbti_tf", 'T', 'F', "T/F", "决策依据"},
      {"mbti_jp", 'J', 'P', "J/P", "生活方式"},
  };
  return table;
}

MemoryGroups GroupMemories(const std::vector<Memory>& memories) {
  MemoryGroups groups;
  for (const Memory& m : memories) groups[m.description.empty() ? "uncategorized" : m.description].push_back(m);
  return groups;
}

// Takes the vote from the text before the first colon of the value. For "**field:** mbti_ei\n\ni:
// quiet" the prefix goes, the blank line ends the field name, and "i" is raised to "I". A value
// without a colon is taken whole, so a bare "I" counts; anything but exactly one of the two
// letters counts for neither side.
std::pair<int, int> CountSides(const MemoryGroups& groups, const MBTIDimension& dim) {
  int a = 0, b = 0;
  auto it = groups.find(dim.field);
  if (it == groups.end()) return {0, 0};
  for (const Memory& m : it->second) {
    std::string_view body = m.body;
    if (body.substr(0, kFieldPrefix.size()) == kFieldPrefix) body.remove_prefix(kFieldPrefix.size());
    body = textutil::TrimSpace(body);
    if (auto p = body.find("\n\n"); p != std::string_view::npos) body = textutil::TrimSpace(body.substr(p + 2));
    std::string side = UpperASCII(textutil::TrimSpace(body.substr(0, body.find(':'))));
    if (side.size() == 1 && side[0] == dim.side_a) {
      ++a;
    } else if (side.size() == 1 && side[0] == dim.side_b) {
      ++b;
    }
  }
  return {a, b};
}

std::string MBTITally(const MemoryGroups& groups) {
  std::string out;
  for (const auto& d : MBTITable()) {
    auto [a, b] = CountSides(groups, d);
    if (a + b == 0) continue;
    out += fmt::format("- {} ({}): {}={}, {}={}\n", d.label, d.description, d.side_a, a, d.side_b, b);
  }
  return out;
}

std::string FormatShare(double share) {
  double rounded = std::round(share * 100) / 100;  // std::round: half away from zero
  std::string s = fmt::format("{:.2f}", rounded);
  if (s.size() > 1 && s[0] == '0') s.erase(0, 1);
  return s;
}

std::string MBTILine(const MemoryGroups& groups) {
  std::vector<std::string> parts;
  std::string letters;
  int unobserved = 0, lettered = 0, total = 0;
  bool any = false;
  for (const auto& d : MBTITable()) {
    auto [a, b] = CountSides(groups, d);
    int n = a + b;
    total += n;
    if (n < 3) {
      parts.push_back(fmt::format("{}/{}??", d.side_a, d.side_b));
      letters += '?';
      ++unobserved;
      continue;
    }
    any = true;
    char side = b > a ? d.side_b : d.side_a;
    double share = static_cast<double>(b > a ? b : a) / n;
    parts.push_back(std::string(1, side) + FormatShare(share));
    // A side needs 60 percent to earn its letter: 2 of 3 gives .67 and passes, 2 of 4 gives .50
    // and leaves a question mark.
    if (share >= 0.6) {
      letters += side;
      ++lettered;
    } else {
      letters += '?';
    }
  }
  if (!any) return "";
  std::string confidence = (lettered == 4 && total >= 12) ? "高" : unobserved < 2 ? "中" : "低";
  return fmt::format("MBTI: {} {} {} {} → {} (信度{})", parts[0], parts[1], parts[2], parts[3], letters, confidence);
}

std::string RenderPageInput(const UserPageSpec& spec, const MemoryGroups& groups, const std::string& tally) {
  std::string out;
  for (const auto& field : spec.source_fields) {
    auto it = groups.find(field);
    if (it == groups.end() || it->second.empty()) continue;
    out += "## " + field + "\n";
    const std::string prefix = std::string(kFieldPrefix) + field;
    for (const Memory& m : it->second) {
      std::string_view body = textutil::TrimSpace(m.body);
      if (body.substr(0, prefix.size()) == prefix) body.remove_prefix(prefix.size());
      std::string text = Flatten(textutil::TrimSpace(body));
      if (text.size() > kInputItemBytes) text = textutil::SafeCut(text, kInputItemBytes) + "...";
      out += "- " + text + "\n";
    }
    out += "\n";
  }
  if (spec.include_tally && !tally.empty()) {
    out += "# MBTI dimension tally (pre-counted, treat as authoritative)\n\n" + tally + "\n";
  }
  return out;
}

std::string StripCodeFence(std::string_view reply) {
  std::string_view s = textutil::TrimSpace(reply);
  if (s.substr(0, 3) != "```") return std::string(s);
  auto nl = s.find('\n');
  // The whole first line goes, with a language tag if there is one; a fence with no newline after
  // it leaves nothing.
  s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  s = textutil::TrimSpace(s);
  if (s.size() >= 3 && s.substr(s.size() - 3) == "```") s.remove_suffix(3);
  return Trimmed(s);
}

// Returns an error when the listing or the rebuild lock fails; a failure on a single page is
// logged and the next page is tried.
errs::Status SynthesizeUserPages(const kit::Context& ctx, FileStore& store, const ModelCall& model) {
  const std::string& dir = store.UserDir();
  if (dir.empty() || !model) return {};
  auto memories = store.List(Layer::kUser);
  if (!memories) return errs::Fail(memories.error());
  platform::Env& env = store.env();

  // One rebuild at a time for this user directory, across processes. The
  // lock file sits beside the directory, which a consolidation may swap.
  auto rebuild = platform::FileLock::Acquire(ctx, dir + ".pages.lock");
  if (!rebuild) return errs::Fail(rebuild.error());

  auto write_page = [&](const UserPageSpec& spec, const std::string& content) {
    // Taken for the write alone, after the model has answered, so this lock is not held during a
    // slow call.
    auto lock = store.LockLayer(Layer::kUser);
    if (!lock) {
      log::Warn(ctx, "memory.user_page.write_tmp_failed", "page", spec.kind, "err", lock.error());
      return;
    }
    // A temporary of its own per write, renamed into place; never through
    // a link planted under the page's name.
    if (auto st = env.WriteFileAtomic(dir + "/" + spec.file, content, 0600); !st) {
      log::Warn(ctx, "memory.user_page.rename_failed", "page", spec.kind, "err", st.error());
      return;
    }
    if (!content.empty()) {
      // Leaves out the newline that the caller adds to a page with text.
      log::Info(ctx, "memory.user_page.synth_ok", "page", spec.kind, "bytes", static_cast<int64_t>(content.size() - 1));
    }
  };

  if (memories->empty()) {
    for (const auto& spec : UserPageTable()) write_page(spec, "");
    return {};
  }
  MemoryGroups groups = GroupMemories(*memories);
  const std::string tally = MBTITally(groups);
  const std::string line = MBTILine(groups);
  for (const auto& spec : UserPageTable()) {
    auto page = BuildPage(ctx, spec, groups, tally, line, model);
    if (!page) {
      log::Warn(ctx, "memory.user_page.synth_failed", "page", spec.kind, "err", page.error());
      continue;
    }
    // An empty result still overwrites the page, so text from memories that are gone does not
    // linger.
    write_page(spec, page->empty() ? "" : *page + "\n");
  }
  return {};
}

}  // namespace pelmo::memory
