// tokens_count FILE
//   Prints the cl100k_base token count of the file (as tokens::Estimate
//   counts it).
// tokens_count --bench [--seconds S] FILE...
//   Throughput of tokens::Estimate, one JSON line per file, after one line
//   with the cold build time of the shared encoder. Each file is read once
//   and counted repeatedly for at least S seconds (default 2) and 3 runs;
//   MB is 10^6 bytes. bench/tokens_compare.sh puts these figures beside
//   js-tiktoken's and tiktoken's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/tokens/tokens.h"

namespace {

using Clock = std::chrono::steady_clock;

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

int Usage() {
  std::fprintf(stderr, "usage: tokens_count FILE\n       tokens_count --bench [--seconds S] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using pelmo::tokens::Estimate;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();

  if (args[0] != "--bench") {
    if (args.size() != 1) return Usage();
    std::string text;
    if (!ReadFile(args[0], &text)) {
      std::fprintf(stderr, "tokens_count: cannot read %s\n", args[0].c_str());
      return 1;
    }
    std::printf("%d\n", Estimate(text));
    return 0;
  }

  double seconds = 2;
  size_t i = 1;
  if (i + 1 < args.size() && args[i] == "--seconds") {
    seconds = std::atof(args[i + 1].c_str());
    i += 2;
  }
  if (i >= args.size()) return Usage();

  const auto t0 = Clock::now();
  auto encoder = pelmo::tokens::Cl100k();
  const double init_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!encoder) {
    std::fprintf(stderr, "tokens_count: %s\n", encoder.error().Text().c_str());
    return 1;
  }
  std::printf("{\"impl\":\"pelmo\",\"init_ms\":%.2f}\n", init_ms);

  for (; i < args.size(); ++i) {
    std::string text;
    if (!ReadFile(args[i], &text)) {
      std::fprintf(stderr, "tokens_count: cannot read %s\n", args[i].c_str());
      return 1;
    }
    std::vector<double> runs;
    int count = 0;
    const auto start = Clock::now();
    while (runs.size() < 3 || std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
      const auto a = Clock::now();
      count = Estimate(text);
      runs.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    }
    std::sort(runs.begin(), runs.end());
    const double mb = double(text.size()) / 1e6;
    std::printf("{\"impl\":\"pelmo\",\"file\":%s,\"bytes\":%zu,\"count\":%d,\"runs\":%zu,\"best_mb_s\":%.2f,\"median_mb_s\":%.2f}\n",
                JsonString(args[i]).c_str(), text.size(), count, runs.size(), mb / runs.front(),
                mb / runs[runs.size() / 2]);
  }
  return 0;
}
