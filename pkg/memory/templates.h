// Extraction templates: TOML files that tell the extractor what to look for
// in one finished exchange, which layer the facts go to, how sure the model
// must be, how long the facts live, and which prompts to send.
//
// Four templates are built in (resources/templates: dev, generic, ops,
// user_profile). The user layer's and the project layer's `templates`
// folders may add or replace templates by name, in that order, with one
// limit: a project folder belongs to whatever repository was cloned, so its
// templates never write into the user layer. A project template that says
// layer = "user", or that would replace a user-layer template, is refused
// and logged ("memory.template.project_refused").
//
// A TemplateSet is built once and only read afterwards: safe for concurrent
// use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/memory/memory.h"

namespace pelmo::memory {

inline constexpr double kDefaultMinConfidence = 0.5;

struct TemplateMeta {
  std::string name;
  std::string layer;  // "user" or "project" (validated)
  std::string description;
  double min_confidence = 0;  // <= 0: the extractor's default
  int64_t expires_days = 0;   // <= 0: never expires
};

struct TemplateTriggers {
  std::vector<std::string> keywords;
  int64_t min_match = 0;  // < 1 counts as 1
  bool always_on = false;
  bool fallback = false;
};

struct TemplateField {
  std::string name;
  std::string desc;
  std::string strategy;  // "", explicit_once, accumulate, weighted, infer
  std::vector<std::string> sub_keys;
};

struct TemplatePrompt {
  std::string system;
  std::string user;  // a text template over Fields, User, Assistant, Existing
};

struct Template {
  TemplateMeta meta;
  TemplateTriggers triggers;
  std::vector<TemplateField> fields;
  TemplatePrompt prompt;
  std::string source;  // "(builtin) <file>" or the file's path

  Layer layer() const { return meta.layer == "user" ? Layer::kUser : Layer::kProject; }
};

class TemplateSet {
 public:
  TemplateSet() = default;
  explicit TemplateSet(std::map<std::string, Template> by_name) : by_name_(by_name.begin(), by_name.end()) {}

  // Every template, by name (byte order): the extractor's priority order.
  std::vector<const Template*> All() const;
  // The templates one exchange triggers, in the order to run them: the
  // always-on and keyword-matched ones by name, then the project fallback
  // when no keyword-matched project template was taken.
  std::vector<const Template*> Match(std::string_view user_text, std::string_view assistant_text) const;
  const Template* Find(std::string_view name) const;
  size_t size() const { return by_name_.size(); }
  bool empty() const { return by_name_.empty(); }

 private:
  std::map<std::string, Template, std::less<>> by_name_;
};

// Decodes and validates one template file. Errors: kind config, op
// "memory.parseTemplate".
errs::Result<Template> ParseTemplate(std::string_view content, const std::string& source);

// The built-in templates, then the *.toml files (suffix in any case) under
// user_dir, then under project_dir, each walked recursively in lexical path
// order; a later file replaces an earlier template of the same name. Files
// that cannot be read or parsed are skipped. Empty dirs are not walked.
errs::Result<TemplateSet> LoadTemplates(const std::string& user_dir, const std::string& project_dir);

// How many distinct non-empty keywords occur (lower-cased) in lower_text.
int CountKeywordHits(std::string_view lower_text, const std::vector<std::string>& keywords);

// The names of the embedded template files ("dev.toml", ...), and one's text.
std::vector<std::string> BuiltinTemplateFiles();
std::string_view BuiltinTemplateText(std::string_view file);

}  // namespace pelmo::memory
