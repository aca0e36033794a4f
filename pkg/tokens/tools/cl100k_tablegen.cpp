// cl100k_tablegen IN.json OUT.cpp
//
// Turns the cl100k_base rank file of the npm package `tiktoken` into a C++
// source holding the encoder built from it, in the form Encoder::Image()
// writes and Encoder::FromImage reads in place. The vocabulary passes through
// the compact form Encoder::FromTable reads:
//
//   u32 little-endian token count N, then for rank 0..N-1: u8 length, bytes.
//
// The rank file is JSON with "pat_str", "special_tokens" and "bpe_ranks";
// "bpe_ranks" is text of lines "<tag> <first rank> <base64 token>...", the
// tokens of a line taking consecutive ranks. Everything the encoder relies on
// is checked here so a changed upstream file fails the build, not a user:
// the split pattern must be the one our hand-written splitter implements,
// ranks must be dense from 0, tokens unique and 1..255 bytes long, and every
// single byte must be a token (so any text can be encoded).
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/textutil/base64.h"
#include "pkg/tokens/encoder.h"

namespace {

constexpr std::string_view kExpectedPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

int Fail(const std::string& msg) {
  std::cerr << "cl100k_tablegen: " << msg << "\n";
  return 1;
}

// Octal escapes throughout: a hex escape would swallow following hex digits,
// and '?' is escaped so no compiler mode can see a trigraph.
void AppendLiteralByte(std::string* out, unsigned char c) {
  if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
    out->push_back(char(c));
    return;
  }
  static const char digits[] = "01234567";
  out->push_back('\\');
  out->push_back(digits[(c >> 6) & 7]);
  out->push_back(digits[(c >> 3) & 7]);
  out->push_back(digits[c & 7]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: cl100k_tablegen IN.json OUT.cpp\n";
    return 2;
  }
  const std::string in_path = argv[1], out_path = argv[2];

  std::ifstream in(in_path, std::ios::binary);
  if (!in) return Fail("cannot read " + in_path + " (run scripts/setup to install the npm test peers)");
  std::stringstream raw;
  raw << in.rdbuf();

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(raw.str());
  } catch (const std::exception& e) {
    return Fail(in_path + ": not valid JSON: " + e.what());
  }
  if (!doc.is_object() || !doc.contains("pat_str") || !doc["pat_str"].is_string() ||
      !doc.contains("bpe_ranks") || !doc["bpe_ranks"].is_string()) {
    return Fail(in_path + ": expected an object with string fields pat_str and bpe_ranks");
  }
  if (doc["pat_str"].get<std::string>() != kExpectedPattern) {
    return Fail(in_path + ": its split pattern differs from the one the tokenizer implements: " +
                doc["pat_str"].get<std::string>());
  }

  const std::string ranks_text = doc["bpe_ranks"].get<std::string>();
  std::vector<std::string> by_rank;
  std::vector<bool> seen_rank;
  std::unordered_set<std::string> seen_token;
  size_t line_no = 0;
  std::istringstream lines(ranks_text);
  std::string line;
  while (std::getline(lines, line)) {
    ++line_no;
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    while (!rest.empty()) {
      const size_t sp = rest.find(' ');
      fields.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (fields.size() < 2) return Fail("bpe_ranks line " + std::to_string(line_no) + ": too few fields");
    uint64_t first = 0;
    if (fields[1].empty()) return Fail("bpe_ranks line " + std::to_string(line_no) + ": empty rank");
    for (char c : fields[1]) {
      if (c < '0' || c > '9' || first > 10'000'000)
        return Fail("bpe_ranks line " + std::to_string(line_no) + ": bad rank " + std::string(fields[1]));
      first = first * 10 + uint64_t(c - '0');
    }
    for (size_t i = 2; i < fields.size(); ++i) {
      const uint64_t rank = first + (i - 2);
      auto decoded = pelmo::textutil::DecodeBase64(fields[i]);
      if (!decoded)
        return Fail("bpe_ranks line " + std::to_string(line_no) + ": bad base64 " + std::string(fields[i]));
      std::string token = std::move(*decoded);
      if (token.empty() || token.size() > 255)
        return Fail("token of rank " + std::to_string(rank) + " has length " + std::to_string(token.size()));
      if (rank >= by_rank.size()) {
        by_rank.resize(rank + 1);
        seen_rank.resize(rank + 1, false);
      }
      if (seen_rank[rank]) return Fail("rank " + std::to_string(rank) + " given twice");
      if (!seen_token.insert(token).second) return Fail("token of rank " + std::to_string(rank) + " given twice");
      seen_rank[rank] = true;
      by_rank[rank] = std::move(token);
    }
  }
  if (by_rank.size() < 256) return Fail("too few tokens: " + std::to_string(by_rank.size()));
  for (size_t r = 0; r < by_rank.size(); ++r) {
    if (!seen_rank[r]) return Fail("ranks are not dense: rank " + std::to_string(r) + " missing");
  }
  for (int b = 0; b < 256; ++b) {
    if (!seen_token.count(std::string(1, char(b))))
      return Fail("byte " + std::to_string(b) + " is not a token");
  }

  std::string blob;
  const uint32_t count = uint32_t(by_rank.size());
  for (int k = 0; k < 4; ++k) blob.push_back(char((count >> (8 * k)) & 0xFF));
  for (const std::string& t : by_rank) {
    blob.push_back(char(t.size()));
    blob += t;
  }

  auto encoder = pelmo::tokens::Encoder::FromTable(blob);
  if (!encoder) return Fail(encoder.error().Text());
  const std::string image = (*encoder)->Image();

  std::string src;
  src.reserve(image.size() * 3);
  src +=
      "// Generated by cl100k_tablegen from the cl100k_base rank file; do not edit.\n"
      "#include <string_view>\n\n"
      "namespace pelmo::tokens::internal {\n\n"
      "namespace {\n"
      "alignas(64) const char kImage[] =\n\"";
  size_t col = 0;
  for (unsigned char c : std::string_view(image)) {
    AppendLiteralByte(&src, c);
    if (++col == 96) {
      src += "\"\n\"";
      col = 0;
    }
  }
  src += "\";\n}  // namespace\n\n";
  src += "std::string_view Cl100kImage() { return std::string_view(kImage, " + std::to_string(image.size()) +
         "); }\n\n}  // namespace pelmo::tokens::internal\n";

  // Written to a sibling first so an interrupted run never leaves a truncated
  // source that a later build would take as up to date.
  const std::string tmp = out_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src;
    if (!out) return Fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), out_path.c_str()) != 0) return Fail("cannot rename " + tmp + " to " + out_path);
  return 0;
}
