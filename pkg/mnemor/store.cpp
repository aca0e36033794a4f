#include "pkg/mnemor/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/mnemor/query.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/database_file.h"
#include "pkg/platform/env.h"
#include "pkg/sessionproto/topic.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::mnemor {

using sessionproto::SearchHit;
using sessionproto::SearchQuery;
using sessionproto::SearchResult;
using sessionproto::Timestamp;
using sessionproto::TurnRecord;

namespace {

constexpr int kDefaultPageSize = 5;
constexpr int kMaxPageSize = 50;

// Journaling and connection settings come first, outside any transaction
// (the journal mode cannot change inside one).
constexpr const char* kPragmas =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA foreign_keys=ON;"
    // A large topic is hundreds of megabytes; a search reads scattered
    // pages of its index, through the mapping rather than a read call each.
    "PRAGMA mmap_size=268435456;";

// Applied at every open, in one write transaction so that two connections
// opening a new file at once do not interleave. Never versioned or migrated.
constexpr const char* kSchema = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS turns (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id    TEXT NOT NULL,
  turn_idx      INTEGER NOT NULL,
  turn_at       TEXT NOT NULL,
  user_text     TEXT NOT NULL,
  keywords_json TEXT,
  think_snip    TEXT,
  created_at    TEXT NOT NULL,
  UNIQUE(session_id, turn_idx)
);
CREATE INDEX IF NOT EXISTS idx_turns_session_idx ON turns(session_id, turn_idx);
CREATE INDEX IF NOT EXISTS idx_turns_turn_at ON turns(turn_at);
CREATE TABLE IF NOT EXISTS turn_replies (
  turn_id    INTEGER PRIMARY KEY REFERENCES turns(id) ON DELETE CASCADE,
  reply_snip TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS turn_tools (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  turn_id     INTEGER NOT NULL REFERENCES turns(id) ON DELETE CASCADE,
  tool_name   TEXT,
  input_snip  TEXT,
  result_snip TEXT
);
CREATE INDEX IF NOT EXISTS idx_tools_turn_id ON turn_tools(turn_id);
CREATE VIRTUAL TABLE IF NOT EXISTS turns_fts USING fts5(tokens, tokenize='unicode61');
CREATE VIRTUAL TABLE IF NOT EXISTS replies_fts USING fts5(tokens, tokenize='unicode61');
COMMIT;
)sql";

constexpr const char* kUpsertTurn =
    "INSERT INTO turns(session_id, turn_idx, turn_at, user_text, keywords_json, think_snip, created_at) "
    "VALUES(?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(session_id, turn_idx) DO UPDATE SET "
    "turn_at = excluded.turn_at, user_text = excluded.user_text, "
    "keywords_json = excluded.keywords_json, think_snip = excluded.think_snip "
    "RETURNING id";
// What a (session_id, turn_idx) holds now, and the session's first free
// number, for the check that no turn is written over by another.
constexpr const char* kStoredTexts =
    "SELECT t.user_text, COALESCE(r.reply_snip, '') FROM turns t LEFT JOIN turn_replies r ON r.turn_id = t.id "
    "WHERE t.session_id = ? AND t.turn_idx = ?";
constexpr const char* kNextTurn = "SELECT COALESCE(MAX(turn_idx) + 1, 0) FROM turns WHERE session_id = ?";
constexpr const char* kDeleteTurnFTS = "DELETE FROM turns_fts WHERE rowid = ?";
constexpr const char* kInsertTurnFTS = "INSERT INTO turns_fts(rowid, tokens) VALUES(?, ?)";
constexpr const char* kDeleteReply = "DELETE FROM turn_replies WHERE turn_id = ?";
constexpr const char* kDeleteReplyFTS = "DELETE FROM replies_fts WHERE rowid = ?";
constexpr const char* kInsertReply = "INSERT INTO turn_replies(turn_id, reply_snip) VALUES(?, ?)";
constexpr const char* kInsertReplyFTS = "INSERT INTO replies_fts(rowid, tokens) VALUES(?, ?)";
constexpr const char* kDeleteTools = "DELETE FROM turn_tools WHERE turn_id = ?";
constexpr const char* kInsertTool =
    "INSERT INTO turn_tools(turn_id, tool_name, input_snip, result_snip) VALUES(?, ?, ?, ?)";
constexpr const char* kCount = "SELECT count(*) FROM turns";
constexpr const char* kTurnNumbers = "SELECT turn_idx FROM turns WHERE session_id = ? ORDER BY turn_idx";

// A search reads in three steps inside one read transaction: the ranking
// of the page (turn ids and scores only, LIMIT/OFFSET), the number of hits
// when the page does not tell it, and then the rows of the page's turns.
// A frequent word matches tens of thousands of turns; only the page's ones
// are read in full.
//
// The match expression is bound twice, then the bounds; the WHERE clauses
// are put together from fixed fragments only.
std::string BoundsSQL(bool after, bool before) {
  if (after && before) return "WHERE t.turn_at >= ? AND t.turn_at <= ? ";
  if (after) return "WHERE t.turn_at >= ? ";
  if (before) return "WHERE t.turn_at <= ? ";
  return "";
}

// Best first, ties newer first (and the later turn first, so that pages of
// equal hits never overlap); then LIMIT and OFFSET.
std::string RankSQL(bool after, bool before) {
  return "WITH t_hits AS ("
         "SELECT rowid AS turn_id, -bm25(turns_fts) * 2.0 AS score FROM turns_fts WHERE turns_fts MATCH ?), "
         "r_hits AS ("
         "SELECT rowid AS turn_id, -bm25(replies_fts) AS score FROM replies_fts WHERE replies_fts MATCH ?), "
         "all_hits AS ("
         "SELECT turn_id, MAX(score) AS score FROM (SELECT * FROM t_hits UNION ALL SELECT * FROM r_hits) "
         "GROUP BY turn_id) "
         "SELECT h.turn_id, h.score FROM all_hits h JOIN turns t ON t.id = h.turn_id " +
         BoundsSQL(after, before) + "ORDER BY h.score DESC, t.turn_at DESC, t.id DESC LIMIT ? OFFSET ?";
}

// The number of turns either table matches; no ranking is computed.
std::string CountSQL(bool after, bool before) {
  std::string sql =
      "SELECT count(*) FROM (SELECT rowid AS turn_id FROM turns_fts WHERE turns_fts MATCH ? "
      "UNION SELECT rowid FROM replies_fts WHERE replies_fts MATCH ?) h";
  if (after || before) sql += " JOIN turns t ON t.id = h.turn_id " + BoundsSQL(after, before);
  return sql;
}

// The two tables' hits with their scores, in row id order (FTS5 gives that
// order without sorting), for the ranking done here when no time bounds
// apply: merging two sorted lists and picking the page's few turns costs
// less than SQLite's grouping, join and sort over every hit.
constexpr const char* kTurnScores =
    "SELECT rowid, -bm25(turns_fts) * 2.0 FROM turns_fts WHERE turns_fts MATCH ? ORDER BY rowid";
constexpr const char* kReplyScores =
    "SELECT rowid, -bm25(replies_fts) FROM replies_fts WHERE replies_fts MATCH ? ORDER BY rowid";
constexpr const char* kTurnAt = "SELECT turn_at FROM turns WHERE id = ?";

constexpr const char* kHitRow =
    "SELECT t.session_id, t.turn_idx, t.turn_at, t.user_text, COALESCE(t.keywords_json, '[]'), "
    "COALESCE(r.reply_snip, '') FROM turns t LEFT JOIN turn_replies r ON r.turn_id = t.id WHERE t.id = ?";

bool IsBusy(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Resets a statement when it goes out of use, so a cached SELECT never keeps
// a read transaction open between calls.
class StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* st) : st_(st) {}
  ~StmtUse() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;

