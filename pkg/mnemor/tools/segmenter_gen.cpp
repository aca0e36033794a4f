// segmenter_gen --jieba-dir DIR --out-bin FILE --out-cpp FILE
//
// Converts the data of the jieba segmenter (dict.txt and the model tables
// finalseg/prob_{start,trans,emit}.py) into the blob described by
// pkg/mnemor/segmenter_data.h, and writes a C++ source that compiles the blob
// into the program. Runs at build time; its output is never committed.
//
// The scores are computed here with the same libm as the reference
// implementation uses, so the segmenter's choices are bit-for-bit the same.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/mnemor/segmenter_data.h"

namespace {

namespace segdata = pelmo::mnemor::segdata;

[[noreturn]] void Die(const std::string& msg) {
  std::cerr << "segmenter_gen: " << msg << "\n";
  std::exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path + " (is python3-jieba installed? run scripts/setup)");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Strict UTF-8 decoding: the dictionary is well-formed, and anything else is
// a broken input we must not paper over.
bool DecodeStrict(std::string_view s, std::u32string* out) {
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->push_back(cp);
    i += len;
  }
  return true;
}

// ---- dictionary ----------------------------------------------------------

struct TrieNode {
  std::map<char32_t, uint32_t> children;
  int64_t freq = 0;  // 0: a prefix only, or a word listed with frequency 0
};

struct Dictionary {
  std::vector<TrieNode> nodes{1};
  int64_t total = 0;
};

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Dictionary ReadDictionary(const std::string& path) {
  const std::string text = ReadFile(path);
  Dictionary dict;
  size_t pos = 0;
  int lineno = 0;
  std::u32string word;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++lineno;
    while (!line.empty() && IsAsciiSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsAsciiSpace(line.back())) line.remove_suffix(1);
    // "word freq [tag]": fields separated by single spaces.
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) Die(path + ":" + std::to_string(lineno) + ": no frequency");
    const std::string_view w = line.substr(0, sp1);
    std::string_view f = line.substr(sp1 + 1);
    f = f.substr(0, f.find(' '));
    char* fend = nullptr;
    const std::string fs(f);
    errno = 0;
    const long long freq = std::strtoll(fs.c_str(), &fend, 10);
    if (fs.empty() || *fend != '\0' || errno != 0 || freq < 0) {
      Die(path + ":" + std::to_string(lineno) + ": bad frequency \"" + fs + "\"");
    }
    if (w.empty() || !DecodeStrict(w, &word)) Die(path + ":" + std::to_string(lineno) + ": bad word");
    uint32_t node = 0;
    for (char32_t c : word) {
      auto it = dict.nodes[node].children.find(c);
      if (it == dict.nodes[node].children.end()) {
        const auto child = static_cast<uint32_t>(dict.nodes.size());
        dict.nodes[node].children.emplace(c, child);
        dict.nodes.emplace_back();
        node = child;
      } else {
        node = it->second;
      }
    }
    // A word listed twice keeps its last frequency, while the total counts
    // every line: that is how the reference builds its table.
    dict.nodes[node].freq = freq;
    dict.total += freq;
  }
  if (dict.total <= 0) Die(path + ": empty dictionary");
  return dict;
}

// ---- the model tables (Python dict literals) ------------------------------

class PyLiteral {
 public:
  struct Value {
    bool is_dict = false;
    double number = 0;
    std::map<std::u32string, std::unique_ptr<Value>> dict;
  };

  PyLiteral(std::string path, std::string text) : path_(std::move(path)), s_(std::move(text)) {}

  // Parses the value assigned to P.
  std::unique_ptr<Value> ParseP() {
    size_t at = 0;
    for (;;) {
      at = s_.find("P", at);
      if (at == std::string::npos) Fail("no assignment to P");
      if (at == 0 || s_[at - 1] == '\n') {
        i_ = at + 1;
        SkipWS();
        if (i_ < s_.size() && s_[i_] == '=') {
          ++i_;
          return ParseValue(0);
        }
      }
      ++at;
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& what) { Die(path_ + ": " + what + " at byte " + std::to_string(i_)); }

  void SkipWS() {
    while (i_ < s_.size() && (IsAsciiSpace(s_[i_]) || s_[i_] == '\\')) {
      // A backslash-newline is a line continuation.
      if (s_[i_] == '\\' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '\n')) return;
      ++i_;
    }
  }

