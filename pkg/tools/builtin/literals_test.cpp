#include "pkg/tools/builtin/literals.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pelmo::tools::builtin {
namespace {

using Lits = std::vector<std::string>;

TEST(RequiredLiterals, WhatEveryMatchMustHold) {
  struct Case {
    const char* pattern;
    bool caseless;
    Lits want;  // sorted; empty: no prefilter
  };
  const Case cases[] = {
      {"mutex", false, {"mutex"}},
      {"\\bmutex\\b", false, {"mutex"}},                          // empty-width assertions around it
      {"\\bworker\\w*\\s*=\\s*mutex", false, {"worker"}},          // the longest run wins
      {"handle_[a-z]+_request\\(", false, {"_request("}},          // escaped punctuation is a byte
      {"[A-Z][a-z]+\\(config [a-z]+\\)", false, {"(config "}},
      {"abc*", false, {}},                                         // c optional: "ab" is too short
      {"abcd*", false, {"abc"}},
      {"abcd+e", false, {"abcd"}},                                 // d+ ends the run
      {"abcd{2}", false, {"abc"}},                                 // a counted repeat is taken as optional
      {"mutex|spin|word", false, {"mutex", "spin", "word"}},
      {"\\b(?:mutex|spinlock)_t\\b", false, {"mutex", "spinlock"}},
      {"(?P<x>alpha|beta)gamma", false, {"gamma"}},                // a longer single literal beats the group
      {"(alpha|beta)?gamma", false, {"gamma"}},
      {"(alpha|beta)*", false, {}},
      {"alpha|b", false, {}},                                      // one branch without a literal
      {"alpha|", false, {}},
      {"(?i)mutex", false, {}},                                    // flags change what a literal is
      {"a(?i:bcdef)", false, {}},
      {"x[abc]yz\\d", false, {}},
      {"[]abc]def", false, {"def"}},                               // ] first in a class is literal
      {"[[:alpha:]]+ing", false, {"ing"}},
      {"\\x41bcd", false, {}},                                     // escapes it does not follow give up
      {"café", false, {"café"}},
      {"caf\xc3\xa9+x", false, {"café"}},
      {"MuTeX", true, {"mutex"}},
      {"keep", true, {"eep"}},                                     // k folds to the Kelvin sign
      {"unkempt", true, {"empt"}},
      {"Spinlock_t", true, {"pinloc"}},                            // s too
      {"CAFÉ", true, {"caf"}},                                     // non-ASCII case folding
      {"worker|café", true, {"caf", "wor"}},
      {"a{", false, {}},                                           // a brace RE2 reads as a literal
      {"abc{,2}", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequiredLiterals(c.pattern, c.caseless), c.want) << c.pattern << (c.caseless ? " (caseless)" : "");
  }
}

size_t NaiveFind(const std::string& text, size_t from, const Lits& lits, bool caseless) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t at = from; at < text.size(); ++at) {
    for (const auto& l : lits) {
      if (l.size() > text.size() - at) continue;
      bool ok = true;
      for (size_t j = 0; j < l.size() && ok; ++j) ok = (caseless ? lower(text[at + j]) : text[at + j]) == l[j];
      if (ok) return at;
    }
  }
  return std::string::npos;
}

// Every occurrence, in order, as a plain scan finds them: hits at both ends
// of the buffer, across the 16-byte blocks, overlapping ones, and bytes that
// only look alike with the case bit set ('@' and '`').
TEST(LiteralFinder, FindsWhatANaiveScanFinds) {
  std::mt19937 rng(11);
  const char alphabet[] = "abcABC@`\n\r_x\0\xc3\xa9";
  const struct {
    Lits lits;
    bool caseless;
  } sets[] = {{{"abc"}, false}, {{"abc"}, true},      {{"a@c"}, true},     {{"ab", "cab", "bca"}, false},
              {{"ab", "cab", "bca"}, true},           {{"aaaa"}, false},   {{"\xc3\xa9x"}, false},
              {{"abcabcabcabcabcabcab"}, false},      {{"c\n"}, false}};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t n = rng() % 80;
    for (size_t i = 0; i < n; ++i) text += alphabet[rng() % (sizeof(alphabet) - 1)];
    for (const auto& set : sets) {
      // A hit planted at the very end, now and then.
      std::string t = text;
      if (round % 3 == 0) t += set.lits.back();
      LiteralFinder finder(set.lits, set.caseless);
      for (size_t from = 0; from <= t.size(); ++from) {
        ASSERT_EQ(finder.Find(t.data(), from, t.size()), NaiveFind(t, from, set.lits, set.caseless))
            << "text " << testing::PrintToString(t) << " from " << from << " first literal " << set.lits.front();
      }
    }
  }
}

TEST(LiteralFinder, StopsAtTheGivenEnd) {
  const std::string t = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxabc";
  LiteralFinder finder({"abc"}, false);
  EXPECT_EQ(finder.Find(t.data(), 0, t.size() - 1), std::string::npos);
  EXPECT_EQ(finder.Find(t.data(), 0, t.size()), t.size() - 3);
}

}  // namespace
}  // namespace pelmo::tools::builtin