  sqlite3_stmt* get() const { return st_; }
  int Text(int idx, std::string_view v) {
    return sqlite3_bind_text64(st_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  int Int(int idx, int64_t v) { return sqlite3_bind_int64(st_, idx, v); }

 private:
  sqlite3_stmt* st_;
};

std::string ColumnText(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  if (!p) return "";
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

// Keywords stored as a JSON array; anything else reads as no keywords.
std::vector<std::string> DecodeKeywords(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty() || text == "[]") return out;
  const auto j = jsonkit::ParseOrDiscarded<nlohmann::json>(text);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& item : j) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// What IndexTurn writes, worked out before the write lock is taken.
struct Store::TurnValues {
  std::string turn_at;
  std::string created_at;
  std::string keywords_json;
  std::string turn_tokens;   // index form of the user text, then the keywords
  std::string reply;         // the reply as sent; empty when blank
  std::string reply_tokens;  // index form of the reply
};

Store::Store(sqlite3* db, const Tokenizer& tk, std::string path) : db_(db), tk_(tk), path_(std::move(path)) {}

Store::~Store() { Close(); }

void Store::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

errs::Error Store::SqlError(const char* step, int rc) {
  last_rc_ = rc;
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if (msg.empty() || msg == "not an error") msg = sqlite3_errstr(rc);
  errs::Error cause = errs::Error::Plain(std::move(msg));
  return step ? errs::Error::Wrap(step, std::move(cause)) : cause;
}

sqlite3_stmt* Store::Prepare(const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                    nullptr);
  if (rc != SQLITE_OK) {
    last_rc_ = rc;
    sqlite3_finalize(st);
    return nullptr;
  }
  stmts_.emplace(sql, st);
  return st;
}

template <typename Fn>
auto Store::RetryBusy(Fn&& attempt) -> decltype(attempt()) {
  for (int n = 1;; ++n) {
    last_rc_ = SQLITE_OK;
    auto result = attempt();
    if (result || !IsBusy(last_rc_) || n >= kBusyAttempts) return result;
    // SQLite reports some conflicts at once, without waiting out the busy
    // time-out (a connection upgrading its lock while another waits for the
    // exclusive one, as when two connections set up a new file together).
    // A short pause of random length keeps the two from meeting again.
    thread_local std::minstd_rand rng(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * n + static_cast<int>(rng() % 20)));
  }
}

