/*
 * Gathers extraction templates from three sources into one map keyed by meta.name and picks the
 * ones that suit an exchange. LoadTemplates parses the embedded files first, then the user folder,
 * then the project folder, so the order of loading decides which template of a given name
 * survives. Each text passes through ParseTemplate, which turns missing or mistyped values into
 * defaults before it validates. The finished TemplateSet hands out pointers into its own map, and
 * Match walks that map in name order.
 */
#include "pkg/memory/templates.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "pkg/log/log.h"
#include "pkg/memory/memory.h"
#include "pkg/platform/env.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pelmo_memory_resources.h"

namespace pelmo::memory {
namespace {

constexpr std::string_view kBuiltinPrefix = "(builtin) ";
// The trailing slash is part of the constant, since BuiltinTemplateText appends a bare file name
// to it directly.
constexpr std::string_view kTemplatesDir = "templates/";

errs::Error ConfigError(std::string msg) { return errs::Error::New(errs::Kind::kConfig, "memory.parseTemplate", std::move(msg)); }

// Like the other getters here, takes a null table as an absent section and a value of another type
// as unset, so callers never check for either.
std::string GetString(const toml::table* t, std::string_view key) {
  if (t == nullptr) return "";
  if (auto v = t->get_as<std::string>(key)) return v->get();
  return "";
}

std::vector<std::string> GetStrings(const toml::table* t, std::string_view key) {
  std::vector<std::string> out;
  if (t == nullptr) return out;
  if (const toml::array* a = t->get_as<toml::array>(key)) {
    for (const auto& e : *a) {
      // Elements that are not strings are dropped one by one: ["a", 3, "b"] yields a and b.
      if (auto s = e.as_string()) out.push_back(s->get());
    }
  }
  return out;
}

double GetFloat(const toml::table* t, std::string_view key) {
  if (t == nullptr) return 0;
  if (auto v = t->get_as<double>(key)) return v->get();
  // TOML keeps integers and floats apart, so a file that says min_confidence = 1 holds an integer
  // node that the lookup for double does not find.
  if (auto v = t->get_as<int64_t>(key)) return static_cast<double>(v->get());
  return 0;
}

int64_t GetInt(const toml::table* t, std::string_view key) {
  if (t == nullptr) return 0;
  // No conversion from float here: expires_days = 14.0 reads as 0, which means no expiry.
  if (auto v = t->get_as<int64_t>(key)) return v->get();
  return 0;
}

bool GetBool(const toml::table* t, std::string_view key) {
  if (t == nullptr) return false;
  if (auto v = t->get_as<bool>(key)) return v->get();
  return false;
}

bool ValidStrategy(std::string_view s) {
  // An empty strategy is valid because GetString returns "" when a field leaves it out.
  return s.empty() || s == "explicit_once" || s == "accumulate" || s == "weighted" || s == "infer";
}

bool EndsWithTomlSuffix(std::string_view path) {
  if (path.size() < 5) return false;
  return textutil::ToLower(path.substr(path.size() - 5)) == ".toml";
}

// Every *.toml file under dir, recursively, in lexical path order (a
// directory's entries sorted, each subdirectory walked where it sorts).
void WalkTomlFiles(const std::filesystem::path& dir, std::vector<std::string>& out) {
  platform::Env& env = platform::RealEnv();
  std::vector<platform::DirEntry> entries;
  // A folder that is missing or cannot be listed adds nothing, and the entries already collected
  // stay in out.
  if (env.ListDir(dir.string(), entries) != 0) return;
  // The order matters beyond tidiness: LoadTemplates lets a later file replace an earlier one of
  // the same name, so sorting makes the winner independent of the listing order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    const std::filesystem::path p = dir / e.name;
    platform::FileInfo info;
    // Links are not followed here so that the next check can see the link itself rather than its
    // target.
    if (env.Stat(p.string(), info, /*follow_links=*/false) != 0) continue;
    if (info.type == platform::FileInfo::Type::kSymlink) continue;  // a link leads out of the layer
    if (info.type == platform::FileInfo::Type::kDirectory) {
      WalkTomlFiles(p, out);
    } else if (EndsWithTomlSuffix(p.native())) {
      out.push_back(p.native());
    }
  }
}

// A template file, never through a link (the project layer's templates
// come with the repository), never a FIFO, at most kMaxMemoryFileBytes.
std::string ReadWholeFile(const std::string& path, bool& ok) {
  auto data = platform::RealEnv().ReadBounded(path, {.max_bytes = kMaxMemoryFileBytes, .follow_links = false});
  // Both layers must hold a value, the outer result and the one inside it; otherwise ok is false
  // and the text is empty.
  ok = data && data->has_value();
  return ok ? std::move((*data)->data) : std::string();
}

}  // namespace

