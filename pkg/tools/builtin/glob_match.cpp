/*
 * Turns glob patterns into small automata and uses them to select or skip paths. A pattern is
 * parsed into a tree, the tree is compiled back to front into instructions, and a match advances a
 * set of live instructions one character at a time, so nothing backtracks however many stars there
 * are. Texts are first put through cheap tests on the pattern's literal head and tail. Path rules
 * sit on top: one matcher decides whether a slashless pattern may reach into subdirectories, and
 * one filter joins plain names with patterns. Backslashes in patterns become slashes before
 * parsing, so a pattern has no escape character.
 */
#include "pkg/tools/builtin/glob_match.h"

#include <algorithm>

#include "pkg/textutil/utf8.h"

namespace pelmo::tools::builtin {
namespace {

// A character of pattern or text. Invalid UTF-8 bytes become values above
// the Unicode range, so that they match only themselves, "?" and "*".
char32_t RuneAt(std::string_view s, size_t i, size_t* width) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *width = 1;
    return b;
  }
  // A correctly encoded U+FFFD also decodes to kRuneError but is wider than one byte, so the width
  // test keeps it an ordinary character. A stray byte 0xFF becomes 0x2000FF, which no valid
  // character can equal.
  textutil::DecodedRune d = textutil::DecodeRune(s.substr(i));
  if (d.rune == textutil::kRuneError && d.width == 1) {
    *width = 1;
    return 0x200000 | b;
  }
  *width = d.width;
  return d.rune;
}

// kChar, kAny, kClass and kStar consume a character. kSplit consumes nothing and only fans out to
// its targets; kMatch marks the end of the pattern.
enum Op : uint8_t { kMatch, kChar, kAny, kClass, kStar, kSplit };

// One state of the automaton. `next` and `targets` hold indexes into Program::insts; kMatch and
// kSplit do not use `next`.
struct Inst {
  Op op;
  char32_t c = 0;
  int arg = 0;   // kClass: class index; kSplit: first target in `targets`
  int count = 0; // kSplit: number of targets
  int next = 0;
};

struct Range {
  char32_t lo, hi;
};
struct CharClass {
  std::vector<Range> ranges;
  bool negated = false;
  // With no ranges, `in` stays false, so "[]" matches no character and "[!]" matches any one.
  bool Has(char32_t r) const {
    bool in = false;
    for (const Range& rg : ranges) {
      if (r >= rg.lo && r <= rg.hi) {
        in = true;
        break;
      }
    }
    return in != negated;
  }
};

// Parse tree, compiled to the automaton right after parsing.
struct Node;
using Seq = std::vector<Node>;
struct Node {
  explicit Node(Op o, char32_t ch = 0, int k = 0) : op(o), c(ch), cls(k) {}
  Op op;
  char32_t c = 0;
  int cls = 0;
  std::vector<Seq> alts;  // kSplit
};

// Recursive descent over the pattern. A false result means a group or class was left open, and
// what was parsed so far is then unusable. Classes go to the shared list and nodes keep their
// index in it.
class Parser {
 public:
  Parser(std::string_view p, std::vector<CharClass>* classes) : p_(p), classes_(classes) {}

  bool ParseTop(Seq* out) { return ParseSeq(out, false) && i_ == p_.size(); }

 private:
  bool ParseSeq(Seq* out, bool in_group) {
    while (i_ < p_.size()) {
      const char ch = p_[i_];
      // The separator is left unconsumed for the caller, which needs it to tell another branch
      // from the end of the group. Outside a group ',' and '}' fall through and are plain
      // characters.
      if (in_group && (ch == ',' || ch == '}')) return true;
      if (ch == '*') {
        // Runs of stars are one star.
        while (i_ < p_.size() && p_[i_] == '*') ++i_;
        if (out->empty() || out->back().op != kStar) out->push_back(Node(kStar));
        continue;
      }
      if (ch == '?') {
        ++i_;
        out->push_back(Node(kAny));
        continue;
      }
      if (ch == '[') {
        if (!ParseClass(out)) return false;
        continue;
      }
      if (ch == '{') {
        ++i_;
        Node alt(kSplit);
        for (;;) {
          // A branch may be empty: "{a,}b" gives one branch with 'a' and one with nothing, so it
          // matches both "ab" and "b".
          Seq branch;
          if (!ParseSeq(&branch, true)) return false;
          alt.alts.push_back(std::move(branch));
          if (i_ >= p_.size()) return false;  // unclosed group
          if (p_[i_++] == '}') break;
        }
        out->push_back(std::move(alt));
        continue;
      }
      size_t w = 0;
      char32_t r = RuneAt(p_, i_, &w);
      i_ += w;
      out->push_back(Node(kChar, r));
    }
    return !in_group;  // a group must be closed by '}'
  }