errs::Result<int64_t> Store::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return errs::Fail("store closed");
  return RetryBusy([&]() -> errs::Result<int64_t> {
    sqlite3_stmt* st = Prepare(kCount);
    if (!st) return errs::Fail(SqlError(nullptr, last_rc_));
    StmtUse use(st);
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) return errs::Fail(SqlError(nullptr, rc));
    return sqlite3_column_int64(st, 0);
  });
}

errs::Result<std::vector<int64_t>> Store::TurnNumbers(std::string_view session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return errs::Fail("store closed");
  return RetryBusy([&]() -> errs::Result<std::vector<int64_t>> {
    sqlite3_stmt* st = Prepare(kTurnNumbers);
    if (!st) return errs::Fail(SqlError(nullptr, last_rc_));
    StmtUse use(st);
    use.Text(1, session_id);
    std::vector<int64_t> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    if (rc != SQLITE_DONE) return errs::Fail(SqlError(nullptr, rc));
    return out;
  });
}

errs::Status Store::IndexTurn(const TurnRecord& rec, int64_t* next_turn) {
  if (rec.session_id.empty()) return errs::Fail(errs::Error::Of(kMalformed, "missing session_id"));
  if (textutil::TrimSpace(rec.user_text).empty()) return errs::Fail(errs::Error::Of(kMalformed, "empty user_text"));

  TurnValues v;
  const Timestamp now = Timestamp::Now();
  v.created_at = now.FormatSeconds();
  v.turn_at = rec.turn_at.IsZero() ? v.created_at : rec.turn_at.UTC().FormatSeconds();
  v.keywords_json = rec.keywords.empty()
                        ? "[]"
                        : jsonkit::Dump(nlohmann::json(rec.keywords));
  // Keywords go in as they are: the full-text table's own tokenizer splits
  // and case-folds them.
  std::string tokens = tk_.TokensForIndex(rec.user_text);
  for (const std::string& kw : rec.keywords) {
    tokens += ' ';
    tokens += kw;
  }
  v.turn_tokens = std::string(textutil::TrimSpace(tokens));
  if (!textutil::TrimSpace(rec.reply_snip).empty()) {
    v.reply = rec.reply_snip;
    v.reply_tokens = tk_.TokensForIndex(rec.reply_snip);
  }

  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return errs::Fail("store closed");
  return RetryBusy([&] { return IndexOnce(rec, v, next_turn); });
}

