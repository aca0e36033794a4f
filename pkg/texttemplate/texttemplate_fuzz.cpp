// libFuzzer target for the template engine: any text either fails to parse
// with an error in Go's form, or parses into a template that renders without
// an error over a table that lacks every name, whose output is the text
// itself when it holds no action, and that renders a value holding template
// syntax as plain text, never as an action.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/texttemplate/texttemplate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmo::texttemplate;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto t = Template::Parse("fuzz", input);
  if (!t) {
    if (!t.error().Text().starts_with("template: fuzz:")) std::abort();
    return 0;
  }

  // Every missing name renders as Go's "<no value>", so nothing fails and
  // the output grows by at most that text per action.
  auto empty = t->Execute({});
  if (!empty) std::abort();
  if (input.find("{{") == std::string_view::npos && *empty != input) std::abort();
  size_t actions = 0;
  for (size_t at = input.find("{{"); at != std::string_view::npos; at = input.find("{{", at + 2)) ++actions;
  if (empty->size() > input.size() + actions * kNoValue.size()) std::abort();

  // Values are copied, not read as templates: a value full of actions comes
  // out as it went in, and fields of a present value fail in Go's form.
  const std::string hostile = "{{.Name}}{{/*";
  Values values;
  for (const char* name : {"A", "Name", "User", "a", "_"}) values[name] = hostile;
  auto full = t->Execute(values);
  if (!full) {
    if (full.error().Text().find(": executing \"fuzz\" at <") == std::string::npos) std::abort();
    return 0;
  }
  if (full->size() > input.size() + actions * (hostile.size() + kNoValue.size())) std::abort();
  return 0;
}