  bool ParseClass(Seq* out) {
    ++i_;  // '['
    CharClass cls;
    if (i_ < p_.size() && (p_[i_] == '^' || p_[i_] == '!')) {
      cls.negated = true;
      ++i_;
    }
    for (;;) {
      if (i_ >= p_.size()) return false;  // unclosed class
      // A ']' closes the class even as its first character, so it cannot be a member.
      if (p_[i_] == ']') {
        ++i_;
        break;
      }
      size_t w = 0;
      char32_t lo = RuneAt(p_, i_, &w);
      i_ += w;
      char32_t hi = lo;
      // A '-' makes a range only with a character other than ']' after it: "[a-z]" is one range,
      // while "[a-]" holds 'a' and '-' themselves. A range whose ends are reversed contains
      // nothing.
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        hi = RuneAt(p_, i_, &w);
        i_ += w;
      }
      cls.ranges.push_back(Range{lo, hi});
    }
    classes_->push_back(std::move(cls));
    out->push_back(Node(kClass, 0, static_cast<int>(classes_->size() - 1)));
    return true;
  }

  std::string_view p_;
  size_t i_ = 0;
  std::vector<CharClass>* classes_;
};

// Per-thread work space of the automaton: two sparse sets.
struct SparseSet {
  std::vector<int> dense, sparse;
  int size = 0;
  // Emptying costs nothing per element: old entries stay in both arrays, and Contains rejects them
  // because a slot counts only below `size` and only if `dense` points back to the same value. The
  // arrays only grow, so patterns of different sizes can share one set.
  void Reset(size_t n) {
    if (sparse.size() < n) {
      sparse.resize(n);
      dense.resize(n);
    }
    size = 0;
  }
  bool Contains(int v) const {
    const int s = sparse[static_cast<size_t>(v)];
    return s < size && dense[static_cast<size_t>(s)] == v;
  }
  // The value must not be in the set yet; a second insert would take another slot and could run
  // past the end of `dense`.
  void Insert(int v) {
    sparse[static_cast<size_t>(v)] = size;
    dense[static_cast<size_t>(size++)] = v;
  }
};

}  // namespace

// The compiled pattern. The flags are shortcuts that Match tries in the order malformed, all,
// literal; the automaton is built only for a well-formed pattern that is not literal.
struct GlobPattern::Program {
  bool malformed = false;
  bool all = false;            // the pattern is one star: every text matches
  bool literal = false;        // no wildcard at all: compare texts
  std::string prefix, suffix;  // literal head and tail every match must have
  std::vector<Inst> insts;
  std::vector<int> targets;
  std::vector<CharClass> classes;
  int start = 0;