errs::Status Store::IndexOnce(const TurnRecord& rec, const TurnValues& v, int64_t* next_turn) {
  // IMMEDIATE takes the write lock up front, where the busy time-out applies;
  // a deferred transaction that meets another writer only at its first write
  // fails at once, whatever the time-out.
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return errs::Fail(SqlError(nullptr, rc));

  auto fail = [&](const char* step, int code) {
    errs::Error err = SqlError(step, code);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return errs::Fail(std::move(err));
  };
  // Runs one cached write statement to completion.
  auto run = [&](const char* sql, auto&& bind) -> int {
    sqlite3_stmt* st = Prepare(sql);
    if (!st) return last_rc_;
    StmtUse use(st);
    bind(use);
    const int r = sqlite3_step(st);
    return r == SQLITE_DONE ? SQLITE_OK : r;
  };

  // A resend of the same turn replaces it; another turn under its number
  // does not. Read inside the write transaction, so no writer comes between.
  bool taken = false;
  {
    sqlite3_stmt* st = Prepare(kStoredTexts);
    if (!st) return fail("read stored turn", last_rc_);
    StmtUse use(st);
    use.Text(1, rec.session_id);
    use.Int(2, rec.turn_idx);
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail("read stored turn", rc);
    taken = rc == SQLITE_ROW && (ColumnText(st, 0) != rec.user_text || ColumnText(st, 1) != v.reply);
  }
  if (taken) {
    int64_t next = 0;
    {
      sqlite3_stmt* st = Prepare(kNextTurn);
      if (!st) return fail("read next turn", last_rc_);
      StmtUse use(st);
      use.Text(1, rec.session_id);
      if ((rc = sqlite3_step(st)) != SQLITE_ROW) return fail("read next turn", rc);
      next = sqlite3_column_int64(st, 0);
    }
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (next_turn) *next_turn = next;
    return errs::Fail(errs::Error::Of(kTurnConflict,
                                      fmt::format("turn {} of session {} holds another turn (next free turn: {})",
                                                  rec.turn_idx, rec.session_id, next)));
  }

  int64_t id = 0;
  {
    sqlite3_stmt* st = Prepare(kUpsertTurn);
    if (!st) return fail("upsert turns", last_rc_);
    StmtUse use(st);
    use.Text(1, rec.session_id);
    use.Int(2, rec.turn_idx);
    use.Text(3, v.turn_at);
    use.Text(4, rec.user_text);
    use.Text(5, v.keywords_json);
    use.Text(6, rec.think_snip);
    use.Text(7, v.created_at);
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) return fail("upsert turns", rc);
    id = sqlite3_column_int64(st, 0);
    rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) return fail("upsert turns", rc);
  }

  auto by_id = [&](StmtUse& use) { use.Int(1, id); };
  if ((rc = run(kDeleteTurnFTS, by_id)) != SQLITE_OK) return fail("delete turns_fts", rc);
  if (!v.turn_tokens.empty()) {
    rc = run(kInsertTurnFTS, [&](StmtUse& use) {
      use.Int(1, id);
      use.Text(2, v.turn_tokens);
    });
    if (rc != SQLITE_OK) return fail("insert turns_fts", rc);
  }
  if ((rc = run(kDeleteReply, by_id)) != SQLITE_OK) return fail("delete turn_replies", rc);
  if ((rc = run(kDeleteReplyFTS, by_id)) != SQLITE_OK) return fail("delete replies_fts", rc);
  if (!v.reply.empty()) {
    rc = run(kInsertReply, [&](StmtUse& use) {
      use.Int(1, id);
      use.Text(2, v.reply);
    });
    if (rc != SQLITE_OK) return fail("insert turn_replies", rc);
    if (!v.reply_tokens.empty()) {
      rc = run(kInsertReplyFTS, [&](StmtUse& use) {
        use.Int(1, id);
        use.Text(2, v.reply_tokens);
      });
      if (rc != SQLITE_OK) return fail("insert replies_fts", rc);
    }
  }
  if ((rc = run(kDeleteTools, by_id)) != SQLITE_OK) return fail("delete turn_tools", rc);
  for (const auto& call : rec.tool_calls) {
    rc = run(kInsertTool, [&](StmtUse& use) {
      use.Int(1, id);
      use.Text(2, call.name);
      use.Text(3, call.input_snip);
      use.Text(4, call.result_snip);
    });
    if (rc != SQLITE_OK) return fail("insert turn_tools", rc);
  }

  rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(nullptr, rc);
  return {};
}

