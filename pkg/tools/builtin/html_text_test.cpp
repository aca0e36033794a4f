/*
 * Checks text extraction, reference decoding and the shell test against fixed inputs and exact
 * results. The first two run tables of cases, the extraction table naming the likely fault for its
 * failure message. The shell test builds bodies of blanks instead, so that size, ratio and marker
 * position can be set separately.
 */
#include "pkg/tools/builtin/html_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmo::tools::builtin {
namespace {

// In the second case the tags turn into blanks, trimming removes these, and the four line breaks
// left between "a&b" and "c" are cut to two.
TEST(StripHTML, Cases) {
  struct Case {
    std::string body, want;
    const char* fault;
  } cases[] = {
      {"", "", "empty body"},
      {"<p>a&amp;b</p>\n\n\n\n<p>c</p>", "a&b\n\nc", "references undecoded or blank lines not folded to one"},
      {"<script type=x>var a = '<b>x</b>';</script>keep", "keep", "script body leaks"},
      {"<SCRIPT>\nmulti\nline\n</Script>after", "after", "script matching is case- or line-sensitive"},
      {"<style>\n.a{}\n</style>t", "t", "style body leaks"},
      {"a<script>1</script>b<script>2</script>c", "a b c", "greedy script match swallows text between scripts"},
      {"  x \t\t y  \n\tz\t", "x y\nz", "blank runs or line ends not trimmed"},
      {"<div\nclass=a>v</div>", "v", "tag spanning lines left in"},
      {"\xc2\xa0 a \xc2\xa0", "a", "Unicode spaces at the ends not trimmed"},
      {"1 &lt; 2 &#38; 3 &#x26; &copy 2024 &unknown; &", "1 < 2 & 3 & \xc2\xa9 2024 &unknown; &",
       "numeric, legacy or unknown references mishandled"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripHTMLToText(c.body), c.want) << c.fault;
}

// "&ampx" and "&notit;" take the prefix search, since neither full name is in the table. "&#x;"
// decodes as zero, but the shorter "&#;" stays as written.
TEST(DecodeEntities, FollowsBrowserRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&nbsp;", "\xc2\xa0"},
      {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},  // a two-code-point reference
      {"&ampx", "&x"},                              // legacy name without semicolon
      {"&notit;", "\xc2\xacit;"},                   // longest legacy prefix
      {"&#128;", "\xe2\x82\xac"},                   // windows-1252 meaning
      {"&#0;", "\xef\xbf\xbd"},
      {"&#xD800;", "\xef\xbf\xbd"},
      {"&#99999999999999999999;", "\xef\xbf\xbd"},  // no overflow into a valid value
      {"&#65", "A"},                                // semicolon optional
      {"&#x;", "\xef\xbf\xbd"},
      {"&#;", "&#;"},
      {"&#", "&#"},
      {"&zzz;", "&zzz;"},
      {"a & b", "a & b"},
      {"\xe4\xb8\xad&eacute;", "\xe4\xb8\xad\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHTMLEntities(c.in), c.want) << c.in;
}

TEST(SPAShell, NoticeThresholdsAndFramework) {
  // 1200 of 300,000 bytes is 0.4%, well under the limit, and 300,000 / 1024 cuts to the 292 KB
  // expected in the notice.
  std::string next(300000, ' ');
  // The marker is 13 bytes long, so the body keeps its size.
  next.replace(100, 13, "__NEXT_DATA__");
  const std::string text(1200, 'x');
  const std::string notice = DetectSPAShell(next, text);
  EXPECT_NE(notice.find("JS-rendered Next.js (292KB HTML \u2192 1200B readable)"), std::string::npos) << notice;
  EXPECT_EQ(notice.back(), '\n');

  // 600 / 25000 = 0.024: not a shell.
  EXPECT_EQ(DetectSPAShell(std::string(25000, ' '), std::string(600, 'x')), "");
  // Under 20,000 bytes of body, or 3000 bytes of text: never.
  EXPECT_EQ(DetectSPAShell(std::string(19999, ' '), "x"), "");
  // The ratio is only 0.3% here, so it is the text limit alone that rejects the page.
  EXPECT_EQ(DetectSPAShell(std::string(1000000, ' '), std::string(3000, 'x')), "");
  // No marker: "SPA".
  EXPECT_NE(DetectSPAShell(std::string(30000, ' '), "x").find("JS-rendered SPA ("), std::string::npos);

  // Markers count only in the first 16,000 bytes, in table order.
  std::string late(20000, ' ');
  // Offset 16,500 lies beyond the searched part, although the body itself is longer.
  late.replace(16500, 8, "__NUXT__");
  EXPECT_EQ(DetectFramework(late), "");
  // React's marker comes first in the page, but Vue comes first in the table.
  EXPECT_EQ(DetectFramework("<div id=\"root\"></div><div data-v-app>"), "Vue");
  EXPECT_EQ(DetectFramework("<html ng-version=\"17\">"), "Angular");
  EXPECT_EQ(DetectFramework("<script src=\"/_nuxt/a.js\">"), "Nuxt");
}

}  // namespace
}  // namespace pelmo::tools::builtin