  // Walks backwards because each instruction needs the index of the one that follows it. An empty
  // sequence returns `next` itself, which is how an empty branch leads straight on to what follows
  // the group.
  int Compile(const Seq& seq, int next) {
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) next = CompileNode(*it, next);
    return next;
  }

  // "{a,b}c" compiles to 0 match, 1 'c', 2 'a' going to 1, 3 'b' going to 1, and 4 a split with
  // targets 2 and 3; the start is 4.
  int CompileNode(const Node& n, int next) {
    if (n.op == kSplit) {
      std::vector<int> starts;
      // The starts are collected locally first, since a nested group appends its own targets
      // during Compile and this group's must lie side by side.
      for (const Seq& branch : n.alts) starts.push_back(Compile(branch, next));
      Inst in{kSplit};
      in.arg = static_cast<int>(targets.size());
      in.count = static_cast<int>(starts.size());
      targets.insert(targets.end(), starts.begin(), starts.end());
      insts.push_back(in);
      return static_cast<int>(insts.size() - 1);
    }
    Inst in{n.op, n.c, n.cls};
    in.next = next;
    insts.push_back(in);
    return static_cast<int>(insts.size() - 1);
  }

  // Adds pc and all it reaches without consuming a character: every branch of a split, and what
  // follows a star, since a star may match nothing. The Contains test keeps each state in the set
  // once, which bounds the work per character by the number of instructions.
  void AddThread(SparseSet& set, int pc, std::vector<int>& stack) const {
    stack.clear();
    stack.push_back(pc);
    while (!stack.empty()) {
      int cur = stack.back();
      stack.pop_back();
      if (set.Contains(cur)) continue;
      set.Insert(cur);
      const Inst& in = insts[static_cast<size_t>(cur)];
      if (in.op == kSplit) {
        for (int k = in.count - 1; k >= 0; --k) stack.push_back(targets[static_cast<size_t>(in.arg + k)]);
      } else if (in.op == kStar) {
        stack.push_back(in.next);
      }
    }
  }

  // Small automata (almost every real pattern) run on bit sets: each state
  // is one bit, and a character moves the whole set in a few word
  // operations, with ASCII transitions tabled in advance.
  bool small = false;
  uint64_t start_set = 0;
  uint64_t match_bit = 0;
  std::vector<uint64_t> succ;      // per state: the set reached after it consumes a character
  uint64_t ascii_accept[128] = {}; // per ASCII character: the states that consume it

  void Prepare() {
    // A state set must fit one 64-bit word. Longer programs leave `small` false and Run uses the
    // sparse sets instead.
    if (insts.size() > 64) return;
    small = true;
    std::vector<uint64_t> closure(insts.size());
    SparseSet set;
    std::vector<int> stack;
    for (size_t pc = 0; pc < insts.size(); ++pc) {
      set.Reset(insts.size());
      AddThread(set, static_cast<int>(pc), stack);
      for (int k = 0; k < set.size; ++k) closure[pc] |= uint64_t{1} << set.dense[static_cast<size_t>(k)];
    }
    start_set = closure[static_cast<size_t>(start)];
    succ.assign(insts.size(), 0);
    for (size_t pc = 0; pc < insts.size(); ++pc) {
      const Inst& in = insts[pc];
      if (in.op == kMatch) match_bit = uint64_t{1} << pc;
      // A star that consumes a character stays live, and its closure also holds what comes after
      // it, so the next character can either extend the star or move past it.
      if (in.op == kStar) succ[pc] = closure[pc];
      if (in.op == kChar || in.op == kAny || in.op == kClass) succ[pc] = closure[static_cast<size_t>(in.next)];
      for (char32_t r = 0; r < 128; ++r) {
        if (Consumes(in, r)) ascii_accept[r] |= uint64_t{1} << pc;
      }
    }
  }

  bool Consumes(const Inst& in, char32_t r) const {
    switch (in.op) {
      case kChar:
        return in.c == r;
      case kAny:
      case kStar:
        return true;
      case kClass:
        return classes[static_cast<size_t>(in.arg)].Has(r);
      default:
        return false;
    }
  }

  // For "a*b" the states are 0 match, 1 'b', 2 star, 3 'a', and the start set is 1000 in binary.
  // Over "axb" the set becomes 0110, 0110, then 0111; bit 0 is the match state, so the text
  // matches.
  bool RunSmall(std::string_view text) const {
    uint64_t cur = start_set;
    size_t i = 0;
    while (i < text.size()) {
      if (cur == 0) return false;
      const unsigned char b = static_cast<unsigned char>(text[i]);
      uint64_t movers;
      if (b < 0x80) {
        movers = cur & ascii_accept[b];
        ++i;
      } else {
        size_t w = 0;
        const char32_t r = RuneAt(text, i, &w);
        i += w;
        movers = 0;
        // Visits the set bits from the lowest up; `m &= m - 1` clears the one just handled.
        // Characters beyond ASCII have no table, so each live state is asked in turn.
        for (uint64_t m = cur; m != 0; m &= m - 1) {
          const int pc = __builtin_ctzll(m);
          if (Consumes(insts[static_cast<size_t>(pc)], r)) movers |= uint64_t{1} << pc;
        }
      }
      uint64_t next = 0;
      for (; movers != 0; movers &= movers - 1) next |= succ[static_cast<size_t>(__builtin_ctzll(movers))];
      cur = next;
    }
    return (cur & match_bit) != 0;
  }

  bool Run(std::string_view text) const {
    if (small) return RunSmall(text);
    // Kept per thread so that concurrent matches do not share work space and repeated ones need
    // not allocate again.
    thread_local SparseSet a, b;
    thread_local std::vector<int> stack;
    SparseSet* cur = &a;
    SparseSet* nxt = &b;
    cur->Reset(insts.size());
    nxt->Reset(insts.size());
    AddThread(*cur, start, stack);
    size_t i = 0;
    while (i < text.size()) {
      if (cur->size == 0) return false;
      size_t w = 0;
      const char32_t r = RuneAt(text, i, &w);
      i += w;
      nxt->size = 0;
      for (int k = 0; k < cur->size; ++k) {
        const int pc = cur->dense[static_cast<size_t>(k)];
        const Inst& in = insts[static_cast<size_t>(pc)];
        switch (in.op) {
          case kChar:
            if (in.c == r) AddThread(*nxt, in.next, stack);
            break;
          case kAny:
            AddThread(*nxt, in.next, stack);
            break;
          case kClass:
            if (classes[static_cast<size_t>(in.arg)].Has(r)) AddThread(*nxt, in.next, stack);
            break;
          case kStar:
            AddThread(*nxt, pc, stack);
            break;
          default:
            break;
        }
      }
      std::swap(cur, nxt);
    }
    // Match states reached earlier were dropped when the next character was read, so only a match
    // that ends with the text counts.
    for (int k = 0; k < cur->size; ++k) {
      if (insts[static_cast<size_t>(cur->dense[static_cast<size_t>(k)])].op == kMatch) return true;
    }
    return false;
  }
};

