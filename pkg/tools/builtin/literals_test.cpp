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

std::vector<Simd> Kernels() {
  std::vector<Simd> out;
  for (Simd s : {Simd::kNone, Simd::kSSE2, Simd::kAVX2}) {
    if (s <= BestSimd()) out.push_back(s);
  }
  return out;
}

// Every kernel over texts long enough for its widest steps: hits in any lane
// of a block and across blocks, probe bytes that agree where the literal
// does not, caseless letters beside bytes that differ only in the case bit,
// and hits cut off by the end.
TEST(LiteralFinder, EveryKernelFindsWhatANaiveScanFinds) {
  std::mt19937 rng(29);
  const char alphabet[] = "aaaaaaaaeeeeeeeezZ_.()\nsize_tSIZE@`[{";
  const struct {
    Lits lits;
    bool caseless;
  } sets[] = {{{"size_t"}, false},           {{"size_t"}, true},         {{"z"}, false},
              {{"(z)"}, false},              {{"_Z_"}, true},            {{"ze", "_t", "(za"}, false},
              {{"ze", "_t", "(za"}, true},   {{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaz"}, false},
              {{"e@z", "e`z"}, false},       {{"ezz"}, true},
              {{"ze", "_t", "(za", "zZ"}, true},  {{"ze", "_t", "(za", "zZ", "e."}, false}};
  for (int round = 0; round < 120; ++round) {
    std::string text;
    const size_t n = rng() % 400;
    for (size_t i = 0; i < n; ++i) text += alphabet[rng() % (sizeof(alphabet) - 1)];
    for (const auto& set : sets) {
      std::string t = text;
      // Plant a hit or two, one of them across the end now and then.
      for (int k = 0; k < 2 && !t.empty(); ++k) {
        const std::string& lit = set.lits[rng() % set.lits.size()];
        const size_t at = rng() % t.size();
        t.replace(at, std::min(lit.size(), t.size() - at), lit.substr(0, t.size() - at));
      }
      LiteralFinder finder(set.lits, set.caseless);
      for (size_t from = 0; from <= t.size(); from += 1 + rng() % 9) {
        for (size_t end : {t.size(), t.size() - (t.size() - from) / 3}) {
          const std::string head = t.substr(0, end);
          const size_t want = NaiveFind(head, from, set.lits, set.caseless);
          for (Simd simd : Kernels()) {
            ASSERT_EQ(finder.FindWith(simd, t.data(), from, end), want)
                << "kernel " << static_cast<int>(simd) << " text " << testing::PrintToString(t) << " from " << from
                << " end " << end << " first literal " << set.lits.front();
          }
        }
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