errs::Result<SearchResult> Store::Search(const SearchQuery& q) {
  SearchResult res;
  res.page = q.page <= 0 ? 1 : q.page;
  int64_t size = q.page_size;
  if (size <= 0) size = kDefaultPageSize;
  if (size > kMaxPageSize) size = kMaxPageSize;

  auto match = BuildFTSMatch(q.text, tk_);
  if (!match) return errs::Fail(errs::Error::Of(kMalformed, match.error().Text()));
  if (match->empty()) {
    res.pages = 1;
    return res;
  }
  // Stored times are UTC text to whole seconds, so bounds compare as text.
  const std::string after = q.after.IsZero() ? "" : q.after.UTC().FormatSeconds();
  const std::string before = q.before.IsZero() ? "" : q.before.UTC().FormatSeconds();

  // (page - 1) * size is computed only where it cannot overflow.
  const int64_t start = res.page - 1 > std::numeric_limits<int64_t>::max() / size
                            ? std::numeric_limits<int64_t>::max()
                            : (res.page - 1) * size;
  std::vector<SearchHit> hits;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!db_) return errs::Fail("store closed");
    auto st = RetryBusy([&] { return SearchOnce(*match, after, before, start, size, res.total, hits); });
    if (!st) {
      return errs::Fail(errs::Error::Wrap("search query (match=" + textutil::Quote(*match) + ")", st.error()));
    }
  }
  res.pages = std::max<int64_t>(1, (res.total + size - 1) / size);
  // Absent when nothing matched at all; empty for a page past the last.
  if (res.total > 0) res.hits = std::move(hits);
  return res;
}

errs::Status Store::SearchOnce(const std::string& match, const std::string& after, const std::string& before,
                               int64_t start, int64_t size, int64_t& total, std::vector<SearchHit>& hits) {
  total = 0;
  hits.clear();
  // The three steps must see one state of the database: a turn indexed by
  // another connection in between would shift the page against the count.
  int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return errs::Fail(SqlError(nullptr, rc));
  auto st = SearchSteps(match, after, before, start, size, total, hits);
  if (!st) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return st;
  }
  rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return errs::Fail(SqlError(nullptr, rc));
  }
  return {};
}

