#include "pkg/mnemor/query.h"

#include <set>
#include <utility>

#include "pkg/textutil/utf8.h"

namespace pelmo::mnemor {

namespace {

// A quoted FTS5 phrase of a token string: the tokens joined by single
// spaces. Query tokens hold only letters and digits, but a double quote is
// still doubled (FTS5's own escape), so the phrase stays one string whatever
// the tokenizer gives.
std::string ToPhrase(std::string_view tokens) {
  const std::vector<std::string> words = textutil::Fields(tokens);
  if (words.empty()) return "";
  std::string out = "\"";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    for (const char c : words[i]) {
      if (c == '"') out += '"';
      out += c;
    }
  }
  out += '"';
  return out;
}

// Every white-space separated word of the term as a phrase, all of them
// required. A word given twice is asked for once: FTS5's cost grows with the
// square of a repeated phrase, and the match is the same.
std::string TermToFTS(std::string_view term, const Tokenizer& tk) {
  std::vector<std::string> phrases;
  std::set<std::string, std::less<>> seen;
  for (const std::string& word : textutil::Fields(term)) {
    std::string phrase = ToPhrase(tk.TokensForQuery(word));
    if (phrase.empty() || !seen.insert(phrase).second) continue;
    phrases.push_back(std::move(phrase));
  }
  if (phrases.empty()) return "";
  if (phrases.size() == 1) return std::move(phrases[0]);
  std::string out = "(";
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (i > 0) out += " AND ";
    out += phrases[i];
  }
  out += ')';
  return out;
}

// A chain "x OP y OP z" rendered flat, as "(x OP y OP z)": the same match
// as the nested "((x OP y) OP z)", but FTS5's parser stack holds about a
// hundred symbols and a nested chain of some hundred operators, which a
// plain list of OR'ed words reaches, fails with "fts5: parser stack
// overflow". Flat, the nesting of the expression grows only with the groups
// of the query, which kMaxQueryDepth bounds. Empty sides disappear, and so
// does a side equal to an earlier one ("a || a" is "a"); one side is itself.
class Chain {
 public:
  explicit Chain(const char* op) : op_(op) {}

  void Add(std::string side) {
    if (side.empty() || !seen_.insert(side).second) return;
    if (count_++ > 0) {
      body_ += ' ';
      body_ += op_;
      body_ += ' ';
    }
    body_ += side;
  }

  std::string Finish() && {
    if (count_ < 2) return std::move(body_);
    return "(" + body_ + ")";
  }

 private:
  const char* op_;
  size_t count_ = 0;
  std::string body_;
  std::set<std::string, std::less<>> seen_;
};

// Phrases and tokens of a rendered expression: its quoted strings, and the
// words inside them ("" inside a phrase is an escaped quote).
struct Size {
  size_t phrases = 0;
  size_t tokens = 0;
};

Size Measure(std::string_view expr) {
  Size size;
  bool in_phrase = false;
  bool in_word = false;
  for (size_t i = 0; i < expr.size(); ++i) {
    const char c = expr[i];
    if (!in_phrase) {
      if (c == '"') in_phrase = true, in_word = false, ++size.phrases;
      continue;
    }
    if (c == '"') {
      if (i + 1 < expr.size() && expr[i + 1] == '"') {
        ++i;
      } else {
        in_phrase = false;
        continue;
      }
    }
    if (c == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++size.tokens;
    }
  }
  return size;
}

// The bounds on what one query may ask of the full-text index, once
// repeated terms are gone.
errs::Result<std::string> Bounded(std::string expr) {
  const Size size = Measure(expr);
  if (size.phrases > kMaxQueryTerms) {
    return errs::Fail(errs::Errorf("query has too many terms: {} (at most {})", size.phrases, kMaxQueryTerms));
  }
  if (size.tokens > kMaxQueryTokens) {
    return errs::Fail(errs::Errorf("query has too many words: {} (at most {})", size.tokens, kMaxQueryTokens));
  }
  return expr;
}

struct DepthExceeded {};

// Recursive descent over the text; the position only moves forward. Only a
// "(" that opens a group recurses, and that is bounded by kMaxQueryDepth.
class Parser {
 public:
  Parser(std::string_view text, const Tokenizer& tk) : text_(text), tk_(tk) {}

  // expression := conjunction { "||" conjunction }
  std::string ParseOr() {
    Chain chain("OR");
    chain.Add(ParseAnd());
    while (Consume("||")) chain.Add(ParseAnd());
    return std::move(chain).Finish();
  }

 private:
  // conjunction := primary { "&&" primary }
  std::string ParseAnd() {
    Chain chain("AND");
    chain.Add(ParseParen());
    while (Consume("&&")) chain.Add(ParseParen());
    return std::move(chain).Finish();
  }

  // primary := "(" expression [ ")" ] | term
  std::string ParseParen() {
    SkipWS();
    if (pos_ < text_.size() && text_[pos_] == '(') {
      if (depth_ >= kMaxQueryDepth) throw DepthExceeded{};
      ++pos_;
      ++depth_;
      std::string inner = ParseOr();
      --depth_;
      SkipWS();
      if (pos_ < text_.size() && text_[pos_] == ')') ++pos_;  // a missing ")" is tolerated
      return inner;
    }
    return ParseTerm();
  }

  // term := everything up to the next "&&", "||" or ")"; a "(" inside a
  // term is part of it.
  std::string ParseTerm() {
    SkipWS();
    const size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ')') break;
      if ((c == '&' || c == '|') && pos_ + 1 < text_.size() && text_[pos_ + 1] == c) break;
      ++pos_;
    }
    return TermToFTS(textutil::TrimSpace(text_.substr(start, pos_ - start)), tk_);
  }

  // Blanks between the pieces of an expression are spaces and tabs only;
  // other white space stays inside terms, where word splitting removes it.
  void SkipWS() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  // Skips blanks, then steps over op when the rest starts with it.
  bool Consume(std::string_view op) {
    SkipWS();
    if (text_.substr(pos_).starts_with(op)) {
      pos_ += op.size();
      return true;
    }
    return false;
  }

  std::string_view text_;
  const Tokenizer& tk_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

bool HasBoolOps(std::string_view text) {
  return text.find("&&") != std::string_view::npos || text.find("||") != std::string_view::npos ||
         text.find('(') != std::string_view::npos;
}

errs::Result<std::string> BuildFTSMatch(std::string_view text, const Tokenizer& tk) {
  text = textutil::TrimSpace(text);
  if (text.empty()) return std::string();
  if (!HasBoolOps(text)) return Bounded(TermToFTS(text, tk));
  Parser parser(text, tk);
  try {
    // Text the expression leaves unread is ignored.
    return Bounded(parser.ParseOr());
  } catch (const DepthExceeded&) {
    return errs::Fail(
        errs::Errorf("query nests parentheses deeper than {} levels", kMaxQueryDepth));
  }
}

}  // namespace pelmo::mnemor