std::vector<std::string> BuiltinTemplateFiles() {
  std::vector<std::string> out;
  for (std::string_view name : res::ResourceNames()) {
    // substr clamps its length, so a name shorter than the prefix compares unequal instead of
    // throwing.
    if (name.substr(0, kTemplatesDir.size()) != kTemplatesDir) continue;
    std::string_view file = name.substr(kTemplatesDir.size());
    // Only files directly under the prefix count; resources nested deeper are left out.
    if (file.find('/') != std::string_view::npos) continue;
    if (file.size() > 5 && file.substr(file.size() - 5) == ".toml") out.emplace_back(file);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string_view BuiltinTemplateText(std::string_view file) {
  return res::Resource(std::string(kTemplatesDir) + std::string(file));
}

errs::Result<Template> ParseTemplate(std::string_view content, const std::string& source) {
  toml::table doc;
  try {
    // The parser reports syntax errors by throwing; the catch turns them into the same error kind
    // and op that ConfigError gives to validation failures.
    doc = toml::parse(content, source);
  } catch (const toml::parse_error& e) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kConfig, "memory.parseTemplate",
                                        errs::Error::Plain(std::string(e.description())), source));
  }
  Template t;
  t.source = source;
  // A file without a [meta] table gives a null pointer here, every getter then returns its
  // default, and the file fails below on the empty name.
  const toml::table* meta = doc["meta"].as_table();
  t.meta.name = GetString(meta, "name");
  t.meta.layer = GetString(meta, "layer");
  t.meta.description = GetString(meta, "description");
  t.meta.min_confidence = GetFloat(meta, "min_confidence");
  t.meta.expires_days = GetInt(meta, "expires_days");
  const toml::table* trig = doc["triggers"].as_table();
  t.triggers.keywords = GetStrings(trig, "keywords");
  t.triggers.min_match = GetInt(trig, "min_match");
  t.triggers.always_on = GetBool(trig, "always_on");
  t.triggers.fallback = GetBool(trig, "fallback");
  if (const toml::array* fields = doc["fields"].as_array()) {
    for (const auto& node : *fields) {
      const toml::table* f = node.as_table();
      // An element of fields that is not a table is skipped without failing the file.
      if (f == nullptr) continue;
      // The initializer is positional and must follow the member order of TemplateField.
      t.fields.push_back({GetString(f, "name"), GetString(f, "desc"), GetString(f, "strategy"), GetStrings(f, "sub_keys")});
    }
  }
  const toml::table* prompt = doc["prompt"].as_table();
  t.prompt.system = GetString(prompt, "system");
  t.prompt.user = GetString(prompt, "user");

  // Validation runs after everything is decoded and stops at the first problem: name, then layer,
  // then the strategies in field order.
  if (t.meta.name.empty()) return errs::Fail(ConfigError(source + ": meta.name required"));
  if (t.meta.layer != "user" && t.meta.layer != "project") {
    return errs::Fail(ConfigError(source + ": meta.layer must be 'user' or 'project'"));
  }
  for (const auto& f : t.fields) {
    if (!ValidStrategy(f.strategy)) {
      return errs::Fail(ConfigError(fmt::format(
          "{}: field {} has unknown strategy {} (valid: explicit_once / accumulate / weighted / infer)", source,
          textutil::Quote(f.name), textutil::Quote(f.strategy))));
    }
  }
  return t;
}

