/*
 * Turns a catalog's skills into prompt text and a selector's free-form answer back into skill
 * names. Rendering makes full texts for the always-on and activated skills and single lines for
 * the index. Parsing reduces the accepted separators to commas, then keeps only pieces that match
 * a known name.
 */
#include "pkg/agent/skill_sections.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/skills/skills.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

namespace {

// Folds only A to Z; other bytes, including those of UTF-8 characters, must be equal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// The search resumes behind the inserted text, so a replacement containing from is not replaced
// again. from must not be empty, or the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string RenderSkillList(const std::vector<skills::Skill>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& s = list[i];
    if (i > 0) out += "\n---\n\n";
    out += "### " + s.name;
    if (!s.category.empty()) out += " [" + s.category + "]";
    out += "\n";
    if (!s.description.empty()) out += "_" + s.description + "_\n\n";
    out += s.body;
    out += "\n";
  }
  return out;
}

SkillSections RenderSkillSections(const skills::Catalog* catalog) {
  SkillSections out;
  if (!catalog) return out;
  out.always_on = RenderSkillList(catalog->AlwaysOn());
  out.activated = RenderSkillList(catalog->Activated());
  for (const auto& s : catalog->Indexed()) out.index += s.IndexLine() + "\n";
  while (!out.index.empty() && out.index.back() == '\n') out.index.pop_back();
  return out;
}

std::vector<std::string> ParsePredictedNames(std::string_view answer, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  std::string text(textutil::TrimSpace(answer));
  if (text.empty() || EqualFoldASCII(text, "NONE")) return out;
  // The last separator is several bytes long in UTF-8, so whole strings are replaced rather than
  // single characters.
  for (std::string_view sep : {"\n", ";", "/", "|", "、"}) ReplaceAll(text, sep, ",");
  size_t pos = 0;
  while (pos <= text.size() && out.size() < 3) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string_view piece = textutil::TrimSpace(std::string_view(text).substr(pos, comma - pos));
    // After the last piece this is size + 1, which ends the loop; every continue below relies on
    // pos having moved already.
    pos = comma + 1;
    auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!piece.empty() && quote(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && quote(piece.back())) piece.remove_suffix(1);
    if (piece.empty() || EqualFoldASCII(piece, "NONE")) continue;
    if (std::find(known.begin(), known.end(), piece) == known.end()) continue;
    if (std::find(out.begin(), out.end(), piece) != out.end()) continue;
    out.emplace_back(piece);
  }
  return out;
}

std::string ShortenChars(std::string_view s, size_t n) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size() && count < n) {
    // Steps at least one byte, so the loop advances even if a decode reports width 0.
    i += std::max<size_t>(1, textutil::DecodeRune(s.substr(i)).width);
    ++count;
  }
  // Reaching the end means s had at most n characters: with n = 2, "ab" is returned whole and
  // "abc" becomes "ab…".
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "…";
}

}  // namespace pelmo::agent