namespace {

std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The inverse of RuneAt: an invalid byte is written back as that byte, so the literal head and
// tail compare equal to the raw bytes of a text.
void AppendRune(std::string& out, char32_t r) {
  if (r >= 0x200000) {
    out.push_back(static_cast<char>(r & 0xFF));
  } else {
    textutil::AppendRune(out, r);
  }
}

}  // namespace

// The parser reads pattern_, the copy with forward slashes, not the argument. An empty pattern
// counts as literal with an empty prefix and so matches only the empty text.
GlobPattern::GlobPattern(std::string_view pattern) : pattern_(Slashes(pattern)), prog_(std::make_unique<Program>()) {
  Seq top;
  Parser parser(pattern_, &prog_->classes);
  if (!parser.ParseTop(&top)) {
    prog_->malformed = true;
    return;
  }
  if (top.size() == 1 && top[0].op == kStar) prog_->all = true;
  bool literal = true;
  for (const Node& n : top) literal = literal && n.op == kChar;
  size_t head = 0;
  while (head < top.size() && top[head].op == kChar) AppendRune(prog_->prefix, top[head++].c);
  if (literal) {
    prog_->literal = true;
    return;
  }
  size_t tail = top.size();
  while (tail > head && top[tail - 1].op == kChar) --tail;
  for (size_t k = tail; k < top.size(); ++k) AppendRune(prog_->suffix, top[k].c);
  // The match state must be instruction 0, because Compile is given 0 as the continuation of the
  // whole pattern. Prepare needs the finished program and its start.
  prog_->insts.push_back(Inst{kMatch});
  prog_->start = prog_->Compile(top, 0);
  prog_->Prepare();
}

// Defined here, where Program is a complete type, as unique_ptr needs for destroying it. A
// moved-from pattern has no program and must not be queried.
GlobPattern::~GlobPattern() = default;
GlobPattern::GlobPattern(GlobPattern&&) noexcept = default;
GlobPattern& GlobPattern::operator=(GlobPattern&&) noexcept = default;

bool GlobPattern::malformed() const { return prog_->malformed; }

