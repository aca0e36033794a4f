// libFuzzer target for the query language: any text gives either the
// nesting error or an expression that SQLite's FTS5 accepts as it stands.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/mnemor/query.h"

namespace {

sqlite3_stmt* MatchStatement() {
  static sqlite3_stmt* st = [] {
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "CREATE VIRTUAL TABLE t USING fts5(tokens, tokenize='unicode61');"
                     "INSERT INTO t(tokens) VALUES('a b c 数 据 库');",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE t MATCH ?", -1, &s, nullptr) != SQLITE_OK) {
      std::abort();
    }
    return s;
  }();
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The query form needs no dictionary, so the tokenizer is left unloaded.
  static const pelmo::mnemor::Tokenizer tk;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto match = pelmo::mnemor::BuildFTSMatch(text, tk);
  if (!match) {
    static const std::string kDepthError =
        "query nests parentheses deeper than " + std::to_string(pelmo::mnemor::kMaxQueryDepth) + " levels";
    if (match.error().Text() != kDepthError) std::abort();
    return 0;
  }
  if (match->empty()) return 0;
  sqlite3_stmt* st = MatchStatement();
  sqlite3_reset(st);
  sqlite3_bind_text(st, 1, match->data(), static_cast<int>(match->size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_ROW) std::abort();
  return 0;
}
