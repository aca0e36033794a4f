// A small text-template engine that renders the way Go's text/template does
// for the part of that language our prompt templates use:
//
//   - text outside actions, copied as it stands;
//   - field actions over a table of named text values: {{.User}}, with
//     blanks allowed inside the braces ({{ .User }}) and line breaks too;
//   - trim markers: "{{- " drops the white space before the action, " -}}"
//     the white space after it (space, tab, CR and LF, as Go counts it);
//   - comments: {{/* ... */}}, also with trim markers ({{- /* ... */ -}}).
//
// A name the table lacks renders as "<no value>", Go's text for a missing
// map entry; a field of a text value ({{.User.Name}}) is an execution error,
// a field of a missing one renders "<no value>", as in Go. Every other
// action (pipelines, functions, constants, {{.}}, if/range/with, define) is
// refused at parse time: templates that need them are not templates of ours,
// and refusing beats rendering them differently from Go.
//
// Parse errors read "template: <name>:<line>: <what>", execution errors
// "template: <name>:<line>: executing ...": the forms Go gives.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::texttemplate {

// The values a template sees, by name.
using Values = std::map<std::string, std::string, std::less<>>;

// Go's text for a missing value.
inline constexpr std::string_view kNoValue = "<no value>";

// A parsed template: immutable, copyable, safe for concurrent Execute calls.
class Template {
 public:
  // Parses `text`; `name` only labels errors.
  static errs::Result<Template> Parse(std::string name, std::string_view text);

  errs::Result<std::string> Execute(const Values& values) const;

  const std::string& name() const { return name_; }

 private:
  struct Node {
    bool is_field = false;
    std::string text;                // literal text (is_field false)
    std::vector<std::string> chain;  // field names (is_field true)
    int line = 0;                    // line of the action, from 1
    int col = 0;                     // byte column of the action on its line, from 0
  };

  std::string name_;
  std::vector<Node> nodes_;
};

// Parse then Execute.
errs::Result<std::string> Render(std::string name, std::string_view text, const Values& values);

}  // namespace pelmo::texttemplate
