/*
 * Keeps the task tree, its extra key-value pairs and its status history in one SQLite database.
 * The public calls take mu_ before touching the connection, and each change runs in one
 * transaction, so a task, its extras and its history entry are saved together or not at all.
 * Create, Update and SetStatus read the task back through GetLocked after committing, which gives
 * callers the stored state. Stats are not stored: GetLocked counts them with a recursive query,
 * while Query loads the tasks once and adds the counts up in memory. The small Stmt and Txn
 * classes free statements and roll back on every early return.
 */
#include "cmd/workloom/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "pkg/platform/database_file.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::workloomd {

namespace {

// Run at every Open, so each statement must do no harm when repeated. IF NOT EXISTS also means
// that a column added here doesn't reach a table that already exists. AUTOINCREMENT hands out
// rising ids and doesn't reuse them, and Query depends on parents having smaller ids than their
// children. A top-level task has a NULL parent_id, because 0 would break the foreign key.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tasks(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent_id INTEGER REFERENCES tasks(id),
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  created_ns INTEGER NOT NULL,
  updated_ns INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tasks_parent ON tasks(parent_id);
CREATE TABLE IF NOT EXISTS extras(
  task_id INTEGER NOT NULL REFERENCES tasks(id),
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(task_id, key)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS history(
  id INTEGER PRIMARY KEY,
  task_id INTEGER NOT NULL REFERENCES tasks(id),
  at_ns INTEGER NOT NULL,
  from_status TEXT,
  to_status TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS history_task ON history(task_id);
)sql";

// The columns every task read selects, in this order.
constexpr std::string_view kTaskColumns =
    "t.id, t.parent_id, t.name, t.description, t.status, t.summary, t.created_ns, t.updated_ns";

// The subtree of ?1, the task itself included.
constexpr std::string_view kSubtree =
    "WITH RECURSIVE sub(id) AS (SELECT id FROM tasks WHERE id = ?1 "
    "UNION ALL SELECT tasks.id FROM tasks JOIN sub ON tasks.parent_id = sub.id) ";

// SQLite keeps only the message of the latest call on the connection, so this must be called
// before anything else uses it.
errs::Error DbError(sqlite3* db, std::string_view what) {
  return errs::Errorf("{}: {}", what, db ? sqlite3_errmsg(db) : "no database");
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TimePoint FromNs(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// One prepared statement, finalized when it goes away.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    // On failure st_ stays null and rc_ keeps the code, which is what ok() looks at. The length is
    // passed along, so the SQL need not end in a NUL.
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK && st_ != nullptr; }
  Stmt& Bind(int idx, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so temporaries may be bound. Parameters
    // count from 1, while the columns read below count from 0.
    sqlite3_bind_text64(st_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  Stmt& Bind(int idx, int64_t v) {
    sqlite3_bind_int64(st_, idx, v);
    return *this;
  }
  Stmt& BindNull(int idx) {
    sqlite3_bind_null(st_, idx);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return rc_ = sqlite3_step(st_); }
  void Reset() {
    // Resetting a statement does not clear its bindings, so both calls are needed to start afresh.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string Text(int col) const {
    // The text is fetched before its size, because fetching may convert the value and change its
    // length. The pointer is only good until the next step, hence the copy; NULL reads as an empty
    // string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    if (!p) return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

// A write transaction that rolls back unless committed.
class Txn {
 public:
  // IMMEDIATE takes the write lock at the start, so what a method reads before writing can't be
  // changed by another connection in between. If the lock isn't free within the busy timeout, ok()
  // is false.
  explicit Txn(sqlite3* db) : db_(db) { ok_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
  ~Txn() {
    // Statements are declared after the transaction in each method, so they are finalized before
    // this rollback runs. A failed commit leaves done_ false and also ends up here.
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  bool ok() const { return ok_; }
  errs::Status Commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return errs::Fail(DbError(db_, "commit"));
    done_ = true;
    return {};
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

// The column numbers follow kTaskColumns, so the two must change together. A status word that
// can't be parsed is an error, which makes a whole Query fail rather than leave the task out.
errs::Result<Task> TaskFromRow(const Stmt& st) {
  Task t;
  t.id = st.Int(0);
  t.parent_id = st.IsNull(1) ? 0 : st.Int(1);
  t.name = st.Text(2);
  t.description = st.Text(3);
  const std::string status = st.Text(4);
  auto parsed = ParseStatus(status);
  if (!parsed) return errs::Fail(errs::Errorf("task {} has an unknown status {:?}", t.id, status));
  t.status = *parsed;
  t.summary = st.Text(5);
  t.created_at = FromNs(st.Int(6));
  t.updated_at = FromNs(st.Int(7));
  return t;
}

errs::Status CheckName(std::string_view name) {
  // Trimming is only for the test; a name with spaces around it is stored as given.
  if (textutil::TrimSpace(name).empty()) return errs::Fail("name required");
  return {};
}

errs::Error NotFound(int64_t id) { return errs::Errorf("task {} not found", id); }

// Starts no transaction of its own: callers run it inside theirs, so an entry can't outlive a
// change that is rolled back.
errs::Status AddHistory(sqlite3* db, int64_t id, int64_t at, std::optional<TaskStatus> from, TaskStatus to,
                        std::string_view note) {
  Stmt st(db, "INSERT INTO history(task_id, at_ns, from_status, to_status, note) VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!st.ok()) return errs::Fail(DbError(db, "prepare history"));
  st.Bind(1, id).Bind(2, at).Bind(4, StatusName(to)).Bind(5, note);
  if (from) {
    st.Bind(3, StatusName(*from));
  } else {
    st.BindNull(3);
  }
  if (st.Step() != SQLITE_DONE) return errs::Fail(DbError(db, "write history"));
  return {};
}

// Merges into what is stored instead of replacing it. With purpose stored, writing depends_on
// leaves both; writing purpose with an empty value deletes that key, and deleting one that isn't
// there is no error.
errs::Status WriteExtra(sqlite3* db, int64_t id, const Extra& extra) {
  if (extra.empty()) return {};
  Stmt put(db, "INSERT INTO extras(task_id, key, value) VALUES(?1, ?2, ?3) "
               "ON CONFLICT(task_id, key) DO UPDATE SET value = excluded.value");
  Stmt drop(db, "DELETE FROM extras WHERE task_id = ?1 AND key = ?2");
  if (!put.ok() || !drop.ok()) return errs::Fail(DbError(db, "prepare extra"));
  for (const auto& [key, value] : extra) {
    Stmt& st = value.empty() ? drop : put;
    st.Bind(1, id).Bind(2, key);
    if (!value.empty()) st.Bind(3, value);
    if (st.Step() != SQLITE_DONE) return errs::Fail(DbError(db, "write extra"));
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // key would fail without this.
    st.Reset();
  }
  return {};
}

}  // namespace

errs::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // Made private before SQLite sees it, refused when its own name is a link
  // or it is not the user's own file, and opened under its folder's real
  // path so that a linked home is followed (see platform/database_file.h).
  auto real = platform::PrepareDatabaseFile(path);
  if (!real) return errs::Fail(errs::Error::Wrap("open " + path, real.error()));
  sqlite3* db = nullptr;
  // There is no create flag, so the file has to exist once PrepareDatabaseFile returns.
  const int rc = sqlite3_open_v2(real->c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is copied into the error before the close. A
    // failed open can still leave a handle to free, and closing a null one does nothing.
    auto err = errs::Errorf("open {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return errs::Fail(err);
  }
  // From here on the store owns the connection, and a failing setup closes it through the
  // destructor.
  std::unique_ptr<Store> store(new Store(db));
  // Set before the setup statements, since those may themselves have to wait for another process
  // holding the database.
  sqlite3_busy_timeout(db, 5000);
  const std::string setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;" +
                            std::string(kSchema);
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return errs::Fail(DbError(db, "set up " + path));
  }
  return store;
}

Store::Store(sqlite3* db) : db_(db) {}

Store::~Store() { sqlite3_close_v2(db_); }

errs::Result<Task> Store::Create(const NewTask& task) {
  if (auto st = CheckName(task.name); !st) return errs::Fail(st.error());
  std::lock_guard lock(mu_);
  Txn txn(db_);
  if (!txn.ok()) return errs::Fail(DbError(db_, "begin"));
  if (task.parent_id != 0) {
    // The foreign key would catch a missing parent as well, but only with SQLite's general
    // message; this names the id.
    Stmt parent(db_, "SELECT 1 FROM tasks WHERE id = ?1");
    parent.Bind(1, task.parent_id);
    if (parent.Step() != SQLITE_ROW) {
      return errs::Fail(errs::Errorf("parent task {} not found", task.parent_id));
    }
  }
  const TaskStatus status = task.status.value_or(TaskStatus::kTodo);
  const int64_t now = NowNs();
  // ?5 is used twice, so a new task starts with equal created and updated times.
  Stmt ins(db_, "INSERT INTO tasks(parent_id, name, description, status, summary, created_ns, updated_ns) "
                "VALUES(?1, ?2, ?3, ?4, '', ?5, ?5)");
  if (!ins.ok()) return errs::Fail(DbError(db_, "prepare create"));
  if (task.parent_id != 0) {
    ins.Bind(1, task.parent_id);
  } else {
    ins.BindNull(1);
  }
  ins.Bind(2, task.name).Bind(3, task.description).Bind(4, StatusName(status)).Bind(5, now);
  if (ins.Step() != SQLITE_DONE) return errs::Fail(DbError(db_, "create task"));
  // Must be read before AddHistory runs, because the insert into history sets a new last row id.
  const int64_t id = sqlite3_last_insert_rowid(db_);
  if (auto st = WriteExtra(db_, id, task.extra); !st) return errs::Fail(st.error());
  if (auto st = AddHistory(db_, id, now, std::nullopt, status, ""); !st) return errs::Fail(st.error());
  if (auto st = txn.Commit(); !st) return errs::Fail(st.error());
  // The lock is still held, so this calls GetLocked; Get would try to take mu_ a second time.
  return GetLocked(id);
}

// Changes only the fields that are set, though updated_ns moves on every successful call. A blank
// name is refused before the lock is taken, while an empty description or summary is stored as
// such.
errs::Result<Task> Store::Update(int64_t id, const TaskChange& change) {
  if (change.name) {
    if (auto st = CheckName(*change.name); !st) return errs::Fail(st.error());
  }
  std::lock_guard lock(mu_);
  Txn txn(db_);
  if (!txn.ok()) return errs::Fail(DbError(db_, "begin"));
  Stmt cur(db_, "SELECT status FROM tasks WHERE id = ?1");
  cur.Bind(1, id);
  if (cur.Step() != SQLITE_ROW) return errs::Fail(NotFound(id));
  const auto old_status = ParseStatus(cur.Text(0));
  const int64_t now = NowNs();
  // One statement whatever is set: an unset field keeps its column.
  Stmt up(db_, "UPDATE tasks SET name = COALESCE(?2, name), description = COALESCE(?3, description), "
               "status = COALESCE(?4, status), summary = COALESCE(?5, summary), updated_ns = ?6 WHERE id = ?1");
  if (!up.ok()) return errs::Fail(DbError(db_, "prepare update"));
  up.Bind(1, id).Bind(6, now);
  // An unset field is bound as NULL, which COALESCE turns into the column's present value. An
  // empty string is not NULL and does replace it.
  auto bind_opt = [&](int idx, const std::optional<std::string>& v) {
    if (v) {
      up.Bind(idx, *v);
    } else {
      up.BindNull(idx);
    }
  };
  bind_opt(2, change.name);
  bind_opt(3, change.description);
  bind_opt(4, change.status ? std::optional<std::string>(std::string(StatusName(*change.status))) : std::nullopt);
  bind_opt(5, change.summary);
  if (up.Step() != SQLITE_DONE) return errs::Fail(DbError(db_, "update task"));
  if (auto st = WriteExtra(db_, id, change.extra); !st) return errs::Fail(st.error());
  // Setting the status a task already has adds no entry, and the note is then not kept either,
  // unlike in SetStatus. The old status was read in the same transaction, so the entry shows the
  // step really taken.
  if (change.status && change.status != old_status) {
    if (auto st = AddHistory(db_, id, now, old_status, *change.status, change.note); !st) return errs::Fail(st.error());
  }
  if (auto st = txn.Commit(); !st) return errs::Fail(st.error());
  return GetLocked(id);
}

errs::Result<Task> Store::SetStatus(int64_t id, TaskStatus status, std::string_view note) {
  std::lock_guard lock(mu_);
  Txn txn(db_);
  if (!txn.ok()) return errs::Fail(DbError(db_, "begin"));
  Stmt cur(db_, "SELECT status FROM tasks WHERE id = ?1");
  cur.Bind(1, id);
  if (cur.Step() != SQLITE_ROW) return errs::Fail(NotFound(id));
  const auto old_status = ParseStatus(cur.Text(0));
  const int64_t now = NowNs();
  Stmt up(db_, "UPDATE tasks SET status = ?2, updated_ns = ?3 WHERE id = ?1");
  up.Bind(1, id).Bind(2, StatusName(status)).Bind(3, now);
  if (up.Step() != SQLITE_DONE) return errs::Fail(DbError(db_, "set status"));
  // A repeated status with a note is still a statement worth keeping (a
  // second "cancelled" with its reason).
  if (auto st = AddHistory(db_, id, now, old_status, status, note); !st) return errs::Fail(st.error());
  if (auto st = txn.Commit(); !st) return errs::Fail(st.error());
  return GetLocked(id);
}

errs::Result<Task> Store::Get(int64_t id) {
  std::lock_guard lock(mu_);
  return GetLocked(id);
}

// Needs mu_ held by the caller. It reads the task row, then its extras, then the statuses below
// it, and fails with "not found" only when the row query ends without a row, keeping database
// errors apart.
errs::Result<Task> Store::GetLocked(int64_t id) {
  Stmt row(db_, fmt::format("SELECT {} FROM tasks t WHERE t.id = ?1", kTaskColumns));
  if (!row.ok()) return errs::Fail(DbError(db_, "prepare get"));
  row.Bind(1, id);
  const int rc = row.Step();
  if (rc == SQLITE_DONE) return errs::Fail(NotFound(id));
  if (rc != SQLITE_ROW) return errs::Fail(DbError(db_, "read task"));
  auto task = TaskFromRow(row);
  if (!task) return task;
  Stmt extra(db_, "SELECT key, value FROM extras WHERE task_id = ?1");
  extra.Bind(1, id);
  while (extra.Step() == SQLITE_ROW) task->extra.emplace(extra.Text(0), extra.Text(1));
  // The subtree starts with the task itself, so it is left out here: stats describe only what is
  // below a task, at every level.
  Stmt below(db_, std::string(kSubtree) + "SELECT tasks.status FROM sub JOIN tasks ON tasks.id = sub.id WHERE sub.id != ?1");
  if (!below.ok()) return errs::Fail(DbError(db_, "prepare stats"));
  below.Bind(1, id);
  while (below.Step() == SQLITE_ROW) {
    if (auto s = ParseStatus(below.Text(0))) task->stats.Add(*s);
  }
  return task;
}

// Loads the whole tree, or the subtree of options.node, before filtering anything. Depths and
// stats therefore take in tasks that the status filters or the limit later leave out.
errs::Result<std::vector<Task>> Store::Query(const QueryOptions& options) {
  std::lock_guard lock(mu_);
  const bool whole = options.node <= 0;
  std::vector<Task> all;
  {
    Stmt rows(db_, whole ? fmt::format("SELECT {} FROM tasks t ORDER BY t.id", kTaskColumns)
                         : fmt::format("{}SELECT {} FROM sub JOIN tasks t ON t.id = sub.id ORDER BY t.id", kSubtree,
                                       kTaskColumns));
    if (!rows.ok()) return errs::Fail(DbError(db_, "prepare query"));
    if (!whole) rows.Bind(1, options.node);
    int rc;
    while ((rc = rows.Step()) == SQLITE_ROW) {
      auto task = TaskFromRow(rows);
      if (!task) return errs::Fail(task.error());
      all.push_back(std::move(*task));
    }
    // The loop ends on any code other than a row, so this tells the true end from an error that
    // would otherwise pass as a shorter list.
    if (rc != SQLITE_DONE) return errs::Fail(DbError(db_, "query"));
  }
  // A node belongs to its own subtree, so no rows means it doesn't exist. For the whole tree no
  // rows is simply an empty list.
  if (!whole && all.empty()) return errs::Fail(NotFound(options.node));

  std::unordered_map<int64_t, size_t> index;
  index.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) index.emplace(all[i].id, i);
  // A parent always has a smaller id than its children (it existed when they
  // were created), so id order visits parents first and reverse id order
  // children first.
  std::vector<int64_t> depth(all.size(), 0);
  // Depth counts from the chosen node, or from each top-level task when the whole tree is read.
  // With 1 above 2 above 3, node 2 has depth 0 and task 3 depth 1.
  for (size_t i = 0; i < all.size(); ++i) {
    auto it = index.find(all[i].parent_id);
    if (all[i].id != options.node && it != index.end()) depth[i] = depth[it->second] + 1;
  }
  // Each task adds its own status and its finished stats to its parent. For 1 above 2 above 3,
  // task 3 gives 2 a total of 1, then task 2 gives 1 its own status plus that, a total of 2. Going
  // forward, task 2 would be added before it had counted 3.
  for (size_t i = all.size(); i-- > 0;) {
    if (all[i].id == options.node) continue;
    auto it = index.find(all[i].parent_id);
    if (it == index.end()) continue;
    all[it->second].stats.Add(all[i].status);
    all[it->second].stats.Add(all[i].stats);
  }

  auto wanted = [&](size_t i) {
    // A depth of 0 or less means no bound, and an empty status list admits every status. Exclusion
    // comes last, so a status named in both lists is left out.
    const Task& t = all[i];
    if (options.depth > 0 && depth[i] > options.depth) return false;
    if (!options.status.empty() &&
        std::find(options.status.begin(), options.status.end(), t.status) == options.status.end()) {
      return false;
    }
    return std::find(options.exclude_status.begin(), options.exclude_status.end(), t.status) ==
           options.exclude_status.end();
  };
  std::vector<Task> out;
  std::unordered_map<int64_t, size_t> out_index;
  for (size_t i = 0; i < all.size(); ++i) {
    // The limit counts tasks that passed the filters, so it yields the first matches in id order
    // and not the matches among the first tasks.
    if (options.limit > 0 && static_cast<int64_t>(out.size()) >= options.limit) break;
    if (!wanted(i)) continue;
    // The id and the position in out are recorded before the move, so the extras can be matched to
    // their tasks afterwards.
    out_index.emplace(all[i].id, out.size());
    out.push_back(std::move(all[i]));
  }

  // One query fetches the extras of all tasks in scope instead of one query for each task. Rows of
  // tasks that were filtered out find no entry in out_index and are dropped.
  Stmt extra(db_, whole ? std::string("SELECT task_id, key, value FROM extras")
                        : std::string(kSubtree) +
                              "SELECT extras.task_id, extras.key, extras.value FROM sub JOIN extras ON extras.task_id = sub.id");
  if (!extra.ok()) return errs::Fail(DbError(db_, "prepare extras"));
  if (!whole) extra.Bind(1, options.node);
  while (extra.Step() == SQLITE_ROW) {
    auto it = out_index.find(extra.Int(0));
    if (it != out_index.end()) out[it->second].extra.emplace(extra.Text(1), extra.Text(2));
  }
  return out;
}

errs::Result<std::vector<HistoryEntry>> Store::History(int64_t id) {
  std::lock_guard lock(mu_);
  // Asked first so that an unknown task gives an error and not an empty history.
  Stmt exists(db_, "SELECT 1 FROM tasks WHERE id = ?1");
  exists.Bind(1, id);
  if (exists.Step() != SQLITE_ROW) return errs::Fail(NotFound(id));
  // Ordered by id, the order of writing, so a system clock set back can't shuffle the entries.
  Stmt st(db_, "SELECT at_ns, from_status, to_status, note FROM history WHERE task_id = ?1 ORDER BY id");
  st.Bind(1, id);
  std::vector<HistoryEntry> out;
  while (st.Step() == SQLITE_ROW) {
    HistoryEntry e;
    e.at = FromNs(st.Int(0));
    if (!st.IsNull(1)) e.from = ParseStatus(st.Text(1));
    e.to = ParseStatus(st.Text(2)).value_or(TaskStatus::kTodo);
    e.note = st.Text(3);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace pelmo::workloomd
