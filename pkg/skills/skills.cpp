/*
 * Turns markdown files into a map of skills keyed by name and answers queries over that map under
 * one read/write lock. Loading takes the built-in resources, then the user's folder, then the
 * project's, and sends each text through ParseSkill and AddOrReplace, so precedence is simply the
 * order of insertion. Files on disk are first read through ReadSkillFile: a refusal there is
 * gathered as text for the caller, while a parse failure goes to the log. Activation is a separate
 * set that holds names alone and is resolved against the map when read, so a replaced skill shows
 * its new content.
 */
#include "pkg/skills/skills.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "pelmo_skills_resources.h"
#include "pkg/log/log.h"
#include "pkg/platform/env.h"
#include "pkg/platform/project_files.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundledDir = "bundled/";

std::string Trimmed(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

// Changes A-Z only and leaves other bytes alone, so UTF-8 text keeps its length and its non-ASCII
// letters.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes one matching outer pair and handles no escapes. The size test keeps a lone quote
// character from counting as both ends of a pair.
std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Reads plain "key: value" lines, not full YAML. Unknown keys and lines without a colon are
// ignored; a repeated key overwrites the earlier value, except tags, which accumulate.
void ApplyFrontMatter(std::string_view fm, Skill& s) {
  size_t pos = 0;
  // The bound is inclusive because pos lands one past the end after the last line; that is what
  // ends the loop, with or without a final newline.
  while (pos <= fm.size()) {
    size_t nl = fm.find('\n', pos);
    if (nl == std::string_view::npos) nl = fm.size();
    const std::string line = Trimmed(fm.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // The first colon splits the line, so "description: a: b" keeps "a: b" as its value.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = LowerASCII(Trimmed(std::string_view(line).substr(0, colon)));
    const std::string value = Unquote(Trimmed(std::string_view(line).substr(colon + 1)));
    if (key == "name") {
      s.name = value;
    } else if (key == "description") {
      s.description = value;
    } else if (key == "category") {
      s.category = value;
    } else if (key == "tags") {
      // Blank pieces are dropped: "a, , b" gives the two tags a and b.
      size_t p = 0;
      while (p <= value.size()) {
        size_t comma = value.find(',', p);
        if (comma == std::string::npos) comma = value.size();
        std::string tag = Trimmed(std::string_view(value).substr(p, comma - p));
        if (!tag.empty()) s.tags.push_back(std::move(tag));
        p = comma + 1;
      }
    } else if (key == "always") {
      // Any other value sets the flag to false, so a later "always: no" undoes an earlier "always:
      // yes".
      const std::string v = LowerASCII(value);
      s.always = v == "1" || v == "on" || v == "yes" || v == "true";
    }
  }
}

// A skill file through the gate of the files a prompt is made of: its text,
// nullopt when nothing is there, or the reason it is passed over.
errs::Result<std::optional<std::string>> ReadSkillFile(const platform::ProjectFileRead& where) {
  auto read = platform::ReadProjectFile(where);
  if (!read) return errs::Fail(read.error());
  if (!*read) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*read)->data));
}

// How the files of a skills folder are read. A project's skills stay inside
// the project folder that holds its state folder (<project>/.pelmo/skills):
// a link may not bring in a file of the user's. The user's own may be links
// into their dotfiles, as may a project's when its state folder is the
// user's own (a session in a folder with no .pelmo of its own).
platform::ProjectFileRead SkillsFolderRead(const std::string& dir, bool users) {
  platform::ProjectFileRead r;
  r.from = dir;
  r.max_bytes = kMaxSkillBytes;
  if (users || platform::InUsersStateFolder(dir)) {
    r.boundary = dir;
    r.trusted = true;
    r.users_state = true;
  } else {
    // Two steps up from the skills folder: "/p/.pelmo/skills" gives the boundary "/p". This relies
    // on the folder lying exactly two levels below the project.
    r.boundary = fs::path(dir).lexically_normal().parent_path().parent_path().string();
  }
  return r;
}

}  // namespace

std::string Skill::IndexLine() const {
  const std::string desc = description.empty() ? std::string("(no description)") : description;
  if (!category.empty()) return fmt::format("- {} [{}] — {}", name, category, desc);
  return fmt::format("- {} — {}", name, desc);
}

errs::Result<Skill> ParseSkill(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // CRLF becomes LF first because the marker searches below look for "\n" alone. A carriage
    // return not followed by a newline stays in the text.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  // Blank lines and spaces before the opening marker are tolerated. Text made only of these
  // becomes empty and parses as a skill with an empty body, not as an error.
  const size_t start = text.find_first_not_of("\n ");
  text.erase(0, start == std::string::npos ? text.size() : start);

  Skill s;
  if (text.rfind("---\n", 0) == 0 || text == "---") {
    // The search starts after the opening "---\n", so the newline ending that marker cannot also
    // begin the closing one. Hence "---\n---\n" counts as unterminated, while a blank line between
    // the two markers is enough to close.
    const size_t close = text.size() > 4 ? text.find("\n---", 4) : std::string::npos;
    if (close == std::string::npos) {
      return errs::Fail(errs::Error::Plain("skills: unterminated frontmatter (no closing ---)"));
    }
    // For "---\nname: x\n---\nbody", close is 11, so the front matter is the 7 characters from
    // index 4, "name: x", and the body is taken from index 15.
    ApplyFrontMatter(std::string_view(text).substr(4, close - 4), s);
    // Skips only the newline and three dashes. Whatever else stands on the closing line stays in
    // the body.
    std::string_view body = std::string_view(text).substr(close + 4);
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    s.body = Trimmed(body);
  } else {
    s.body = Trimmed(text);
  }
  return s;
}

