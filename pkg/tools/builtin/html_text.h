// Readable text out of an HTML page, for web_fetch: scripts, styles and tags
// dropped, character references decoded, blanks folded, and a test for pages
// that are only a shell rendered by JavaScript. Pure functions, safe for
// concurrent use; the regular expressions are compiled once per process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmo::tools::builtin {

// The body's text: <script> and <style> elements and then every tag replaced
// by a blank, character references decoded, each line's runs of blanks and
// tabs folded to one blank and the line trimmed, the whole trimmed, and runs
// of three or more line breaks cut to two. The body is taken as UTF-8.
std::string StripHTMLToText(std::string_view body);

// Decodes named (the HTML5 set, legacy names also without ";"), decimal and
// hexadecimal character references the way browsers read them in text.
// Numeric references to 0x80-0x9F take their windows-1252 meaning; zero,
// surrogates and values past U+10FFFF become U+FFFD.
std::string DecodeHTMLEntities(std::string_view text);

// The framework whose markers appear in the first 16,000 bytes of the body
// ("Next.js", "Nuxt", "Angular", "Svelte", "Vue", "React"), or "".
std::string DetectFramework(std::string_view body);

// A one-paragraph notice (ending in a line break) when the body is at least
// 20,000 bytes, its text under 3000 bytes and under 2% of the body; else "".
std::string DetectSPAShell(std::string_view body, std::string_view text);

namespace internal {
struct HTMLEntity {
  const char* name;   // without "&", with ";" where the reference needs one
  const char* value;  // UTF-8
};
// Sorted by name (byte order). Generated at build time.
extern const HTMLEntity kHTMLEntities[];
extern const size_t kHTMLEntityCount;
}  // namespace internal

}  // namespace pelmo::tools::builtin
