// The query language of history search: a short text becomes an FTS5 match
// expression for a topic store's full-text tables.
//
// Plain text asks for all of its words; each word becomes a quoted phrase of
// its query tokens, so a Chinese word is matched as its run of consecutive
// characters. Text holding "&&", "||" or "(" is read as a boolean expression
// with AND, OR and grouping:
//
//   expression  := conjunction { "||" conjunction }
//   conjunction := primary { "&&" primary }
//   primary     := "(" expression [ ")" ] | term
//   term        := text up to the next "&&", "||" or ")"
//
// A chain of one operator renders flat: "a || b || c" gives
// ("a" OR "b" OR "c"), and a conjunction inside a disjunction its own group:
// "a || b && c" gives ("a" OR ("b" AND "c")).
//
// Malformed input is read as far as the grammar allows: a missing ")" is
// tolerated, the text after the first place the expression cannot continue
// is dropped, and empty terms disappear. The one refusal is nesting: more
// than kMaxQueryDepth open groups is an error, so outside input can neither
// recurse the parser off its stack nor build an expression nested deeper
// than FTS5's own parser takes: its stack holds about a hundred symbols, and
// a group of the query can cost six of them (a group inside a conjunction
// inside a disjunction), so sixteen such levels already fail with "fts5:
// parser stack overflow".
//
// The expression is passed to SQLite as a bound value. Its phrases are
// quoted, with any double quote inside doubled, so no input can bring FTS5
// syntax of its own: a typed "NOT", "NEAR" or "*" becomes an ordinary word
// or disappears as punctuation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/mnemor/tokenizer.h"

namespace pelmo::mnemor {

// Deepest nesting of parenthesised groups a query may use.
inline constexpr int kMaxQueryDepth = 12;
// The most distinct terms (quoted phrases) and the most index tokens in all
// of them that one query may ask for. A search costs FTS5 time per phrase
// and per token; these keep the worst request of the daemon's message limit
// to a short search.
inline constexpr size_t kMaxQueryTerms = 64;
inline constexpr size_t kMaxQueryTokens = 256;

// The match expression of a query text; empty when there is nothing to
// search for. Repeated words of a term and repeated sides of an operator
// are asked for once ("a a", "a || a" and "a && a" all give "a"). Fails for
// nesting deeper than kMaxQueryDepth, and, once repeats are gone, for more
// than kMaxQueryTerms phrases or kMaxQueryTokens tokens. Safe for
// concurrent use (the tokenizer is only read).
//
//   "docker compose"              -> ("docker" AND "compose")
//   "Error-Handling"              -> "error handling"
//   "数据库 连接"                  -> ("数 据 库" AND "连 接")
//   "docker && (compose || swarm)" -> ("docker" AND ("compose" OR "swarm"))
errs::Result<std::string> BuildFTSMatch(std::string_view text, const Tokenizer& tk);

// True when the text holds "&&", "||" or "(" anywhere (a lone ")" does not
// count): only such text is parsed as a boolean expression.
bool HasBoolOps(std::string_view text);

}  // namespace pelmo::mnemor