bool GlobPattern::Match(std::string_view text) const {
  const Program& p = *prog_;
  if (p.malformed) return false;
  if (p.all) return true;
  if (p.literal) return text == p.prefix;
  // Cheap necessary conditions before the automaton.
  if (text.size() < p.prefix.size() + p.suffix.size()) return false;
  // The length test above keeps head and tail from overlapping, so "a*a" does not accept "a", and
  // keeps the subtraction for the suffix from wrapping.
  if (text.compare(0, p.prefix.size(), p.prefix) != 0) return false;
  if (text.compare(text.size() - p.suffix.size(), p.suffix.size(), p.suffix) != 0) return false;
  return p.Run(text);
}

GlobMatcher::GlobMatcher(std::string_view pattern) : full_(pattern) {
  const std::string& p = full_.pattern();
  anywhere_ = p.find('/') != std::string::npos || p.find("**") != std::string::npos;
  if (p.compare(0, 3, "**/") == 0) rest_ = std::make_unique<GlobPattern>(std::string_view(p).substr(3));
}

bool GlobMatcher::Match(std::string_view rel_path) const {
  if (rel_path.find('\\') != std::string_view::npos) return Match(Slashes(rel_path));
  if (full_.Match(rel_path)) return anywhere_ || rel_path.find('/') == std::string_view::npos;
  return rest_ != nullptr && rest_->Match(rel_path);
}

const std::vector<std::string>& DefaultSkipNames() {
  static const std::vector<std::string> names = {
      ".git",   ".hg",           ".svn",        ".idea",       ".vscode",     "node_modules", ".venv", "venv",
      "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", "target",      "vendor",       ".gradle",
      "dist",   "build",         "out",         "coverage",    ".next",       ".cache",       ".pelmo", ".DS_Store"};
  return names;
}

SkipFilter::SkipFilter(const std::vector<std::string>& exclude, bool no_default) {
  std::vector<std::string> patterns;
  if (!no_default) {
    for (const auto& n : DefaultSkipNames()) names_.insert(n);
    patterns.emplace_back(".backup-*");
  }
  for (const auto& raw : exclude) {
    std::string_view e = textutil::TrimSpace(raw);
    if (e.empty()) continue;
    // An entry with none of these characters is compared as an exact base name; the rest become
    // patterns.
    if (e.find_first_of("/*?[") == std::string_view::npos) {
      names_.insert(std::string(e));
    } else {
      patterns.push_back(Slashes(e));
    }
  }
  for (auto& p : patterns) {
    // The index is taken before the pattern is appended, so it is the one the pattern is about to
    // get.
    if (p.find('/') == std::string::npos) base_patterns_.push_back(path_patterns_.size());
    path_patterns_.emplace_back(p);
  }
}

// Patterns see the whole path, and slashless ones the base name too: ".backup-*" fails on
// "src/.backup-1" but matches its last part. Names are compared with the base name only, so a file
// below a skipped directory is not caught by that directory's name.
bool SkipFilter::Skip(std::string_view rel_path, std::string_view base_name) const {
  if (names_.find(base_name) != names_.end()) return true;
  for (const auto& p : path_patterns_) {
    if (p.Match(rel_path)) return true;
  }
  for (size_t i : base_patterns_) {
    if (path_patterns_[i].Match(base_name)) return true;
  }
  return false;
}

// True when a default skip name is a whole component of the path, at the start, at the end or
// between slashes: "a/build/b" counts, "rebuild/x" does not. Only '/' separates components here.
bool IsDependencyPath(std::string_view path) {
  for (const auto& name : DefaultSkipNames()) {
    if (path.size() < name.size()) continue;
    if (path == name) return true;
    if (path.size() > name.size()) {
      if (path.compare(0, name.size(), name) == 0 && path[name.size()] == '/') return true;
      if (path.compare(path.size() - name.size(), name.size(), name) == 0 &&
          path[path.size() - name.size() - 1] == '/') {
        return true;
      }
    }
    // "/name/" anywhere.
    for (size_t at = path.find(name); at != std::string_view::npos; at = path.find(name, at + 1)) {
      if (at > 0 && path[at - 1] == '/' && at + name.size() < path.size() && path[at + name.size()] == '/') {
        return true;
      }
    }
  }
  return false;
}

}  // namespace pelmo::tools::builtin
