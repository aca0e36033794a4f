// store_bench [--max N] [--queries Q] [--dir DIR]
//
// The topic store measured directly (no websocket): one topic filled with
// synthetic turns, a mix of English and Chinese in the proportions of a
// bilingual history, to 1k, 10k and 100k turns (or --max). At each size it
// prints
//   - the index rate of the stage that reached the size (IndexTurn calls,
//     each its own transaction, tokenizing included);
//   - search latency p50 / p99 over Q queries of each kind (a frequent word,
//     a rare word, two words, a Chinese word, a boolean expression), page 1
//     of 5, as Search returns it (matching, ranking, paging);
// and once, as floors for the index rate, the tokenizer alone (index form
// of the same texts) and a bare SQLite FTS5 insert of the same token strings
// into two FTS5 tables, one transaction per turn, journal and sync settings
// as the store's.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/history_corpus.h"
#include "pkg/mnemor/store.h"
#include "pkg/mnemor/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelmo::mnemor::Store;
using pelmo::sessionproto::SearchQuery;
using pelmo::sessionproto::Timestamp;
using pelmo::sessionproto::TurnRecord;
using namespace pelmo::bench;  // the synthetic history shared with daemon_bench

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "store_bench: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

// The floor: the same token strings into two bare FTS5 tables, one
// transaction per turn.
double BareFTSRate(const std::string& path, const std::vector<std::pair<std::string, std::string>>& tokens) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  double rate = 0;
  if (Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") &&
      Exec(db,
           "CREATE VIRTUAL TABLE a USING fts5(tokens, tokenize='unicode61');"
           "CREATE VIRTUAL TABLE b USING fts5(tokens, tokenize='unicode61');")) {
    sqlite3_stmt* ia = nullptr;
    sqlite3_stmt* ib = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO a(rowid, tokens) VALUES(?, ?)", -1, &ia, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO b(rowid, tokens) VALUES(?, ?)", -1, &ib, nullptr);
    const auto start = Clock::now();
    int64_t id = 0;
    for (const auto& [user, reply] : tokens) {
      ++id;
      Exec(db, "BEGIN IMMEDIATE");
      for (auto [st, text] : {std::pair{ia, &user}, std::pair{ib, &reply}}) {
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_text(st, 2, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
      Exec(db, "COMMIT");
    }
    rate = static_cast<double>(tokens.size()) / Seconds(Clock::now() - start);
    sqlite3_finalize(ia);
    sqlite3_finalize(ib);
  }
  sqlite3_close(db);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t max_turns = 100000;
  int per_kind = 100;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--max" && i + 1 < argc) {
      max_turns = std::atoll(argv[++i]);
    } else if (a == "--queries" && i + 1 < argc) {
      per_kind = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: store_bench [--max N] [--queries Q] [--dir DIR]\n");
      return 2;
    }
  }
  auto& tk = pelmo::mnemor::Default();
  if (auto st = tk.Init(); !st) {
    std::fprintf(stderr, "store_bench: tokenizer init: %s\n", st.error().Text().c_str());
    return 1;
  }
  bool own_dir = false;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
    own_dir = true;
  }
  const std::string db_path = dir + "/0123456789abcdef.db";
  const std::string floor_path = dir + "/floor.db";

  std::mt19937_64 rng(20260131);
  const Zipf en(kEn), zh(kZh);
  std::vector<TurnRecord> turns;
  turns.reserve(static_cast<size_t>(max_turns));
  for (int64_t n = 0; n < max_turns; ++n) turns.push_back(MakeTurn(n, rng, en, zh));
  const auto kinds = Queries(per_kind, rng);

  // Tokenizer alone: the index form of each turn's user text and reply.
  std::vector<std::pair<std::string, std::string>> tokens;
  tokens.reserve(turns.size());
  const auto tok_start = Clock::now();
  for (const auto& t : turns) tokens.emplace_back(tk.TokensForIndex(t.user_text), tk.TokensForIndex(t.reply_snip));
  const double tok_rate = static_cast<double>(turns.size()) / Seconds(Clock::now() - tok_start);
  const double floor_rate = BareFTSRate(floor_path, tokens);
  tokens.clear();

  auto store = pelmo::mnemor::OpenStore(db_path, tk);
  if (!store) {
    std::fprintf(stderr, "store_bench: %s\n", store.error().Text().c_str());
    return 1;
  }
  std::printf("topic store, one topic, %lld turns at most, %d queries per kind, page size 5\n",
              static_cast<long long>(max_turns), per_kind);
  std::printf("floors over all %lld turns: tokenizer alone %.0f turns/s; bare FTS5 insert %.0f turns/s\n\n",
              static_cast<long long>(max_turns), tok_rate, floor_rate);

  int64_t done = 0;
  for (int64_t size : {int64_t{1000}, int64_t{10000}, int64_t{100000}}) {
    size = std::min(size, max_turns);
    if (size <= done) break;
    const int64_t stage_start = done;
    const auto start = Clock::now();
    for (; done < size; ++done) {
      if (auto st = (*store)->IndexTurn(turns[static_cast<size_t>(done)]); !st) {
        std::fprintf(stderr, "store_bench: index: %s\n", st.error().Text().c_str());
        return 1;
      }
    }
    const double rate = static_cast<double>(size - stage_start) / Seconds(Clock::now() - start);
    struct stat st {}, wal {};
    ::stat(db_path.c_str(), &st);
    ::stat((db_path + "-wal").c_str(), &wal);
    std::printf("%lld turns: index %.0f turns/s (turns %lld to %lld), database %.1f MB + WAL %.1f MB\n",
                static_cast<long long>(size), rate, static_cast<long long>(stage_start + 1),
                static_cast<long long>(size), static_cast<double>(st.st_size) / 1e6,
                static_cast<double>(wal.st_size) / 1e6);
    std::printf("  %-14s %9s %9s %9s\n", "query", "p50 ms", "p99 ms", "hits");
    std::vector<double> all;
    for (const auto& kind : kinds) {
      std::vector<double> ms;
      double hits = 0;
      for (const auto& text : kind.texts) {
        SearchQuery q;
        q.text = text;
        const auto qs = Clock::now();
        auto r = (*store)->Search(q);
        ms.push_back(Seconds(Clock::now() - qs) * 1000);
        if (!r) {
          std::fprintf(stderr, "store_bench: search %s: %s\n", text.c_str(), r.error().Text().c_str());
          return 1;
        }
        hits += static_cast<double>(r->total);
      }
      all.insert(all.end(), ms.begin(), ms.end());
      std::printf("  %-14s %9.3f %9.3f %9.0f\n", kind.name, Percentile(ms, 0.5), Percentile(ms, 0.99),
                  hits / static_cast<double>(kind.texts.size()));
    }
    std::printf("  %-14s %9.3f %9.3f\n\n", "all", Percentile(all, 0.5), Percentile(all, 0.99));
    if (size == 10000) {
      // Queries a client can send that are large rather than common: a term
      // repeated a thousand times (as an OR chain and as plain words) and a
      // request filling the whole message limit. Each runs once: before the
      // repeated terms were merged, one took tens of seconds.
      std::string ors, words, wide;
      for (int i = 0; i < 1000; ++i) {
        ors += i ? " || docker" : "docker";
        words += i ? " docker" : "docker";
      }
      for (size_t i = 0; wide.size() < 32000; ++i) {
        if (i) wide += " || ";
        wide += kEnglish[i % kEn];
        wide += std::to_string(i / kEn);
      }
      std::printf("  %-30s %9s %s\n", "large query (one run)", "ms", "result");
      for (const auto& [name, text] : {std::pair{"docker || docker ... x1000", &ors},
                                       std::pair{"docker docker ... x1000", &words},
                                       std::pair{"32 KB of distinct || terms", &wide}}) {
        SearchQuery q;
        q.text = *text;
        const auto qs = Clock::now();
        auto r = (*store)->Search(q);
        const double ms = Seconds(Clock::now() - qs) * 1000;
        std::printf("  %-30s %9.1f %s\n", name, ms,
                    r ? ("total " + std::to_string(r->total)).c_str() : r.error().Text().substr(0, 60).c_str());
      }
      std::printf("\n");
    }
  }
  store->reset();
  if (own_dir) fs::remove_all(dir);
  return 0;
}
