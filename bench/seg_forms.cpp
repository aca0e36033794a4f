// seg_forms: reads text on standard input and prints its query form on one
// line and its index form on the next, as the search tokenizer gives them.
// Handy for looking at what a text will be indexed and searched as:
//   echo '据说数据库很快' | seg_forms
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "pkg/mnemor/tokenizer.h"

int main() {
  std::ios::sync_with_stdio(false);
  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto& tk = pelmo::mnemor::Default();
  if (auto st = tk.Init(); !st) {
    std::cerr << "seg_forms: tokenizer init: " << st.error().Text() << "\n";
    return 1;
  }
  std::cout << tk.TokensForQuery(text) << "\n" << tk.TokensForIndex(text) << "\n";
  return 0;
}