errs::Result<std::shared_ptr<Catalog>> Catalog::Load(const std::string& user_dir, const std::string& project_dir,
                                                     std::vector<std::string>* passed_over) {
  auto cat = std::make_shared<Catalog>();
  std::vector<std::string> names;
  for (std::string_view n : res::ResourceNames()) {
    if (n.substr(0, kBundledDir.size()) == kBundledDir) names.emplace_back(n);
  }
  if (names.empty()) {
    return errs::Fail(errs::Error::Plain("skills.Load: read bundled FS: no built-in skills compiled in"));
  }
  // Sorting makes the result independent of resource order: if two built-in files declare the same
  // name, the later file name wins.
  std::sort(names.begin(), names.end());
  for (const auto& full : names) {
    const std::string file = full.substr(kBundledDir.size());
    if (file.find('/') != std::string::npos || !EndsWith(LowerASCII(file), ".md")) continue;
    auto parsed = ParseSkill(res::Resource(full));
    if (!parsed) {
      log::Error(kit::Context::Background(), "skills.bundled_invalid", "file", file, "err", parsed.error().Text());
      // One malformed built-in file costs only that skill; the load itself goes on.
      continue;
    }
    Skill s = std::move(*parsed);
    if (s.name.empty()) s.name = EndsWith(file, ".md") ? file.substr(0, file.size() - 3) : file;
    s.source = kSourceBundled;
    s.origin = "bundled:" + file;
    cat->AddOrReplace(std::move(s));
  }
  std::vector<std::string> passed;
  // The user's folder must be loaded before the project's, since a later skill replaces an earlier
  // one of the same name.
  if (!user_dir.empty()) cat->LoadDir(user_dir, kSourceUser, SkillsFolderRead(user_dir, true), passed);
  if (!project_dir.empty()) {
    cat->LoadDir(project_dir, kSourceProject, SkillsFolderRead(project_dir, false), passed);
  }
  // The project's skills folder may be the user's own (the same files read
  // twice): each file is named once.
  std::vector<std::string> once;
  for (std::string& why : passed) {
    if (std::find(once.begin(), once.end(), why) == once.end()) once.push_back(std::move(why));
  }
  // The caller's vector is overwritten, not appended to, and ends up empty when nothing was
  // refused.
  if (passed_over != nullptr) {
    *passed_over = std::move(once);
  } else {
    for (const std::string& why : once) log::Warn(kit::Context::Background(), "skills.passed_over", "why", why);
  }
  return cat;
}

namespace {

// The skill file of a subdirectory: SKILL.md in any letter case (skills
// written on case-insensitive file systems come as Skill.md or skill.md).
// When several spellings exist side by side, SKILL.md wins, then the first
// in byte order.
std::optional<fs::path> SkillFileIn(platform::Env& env, const fs::path& dir) {
  platform::FileInfo info;
  if (env.Stat((dir / "SKILL.md").string(), info) == 0 && info.type == platform::FileInfo::Type::kRegular) {
    return dir / "SKILL.md";
  }
  std::vector<platform::DirEntry> entries;
  if (env.ListDir(dir.string(), entries) != 0) return std::nullopt;
  std::optional<fs::path> found;
  for (const auto& e : entries) {
    if (LowerASCII(e.name) != "skill.md" || e.is_dir) continue;
    const fs::path p = dir / e.name;
    // A matching name is not enough: a FIFO called Skill.md, for example, is left out here.
    if (env.Stat(p.string(), info) != 0 || info.type != platform::FileInfo::Type::kRegular) continue;
    // Keeping the smallest path makes the choice independent of listing order; "Skill.md" beats
    // "skill.md" because 'S' sorts before 's'.
    if (!found || p < *found) found = p;
  }
  return found;
}

}  // namespace

