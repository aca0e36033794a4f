#include "pkg/mnemor/query.h"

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
// required.
std::string TermToFTS(std::string_view term, const Tokenizer& tk) {
  std::vector<std::string> phrases;
  for (const std::string& word : textutil::Fields(term)) {
    std::string phrase = ToPhrase(tk.TokensForQuery(word));
    if (!phrase.empty()) phrases.push_back(std::move(phrase));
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
// of the query, which kMaxQueryDepth bounds. Empty sides disappear; one side
// is itself.
class Chain {
 public:
  explicit Chain(const char* op) : op_(op) {}

  void Add(std::string side) {
    if (side.empty()) return;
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
};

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
  if (!HasBoolOps(text)) return TermToFTS(text, tk);
  Parser parser(text, tk);
  try {
    // Text the expression leaves unread is ignored.
    return parser.ParseOr();
  } catch (const DepthExceeded&) {
    return errs::Fail(
        errs::Errorf("query nests parentheses deeper than {} levels", kMaxQueryDepth));
  }
}

}  // namespace pelmo::mnemor