errs::Status Store::RankAll(const std::string& match, int64_t start, int64_t size, int64_t& total,
                            std::vector<SearchHit>& hits) {
  struct Scored {
    int64_t id;
    double score;
  };
  auto read = [&](const char* sql, std::vector<Scored>& out) -> errs::Status {
    sqlite3_stmt* st = Prepare(sql);
    if (!st) return errs::Fail(SqlError(nullptr, last_rc_));
    StmtUse use(st);
    use.Text(1, match);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      out.push_back({sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1)});
    }
    if (rc != SQLITE_DONE) return errs::Fail(SqlError(nullptr, rc));
    return {};
  };
  std::vector<Scored> t, r;
  if (auto st = read(kTurnScores, t); !st) return st;
  if (auto st = read(kReplyScores, r); !st) return st;

  // A turn's score is the better of its two; both lists are in id order.
  std::vector<Scored> all;
  all.reserve(t.size() + r.size());
  size_t i = 0, j = 0;
  while (i < t.size() || j < r.size()) {
    if (j == r.size() || (i < t.size() && t[i].id < r[j].id)) {
      all.push_back(t[i++]);
    } else if (i == t.size() || r[j].id < t[i].id) {
      all.push_back(r[j++]);
    } else {
      all.push_back({t[i].id, std::max(t[i].score, r[j].score)});
      ++i, ++j;
    }
  }
  total = static_cast<int64_t>(all.size());
  if (start >= total) return {};

  // The first start + size places by score, and every turn tied with the
  // last of them: only those need their time for the order of ties.
  const size_t want = static_cast<size_t>(std::min<int64_t>(total, start + size));
  auto better = [](const Scored& a, const Scored& b) { return a.score > b.score; };
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(want - 1), all.end(), better);
  const double cut = all[want - 1].score;
  auto end = std::partition(all.begin() + static_cast<std::ptrdiff_t>(want), all.end(),
                            [cut](const Scored& s) { return s.score >= cut; });
  struct Candidate {
    Scored s;
    std::string turn_at;
  };
  std::vector<Candidate> cands;
  cands.reserve(static_cast<size_t>(end - all.begin()));
  sqlite3_stmt* st = Prepare(kTurnAt);
  if (!st) return errs::Fail(SqlError(nullptr, last_rc_));
  for (auto it = all.begin(); it != end; ++it) {
    StmtUse use(st);
    use.Int(1, it->id);
    const int rc = sqlite3_step(st);
    // A hit without its turn is left out, as the join of the bounded
    // ranking leaves it out.
    if (rc == SQLITE_DONE) {
      --total;
      continue;
    }
    if (rc != SQLITE_ROW) return errs::Fail(SqlError(nullptr, rc));
    cands.push_back({*it, ColumnText(st, 0)});
  }
  // Best first, ties newer first (times are UTC text to whole seconds and
  // compare as text), then the later turn.
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.s.score != b.s.score) return a.s.score > b.s.score;
    if (a.turn_at != b.turn_at) return a.turn_at > b.turn_at;
    return a.s.id > b.s.id;
  });
  for (size_t k = static_cast<size_t>(start); k < cands.size() && k < static_cast<size_t>(start + size); ++k) {
    SearchHit& hit = hits.emplace_back();
    hit.turn_id = cands[k].s.id;
    hit.score = cands[k].s.score;
  }
  return {};
}