// Flat files are stored before those of subdirectories, each group sorted by path. So when
// my-skill.md and my-skill/SKILL.md both yield the name my-skill, the nested one wins. A file that
// is refused or malformed does not stop the rest.
void Catalog::LoadDir(const std::string& dir, const std::string& source, const platform::ProjectFileRead& where,
                      std::vector<std::string>& passed_over) {
  // Through Env: beneath a project's state folder the listing goes through
  // its descriptor and no link is taken for a folder.
  platform::Env& env = platform::RealEnv();
  std::vector<platform::DirEntry> entries;
  // Any listing failure, not just a missing folder, leaves the catalog as it was and reports
  // nothing.
  if (env.ListDir(dir, entries) != 0) return;
  std::vector<fs::path> flat;
  std::vector<fs::path> subdirs;
  for (const auto& e : entries) {
    const fs::path p = fs::path(dir) / e.name;
    if (e.is_dir) {
      subdirs.push_back(p);
    } else if (EndsWith(e.name, ".md")) {
      flat.push_back(p);
    }
  }
  std::sort(flat.begin(), flat.end());
  std::sort(subdirs.begin(), subdirs.end());
  std::vector<fs::path> files = flat;
  for (const auto& d : subdirs) {
    if (auto f = SkillFileIn(env, d)) files.push_back(std::move(*f));
  }
  for (const auto& path : files) {
    // Each file gets its own copy of the folder's read rules, with only the path changed.
    platform::ProjectFileRead r = where;
    r.path = path.string();
    auto text = ReadSkillFile(r);
    if (!text) {
      passed_over.push_back(fmt::format("{} is not used as a skill: {}", r.path, text.error().Text()));
      continue;
    }
    if (!*text) continue;  // gone since the listing
    auto parsed = ParseSkill(**text);
    if (!parsed) {
      // Through the logger: the managed UI owns the terminal, and a stray
      // line on stderr would be written across its screen.
      log::Warn(kit::Context::Background(), "skills.skill_skipped", "path", path.string(), "err",
                parsed.error().Text());
      continue;
    }
    Skill s = std::move(*parsed);
    // Also reached for an explicit but empty name. "tool/Skill.md" takes its folder's name,
    // "tool", and "foo.md" becomes "foo".
    if (s.name.empty()) {
      const std::string file = path.filename().string();
      if (LowerASCII(file) == "skill.md") {
        s.name = path.parent_path().filename().string();
      } else {
        s.name = path.stem().string();
      }
    }
    s.source = source;
    s.origin = path.string();
    AddOrReplace(std::move(s));
  }
}

void Catalog::AddOrReplace(Skill skill) {
  std::unique_lock lock(mu_);
  // The key is a copy because the stored Skill must keep its own name too; moving the name out of
  // it would leave that field unreliable for listings.
  std::string name = skill.name;
  by_name_.insert_or_assign(std::move(name), std::move(skill));
}

std::shared_ptr<Catalog> Catalog::Fork() const {
  auto out = std::make_shared<Catalog>();
  // Only the source needs locking, as no other thread can reach the new catalog before it is
  // returned. The map is copied, so later changes to either catalog do not show in the other.
  std::shared_lock lock(mu_);
  out->by_name_ = by_name_;
  return out;
}

// The name is matched as given, without the trimming that Activate does. The flag tells a missing
// skill from one with empty fields.
std::pair<Skill, bool> Catalog::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return {Skill{}, false};
  return {it->second, true};
}

std::vector<Skill> Catalog::All() const {
  std::shared_lock lock(mu_);
  std::vector<Skill> out;
  out.reserve(by_name_.size());
  for (const auto& [_, s] : by_name_) out.push_back(s);
  return out;
}

std::vector<Skill> Catalog::AlwaysOn() const {
  std::shared_lock lock(mu_);
  std::vector<Skill> out;
  for (const auto& [_, s] : by_name_) {
    if (s.always) out.push_back(s);
  }
  return out;
}

// The complement of AlwaysOn. Each call takes the lock by itself, so a write between the two calls
// can make their results disagree.
std::vector<Skill> Catalog::Indexed() const {
  std::shared_lock lock(mu_);
  std::vector<Skill> out;
  for (const auto& [_, s] : by_name_) {
    if (!s.always) out.push_back(s);
  }
  return out;
}

// Adds to the current set without clearing it, and a repeated name counts once. Always-on skills
// are accepted here and filtered out by Activated.
void Catalog::Activate(const std::vector<std::string>& names) {
  std::unique_lock lock(mu_);
  for (const auto& n : names) {
    std::string t = Trimmed(n);
    if (!t.empty() && by_name_.count(t) > 0) activated_.insert(std::move(t));
  }
}

void Catalog::ResetActivations() {
  std::unique_lock lock(mu_);
  activated_.clear();
}

std::vector<Skill> Catalog::Activated() const {
  std::shared_lock lock(mu_);
  std::vector<Skill> out;
  for (const auto& n : activated_) {
    auto it = by_name_.find(n);
    // The always flag is tested at read time because a replacement stored after activation may
    // have changed it.
    if (it != by_name_.end() && !it->second.always) out.push_back(it->second);
  }
  return out;
}

Stats Catalog::GetStats(const std::string& user_dir, const std::string& project_dir) const {
  std::shared_lock lock(mu_);
  Stats st;
  st.total = static_cast<int64_t>(by_name_.size());
  for (const auto& [_, s] : by_name_) {
    if (s.always) ++st.always_on;
    // Counts what survived replacement: with six built-in skills and one of them replaced by the
    // project, bundled is 5 and project is 1.
    ++st.by_source[s.source];
  }
  // May exceed the size of Activated's result: activating one ordinary and one always-on skill
  // gives 2 here but one skill there.
  st.activated = static_cast<int64_t>(activated_.size());
  st.user_dir = user_dir;
  st.project_dir = project_dir;
  return st;
}

}  // namespace pelmo::skills
