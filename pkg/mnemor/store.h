// Topic stores: the searchable history of one working directory (a topic)
// in one SQLite database, "<topic id>.db" in the daemon's base directory.
//
// A database holds the turns of every session that ran in that directory,
// their reply excerpts and tool calls, and two FTS5 tables (user text plus
// keywords, and replies) whose rows are the tokenizer's index form of the
// texts. Searches are ranked with bm25, the user-text score counting double.
//
// Several stores, in one process or in several, may have the same topic file
// open at once (two pelmo sessions in one directory). Write-ahead journaling
// lets their reads run beside a write; writers wait for each other (a busy
// time-out, then a bounded retry of the whole transaction), so concurrent
// turns are all kept instead of failing with "database is locked".
//
// Files hold conversations: a database (and its -wal and -shm files, which
// SQLite creates with the database's mode) is created 0600, and the base
// directory levels a factory creates are 0700.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/mnemor/tokenizer.h"
#include "pkg/platform/database_file.h"
#include "pkg/sessionproto/records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pelmo::mnemor {

// How long one statement waits for another connection's write lock before
// SQLite reports the database busy.
inline constexpr int kBusyTimeoutMs = 5000;
// How many times a transaction that met a busy database is run in all.
inline constexpr int kBusyAttempts = 5;

// Is(err, kMalformed): the request itself is refused (a topic id of the wrong
// form, a turn without session id or user text, a query nested too deep);
// sent again it is refused again.
// Other failures of the store's calls (SQLite's: I/O, a full disk, a busy
// database) may pass.
inline constexpr errs::Sentinel kMalformed{"malformed request"};
// Is(err, kTurnConflict): the record's (session_id, turn_idx) holds another
// turn, which is not written over.
inline constexpr errs::Sentinel kTurnConflict{"turn number taken"};
// Is(err, kNotOurFile): the topic's database is not the user's own
// (platform::CheckOwnedByUs: another account's, or writable by another);
// it is refused whenever it is asked for, until someone changes the file.
inline constexpr const errs::Sentinel& kNotOurFile = platform::kNotOurDatabase;

// One open topic database. Owned by the connection that opened it.
// Safe for concurrent use: its calls run one after another on its single
// SQLite connection.
class Store {
 public:
  ~Store();  // closes the database
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; later calls fail with "store closed". Idempotent.
  void Close();

  // The number of stored turns.
  errs::Result<int64_t> Count();

  // Stores one turn in one transaction. A turn sent again (same session_id,
  // turn_idx, user text and reply) replaces the one stored: its keywords,
  // thinking, time, tool calls and full-text rows are replaced, its row id
  // and first storage time kept. A zero turn_at is stored as the current
  // time. Fails, writing nothing, with kMalformed ("missing session_id",
  // "empty user_text": blank after trimming), and with kTurnConflict when
  // the pair holds a turn with another user text or reply: that turn may be
  // the only copy of what was said (a session resumed from a file whose last
  // saves failed numbers its turns from what the file holds), so it is kept
  // and, when next_turn is given, *next_turn is the number after the
  // session's highest. A failed call leaves the database as it was.
  errs::Status IndexTurn(const sessionproto::TurnRecord& rec, int64_t* next_turn = nullptr);

  // The turn numbers stored for the session, ascending.
  errs::Result<std::vector<int64_t>> TurnNumbers(std::string_view session_id);

  // The hits of a query, best first (ties: newer first), one page of them.
  // page <= 0 reads as 1; page_size <= 0 as 5 and above 50 as 50; zero
  // bounds are absent, others inclusive to the second. A text with nothing
  // to search for gives total 0 without touching the database. hits is
  // absent when nothing matched and empty for a page past the last match.
  // Fails with BuildFTSMatch's nesting error, "store closed", or
  // "search query (match=<expression as %q>): <SQLite's message>".
  errs::Result<sessionproto::SearchResult> Search(const sessionproto::SearchQuery& q);

  const std::string& path() const { return path_; }

 private:
  friend errs::Result<std::unique_ptr<Store>> OpenStore(const std::string& path, const Tokenizer& tk);

  Store(sqlite3* db, const Tokenizer& tk, std::string path);

  struct TurnValues;
  errs::Status IndexOnce(const sessionproto::TurnRecord& rec, const TurnValues& v, int64_t* next_turn);
  // Counts every hit into total and keeps those at positions
  // [start, start + size) of the ranking, in one read transaction.
  errs::Status SearchOnce(const std::string& match, const std::string& after, const std::string& before,
                          int64_t start, int64_t size, int64_t& total, std::vector<sessionproto::SearchHit>& hits);
  // The ranking without time bounds, done here over the two tables' hits;
  // total counts them all.
  errs::Status RankAll(const std::string& match, int64_t start, int64_t size, int64_t& total,
                       std::vector<sessionproto::SearchHit>& hits);
  errs::Status SearchSteps(const std::string& match, const std::string& after, const std::string& before,
                           int64_t start, int64_t size, int64_t& total,
                           std::vector<sessionproto::SearchHit>& hits);
  // Runs attempt() again while it fails on a busy or locked database, at
  // most kBusyAttempts times in all.
  template <typename Fn>
  auto RetryBusy(Fn&& attempt) -> decltype(attempt());
  // A cached prepared statement, or nullptr (the error is in last_rc_).
  sqlite3_stmt* Prepare(const std::string& sql);
  // The error of a failed SQLite call with SQLite's text, behind "step: "
  // when step is not null; remembers rc for the busy retry.
  errs::Error SqlError(const char* step, int rc);

  std::mutex mu_;
  sqlite3* db_;  // nullptr once closed
  const Tokenizer& tk_;
  const std::string path_;
  std::map<std::string, sqlite3_stmt*> stmts_;
  int last_rc_ = 0;  // SQLite code of the last failure, for the busy retry
};

// Opens (creating it 0600 when absent) the database at path with its own
// single connection and applies the schema. Fails with "open <path>: ..."
// or "init schema: ..."; a failure leaves no open handle. Only a regular
// file that is the user's own (platform::CheckOwnedByUs) is taken: a
// symbolic link, anything but a regular file, another account's file or
// one writable by others (or by a group that is not the user's private
// group) is refused (kNotOurFile for the last two) and left alone. Never opens a
// descriptor of its own on a database that already exists, so another
// store of this process on the same file keeps its locks (see store.cpp).
// Safe for concurrent use.
errs::Result<std::unique_ptr<Store>> OpenStore(const std::string& path, const Tokenizer& tk);

// Opens topic stores below one base directory. One per server.
// Safe for concurrent use.
class StoreFactory {
 public:
  // REQUIRES: tk outlives the factory and every store it opens.
  StoreFactory(std::string base_dir, const Tokenizer& tk) : base_dir_(std::move(base_dir)), tk_(tk) {}

  // Opens <base_dir>/<topic_id>.db, creating missing levels of base_dir
  // with mode 0700. The id comes from the network: anything but 16
  // lower-case hexadecimal digits (the form TopicID gives) is refused before
  // any file or directory is touched, so no id can name a path outside
  // base_dir. Errors: "empty topic id", "invalid topic id %q: want 16
  // lower-case hex digits", "mkdir <dir>: ...", and those of OpenStore.
  errs::Result<std::unique_ptr<Store>> Get(std::string_view topic_id) const;

  const std::string& base_dir() const { return base_dir_; }

 private:
  std::string base_dir_;
  const Tokenizer& tk_;
};

}  // namespace pelmo::mnemor
