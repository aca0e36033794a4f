// seg_init: the cost of the process-wide tokenizer's first initialisation in
// a fresh process (the segmenter data's check, with its first page faults),
// and of one small first tokenization after it. The driver runs it several
// times; a daemon's start-up budget includes this once.
#include <chrono>
#include <cstdio>

#include "pkg/mnemor/tokenizer.h"

int main() {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto& tk = pelmo::mnemor::Default();
  const auto t1 = Clock::now();
  const bool ok = static_cast<bool>(tk.Init());
  const std::string tokens = tk.TokensForIndex("据说数据库很快，error handling 也要测。");
  const auto t2 = Clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("init_ms %.3f first_tokens_ms %.3f ready %d tokens %zu\n", ms(t1 - t0), ms(t2 - t1), ok ? 1 : 0,
              tokens.size());
  return ok ? 0 : 1;
}