  std::unique_ptr<Value> ParseValue(int depth) {
    if (depth > 8) Fail("nesting too deep");
    SkipWS();
    if (i_ >= s_.size()) Fail("unexpected end");
    auto v = std::make_unique<Value>();
    if (s_[i_] == '{') {
      v->is_dict = true;
      ++i_;
      for (;;) {
        SkipWS();
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          break;
        }
        std::u32string key = ParseString();
        SkipWS();
        if (i_ >= s_.size() || s_[i_] != ':') Fail("expected ':'");
        ++i_;
        v->dict[key] = ParseValue(depth + 1);
        SkipWS();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
        } else if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          break;
        } else {
          Fail("expected ',' or '}'");
        }
      }
      return v;
    }
    const size_t start = i_;
    while (i_ < s_.size() && std::strchr("+-0123456789.eE", s_[i_]) != nullptr) ++i_;
    const std::string num = s_.substr(start, i_ - start);
    char* end = nullptr;
    v->number = std::strtod(num.c_str(), &end);
    if (num.empty() || *end != '\0') Fail("bad number \"" + num + "\"");
    return v;
  }

  uint32_t Hex(size_t digits) {
    if (i_ + digits > s_.size()) Fail("short escape");
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const char c = s_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else Fail("bad hex digit");
    }
    i_ += digits;
    return v;
  }

  std::u32string ParseString() {
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) Fail("expected a string");
    const char quote = s_[i_++];
    std::string raw;  // UTF-8 bytes of the literal with escapes resolved
    std::u32string out;
    auto flush = [&] {
      std::u32string part;
      if (!DecodeStrict(raw, &part)) Fail("bad UTF-8 in string");
      out += part;
      raw.clear();
    };
    for (;;) {
      if (i_ >= s_.size()) Fail("unterminated string");
      const char c = s_[i_++];
      if (c == quote) break;
      if (c != '\\') {
        raw.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) Fail("unterminated escape");
      const char e = s_[i_++];
      flush();
      switch (e) {
        case 'u': out.push_back(Hex(4)); break;
        case 'U': out.push_back(Hex(8)); break;
        case 'x': out.push_back(Hex(2)); break;
        case 'n': out.push_back(U'\n'); break;
        case 't': out.push_back(U'\t'); break;
        case 'r': out.push_back(U'\r'); break;
        case '\\': out.push_back(U'\\'); break;
        case '\'': out.push_back(U'\''); break;
        case '"': out.push_back(U'"'); break;
        default: Fail(std::string("unsupported escape \\") + e);
      }
    }
    flush();
    return out;
  }

  std::string path_;
  std::string s_;
  size_t i_ = 0;
};

int StateIndex(const std::u32string& key, const std::string& path) {
  if (key.size() == 1) {
    switch (key[0]) {
      case U'B': return segdata::kB;
      case U'E': return segdata::kE;
      case U'M': return segdata::kM;
      case U'S': return segdata::kS;
      default: break;
    }
  }
  Die(path + ": unknown state key");
}

std::unique_ptr<PyLiteral::Value> ReadModel(const std::string& path) {
  PyLiteral lit(path, ReadFile(path));
  auto v = lit.ParseP();
  if (!v->is_dict) Die(path + ": P is not a dict");
  return v;
}

// ---- output ----------------------------------------------------------------

void Align(std::string* blob, size_t to) {
  while (blob->size() % to != 0) blob->push_back('\0');
}

