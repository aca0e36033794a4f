// Skills: short markdown playbooks the model reads on demand. One Catalog per
// session bundle holds the built-in skills compiled into the program, then
// the user's and the project's skill directories, a later skill replacing an
// earlier one of the same name. The catalog also keeps the activation set:
// the skills shown in full in the next turn (filled by next-turn prediction
// and skill_view, emptied by the turn loop).
//
// Skill file format: optional front matter between "---" lines (keys name,
// description, category, tags, always), then the markdown body.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::platform {
struct ProjectFileRead;
}  // namespace pelmo::platform

namespace pelmo::skills {

// The largest skill file read: its whole text may go to the model.
inline constexpr int64_t kMaxSkillBytes = 1 << 20;

inline constexpr char kSourceBundled[] = "bundled";
inline constexpr char kSourceUser[] = "user";
inline constexpr char kSourceProject[] = "project";

// One playbook; a value, copied out of the catalog on every read.
struct Skill {
  std::string name;  // unique key, compared exactly
  std::string description;
  std::string category;  // may be empty
  std::vector<std::string> tags;
  bool always = false;  // shown in full in every system prompt
  std::string body;
  std::string source;  // kSource...
  std::string origin;  // "bundled:<file>" or the file's path

  // "- name [category] — description", or "- name — description" without a
  // category; "(no description)" for an empty description.
  std::string IndexLine() const;
};

// The parts of one skill file. Error "skills: unterminated frontmatter (no
// closing ---)" for an opening marker without a closing line.
errs::Result<Skill> ParseSkill(std::string_view text);

struct Stats {
  int64_t total = 0;
  int64_t always_on = 0;
  int64_t activated = 0;  // size of the activation set (always-on skills included)
  std::map<std::string, int64_t> by_source;
  std::string user_dir;
  std::string project_dir;
};

// Safe for concurrent use (one read/write lock); every read returns copies.
class Catalog {
 public:
  // Loads the built-in skills, then userDir, then projectDir (an empty path
  // skips that source; a missing directory is skipped silently). A skill's
  // text goes into the prompt, so every skill file is read through
  // platform::ReadProjectFile: it and each folder from its skills folder to
  // it must be the user's own and writable by no other account. A project's
  // skills may link only inside the project folder holding its state
  // folder; the user's own (and a project's whose state folder is the
  // user's) may link to any file of the user's own. A file there and not
  // taken goes to passed_over, once, as "<file> is not used as a skill:
  // <reason>" (logged as a warning when passed_over is null); a malformed
  // file is skipped with a log line. Fails only when the built-in set
  // cannot be read.
  static errs::Result<std::shared_ptr<Catalog>> Load(const std::string& user_dir, const std::string& project_dir,
                                                     std::vector<std::string>* passed_over = nullptr);

  Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  std::pair<Skill, bool> Get(std::string_view name) const;
  // Name order (byte order) throughout.
  std::vector<Skill> All() const;
  std::vector<Skill> AlwaysOn() const;
  std::vector<Skill> Indexed() const;  // the skills that are not always-on
  // Each name trimmed; names not in the catalog are ignored.
  void Activate(const std::vector<std::string>& names);
  void ResetActivations();
  // Activated skills still in the catalog and not always-on.
  std::vector<Skill> Activated() const;
  Stats GetStats(const std::string& user_dir, const std::string& project_dir) const;

  // Stores the skill under its name, replacing one of the same name.
  void AddOrReplace(Skill skill);
  // A new catalog with the same skills and an empty activation set: what a
  // sub-agent works with, so that what it activates (skill_view, its own
  // turn's end) never reaches its parent's next turn.
  std::shared_ptr<Catalog> Fork() const;

 private:
  // Every skill file of dir, read as `where` says (its path filled in);
  // what is passed over is added to passed_over.
  void LoadDir(const std::string& dir, const std::string& source, const platform::ProjectFileRead& where,
               std::vector<std::string>& passed_over);

  mutable std::shared_mutex mu_;
  std::map<std::string, Skill, std::less<>> by_name_;  // std::map keeps byte order
  std::set<std::string, std::less<>> activated_;
};

}  // namespace pelmo::skills