errs::Status Store::SearchSteps(const std::string& match, const std::string& after, const std::string& before,
                                int64_t start, int64_t size, int64_t& total, std::vector<SearchHit>& hits) {
  auto bind_match = [&](StmtUse& use) {
    int idx = 1;
    use.Text(idx++, match);
    use.Text(idx++, match);
    if (!after.empty()) use.Text(idx++, after);
    if (!before.empty()) use.Text(idx++, before);
    return idx;
  };

  // 1. The page's turn ids and scores, in order.
  if (after.empty() && before.empty()) {
    if (auto st = RankAll(match, start, size, total, hits); !st) return st;
  } else {
    sqlite3_stmt* st = Prepare(RankSQL(!after.empty(), !before.empty()));
    if (!st) return errs::Fail(SqlError(nullptr, last_rc_));
    StmtUse use(st);
    const int idx = bind_match(use);
    use.Int(idx, size);
    use.Int(idx + 1, start);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      SearchHit& hit = hits.emplace_back();
      hit.turn_id = sqlite3_column_int64(st, 0);
      hit.score = sqlite3_column_double(st, 1);
    }
    if (rc != SQLITE_DONE) return errs::Fail(SqlError(nullptr, rc));
  }

  // 2. The count. A page that is short and not empty ends the hits, and
  // so tells it without another pass over them.
  if (after.empty() && before.empty()) {
    // Counted by the ranking.
  } else if (!hits.empty() && static_cast<int64_t>(hits.size()) < size) {
    total = start + static_cast<int64_t>(hits.size());
  } else if (hits.empty() && start == 0) {
    total = 0;
  } else {
    sqlite3_stmt* st = Prepare(CountSQL(!after.empty(), !before.empty()));
    if (!st) return errs::Fail(SqlError(nullptr, last_rc_));
    StmtUse use(st);
    bind_match(use);
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) return errs::Fail(SqlError(nullptr, rc));
    total = sqlite3_column_int64(st, 0);
  }

  // 3. The rows of the page's turns.
  sqlite3_stmt* st = Prepare(kHitRow);
  if (!st) return errs::Fail(SqlError(nullptr, last_rc_));
  for (SearchHit& hit : hits) {
    StmtUse use(st);
    use.Int(1, hit.turn_id);
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) return errs::Fail(SqlError(nullptr, rc == SQLITE_DONE ? SQLITE_CORRUPT : rc));
    hit.session_id = ColumnText(st, 0);
    hit.turn_idx = sqlite3_column_int64(st, 1);
    // Unparsable text leaves the zero time, an undecodable list no keywords.
    if (auto at = Timestamp::Parse(ColumnText(st, 2))) hit.turn_at = *at;
    hit.user_text = ColumnText(st, 3);
    hit.keywords = DecodeKeywords(ColumnText(st, 4));
    hit.reply_snip = ColumnText(st, 5);
  }
  return {};
}

errs::Result<std::unique_ptr<Store>> OpenStore(const std::string& path, const Tokenizer& tk) {
  auto open_error = [&](errs::Error cause) { return errs::Fail(errs::Error::Wrap("open " + path, std::move(cause))); };
  // Under its folder's real path: the no-follow flag then refuses only a
  // database whose own name is a link (see platform/database_file.h).
  auto real = platform::PrepareDatabaseFile(path);
  if (!real) return open_error(real.error());

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(real->c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return open_error(errs::Error::Plain(std::move(msg)));
  }
  // Two pelmo sessions in one directory write to one file through two
  // connections: a writer waits for the other instead of failing at once.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);

  std::unique_ptr<Store> store(new Store(db, tk, path));
  auto init = store->RetryBusy([&]() -> errs::Status {
    char* msg = nullptr;
    int r = sqlite3_exec(db, kPragmas, nullptr, nullptr, &msg);
    if (r == SQLITE_OK) r = sqlite3_exec(db, kSchema, nullptr, nullptr, &msg);
    if (r == SQLITE_OK) return {};
    std::string text = msg ? msg : sqlite3_errstr(r);
    sqlite3_free(msg);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    store->last_rc_ = r;
    return errs::Fail(errs::Error::Plain(std::move(text)));
  });
  if (!init) {
    store->Close();
    return errs::Fail(errs::Error::Wrap("init schema", init.error()));
  }
  return store;
}

errs::Result<std::unique_ptr<Store>> StoreFactory::Get(std::string_view topic_id) const {
  if (topic_id.empty()) return errs::Fail(errs::Error::Of(kMalformed, "empty topic id"));
  // The id names a file: only the form TopicID gives can never point
  // outside base_dir ("../x", "a/b", ".", absolute paths, NUL bytes).
  if (!sessionproto::ValidTopicID(topic_id)) {
    return errs::Fail(errs::Error::Of(
        kMalformed, fmt::format("invalid topic id {}: want 16 lower-case hex digits", textutil::Quote(topic_id))));
  }
  if (auto st = platform::EnsureDir(base_dir_, 0700); !st) {
    return errs::Fail(errs::Error::Wrap("mkdir " + base_dir_, st.error()));
  }
  return OpenStore(base_dir_ + "/" + std::string(topic_id) + ".db", tk_);
}

}  // namespace pelmo::mnemor
