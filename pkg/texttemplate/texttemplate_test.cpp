/*
 * Runs one table of templates through Render twice: first against the outputs written in the
 * table, then against what RenderWithGo returns for the same texts and values. A row therefore
 * fails if either the engine or the table's own idea of Go's behaviour is off. Two further tests
 * stand outside the table: one pins the exact error texts, the other lists actions that Go accepts
 * but this engine refuses, which is why those cannot be rows.
 */
#include "pkg/texttemplate/texttemplate.h"

#include <gtest/gtest.h>

#include "pkg/testkit/peers.h"
#include "pkg/texttemplate/go_oracle.h"

namespace pelmo::texttemplate {
namespace {

// User holds "{{.X}}" so that a second pass over the output would show: X is not in the table, so
// it would turn into "<no value>". Existing is present but empty, which must render as nothing,
// unlike a missing name.
const Values kValues = {
    {"Fields", "- build_commands: how to compile\n- deps: libraries\n"},
    {"User", "run {{.X}} with \"quotes\" & <tags>\n"},
    {"Assistant", "  ok, 用 make  \n"},
    {"Existing", ""},
};

struct Case {
  const char* what;  // the fault this row would catch
  std::string text;
  // False covers parse and execution errors alike; the row does not say which.
  bool ok;
  std::string out;  // when ok
};

// Every row is in the supported subset: Go must agree byte for byte.
const std::vector<Case>& Cases() {
  // Built once on the first call, so the returned reference stays valid and the row order is the
  // same for every caller.
  static const std::vector<Case> cases = {
      {"text passes through", "Fields to consider:\n", true, "Fields to consider:\n"},
      {"a field is substituted", "User: {{.User}}", true, "User: run {{.X}} with \"quotes\" & <tags>\n"},
      {"a value's braces are not re-read as actions", "{{.User}}{{.User}}", true,
       "run {{.X}} with \"quotes\" & <tags>\nrun {{.X}} with \"quotes\" & <tags>\n"},
      {"blanks inside the braces", "[{{ .Assistant }}]", true, "[  ok, 用 make  \n]"},
      {"line breaks inside the braces", "[{{\n.Existing\n}}]", true, "[]"},
      {"an empty value prints nothing", "a{{.Existing}}b", true, "ab"},
      {"left trim eats every blank and line break before", "a \n\t {{- .Existing}}b", true, "ab"},
      {"left trim with nothing to trim", "a{{- .Existing}}b", true, "ab"},
      {"right trim eats every blank and line break after", "a{{.Existing -}} \n\n\tb", true, "ab"},
      {"trim keeps the value's own blanks", "x {{- .Assistant -}} y", true, "x  ok, 用 make  \ny"},
      {"a comment prints nothing", "a{{/* note */}}b", true, "ab"},
      {"a multi-line comment", "a{{/* one\ntwo */}}b", true, "ab"},
      {"a comment with trim markers", "a \n{{- /* note */ -}}\n b", true, "ab"},
      {"a missing name is Go's no-value text", "[{{.Missing}}]", true, "[<no value>]"},
      {"names are case-sensitive", "{{.user}}", true, "<no value>"},
      {"a field of a missing name is no value too", "{{.Missing.Sub}}", true, "<no value>"},
      {"a non-ASCII name is only missing", "{{.Ünï}}", true, "<no value>"},
      {"closing braces in text are text", "}} and { and }", true, "}} and { and }"},
      {"the four values together",
       "Fields to consider:\n{{.Fields}}\nUser: {{.User}}\nAssistant: {{.Assistant}}\n{{.Existing}}", true,
       "Fields to consider:\n- build_commands: how to compile\n- deps: libraries\n\nUser: run {{.X}} with \"quotes\" & "
       "<tags>\n\nAssistant:   ok, 用 make  \n\n"},
      {"a field of a text value fails", "{{.User.Sub}}", false, ""},
      {"an action that never closes", "User: {{.User", false, ""},
      {"an action that never closes across lines", "{{.User\n\nmore", false, ""},
      {"an empty action", "a{{}}b", false, ""},
      {"a comment that never closes", "{{/* open", false, ""},
      {"a comment with text after it", "{{/* c */ .User}}", false, ""},
      {"a dash without its blank is no trim marker", "{{-.User}}", false, ""},
      {"a right dash without its blank", "{{.User-}}", false, ""},
  };
  return cases;
}

TEST(TextTemplateTest, RendersTheSubsetAsTabled) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    auto r = Render("user", c.text, kValues);
    // ASSERT leaves the whole test at the first mismatch, so later rows go unchecked, but it also
    // keeps the dereference below from reading a failed result.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().Text());
    if (c.ok) {
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(TextTemplateTest, ErrorsNameTheTemplateAndLine) {
  auto r = Render("user", "line one\n{{.User", kValues);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "template: user:2: unclosed action");
  auto e = Render("p", "x\n  {{.User.Name}}", kValues);
  ASSERT_FALSE(e);
  // The second 2 is the byte column counted from 0: two blanks stand before the braces on that
  // line.
  EXPECT_EQ(e.error().Text(),
            "template: p:2:2: executing \"p\" at <.User.Name>: can't evaluate field Name in type string");
}

// Go accepts these; we refuse them rather than render them our own way.
TEST(TextTemplateTest, RefusesActionsOutsideTheSubset) {
  for (const char* text : {"{{.}}", "{{\"lit\"}}", "{{if .User}}y{{end}}", "{{.User | printf \"%q\"}}",
                           "{{.User .Fields}}", "{{.1}}", "{{len .User}}", "{{define \"x\"}}{{end}}"}) {
    SCOPED_TRACE(text);
    // Only the refusal is checked, not its wording.
    EXPECT_FALSE(Render("user", text, kValues).has_value());
  }
}

TEST(TextTemplateTest, AgreesWithGo) {
  if (!GoAvailable()) PELMO_MISSING_PEER() << "go (Debian golang-go) is not on PATH";
  std::vector<OracleCase> in;
  // Pushed in table order, so index i below names the same row in Cases(), in and got.
  for (const auto& c : Cases()) in.push_back({"user", c.text, kValues});
  auto got = RenderWithGo(in);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(Cases()[i].what);
    const auto& go = (*got)[i];
    auto ours = Render("user", in[i].text, kValues);
    // Failing rows need only fail on both sides; Go's error text is printed on a mismatch but not
    // compared with ours.
    ASSERT_EQ(ours.has_value(), go.ok) << "go: " << (go.ok ? go.out : go.err);
    if (go.ok) {
      EXPECT_EQ(*ours, go.out);
    }
  }
}

}  // namespace
}  // namespace pelmo::texttemplate