errs::Result<TemplateSet> LoadTemplates(const std::string& user_dir, const std::string& project_dir) {
  std::map<std::string, Template> set;
  for (const std::string& file : BuiltinTemplateFiles()) {
    std::string_view text = BuiltinTemplateText(file);
    auto t = ParseTemplate(text, std::string(kBuiltinPrefix) + file);
    // A built-in template that does not parse fails the whole load, whereas a bad file in a folder
    // is only skipped.
    if (!t) return errs::Fail(t.error());
    // The key is copied into the map before the move assignment empties the template, so using the
    // name and moving from *t in one statement is sound.
    set[t->meta.name] = std::move(*t);
  }
  struct Dir {
    const std::string& path;
    bool project;
  };
  // The project folder must come last: the refusal below looks at the set as it stands, so it
  // protects user-layer templates from the user's own folder as well as the built-in ones.
  for (const Dir& d : {Dir{user_dir, false}, Dir{project_dir, true}}) {
    if (d.path.empty()) continue;
    std::vector<std::string> files;
    WalkTomlFiles(d.path, files);
    for (const std::string& path : files) {
      bool ok = false;
      std::string text = ReadWholeFile(path, ok);
      if (!ok) continue;
      auto t = ParseTemplate(text, path);
      if (!t) continue;
      if (d.project) {
        // A repository's own folder must not steer what is saved about the
        // user, nor switch off the user's profiling by taking its name.
        std::string reason;
        if (t->meta.layer == "user") {
          reason = "project templates cannot write into the user layer";
        } else if (auto it = set.find(t->meta.name); it != set.end() && it->second.meta.layer == "user") {
          reason = "project templates cannot replace a user-layer template";
        }
        if (!reason.empty()) {
          log::Warn(kit::Context::Background(), "memory.template.project_refused", "path", path, "template",
                    t->meta.name, "reason", reason);
          // Only this file is dropped; the template it would have replaced stays, and the walk
          // goes on.
          continue;
        }
      }
      set[t->meta.name] = std::move(*t);
    }
  }
  if (set.empty()) return errs::Fail(errs::Error::New(errs::Kind::kConfig, "memory.LoadTemplates", "no templates loaded"));
  return TemplateSet(std::move(set));
}

// Expects text that is already lower-cased and lowers only the keywords. The search is for
// substrings, and a keyword found several times in the text still adds one.
int CountKeywordHits(std::string_view lower_text, const std::vector<std::string>& keywords) {
  int hits = 0;
  for (const auto& k : keywords) {
    // An empty string is found in any text, so without this skip it would count as a hit.
    if (k.empty()) continue;
    if (lower_text.find(textutil::ToLower(k)) != std::string_view::npos) ++hits;
  }
  return hits;
}

// The pointers refer to entries of this set and must not outlive it.
std::vector<const Template*> TemplateSet::All() const {
  std::vector<const Template*> out;
  out.reserve(by_name_.size());
  for (const auto& [name, t] : by_name_) out.push_back(&t);
  return out;
}

const Template* TemplateSet::Find(std::string_view name) const {
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &it->second;
}

std::vector<const Template*> TemplateSet::Match(std::string_view user_text, std::string_view assistant_text) const {
  // The newline keeps a keyword from matching across the seam: "dock" and "er" do not join into
  // "docker".
  std::string text = textutil::ToLower(std::string(user_text) + "\n" + std::string(assistant_text));
  std::vector<const Template*> out;
  const Template* fallback = nullptr;
  bool project_matched = false;
  for (const auto& [name, t] : by_name_) {
    // The branches are exclusive and ordered: always_on wins over fallback, and neither kind has
    // its keywords examined.
    if (t.triggers.always_on) {
      out.push_back(&t);
    } else if (t.triggers.fallback) {
      // A later fallback overwrites an earlier one, so the last by name is used; a user-layer
      // fallback is never taken.
      if (t.meta.layer == "project") fallback = &t;
    } else {
      // min_match = 0 or an absent value still requires one hit.
      int64_t need = std::max<int64_t>(1, t.triggers.min_match);
      bool any_keyword = std::any_of(t.triggers.keywords.begin(), t.triggers.keywords.end(),
                                     [](const std::string& k) { return !k.empty(); });
      if (any_keyword && CountKeywordHits(text, t.triggers.keywords) >= need) {
        out.push_back(&t);
        // Only a keyword match in the project layer holds back the fallback; always-on templates
        // and user-layer matches do not.
        if (t.meta.layer == "project") project_matched = true;
      }
    }
  }
  if (!project_matched && fallback != nullptr) out.push_back(fallback);
  return out;
}

}  // namespace pelmo::memory