template <typename T>
uint64_t AppendArray(std::string* blob, const std::vector<T>& v) {
  Align(blob, 16);
  const uint64_t off = blob->size();
  blob->append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  return off;
}

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The path goes into an assembler string inside a C++ string literal; rather
// than escape twice, refuse the characters that would need it.
std::string AsmPath(const std::string& path) {
  if (path.find_first_of("\"\\\n") != std::string::npos) Die("unsupported character in output path " + path);
  return path;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  if (!out) Die("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string jieba_dir, out_bin, out_cpp;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--jieba-dir") jieba_dir = argv[i + 1];
    else if (flag == "--out-bin") out_bin = argv[i + 1];
    else if (flag == "--out-cpp") out_cpp = argv[i + 1];
    else Die("unknown flag " + flag);
  }
  if (jieba_dir.empty() || out_bin.empty() || out_cpp.empty()) {
    Die("usage: segmenter_gen --jieba-dir DIR --out-bin FILE --out-cpp FILE");
  }

  const Dictionary dict = ReadDictionary(jieba_dir + "/dict.txt");
  const double log_total = std::log(static_cast<double>(dict.total));

  // Breadth-first numbering keeps each node's children contiguous and sorted
  // by label, so a node needs only the index of its first child.
  const size_t n = dict.nodes.size();
  if (n >= UINT32_MAX) Die("dictionary too large");
  std::vector<uint32_t> order;  // new id -> old id
  order.reserve(n);
  order.push_back(0);
  std::vector<uint32_t> first_child(n + 1), label(n);
  std::vector<uint16_t> weight_idx(n);
  std::vector<double> weights{0.0 - log_total};
  std::map<int64_t, uint16_t> weight_of_freq;
  std::vector<uint32_t> root_table(segdata::kRootTableSize, 0);
  std::vector<char32_t> labels_by_old(n, 0);
  for (size_t id = 0; id < n; ++id) {
    const TrieNode& node = dict.nodes[order[id]];
    first_child[id] = static_cast<uint32_t>(order.size());
    for (const auto& [c, child] : node.children) {
      if (id == 0 && c < segdata::kRootTableSize) root_table[c] = static_cast<uint32_t>(order.size());
      labels_by_old[child] = c;
      order.push_back(child);
    }
    label[id] = static_cast<uint32_t>(labels_by_old[order[id]]);
    if (node.freq > 0) {
      auto [it, fresh] = weight_of_freq.emplace(node.freq, static_cast<uint16_t>(weights.size()));
      if (fresh) {
        if (weights.size() >= UINT16_MAX) Die("too many distinct frequencies");
        weights.push_back(std::log(static_cast<double>(node.freq)) - log_total);
      }
      weight_idx[id] = it->second;
    }
  }
  first_child[n] = static_cast<uint32_t>(n);

  segdata::Header h{};
  std::memcpy(h.magic, segdata::kMagic, sizeof h.magic);
  h.version = segdata::kVersion;
  h.node_count = static_cast<uint32_t>(n);
  h.weight_count = static_cast<uint32_t>(weights.size());
  h.unknown_weight = weights[0];

  for (auto& row : h.trans) {
    for (double& v : row) v = segdata::kMinScore;
  }
  for (double& v : h.start) v = segdata::kMinScore;
  const std::string fdir = jieba_dir + "/finalseg/";
  {
    const std::string path = fdir + "prob_start.py";
    auto start = ReadModel(path);
    for (const auto& [k, v] : start->dict) {
      if (v->is_dict) Die(path + ": nested value");
      h.start[StateIndex(k, path)] = v->number;
    }
  }
  {
    const std::string path = fdir + "prob_trans.py";
    auto trans = ReadModel(path);
    for (const auto& [from, row] : trans->dict) {
      if (!row->is_dict) Die(path + ": row is not a dict");
      for (const auto& [to, v] : row->dict) h.trans[StateIndex(from, path)][StateIndex(to, path)] = v->number;
    }
  }
  std::vector<double> emit(static_cast<size_t>(segdata::kHmmCount) * segdata::kStates, segdata::kMinScore);
  {
    const std::string path = fdir + "prob_emit.py";
    auto em = ReadModel(path);
    for (const auto& [state, row] : em->dict) {
      if (!row->is_dict) Die(path + ": row is not a dict");
      const int s = StateIndex(state, path);
      for (const auto& [ch, v] : row->dict) {
        // Characters outside the range never reach the model.
        if (ch.size() != 1 || ch[0] < segdata::kHmmFirst || ch[0] > segdata::kHmmLast) continue;
        emit[static_cast<size_t>(ch[0] - segdata::kHmmFirst) * segdata::kStates + s] = v->number;
      }
    }
  }

  std::string blob(sizeof(segdata::Header), '\0');
  h.first_child_off = AppendArray(&blob, first_child);
  h.label_off = AppendArray(&blob, label);
  h.weight_idx_off = AppendArray(&blob, weight_idx);
  h.weights_off = AppendArray(&blob, weights);
  h.root_table_off = AppendArray(&blob, root_table);
  h.emit_off = AppendArray(&blob, emit);
  Align(&blob, 16);
  h.blob_size = blob.size();
  std::memcpy(blob.data(), &h, sizeof h);
  WriteFile(out_bin, blob);

  // The bytes come in through .incbin, which compiler caches do not see; the
  // hash below changes this source whenever the blob changes.
  char hash[32];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(blob)));
  std::ostringstream cpp;
  cpp << "// Generated by segmenter_gen; do not edit.\n"
      << "// Segmenter data blob: " << blob.size() << " bytes, FNV-1a " << hash << ".\n"
      << "#include <string_view>\n\n#include \"pkg/mnemor/segmenter_data.h\"\n\n"
      << "__asm__(\n"
      << "    \".section .rodata.pelmo_segmenter_data,\\\"a\\\"\\n\"\n"
      << "    \".balign 64\\n\"\n"
      << "    \".globl pelmo_mnemor_segmenter_blob\\n\"\n"
      << "    \".hidden pelmo_mnemor_segmenter_blob\\n\"\n"
      << "    \"pelmo_mnemor_segmenter_blob:\\n\"\n"
      << "    \".incbin \\\"" << AsmPath(out_bin) << "\\\"\\n\"\n"
      << "    \".previous\\n\");\n\n"
      << "extern \"C\" __attribute__((visibility(\"hidden\"))) const char pelmo_mnemor_segmenter_blob[];\n\n"
      << "namespace pelmo::mnemor::segdata {\n\n"
      << "std::string_view Embedded() { return {pelmo_mnemor_segmenter_blob, " << blob.size() << "u}; }\n\n"
      << "}  // namespace pelmo::mnemor::segdata\n";
  WriteFile(out_cpp, cpp.str());
  return 0;
}
